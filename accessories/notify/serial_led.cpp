/*
 * Checks the output number and the string length, then passes each call to the platform's output
 * driver, which counts outputs from 0. A string needs its length set first, then colours, then
 * send() to show them.
 */
#include "accessories/notify/serial_led.h"

#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "vehicle/servo/servo.h"

namespace {

constexpr uint8_t MAX_NEOPIXELS = 128;
constexpr uint8_t MAX_PROFILEDS = 126;

QX_SerialLED singleton;

bool is_output(uint8_t chan)
{
    return chan >= 1 && chan <= QX_SerialLED::NUM_OUTPUTS;
}

} // namespace

QX_SerialLED* QX_SerialLED::get_singleton()
{
    return &singleton;
}

bool QX_SerialLED::set_num_neopixel(uint8_t chan, uint8_t num_leds)
{
    // The checks must come first: for output 0, chan - 1 would be -1.
    return is_output(chan) && num_leds <= MAX_NEOPIXELS &&
           hal.rcout->set_serial_led_num_LEDs(chan - 1, num_leds, QX_HAL::RCOutput::MODE_NEOPIXEL, 0);
}

bool QX_SerialLED::set_num_profiled(uint8_t chan, uint8_t num_leds)
{
    // A ProfiLED string needs a separate clock output, so an empty mask refuses it.
    const uint16_t clock_mask = SRV_Channels::get_output_channel_mask(SRV_Channel::k_profiled_clock);
    return is_output(chan) && num_leds <= MAX_PROFILEDS && clock_mask != 0 &&
           hal.rcout->set_serial_led_num_LEDs(chan - 1, num_leds, QX_HAL::RCOutput::MODE_PROFILED, clock_mask);
}

void QX_SerialLED::set_RGB(uint8_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue)
{
    if (is_output(chan)) {
        // `led` goes through unchecked, ALL_LEDS included.
        hal.rcout->set_serial_led_rgb_data(chan - 1, led, red, green, blue);
    }
}

void QX_SerialLED::send(uint8_t chan)
{
    if (is_output(chan)) {
        hal.rcout->serial_led_send(chan - 1);
    }
}
