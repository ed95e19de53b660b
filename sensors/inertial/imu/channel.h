#pragma once

#include "core/filter/harmonic_notch_filter.h"
#include "core/filter/low_pass_filter.h"
#include "core/filter/low_pass_filter_2p.h"
#include "core/filter/notch_filter.h"
#include "core/filter/notch_params.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "core/param/param.h"
#include "platform/hal/semaphore.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

/// Raw log records carry these values.
enum class ImuSensorType : uint8_t { ACCEL = 0, GYRO = 1 };

/// Gives each raw sample of one sensor its time step, and measures the rate at which the chip really runs: its
/// oscillator is good to a few percent only, and that error would go straight into the integrated angles.
class ImuSampleClock {
public:
    struct Tick {
        uint64_t time_us = 0;
        float dt_s = 0.0f;
        bool after_gap = false; ///< The previous sample is too old to integrate from.
    };

    /// True early in the life of the process, while the estimate is allowed to move fast.
    static bool converging();

    /// Any thread.
    float rate_hz() const { return _rate_hz.load(std::memory_order_relaxed); }
    void set_rate_hz(float rate_hz) { _rate_hz.store(rate_hz, std::memory_order_relaxed); }

    /// Times a sample; `sample_us` is 0 for one from a FIFO. Nothing when it is to be dropped. Sample thread.
    std::optional<Tick> tick(uint64_t sample_us);

    /// Abandons the current count, because samples were lost. Sample thread.
    void restart_measurement();

private:
    void measure_rate();

    std::atomic<float> _rate_hz{0.0f};
    uint64_t _last_sample_us = 0;
    uint32_t _window_start_us = 0;
    uint16_t _window_samples = 0;
};

/// One gyro or one accelerometer on its way from the driver to the main loop. The driver's thread integrates and
/// filters its samples, and once a loop the main thread publishes what has gathered.
class ImuChannel {
public:
    /// A calibration temperature that stands for "never calibrated".
    static constexpr float NO_TEMPERATURE_C = -300.0f;

    /// A rate or an acceleration integrated over `dt_s`.
    struct Delta {
        Vector3f sum{};
        float dt_s = 0.0f;
    };

    // The stored calibration, and the device and temperature that it belongs to.
    QX_ParamInt32 id;
    QX_ParamVector3f offsets;
    QX_ParamFloat calibration_temperature_c;

    // Fixed by the driver before its first sample.
    Rotation orientation = Rotation::NONE; ///< Of the chip on the board.
    int16_t raw_multiplier = 0;            ///< Scales a sample to 16 bits for the batch sampler.
    uint8_t oversampling = 1;              ///< Sensor samples that are averaged into one raw sample.
    bool has_sensor_rate_samples = false;

    // Written on the sample thread.
    ImuSampleClock clock;
    std::atomic<uint32_t> error_count{0};

    // Published: main thread only.
    Vector3f value{};
    std::optional<Delta> delta; ///< Empty in a loop without new samples.
    bool healthy = false;
    uint32_t startup_error_count = 0;

    /// Whether samples have arrived since the last publication. Any thread.
    bool has_new_data() const { return _new_data.load(std::memory_order_relaxed); }

    /// The rate at which the chip itself samples. Any thread.
    float sensor_rate_hz() const { return clock.rate_hz() * oversampling; }

protected:
    /// Moves what has gathered into the published members; false when there is nothing. Call with `_sem` held.
    bool publish_gathered();

    mutable QX_HAL::Semaphore _sem; ///< Guards the filters and accumulators, here and in the derived classes.
    LowPassFilter2p<Vector3f> _low_pass;
    int16_t _low_pass_cutoff_hz = 0;
    Vector3f _filtered{};
    Delta _accumulated;
    std::atomic<bool> _new_data{false};
};

class GyroChannel : public ImuChannel {
public:
    /// The filter parameters, as they stand when the gyro is published.
    struct Tuning {
        int16_t low_pass_hz;
        const NotchFilterParams& notch;
        const HarmonicNotchFilterParams& harmonic_notch;
        std::span<const float> harmonic_centres_hz; ///< At least one.
    };

    /// False when the offsets belong to another chip, or the last calibration did not converge. Main thread.
    bool calibration_ok = true;

    /// Allocates and tunes the harmonic notch. Main thread, once.
    void start_harmonic_notch(uint8_t harmonics, bool double_notch, const Tuning& tuning);

    /// Integrates and filters a corrected body rate, rad/s, and returns the filtered rate. Sample thread.
    Vector3f add_sample(const Vector3f& gyro, const ImuSampleClock::Tick& tick, bool use_notch,
                        bool use_harmonic_notch);

    /// Publishes, then brings the filters in line with their parameters and the measured rate. Main thread.
    void publish(const Tuning& tuning);

private:
    struct NotchShape {
        float centre_hz = 0.0f;
        float bandwidth_hz = 0.0f;
        float attenuation_db = 0.0f;

        bool same_width_and_depth(const NotchShape& other) const;
    };

    void integrate(const Vector3f& gyro, const ImuSampleClock::Tick& tick);
    void filter(Vector3f gyro, bool use_notch, bool use_harmonic_notch);
    void tune_notch(const Tuning& tuning, bool always);
    void tune_harmonic_notch(const Tuning& tuning, bool always);

    Vector3f _last_rate{};
    Vector3f _last_delta_angle{};
    NotchFilter<Vector3f> _notch;
    NotchShape _notch_shape;
    HarmonicNotchFilter<Vector3f> _harmonic_notch;
    NotchShape _harmonic_shape;
};

class AccelChannel : public ImuChannel {
public:
    AccelChannel();

    QX_ParamVector3f scale;

    /// The factor that each axis is multiplied by: a zero is what a station writes back from a vehicle that was never
    /// calibrated, and leaves its axis as it reads, not without gravity.
    Vector3f scale_in_force() const
    {
        const Vector3f factors = scale.get();
        const auto factor = [](float given) { return is_zero(given) ? 1.0f : given; };
        return {factor(factors.x), factor(factors.y), factor(factors.z)};
    }

    /// The stored calibration was made with this very chip. Main thread.
    bool id_confirmed = false;

    /// Samples that reached the end of the measuring range. Written on the sample thread.
    std::atomic<uint32_t> clip_count{0};

    /// Integrates and filters a corrected body acceleration, m/s/s, and returns the filtered one. Sample thread.
    Vector3f add_sample(const Vector3f& accel, const ImuSampleClock::Tick& tick);

    /// Sample thread.
    void track_vibration(const Vector3f& accel, float dt_s);

    /// Root mean square of the vibration on each axis, m/s/s. Any thread.
    Vector3f vibration_levels() const;

    /// Publishes, then applies a changed cutoff. False when there were no new samples. Main thread.
    bool publish(int16_t low_pass_hz);

private:
    LowPassFilter<Vector3f> _vibration_floor;
    LowPassFilter<Vector3f> _vibration_squared;
};
