#pragma once

#include <optional>

#include "platform/hal/semaphore.h"
#include "sensors/inertial/airspeed/airspeed.h"

/// The driver of one sensor, which measures either a differential pressure or the speed itself. Main thread, except
/// where an operation says otherwise.
class QX_Airspeed_Backend {
public:
    explicit QX_Airspeed_Backend(QX_Airspeed::Settings& settings) : _settings(settings) {}
    virtual ~QX_Airspeed_Backend() = default;

    /// Finds and starts the sensor. False when none answers.
    virtual bool init() = 0;

    /// False for a sensor that reads 0 at rest without being calibrated.
    virtual bool needs_offset() const { return true; }

    /// Pa.
    virtual std::optional<float> get_differential_pressure() { return std::nullopt; }

    /// Degrees Celsius. Any thread.
    virtual std::optional<float> get_temperature() = 0;

    virtual bool has_airspeed() const { return false; }
    /// Gives the latest speed in m/s, and whether it is current.
    virtual bool get_airspeed(float& /*speed_ms*/) { return false; }

    /// Any thread.
    virtual void handle_msp(const MSP::msp_airspeed_data_message_t& /*message*/) {}

protected:
    /// The mean of the samples since it was last taken, or the previous mean when there were none.
    class Average {
    public:
        void add(float sample)
        {
            _sum += static_cast<double>(sample);
            _count++;
        }

        uint32_t count() const { return _count; }

        /// Lets the samples so far count for half as much.
        void fade()
        {
            const uint32_t kept = _count / 2;
            _sum = _sum / _count * kept;
            _count = kept;
        }

        float take()
        {
            if (_count > 0) {
                _mean = static_cast<float>(_sum / _count);
                _sum = 0;
                _count = 0;
            }
            return _mean;
        }

    private:
        double _sum = 0;
        uint32_t _count = 0;
        float _mean = 0;
    };

    uint8_t get_pin() const { return static_cast<uint8_t>(_settings.pin); }
    uint8_t get_bus() const { return static_cast<uint8_t>(_settings.bus); }
    float get_psi_range() const { return _settings.psi_range; }

    QX_Airspeed::Settings& _settings;

    /// Guards what a driver accumulates for another thread.
    HAL_Semaphore _semaphore;
};
