/*
 * Turns the vehicle flags into light on one LED. In the external mode update() shows the stored
 * colour; otherwise pattern() picks a one-second pattern for the NTF_LED_OVERRIDE mode, and
 * show_pattern() cuts out the current step and gives it the level from lit_level(). Both ways end
 * in set_rgb(), which calls the hardware only for a colour that differs from the last one it
 * accepted.
 */
#include "accessories/notify/rgb_led.h"

#include "mavlink/message.h"
#include "mavlink/messages/led_control.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

namespace {

// Ten steps of 3 bits take 30 bits of the 32-bit pattern word, so an eleventh would not fit.
constexpr uint8_t STEPS = 10;
constexpr uint32_t STEP_MS = 100;
constexpr uint8_t BITS_PER_STEP = 3;
constexpr uint32_t RED = 4;
constexpr uint32_t GREEN = 2;
constexpr uint32_t BLUE = 1;
constexpr uint8_t FIX_3D = 3;

/// One second of light, a letter a step: Red, Green, Blue, Yellow, White, or '-' for dark.
consteval uint32_t steps(const char (&letters)[STEPS + 1])
{
    // 'Y' is at index 6, which is RED 4 + GREEN 2. A letter that is not here would run past the
    // array, which stops the build because steps() is consteval.
    constexpr char COLOURS[] = "-BGCRMYW"; // indexed by the sum of RED, GREEN and BLUE
    uint32_t word = 0;
    for (uint8_t step = 0; step < STEPS; ++step) {
        uint32_t colour = 0;
        while (COLOURS[colour] != letters[step]) {
            ++colour;
        }
        // Step 0 has the lowest bits. An 'R' in step 1 adds 4 << 3, which is 32.
        word |= colour << (BITS_PER_STEP * step);
    }
    return word;
}

uint32_t disarmed_pattern(const NotifyFlags& flags)
{
    // A failed pre-arm check hides the GPS state.
    if (!flags.prearm_passed) {
        return steps("YY--YY----");
    }
    const uint8_t fix = flags.gps_fix_status;
    if (fix < FIX_3D || !flags.prearm_position_ok) {
        return steps("BBBBB-----");
    }
    return fix > FIX_3D ? steps("G-G-G-G-G-") : steps("GGGGG-----");
}

uint32_t vehicle_state_pattern(const NotifyFlags& flags)
{
    // The first row that applies wins, so the order is the priority. Armed comes last: a failsafe
    // or a bad EKF replaces the armed colour.
    const struct {
        bool applies;
        uint32_t pattern;
    } by_priority[] = {
        {flags.initialising, steps("RBRBRBRBRB")},
        {flags.trim_saving || flags.esc_calibrating || flags.compass_calibrating || flags.temperature_calibrating,
         steps("RBGRBGRBG-")},
        {flags.leak_detected, steps("YYYYYWWWWW")},
        {flags.ekf_bad, steps("YYYYYRRRRR")},
        {flags.gps_glitching, steps("YYYYYBBBBB")},
        {flags.radio_failsafe || flags.gcs_failsafe || flags.battery_failsafe, steps("YYYYY-----")},
        {flags.armed, flags.gps_fix_status >= FIX_3D ? steps("GGGGGGGGGG") : steps("BBBBBBBBBB")},
    };
    for (const auto& row : by_priority) {
        if (row.applies) {
            return row.pattern;
        }
    }
    return disarmed_pattern(flags);
}

/// For people near the vehicle: green is safe to touch, yellow is live, red is armed.
uint32_t traffic_light_pattern(const NotifyFlags& flags)
{
    if (flags.initialising) {
        return steps("RGBRGBRGB-");
    }
    if (flags.armed) {
        return steps("RRRRR-----");
    }
    // With the safety on the light is green, otherwise yellow. Fast blinking means that the
    // pre-arm checks have not passed.
    if (hal.util->safety_switch_state() == QX_HAL::Util::SAFETY_DISARMED) {
        return flags.prearm_passed ? steps("GGGGG-----") : steps("G-G-G-G-G-");
    }
    return flags.prearm_passed ? steps("YYYYY-----") : steps("Y-Y-Y-Y-Y-");
}

} // namespace

