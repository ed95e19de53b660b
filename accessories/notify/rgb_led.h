#pragma once

#include "accessories/notify/device.h"

/// Shows the vehicle's state as a blinking pattern on one three-colour LED, or a colour given from outside.
class RGBLed : public NotifyDevice {
public:
    /// Sized to be shared between threads as one atomic word.
    struct alignas(uint32_t) Colour {
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;
        uint8_t rate_hz = 0; ///< of an external colour; 0 is steady

        bool operator==(const Colour&) const = default;
    };

    /// What the hardware must be given for each setting of NTF_LED_BRIGHT.
    struct Levels {
        uint8_t off = 0;
        uint8_t bright = 0;
        uint8_t medium = 0;
        uint8_t dim = 0;
    };

    explicit RGBLed(Levels levels) : _levels(levels) {}

    void update() override;
    void handle_led_control(const mavlink_message_t& message) override;
    void rgb_control(uint8_t red, uint8_t green, uint8_t blue, uint8_t rate_hz) override;

protected:
    /// Called only when the colour changes. After a failure it is called again on the next update.
    virtual bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) = 0;

    bool shows_external_colour() const { return source() == Source::EXTERNAL; }
    /// Any thread.
    Colour last_colour() const { return _last; }

private:
    /// NTF_LED_OVERRIDE.
    enum class Source : int8_t { VEHICLE_STATE = 0, EXTERNAL = 1, ARMING = 2, TRAFFIC_LIGHT = 3 };

    Source source() const { return owner().params().led_override.as<Source>(); }
    uint32_t pattern() const;
    uint8_t lit_level() const;
    void show_pattern();
    void show_external_colour();
    void set_rgb(uint8_t red, uint8_t green, uint8_t blue);

    const Levels _levels;
    std::atomic<Colour> _last{};
    std::atomic<Colour> _external{};
    uint32_t _blink_start_ms = 0;
    uint8_t _step = 0;
};
