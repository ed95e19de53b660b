/*
 * Splits pins between the Pi and the PWM output: the two native ones go to the GPIO_RPI base, the
 * others to hal.rcout, one channel below the pin number.
 */
#include "platform/linux/drivers/gpio_wendral.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"

// A mode for any other pin is dropped, as only native pins have a function register to change.
void GPIO_Wendral::set_mode(uint8_t pin, uint8_t mode)
{
    if (is_native(pin)) {
        GPIO_RPI::set_mode(pin, mode);
    }
}

void GPIO_Wendral::set_mode(uint8_t pin, uint8_t mode, uint8_t alternate_function)
{
    if (is_native(pin)) {
        GPIO_RPI::set_mode(pin, mode, alternate_function);
    }
}

uint8_t GPIO_Wendral::read(uint8_t pin)
{
    if (is_native(pin)) {
        return GPIO_RPI::read(pin);
    }
    return hal.rcout->supports_gpio() ? static_cast<uint8_t>(hal.rcout->read(pin - 1)) : 0;
}

void GPIO_Wendral::set_level(uint8_t pin, uint8_t value)
{
    if (is_native(pin)) {
        GPIO_RPI::set_level(pin, value);
    } else if (hal.rcout->supports_gpio()) {
        hal.rcout->write_gpio(pin - 1, value != 0);
    }
}

std::optional<uint8_t> GPIO_Wendral::output_channel(uint8_t pin) const
{
    // Pin 0 would be channel 255, which the PWM output ignores.
    if (is_native(pin) || pin == 0) {
        return std::nullopt;
    }
    // Pin 5 gives channel 4, the same shift that set_level and read use.
    return static_cast<uint8_t>(pin - 1);
}