void RGBLed::update()
{
    if (shows_external_colour()) {
        show_external_colour();
    } else {
        show_pattern();
    }
}

uint32_t RGBLed::pattern() const
{
    switch (source()) {
    case Source::VEHICLE_STATE:
        return vehicle_state_pattern(QX_Notify::flags);
    case Source::ARMING:
        return QX_Notify::flags.armed ? steps("RRRRRRRRRR") : steps("GGGGGGGGGG");
    case Source::TRAFFIC_LIGHT:
        return traffic_light_pattern(QX_Notify::flags);
    // A setting outside the enum, such as 4, leaves the LED dark.
    default:
        return steps("----------");
    }
}

uint8_t RGBLed::lit_level() const
{
    const uint8_t by_setting[] = {_levels.off, _levels.dim, _levels.medium};
    // The cast makes a negative setting large: -1 becomes 255, is past the table, and so gives the
    // bright level like 3 does.
    const auto setting = static_cast<uint8_t>(owner().params().led_brightness.get());
    // Setting 0 keeps the LED off even on USB.
    if (setting != 0 && hal.gpio->usb_connected()) {
        return _levels.dim; // the vehicle is on a bench, in front of someone's eyes
    }
    return setting < sizeof by_setting ? by_setting[setting] : _levels.bright;
}

void RGBLed::show_pattern()
{
    // One step at a time, so that late updates do not hide part of a pattern.
    if (_step != QX_HAL::millis() / STEP_MS % STEPS) {
        // If 300 ms pass without an update at step 0, the next three updates show steps 1, 2 and 3
        // instead of jumping to 3.
        _step = (_step + 1) % STEPS;
    }
    // The current step moves to the lowest 3 bits. Later steps stay above them, where the three
    // colour masks do not reach.
    const uint32_t colours = pattern() >> (BITS_PER_STEP * _step);
    const uint8_t lit = lit_level();
    const auto level = [&](uint32_t colour) { return (colours & colour) != 0 ? lit : _levels.off; };
    set_rgb(level(RED), level(GREEN), level(BLUE));
}

void RGBLed::show_external_colour()
{
    // One atomic read, so the colour and its rate belong together even if a script changes them
    // now.
    Colour colour = _external;
    if (colour.rate_hz != 0) {
        const uint32_t period_ms = 1000 / colour.rate_hz;
        // At 2 Hz the period is 500 ms: dark from 0 to 250 ms, lit from 251 to 499. The highest
        // rate, 255, still gives a period of 3 ms, so the division is never by zero.
        if ((QX_HAL::millis() - _blink_start_ms) % period_ms <= period_ms / 2) {
            colour = {};
        }
    }
    set_rgb(colour.red, colour.green, colour.blue);
}

void RGBLed::set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    // The rate stays 0 here, so that the comparison is about the colour alone.
    const Colour colour{red, green, blue};
    if (colour != last_colour() && hw_set_rgb(red, green, blue)) {
        _last = colour;
    }
}

void RGBLed::handle_led_control(const mavlink_message_t& message)
{
    // A message outside the external mode is dropped, while rgb_control() called directly stores
    // its colour for later.
    if (!shows_external_colour()) {
        return;
    }
    const auto control = mavlink::decode<mavlink_led_control_t>(message);
    const auto& bytes = control.custom_bytes;
    // Restarts the blink, so a blinking colour begins with its dark half.
    _blink_start_ms = QX_HAL::millis();
    if (control.custom_len == 3 || control.custom_len == 4) {
        rgb_control(bytes[0], bytes[1], bytes[2], control.custom_len == 4 ? bytes[3] : 0);
    }
}

void RGBLed::rgb_control(uint8_t red, uint8_t green, uint8_t blue, uint8_t rate_hz)
{
    _external = Colour{red, green, blue, rate_hz};
}
