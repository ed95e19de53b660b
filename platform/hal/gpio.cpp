#include "platform/hal/gpio.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"

namespace QX_HAL {

namespace {

constexpr unsigned MASK_BITS = 32;

} // namespace

bool GPIO::drives_outputs(uint8_t pin) const
{
    if (gates_outputs(pin)) {
        return true;
    }
    const std::optional<uint8_t> output = output_channel(pin);
    return output && *output < MASK_BITS && hal.rcout != nullptr &&
           (hal.rcout->thruster_channels() >> *output & 1U) != 0;
}

} // namespace QX_HAL
