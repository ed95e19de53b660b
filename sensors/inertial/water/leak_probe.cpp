/*
 * A pin reads wet when its level differs from the dry one; a negative pin is never wet.
 */
#include "sensors/inertial/water/leak_probe.h"

#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"

bool QX_LeakDetector_Digital::read()
{
    if (_probe.pin < 0) {
        return false;
    }
    const auto pin = static_cast<uint8_t>(_probe.pin);
    hal.gpio->pinMode(pin, HAL_GPIO_INPUT);
    return hal.gpio->read(pin) != _probe.dry_level;
}
