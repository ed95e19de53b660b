/*
 * Implements the fake pin drivers on plain arrays that the tests read and write. GPIO edges call
 * the attached handler synchronously. PWM and serial LED values go through two stages, a written
 * copy and the state visible at the pin, so that tests can tell a value that was merely written
 * from one that was sent. The source objects handed out refer back to their driver, which must
 * outlive them.
 */
#include "tests/support/pins.h"

#include "platform/hal/system.h"

namespace test {
namespace {

class PinSource final : public QX_HAL::DigitalSource {
public:
    PinSource(QX_HAL::GPIO& gpio, uint8_t pin) : _gpio(gpio), _pin(pin) {}

    void mode(uint8_t mode) override { _gpio.pinMode(_pin, mode); }
    uint8_t read() override { return _gpio.read(_pin); }
    void write(uint8_t value) override { _gpio.write(_pin, value); }
    void toggle() override { _gpio.toggle(_pin); }

private:
    QX_HAL::GPIO& _gpio;
    uint8_t _pin = 0;
};

class VoltageSource final : public QX_HAL::AnalogSource {
public:
    // Keeps a reference to the driver's voltages, so a later set_voltage() shows in the next
    // reading. Raw and voltage readings are the same number here.
    VoltageSource(const std::array<float, 256>& volts, uint8_t pin) : _volts(volts), _pin(pin) {}

