#pragma once

#include "platform/hal/i2c_device.h"
#include "sensors/positioning/rangefinder/backend.h"
#include "sensors/positioning/rangefinder/mean.h"

#include <optional>

/// A sensor on an I2C bus. `sample` talks to it on the bus's thread and hands its results over; `update` publishes
/// them on the main thread, which alone writes the state.
class QX_RangeFinder_Backend_I2C : public QX_RangeFinder_Backend {
public:
    QX_RangeFinder_Backend_I2C(State& state, const QX_RangeFinder_Params& params,
                               QX_HAL::OwnPtr<QX_HAL::I2CDevice> device)
        : QX_RangeFinder_Backend(state, params), _device(std::move(device))
    {
    }

    /// True when the sensor has answered, and is now being sampled. Blocks, so only at start-up.
    bool detect();

protected:
    static constexpr uint8_t MM_PER_CM = 10;

    /// Identifies and configures the sensor, with the bus locked.
    virtual bool init() = 0;

    /// Follows a successful `init`, with the bus free again, and ends in `sample_every`.
    virtual void start_sampling() = 0;
    void sample_every(uint32_t period_ms);
    virtual void sample() = 0;

    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_LASER; }

    bool send(std::span<const uint8_t> bytes) { return _device->transfer(bytes.data(), bytes.size(), nullptr, 0); }
    bool send(uint8_t command) { return _device->transfer(&command, 1, nullptr, 0); }
    bool receive(std::span<uint8_t> bytes) { return _device->read(bytes.data(), bytes.size()); }

    /// A big-endian word, from a register or straight from the chip.
    std::optional<uint16_t> read_word(uint8_t reg);
    std::optional<uint16_t> receive_word();

    /// For sensors whose latest result counts. An empty one is a failed read, and is published as no data.
    /// `nothing_seen` marks `out_of_range_cm`, the word of a sensor that saw nothing.
    void hand_over(std::optional<uint16_t> distance_cm, bool nothing_seen = false);
    void publish_latest();

    /// For sensors whose results are averaged. Only echoes go into the mean: `nothing_seen` marks `out_of_range_cm`,
    /// the word of a sensor that saw nothing, which is published only for a batch without an echo. False when there
    /// were no results at all.
    void accumulate(uint16_t distance, bool nothing_seen = false);
    bool publish_mean(uint8_t units_per_cm = 1);

    QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;

private:
    struct Result {
        std::optional<uint16_t> distance_cm;
        uint32_t time_ms = 0;
        bool nothing_seen = false;
    };

    // Under `_semaphore`.
    std::optional<Result> _latest;
    Mean _echoes;
    std::optional<uint16_t> _nothing_seen_cm; ///< the latest since the last update
};
