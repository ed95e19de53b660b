#include "accessories/notify/drivers/i2c_leds.h"

#include "core/bytes/byte_writer.h"
#include "platform/hal/hal.h"

namespace {

constexpr uint32_t UPDATE_PERIOD_US = 20000;

namespace toshiba {
constexpr uint8_t ADDRESS = 0x55;
constexpr uint8_t REG_FIRST_PWM = 0x01;
constexpr uint8_t REG_ENABLE = 0x04;
constexpr uint8_t ENABLED = 0x03;
} // namespace toshiba

namespace pca9685 {
constexpr uint8_t ADDRESS = 0x40;
constexpr uint8_t REG_MODE1 = 0x00;
constexpr uint8_t REG_FIRST_OUTPUT = 0x06;
constexpr uint8_t MODE1_SLEEP = 0x10;
constexpr uint8_t MODE1_AUTO_INCREMENT = 0x20;
} // namespace pca9685

/// A command is one byte: the register in the top three bits and its value in the low five.
namespace ncp5623 {
constexpr uint8_t ADDRESS = 0x38;
constexpr uint8_t OTHER_ADDRESS = 0x39;
constexpr uint8_t REG_CURRENT = 0x20;
constexpr uint8_t REG_RED = 0x40;
constexpr uint8_t REG_GREEN = 0x60;
constexpr uint8_t REG_BLUE = 0x80;
constexpr uint8_t MAX_VALUE = 0x1F;

constexpr uint8_t command(uint8_t reg, uint8_t value)
{
    return reg | (value & MAX_VALUE);
}
} // namespace ncp5623

} // namespace

bool RGBLed_I2C::start(uint8_t address, uint8_t retries)
{
    _device = hal.i2c_mgr->get_device(_bus, address);
    if (!_device) {
        return false;
    }
    WITH_SEMAPHORE(_device->get_semaphore());
    _device->set_retries(retries);
    if (!configure()) {
        return false;
    }
    _device->set_retries(1);
    _device->register_periodic_callback(UPDATE_PERIOD_US, Functor<void>::bind<&RGBLed_I2C::send_pending_colour>(this));
    return true;
}

bool RGBLed_I2C::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    _pending = Colour{red, green, blue};
    _need_update = true;
    return true;
}

void RGBLed_I2C::send_pending_colour()
{
    if (_need_update.exchange(false)) {
        send_colour(_pending);
    }
}

bool RGBLed_I2C::send(std::initializer_list<uint8_t> bytes)
{
    return _device->transfer(bytes.begin(), bytes.size(), nullptr, 0);
}

bool ToshibaLED_I2C::init()
{
    return start(toshiba::ADDRESS, 10);
}

bool ToshibaLED_I2C::configure()
{
    return send({toshiba::REG_ENABLE, toshiba::ENABLED}) && send_colour({});
}

bool ToshibaLED_I2C::send_colour(Colour colour)
{
    const auto top_bits = [](uint8_t level) { return static_cast<uint8_t>(level >> 4); };
    return send({toshiba::REG_FIRST_PWM, top_bits(colour.blue), top_bits(colour.green), top_bits(colour.red)});
}

bool PCA9685LED_I2C::init()
{
    return start(pca9685::ADDRESS, 5);
}

bool PCA9685LED_I2C::configure()
{
    using namespace pca9685;
    uint8_t mode = 0;
    return _device->read_registers(REG_MODE1, &mode, 1) &&
           _device->write_register(REG_MODE1, (mode & ~MODE1_SLEEP) | MODE1_AUTO_INCREMENT);
}

bool PCA9685LED_I2C::send_colour(Colour colour)
{
    uint8_t bytes[13];
    ByteWriter out(bytes);
    out.u8(pca9685::REG_FIRST_OUTPUT);
    for (const uint8_t level : {colour.blue, colour.green, colour.red}) {
        out.u16_le(0);          // the count at which the output goes high
        out.u16_le(level * 16); // and low again, of 4096
    }
    return _device->transfer(bytes, sizeof bytes, nullptr, 0);
}

bool NCP5623::init()
{
    return start(ncp5623::ADDRESS, 10) || start(ncp5623::OTHER_ADDRESS, 10);
}

bool NCP5623::hw_set_rgb(uint8_t red, uint8_t green, uint8_t blue)
{
    // The pattern levels already have five bits; an external colour has eight.
    const uint8_t shift = shows_external_colour() ? 3 : 0;
    return RGBLed_I2C::hw_set_rgb(red >> shift, green >> shift, blue >> shift);
}

bool NCP5623::configure()
{
    return send({ncp5623::command(ncp5623::REG_CURRENT, ncp5623::MAX_VALUE)}) && send_colour({});
}

bool NCP5623::send_colour(Colour colour)
{
    using namespace ncp5623;
    return send({command(REG_RED, colour.red)}) && send({command(REG_GREEN, colour.green)}) &&
           send({command(REG_BLUE, colour.blue)});
}
