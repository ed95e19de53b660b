#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

/// The VL53L1X time-of-flight sensor, set up for short or long distances as the instance's TYPE says.
class QX_RangeFinder_VL53L1X : public QX_RangeFinder_Backend_I2C {
public:
    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override;

private:
    static constexpr uint32_t PERIOD_MS = 50;

    enum class DistanceMode : uint8_t { SHORT, MEDIUM, LONG };

    bool init() override;
    void start_sampling() override { sample_every(PERIOD_MS); }
    void sample() override;

    void reset();
    bool configure(DistanceMode mode);
    bool set_distance_mode(DistanceMode mode);
    std::optional<uint64_t> get_timing_budget_us();
    bool set_timing_budget(uint64_t budget_us);
    void start_continuous();
    bool await_result();
    bool calibrate_manually();

    /// In 1/4096 microsecond, for the laser period that `vcsel_register` holds; above 0 for any oscillator frequency.
    uint64_t macro_period(uint16_t vcsel_register);

    /// A failed transfer clears `_transfers_ok` and turns those that follow into reads of 0 and no writes, so that a
    /// sequence is checked once, and nothing made from a failed read reaches the sensor.
    uint16_t read(uint16_t reg, uint8_t width = 1);
    void write(uint16_t reg, uint32_t value, uint8_t width = 1);

    bool _transfers_ok = true;
    uint16_t _oscillator_frequency = 0;
    uint16_t _oscillator_calibration = 0;
    bool _calibrated = false;
};
