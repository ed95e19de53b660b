#include "accessories/notify/drivers/wendral_led.h"

#include "platform/hal/hal.h"

namespace {

/// The LED tells its bits apart by the length of a pulse, which one SPI byte draws.
constexpr uint8_t LONG_PULSE = 0xF0;
constexpr uint8_t SHORT_PULSE = 0xC0;
constexpr uint8_t COLOUR_BITS = 24;

} // namespace

bool WendralLED::init()
{
    _device = hal.spi->get_device("led");
    return static_cast<bool>(_device);
}

bool WendralLED::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    const uint32_t word = green << 16 | red << 8 | blue;
    uint8_t pulses[COLOUR_BITS];
    for (uint8_t i = 0; i < COLOUR_BITS; ++i) {
        pulses[i] = (word >> (COLOUR_BITS - 1 - i) & 1) != 0 ? LONG_PULSE : SHORT_PULSE;
    }
    WITH_SEMAPHORE(_device->get_semaphore());
    return _device->transfer(pulses, sizeof pulses, nullptr, 0);
}
