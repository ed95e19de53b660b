#pragma once

#include <cstdint>

/// LED strings on the servo outputs, for the notify devices and for scripts. `chan` is an output, 1 to 16; any other
/// is refused or ignored. It has no state: the platform holds the colours.
class QX_SerialLED {
public:
    static constexpr uint8_t NUM_OUTPUTS = 16;
    static constexpr int8_t ALL_LEDS = -1;

    static QX_SerialLED* get_singleton();

    /// At most 128 LEDs. False also when the platform cannot drive a string.
    static bool set_num_neopixel(uint8_t chan, uint8_t num_leds);
    /// At most 126 LEDs, and some output must have the ProfiLED clock function.
    static bool set_num_profiled(uint8_t chan, uint8_t num_leds);

    /// The colour shows with the next send().
    static void set_RGB(uint8_t chan, int8_t led, uint8_t red, uint8_t green, uint8_t blue);
    static void send(uint8_t chan);
};
