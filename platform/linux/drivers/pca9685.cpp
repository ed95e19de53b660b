#include "platform/linux/drivers/pca9685.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace Linux {

namespace {

constexpr uint8_t REG_MODE1 = 0x00;
constexpr uint8_t REG_LED0_ON_L = 0x06;
constexpr uint8_t REG_ALL_LED_ON_L = 0xFA;
constexpr uint8_t REG_ALL_LED_OFF_H = 0xFD;
constexpr uint8_t REG_PRE_SCALE = 0xFE;
constexpr uint8_t REGISTERS_PER_CHANNEL = 4;

constexpr uint8_t MODE1_SLEEP = 0x10;
constexpr uint8_t MODE1_AUTO_INCREMENT = 0x20;
constexpr uint8_t MODE1_EXTCLK = 0x40;
constexpr uint8_t MODE1_RESTART = 0x80;
constexpr uint8_t FULL_ON_OR_OFF = 0x10;
constexpr uint8_t GENERAL_CALL_ADDRESS = 0x00;
/// An I2C address has seven bits; the adapters put no more on the wire, so 0xC0 calls the chip at 0x40.
constexpr uint8_t ADDRESS_BITS = 0x7F;

constexpr float STEPS_PER_PERIOD = 4096;
constexpr float PRESCALE_MIN = 3;
constexpr float PRESCALE_MAX = 255;
/// Nominally 25 MHz, but the chips run about 4 % fast.
constexpr float INTERNAL_OSCILLATOR_HZ = 26000000;

static_assert(RCOutput_PCA9685::ALL_OFF_WRITE[0] == REG_ALL_LED_OFF_H &&
              RCOutput_PCA9685::ALL_OFF_WRITE[1] == FULL_ON_OR_OFF);

constexpr uint16_t DEFAULT_FREQUENCY_HZ = 50;
constexpr uint32_t BUS_TIMEOUT_MS = 10;
constexpr uint16_t RESET_SETTLE_MS = 2;

} // namespace

RCOutput_PCA9685::RCOutput_PCA9685(QX_HAL::OwnPtr<QX_HAL::I2CDevice> device, uint32_t external_clock_hz,
                                   uint8_t channel_offset, int16_t output_enable_pin)
    : _device(std::move(device)), _external_clock_hz(external_clock_hz),
      _oscillator_hz(external_clock_hz != 0 ? static_cast<float>(external_clock_hz) : INTERNAL_OSCILLATOR_HZ),
      _channel_offset(channel_offset), _channel_count(CHIP_CHANNELS - std::min(channel_offset, CHIP_CHANNELS)),
      _output_enable_pin(output_enable_pin)
{
}

void RCOutput_PCA9685::init()
{
    reset_all_channels();
    set_freq(0, DEFAULT_FREQUENCY_HZ);
    if (_output_enable_pin >= 0) {
        _output_enable.reset(hal.gpio->channel_for_outputs(_output_enable_pin));
        _output_enable->mode(HAL_GPIO_OUTPUT);
        _output_enable->write(0);
    }
    _initialised = true;
}

void RCOutput_PCA9685::shut_down()
{
    _shut_down = true;
    if (!_initialised) {
        return;
    }
    // The line first, as it works even when the bus is stuck.
    if (_output_enable) {
        _output_enable->write(1);
    }
    force_safety_on();
}

bool RCOutput_PCA9685::take_bus()
{
    return _device && _device->get_semaphore()->take(BUS_TIMEOUT_MS);
}

void RCOutput_PCA9685::give_bus()
{
    _device->get_semaphore()->give();
}

bool RCOutput_PCA9685::write_on_bus(uint8_t reg, uint8_t value)
{
    if (!take_bus()) {
        return false;
    }
    const bool written = _device->write_register(reg, value);
    give_bus();
    return written;
}

void RCOutput_PCA9685::reset_all_channels()
{
    if (!take_bus()) {
        return;
    }
    const uint8_t request[] = {REG_ALL_LED_ON_L, 0, 0, 0, 0};
    _device->transfer(request, sizeof(request), nullptr, 0);
    hal.scheduler->delay(RESET_SETTLE_MS);
    give_bus();
}

bool RCOutput_PCA9685::is_output_chip(uint8_t i2c_bus, uint8_t address) const
{
    // The chip also answers the bus's general call, where a software reset puts it to sleep with its outputs off. The
    // all-call address is not among them: the mode the driver writes turns it off.
    const uint8_t called = address & ADDRESS_BITS;
    return _device && i2c_bus == _device->bus_num() &&
           (called == (_device->get_bus_address() & ADDRESS_BITS) || called == GENERAL_CALL_ADDRESS);
}

bool RCOutput_PCA9685::read_chip_registers(uint8_t first_reg, uint8_t* data, uint32_t count)
{
    if (!_device || !take_bus()) {
        return false;
    }
    const bool read = _device->read_registers(first_reg, data, count);
    give_bus();
    return read;
}

bool RCOutput_PCA9685::force_safety_on()
{
    return write_on_bus(REG_ALL_LED_OFF_H, FULL_ON_OR_OFF);
}

void RCOutput_PCA9685::force_safety_off()
{
    write_on_bus(REG_MODE1, MODE1_RESTART | MODE1_AUTO_INCREMENT);
}

