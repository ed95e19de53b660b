#pragma once

#include "core/math/scalar.h"
#include "core/math/vector3.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

/// Whether a hull is at rest, judged as the gyro calibration judges it: two averages of a quarter of a second in a row
/// that agree to a tenth of a degree a second, each over a span in which the first accelerometer moves by no more
/// than 0.2 m/s/s (a slow, steady turn looks like an offset to a gyro, but the accelerometer gives it away).
namespace ImuRest {

constexpr uint8_t READINGS_PER_AVERAGE = 50;
constexpr uint16_t READING_INTERVAL_MS = 5;
constexpr uint32_t AVERAGE_TIME_MS = READINGS_PER_AVERAGE * READING_INTERVAL_MS;
constexpr float MAX_GYRO_DIFFERENCE_DPS = 0.1f;
constexpr float MAX_ACCEL_CHANGE_MSS = 0.2f;

inline bool accel_held_still(const Vector3f& before, const Vector3f& after)
{
    return (after - before).length() <= MAX_ACCEL_CHANGE_MSS;
}

inline bool averages_agree(const Vector3f& earlier, const Vector3f& later)
{
    return (earlier - later).length() < radians(MAX_GYRO_DIFFERENCE_DPS);
}

} // namespace ImuRest

/// Keeps what each gyro and accelerometer read when the hull was last at rest, before any of their calibration was
/// applied, so that a change of the offsets, the scale factors or the temperature correction counts at once. Main
/// thread.
class ImuRestWatch {
public:
    static constexpr uint8_t MAX_GYROS = 3;

    /// One pass: each gyro's and each accelerometer's reading in the board's frame before its calibration was applied,
    /// and the first accelerometer as corrected, which tells whether the hull moved.
    void add(std::span<const Vector3f> uncorrected_rates_rads, std::span<const Vector3f> uncorrected_accels_mss,
             const Vector3f& accel_mss, uint32_t now_ms);

    /// Drops the average under way, as its readings are not of a hull left to itself.
    void interrupt() { _readings = 0; }

    /// The turn that gyro `instance` read when last at rest, in the board's frame, were `offsets_rads` taken off it;
    /// nothing before it has been seen at rest.
    std::optional<Vector3f> resting_rate_rads(uint8_t instance, const Vector3f& offsets_rads) const;

    /// What accelerometer `instance` read, uncorrected, in the board's frame, when the hull was last at rest.
    std::optional<Vector3f> resting_accel_mss(uint8_t instance) const;

private:
    std::array<Vector3f, MAX_GYROS> _sums{};
    std::array<std::optional<Vector3f>, MAX_GYROS> _last_averages{};
    std::array<std::optional<Vector3f>, MAX_GYROS> _resting{};
    std::array<Vector3f, MAX_GYROS> _accel_sums{};
    std::array<std::optional<Vector3f>, MAX_GYROS> _last_accel_averages{};
    std::array<std::optional<Vector3f>, MAX_GYROS> _resting_accels{};
    Vector3f _accel_at_start{};
    uint32_t _start_ms = 0;
    uint16_t _readings = 0;
};
