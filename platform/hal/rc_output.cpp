#include "platform/hal/rc_output.h"

#include "platform/hal/hal.h"

namespace QX_HAL {

bool reaches_output_chip(uint8_t i2c_bus, uint8_t address)
{
    return hal.rcout != nullptr && hal.rcout->is_output_chip(i2c_bus, address);
}

} // namespace QX_HAL