uint8_t RCOutput_PCA9685::prescale_for(uint16_t freq_hz) const
{
    const float prescale = ceilf(_oscillator_hz / (STEPS_PER_PERIOD * std::max<uint16_t>(freq_hz, 1))) - 1;
    return static_cast<uint8_t>(std::clamp(prescale, PRESCALE_MIN, PRESCALE_MAX));
}

void RCOutput_PCA9685::set_freq(uint32_t /*channel_mask*/, uint16_t freq_hz)
{
    // A width is a different count of steps at another frequency.
    for (uint8_t channel = 0; channel < _channel_count; channel++) {
        write(channel, _values[channel]);
    }
    if (!take_bus()) {
        return;
    }
    const uint8_t prescale = prescale_for(freq_hz);
    _device->write_register(REG_ALL_LED_OFF_H, FULL_ON_OR_OFF);
    _device->write_register(REG_MODE1, MODE1_SLEEP); // the prescaler and the clock source change only in sleep
    _device->write_register(REG_PRE_SCALE, prescale);
    _frequency_hz = static_cast<uint16_t>(_oscillator_hz / ((prescale + 1) * STEPS_PER_PERIOD));
    if (_external_clock_hz != 0) {
        _device->write_register(REG_MODE1, MODE1_SLEEP | MODE1_EXTCLK);
    }
    _device->write_register(REG_MODE1, MODE1_RESTART | MODE1_AUTO_INCREMENT);
    give_bus();
}

void RCOutput_PCA9685::write(uint8_t channel, uint16_t pulse_us)
{
    if (channel < _channel_count && !is_gpio(channel)) {
        store(channel, pulse_us);
    }
}

void RCOutput_PCA9685::write_gpio(uint8_t channel, bool active)
{
    // Written once, a thruster's output would stay on or off whatever its motor asks.
    if (channel < _channel_count && (_thruster_mask & 1U << channel) == 0) {
        _gpio_mask |= 1U << channel;
        store(channel, active ? 1 : 0);
    }
}

void RCOutput_PCA9685::set_thruster_channels(uint32_t channel_mask)
{
    _thruster_mask = channel_mask;
    // An on/off output takes no pulses for good; a thruster's must take them again, whatever was made of it before.
    const uint32_t given_back = _gpio_mask.fetch_and(~channel_mask) & channel_mask;
    for (uint8_t channel = 0; channel < _channel_count; channel++) {
        if ((given_back >> channel & 1U) != 0) {
            store(channel, 0);
        }
    }
}

void RCOutput_PCA9685::store(uint8_t channel, uint16_t value)
{
    _values[channel] = value;
    _pending_mask |= 1U << channel;
    if (!_corked.exchange(true)) {
        push();
    }
}

void RCOutput_PCA9685::push()
{
    if (!_corked.exchange(false) || !_device || !_device->get_semaphore()->take_nonblocking()) {
        return;
    }
    const uint32_t pending = _pending_mask.exchange(0);
    if (pending != 0 && !_shut_down && !send_channels(pending)) {
        _pending_mask |= pending;
    }
    give_bus();
}

bool RCOutput_PCA9685::send_channels(uint32_t mask)
{
    const auto first = static_cast<uint8_t>(std::countr_zero(mask));
    const auto end = static_cast<uint8_t>(std::bit_width(mask));

    uint8_t request[1 + CHIP_CHANNELS * REGISTERS_PER_CHANNEL];
    uint32_t length = 0;
    request[length++] = REG_LED0_ON_L + REGISTERS_PER_CHANNEL * (first + _channel_offset);
    for (uint8_t channel = first; channel < end; channel++) {
        for (const uint8_t byte : channel_registers(channel)) {
            request[length++] = byte;
        }
    }
    return _device->transfer(request, length, nullptr, 0);
}

/// ON_L, ON_H, OFF_L and OFF_H: the steps of the period at which the output rises and falls.
std::array<uint8_t, 4> RCOutput_PCA9685::channel_registers(uint8_t channel) const
{
    const uint16_t value = _values[channel];
    if (is_gpio(channel)) {
        return value != 0 ? std::array<uint8_t, 4>{0, FULL_ON_OR_OFF, 0, 0}
                          : std::array<uint8_t, 4>{0, 0, 0, FULL_ON_OR_OFF};
    }
    const float period_us = 1e6f / _frequency_hz;
    // A count past the last step would reach the full-off bit, and stop a thruster that is asked for the most.
    const auto off_step =
        static_cast<uint32_t>(std::clamp(roundf(value * STEPS_PER_PERIOD / period_us) - 1, 0.0f, STEPS_PER_PERIOD - 1));
    return {0, 0, static_cast<uint8_t>(off_step), static_cast<uint8_t>(off_step >> 8)};
}

uint16_t RCOutput_PCA9685::read(uint8_t channel)
{
    return channel < _channel_count ? _values[channel].load() : 0;
}

void RCOutput_PCA9685::read(uint16_t* pulses_us, uint8_t count)
{
    for (uint8_t channel = 0; channel < count; channel++) {
        pulses_us[channel] = read(channel);
    }
}

} // namespace Linux
