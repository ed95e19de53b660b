#pragma once

#include "accessories/notify/rgb_led.h"
#include "platform/hal/i2c_device.h"

#include <initializer_list>

/// An LED driver chip on I2C. The main thread only leaves the colour; the bus's thread sends it.
class RGBLed_I2C : public RGBLed {
protected:
    RGBLed_I2C(Levels levels, uint8_t bus) : RGBLed(levels), _bus(bus) {}

    /// Configures the chip at this address and, if that succeeds, starts serving it.
    bool start(uint8_t address, uint8_t retries);
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;
    bool send(std::initializer_list<uint8_t> bytes);

    /// Both run with the bus held.
    virtual bool configure() = 0;
    virtual bool send_colour(Colour colour) = 0;

    QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;

private:
    void send_pending_colour();

    const uint8_t _bus = 0;
    std::atomic<Colour> _pending{};
    std::atomic<bool> _need_update{false};
};

/// Sixteen levels for each colour.
class ToshibaLED_I2C final : public RGBLed_I2C {
public:
    explicit ToshibaLED_I2C(uint8_t bus) : RGBLed_I2C({.off = 0, .bright = 255, .medium = 128, .dim = 17}, bus) {}
    bool init() override;

private:
    bool configure() override;
    bool send_colour(Colour colour) override;
};

/// An LED on the first three outputs of a PWM controller. A low output lights it, so the levels run backward.
class PCA9685LED_I2C final : public RGBLed_I2C {
public:
    PCA9685LED_I2C() : RGBLed_I2C({.off = 255, .bright = 0, .medium = 127, .dim = 79}, 1) {}
    bool init() override;

private:
    bool configure() override;
    bool send_colour(Colour colour) override;
};

/// Thirty-two levels for each colour.
class NCP5623 final : public RGBLed_I2C {
public:
    explicit NCP5623(uint8_t bus) : RGBLed_I2C({.off = 0, .bright = 31, .medium = 24, .dim = 15}, bus) {}
    bool init() override;

private:
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;
    bool configure() override;
    bool send_colour(Colour colour) override;
};
