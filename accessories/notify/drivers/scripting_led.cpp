#include "accessories/notify/drivers/scripting_led.h"

#include "platform/hal/system.h"

ScriptingLED::ScriptingLED() : RGBLed({.off = 0, .bright = 255, .medium = 170, .dim = 85})
{
    if (_singleton != nullptr) {
        QX_HAL::panic("ScriptingLED must be singleton");
    }
    _singleton = this;
}

void ScriptingLED::get_rgb(uint8_t& red, uint8_t& green, uint8_t& blue) const
{
    const Colour colour = last_colour();
    red = colour.red;
    green = colour.green;
    blue = colour.blue;
}
