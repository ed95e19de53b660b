#pragma once

#include "accessories/notify/rgb_led.h"

/// An LED without hardware: a script reads its colour and shows it as it likes.
class ScriptingLED final : public RGBLed {
public:
    ScriptingLED();

    /// Null unless NTF_LED_TYPES selects it.
    static ScriptingLED* get_singleton() { return _singleton; }

    bool init() override { return true; }

    /// Any thread.
    void get_rgb(uint8_t& red, uint8_t& green, uint8_t& blue) const;

private:
    bool hw_set_rgb(uint8_t, uint8_t, uint8_t) override { return true; }

    static inline ScriptingLED* _singleton = nullptr;
};