    void set_pin(uint8_t pin) override { _pin = pin; }
    float read_average() override { return _volts[_pin]; }
    float read_latest() override { return _volts[_pin]; }
    float voltage_average() override { return _volts[_pin]; }
    float voltage_latest() override { return _volts[_pin]; }
    float voltage_average_ratiometric() override { return _volts[_pin]; }

private:
    const std::array<float, 256>& _volts;
    uint8_t _pin = 0;
};

template <typename Action>
void for_each_channel(uint32_t mask, Action action)
{
    // Mask bits from 16 up are ignored; a mask of 0b101 visits channels 0 and 2.
    for (uint8_t channel = 0; channel < FakePWM::CHANNELS; channel++) {
        if (mask >> channel & 1) {
            action(channel);
        }
    }
}

} // namespace

void FakeGPIO::set_level(uint8_t pin, bool high)
{
    Pin& state = _pins[pin];
    // The new level is stored before a handler runs, so a handler that reads the pin sees it.
    // Setting the same level again is no edge: with a falling trigger, high to low calls the
    // handler and low to low does not.
    const bool changed = std::exchange(state.high, high) != high;
    if (!changed || !(state.trigger & (high ? INTERRUPT_RISING : INTERRUPT_FALLING))) {
        return;
    }
    if (state.handler) {
        state.handler(pin, high, QX_HAL::micros());
    } else if (state.plain_handler != nullptr) {
        state.plain_handler();
    }
}

QX_HAL::DigitalSource* FakeGPIO::channel(uint16_t pin)
{
    return new PinSource(*this, uint8_t(pin));
}

bool FakeGPIO::attach_interrupt(uint8_t pin, InterruptHandler handler, INTERRUPT_TRIGGER_TYPE trigger)
{
    if (interrupts_supported) {
        _pins[pin].trigger = trigger;
        _pins[pin].handler = handler;
        _pins[pin].plain_handler = nullptr;
    }
    return interrupts_supported;
}

bool FakeGPIO::attach_interrupt(uint8_t pin, void (*handler)(), INTERRUPT_TRIGGER_TYPE trigger)
{
    // Attaching the empty handler clears both handlers and sets the trigger, so the plain one has
    // to be stored afterwards.
    if (!attach_interrupt(pin, InterruptHandler(), trigger)) {
        return false;
    }
    _pins[pin].plain_handler = handler;
    return true;
}

void FakePWM::set_freq(uint32_t channel_mask, uint16_t freq_hz)
{
    for_each_channel(channel_mask, [&](uint8_t channel) { _channels[channel].freq_hz = freq_hz; });
}

void FakePWM::set_output_mode(uint32_t channel_mask, output_mode mode)
{
    for_each_channel(channel_mask, [&](uint8_t channel) { _channels[channel].mode = mode; });
}

void FakePWM::enable_ch(uint8_t channel)
{
    if (channel < CHANNELS) {
        _channels[channel].enabled = true;
    }
}

void FakePWM::disable_ch(uint8_t channel)
{
    if (channel < CHANNELS) {
        _channels[channel].enabled = false;
        // Goes through write(), so the zero waits for push() while corked, and a GPIO channel
        // keeps its level.
        write(channel, 0);
    }
}

void FakePWM::write(uint8_t channel, uint16_t pulse_us)
{
    // Once write_gpio() has claimed a channel, pulses for it are ignored; nothing here turns it
    // back.
    if (channel < CHANNELS && !_channels[channel].is_gpio) {
        store(channel, pulse_us);
    }
}

void FakePWM::write_gpio(uint8_t channel, bool active)
{
    if (channel < CHANNELS) {
        _channels[channel].is_gpio = true;
        store(channel, active);
    }
}

// After cork(), storing 1500 on channel 3 sets `_written_us[3]` and bit 3 of `_pending`, while
// `pulse_us` keeps its old value until push(). Without a cork the push follows at once. read()
// returns the written value in both cases.
void FakePWM::store(uint8_t channel, uint16_t value)
{
    _written_us[channel] = value;
    _pending |= 1U << channel;
    if (!_corked) {
        push();
    }
}

void FakePWM::push()
{
    _corked = false;
    // Clears the pending bits as it takes them, so channels not written since the last push are
    // left alone.
    for_each_channel(std::exchange(_pending, 0),
                     [&](uint8_t channel) { _channels[channel].pulse_us = _written_us[channel]; });
}

void FakePWM::read(uint16_t* pulses_us, uint8_t count)
{
    for (uint8_t channel = 0; channel < count; channel++) {
        pulses_us[channel] = read(channel);
    }
}

bool FakePWM::force_safety_on()
{
    for (Channel& channel : _channels) {
        // Acts on the pins at once, even while corked. The written values stay, so read() still
        // returns them.
        channel.pulse_us = 0;
    }
    safety_on = true;
    return true;
}

bool FakePWM::set_serial_led_num_LEDs(uint16_t channel, uint8_t count, output_mode mode, uint32_t)
{
    if (!serial_leds_supported || channel >= CHANNELS) {
        return false;
    }
    _channels[channel].mode = mode;
    // Resizing keeps the colours already written and adds new LEDs as black; nothing shows until
    // serial_led_send().
    _written_leds[channel].resize(count);
    return true;
}

void FakePWM::set_serial_led_rgb_data(uint16_t channel, int8_t led, uint8_t red, uint8_t green, uint8_t blue)
{
    // The channel is tested first because it guards the subscript. An index of -1 paints the whole
    // strip, and one past the end matches nothing.
    for (size_t i = 0; channel < CHANNELS && i < _written_leds[channel].size(); i++) {
        if (led == -1 || int(i) == led) {
            _written_leds[channel][i] = {red, green, blue};
        }
    }
}

void FakePWM::serial_led_send(uint16_t channel)
{
    if (channel < CHANNELS) {
        // A copy, so colours written later do not alter what was last sent.
        _channels[channel].leds = _written_leds[channel];
    }
}

QX_HAL::AnalogSource* FakeAnalogIn::channel(int16_t pin)
{
    if (free_channels == 0) {
        return nullptr;
    }
    free_channels--;
    // The driver owns the source, and the pointer stays valid as `_sources` grows. A pin of -1
    // becomes 255.
    return _sources.emplace_back(new VoltageSource(_volts, uint8_t(pin))).get();
}

uint8_t FakeRCInput::read(uint16_t* pulses_us, uint8_t count)
{
    for (uint8_t channel = 0; channel < count; channel++) {
        // Channels beyond the frame read as 0, yet the full count is returned: asking for 10 of an
        // 8-channel frame gives two zeros and 10.
        pulses_us[channel] = read(channel);
    }
    return count;
}

} // namespace test
