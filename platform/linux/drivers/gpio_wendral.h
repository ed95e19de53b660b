#pragma once

#include "platform/linux/drivers/gpio_rpi.h"

/// The companion board's pins. Two reach the Pi; any other pin p is channel p - 1 of `hal.rcout`, switched on or off.
class GPIO_Wendral final : public Linux::GPIO_RPI {
public:
    GPIO_Wendral(std::function<int()> rpi_version, uint8_t first_native_pin, uint8_t second_native_pin)
        : GPIO_RPI(std::move(rpi_version)), _native_pins{first_native_pin, second_native_pin}
    {
    }

    uint8_t read(uint8_t pin) override;
    std::optional<uint8_t> output_channel(uint8_t pin) const override;

protected:
    void set_mode(uint8_t pin, uint8_t mode) override;
    void set_mode(uint8_t pin, uint8_t mode, uint8_t alternate_function) override;
    void set_level(uint8_t pin, uint8_t value) override;

private:
    bool is_native(uint8_t pin) const { return pin == _native_pins[0] || pin == _native_pins[1]; }

    const uint8_t _native_pins[2];
};
