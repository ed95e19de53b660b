/*
 * Tells whether an I2C address or a GPIO pin belongs to the output driver; without a driver,
 * neither does.
 */
#include "platform/hal/rc_output.h"

#include "platform/hal/hal.h"

namespace QX_HAL {

bool reaches_output_chip(uint8_t i2c_bus, uint8_t address)
{
    return hal.rcout != nullptr && hal.rcout->is_output_chip(i2c_bus, address);
}

bool gates_outputs(uint8_t gpio_pin)
{
    return hal.rcout != nullptr && hal.rcout->output_enable_pin() == gpio_pin;
}

} // namespace QX_HAL
