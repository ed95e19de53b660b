#pragma once

#include "accessories/notify/rgb_led.h"
#include "platform/hal/spi_device.h"

/// The companion board's LED: a one-wire, 24-bit part on the data line of the SPI device "led".
class WendralLED final : public RGBLed {
public:
    WendralLED() : RGBLed({.off = 0, .bright = 255, .medium = 64, .dim = 24}) {}

    bool init() override;

private:
    bool hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue) override;

    QX_HAL::OwnPtr<QX_HAL::SPIDevice> _device;
};
