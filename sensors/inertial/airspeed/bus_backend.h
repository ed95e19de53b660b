#pragma once

#include <span>

#include "platform/hal/i2c_device.h"
#include "sensors/inertial/airspeed/backend.h"

/// A differential-pressure sensor on an I2C bus, sampled by the bus's thread.
class QX_Airspeed_BusBackend : public QX_Airspeed_Backend {
public:
    using QX_Airspeed_Backend::QX_Airspeed_Backend;

    std::optional<float> get_differential_pressure() override { return take_if_recent(_pressure_pa); }
    std::optional<float> get_temperature() final { return take_if_recent(_temperature); }

protected:
    /// Looks for the chip in one place, and starts sampling it if it is there.
    bool probe(uint8_t bus, uint8_t address, uint8_t retries, uint32_t period_us);

    /// Identifies and sets up the chip, holding the bus.
    virtual bool start_chip() = 0;

    /// Bus thread.
    virtual void timer() = 0;

    void add_sample(float pressure_pa, float temperature);
    bool sampled_within(uint32_t age_ms);

    bool send(std::span<const uint8_t> bytes);
    bool send(uint8_t command) { return send({&command, 1}); }
    bool receive(std::span<uint8_t> bytes);

    QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;

private:
    std::optional<float> take_if_recent(Average& average);

    // Under the semaphore.
    Average _pressure_pa;
    Average _temperature;
    std::optional<uint64_t> _last_sample_ms;
};
