#pragma once

#include "accessories/notify/rgb_led.h"

/// Shows the one colour on every LED of the strings on some servo outputs.
class SerialLED : public RGBLed {
public:
    SerialLED() : RGBLed({.off = 0, .bright = 255, .medium = 127, .dim = 51}) {}

    /// Succeeds even without a string.
    bool init() override;

protected:
    /// Sets the strings up, and returns a bit for each of their outputs.
    virtual uint16_t init_ports() = 0;

    /// init_ports() for the outputs that have one of a range of servo functions.
    uint16_t init_outputs(uint16_t first_function, uint16_t last_function, bool (*set_up)(uint8_t, uint8_t)) const;

private:
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;

    uint16_t _output_mask = 0;
};

class NeoPixel final : public SerialLED {
    uint16_t init_ports() override;
};

class ProfiLED final : public SerialLED {
    uint16_t init_ports() override;
};
