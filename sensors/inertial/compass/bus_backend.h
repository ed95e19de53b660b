#pragma once

#include "platform/hal/device.h"
#include "sensors/inertial/compass/backend.h"

#include <initializer_list>
#include <new>
#include <optional>
#include <span>

/// A compass chip on an I2C or SPI bus. Its driver brings the chip up in `set_up` and is then polled by `timer`.
class QX_Compass_BusBackend : public QX_Compass_Backend {
public:
    /// False when the chip is not there, or there is no room for it.
    bool init(QX_HAL::OwnPtr<QX_HAL::Device> device, bool force_external, Rotation rotation);

protected:
    struct Chip {
        uint8_t device_type = 0;
        uint32_t period_us = 0;
        std::optional<uint8_t> retries; ///< Once it runs. Without, the bus's default holds for the probe as well.
        uint8_t spi_read_flag = 0;
    };

    struct RegisterValue {
        uint8_t reg;
        uint8_t value;
    };

    explicit QX_Compass_BusBackend(const Chip& chip) : _chip(chip) {}

    /// Identifies and configures the chip. Main thread, with the bus locked.
    virtual bool set_up() = 0;

    /// Tells the console what was found.
    virtual void announce() const {}

    /// How long the first sample takes beyond the wait that the front end allows every compass.
    virtual uint16_t extra_startup_ms() const { return 0; }

    /// Bus thread, with the bus locked.
    virtual void timer() = 0;

    std::optional<uint8_t> read_register(uint8_t reg);
    bool read_block(uint8_t first_reg, std::span<uint8_t> bytes);

    /// False too when the register cannot be read.
    bool any_bit_set(uint8_t reg, uint8_t mask) { return (read_register(reg).value_or(0) & mask) != 0; }

    /// X, Y and Z as little-endian signed words.
    std::optional<Vector3f> read_counts(uint8_t first_reg);

    /// Stops at the first that fails.
    bool write_all(std::initializer_list<RegisterValue> values, bool checked = false);

    /// Restarts the timer's period from now.
    void retime() { _dev->adjust_periodic_callback(_timer_handle, _chip.period_us); }

    void print_found_on_bus(const char* name) const;
    void print_found_as_compass(const char* name) const;

    Chip _chip;
    QX_HAL::OwnPtr<QX_HAL::Device> _dev;

private:
    bool start(bool force_external, Rotation rotation);

    QX_HAL::Device::PeriodicHandle _timer_handle = nullptr;
};

/// Takes the device. Null when there is none, or the driver's `init` fails.
template <typename Driver>
QX_Compass_Backend* probe_compass(QX_HAL::OwnPtr<QX_HAL::Device> device, bool force_external, Rotation rotation)
{
    if (!device) {
        return nullptr;
    }
    QX_HAL::OwnPtr driver(new (std::nothrow) Driver);
    return driver && driver->init(std::move(device), force_external, rotation) ? driver.release() : nullptr;
}

using CompassProbe = QX_Compass_Backend* (*)(QX_HAL::OwnPtr<QX_HAL::Device>, bool, Rotation);
