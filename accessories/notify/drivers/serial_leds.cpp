#include "accessories/notify/drivers/serial_leds.h"

#include "accessories/notify/serial_led.h"
#include "vehicle/servo/servo.h"

namespace {

void for_each_output(uint16_t mask, auto action)
{
    for (uint8_t output = 1; mask != 0; ++output, mask >>= 1) {
        if ((mask & 1) != 0) {
            action(output);
        }
    }
}

} // namespace

bool SerialLED::init()
{
    _output_mask = init_ports();
    return true;
}

uint16_t SerialLED::init_outputs(uint16_t first_function, uint16_t last_function,
                                 bool (*set_up)(uint8_t, uint8_t)) const
{
    uint16_t mask = 0;
    for (uint16_t function = first_function; function <= last_function; ++function) {
        mask |= SRV_Channels::get_output_channel_mask(static_cast<SRV_Channel::Aux_servo_function_t>(function));
    }
    for_each_output(mask, [&](uint8_t output) { set_up(output, owner().params().led_string_length); });
    return mask;
}

bool SerialLED::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    for_each_output(_output_mask,
                    [&](uint8_t output) { QX_SerialLED::set_RGB(output, QX_SerialLED::ALL_LEDS, red, green, blue); });
    for_each_output(_output_mask, QX_SerialLED::send);
    return true;
}

uint16_t NeoPixel::init_ports()
{
    return init_outputs(SRV_Channel::k_led_string1, SRV_Channel::k_led_string4, QX_SerialLED::set_num_neopixel);
}

uint16_t ProfiLED::init_ports()
{
    return init_outputs(SRV_Channel::k_profiled1, SRV_Channel::k_profiled3, QX_SerialLED::set_num_profiled);
}
