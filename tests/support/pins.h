#pragma once

#include "platform/hal/analog_in.h"
#include "platform/hal/gpio.h"
#include "platform/hal/rc_input.h"
#include "platform/hal/rc_output.h"

#include <array>
#include <memory>
#include <utility>
#include <vector>

/// The drivers that end in a wire. Each shows what the code under test did, and lets the test play the other side.
namespace test {

class FakeGPIO : public QX_HAL::GPIO {
public:
    /// Drives a pin from outside. An interrupt that is attached to the edge runs before this returns.
    void set_level(uint8_t pin, bool high);
    bool level(uint8_t pin) const { return _pins[pin].high; }

    /// HAL_GPIO_INPUT and so on; -1 until it is set.
    int mode(uint8_t pin) const { return _pins[pin].mode; }
    bool has_interrupt(uint8_t pin) const { return _pins[pin].trigger != INTERRUPT_NONE; }

    /// False makes attaching fail, as it does on the board.
    bool interrupts_supported = true;
    bool usb = false;

    void init() override {}
    void pinMode(uint8_t pin, uint8_t mode) override { _pins[pin].mode = mode; }
    void pinMode(uint8_t pin, uint8_t mode, uint8_t) override { pinMode(pin, mode); }
    uint8_t read(uint8_t pin) override { return level(pin); }
    void write(uint8_t pin, uint8_t value) override { set_level(pin, value != 0); }
    void toggle(uint8_t pin) override { write(pin, !read(pin)); }
    QX_HAL::DigitalSource* channel(uint16_t pin) override;
    bool attach_interrupt(uint8_t pin, InterruptHandler handler, INTERRUPT_TRIGGER_TYPE trigger) override;
    bool attach_interrupt(uint8_t pin, void (*handler)(), INTERRUPT_TRIGGER_TYPE trigger) override;
    bool usb_connected() override { return usb; }

private:
    struct Pin {
        bool high = false;
        int mode = -1;
        INTERRUPT_TRIGGER_TYPE trigger = INTERRUPT_NONE;
        InterruptHandler handler;
        void (*plain_handler)() = nullptr;
    };

    std::array<Pin, 256> _pins{};
};

class FakePWM : public QX_HAL::RCOutput {
public:
    static constexpr uint8_t CHANNELS = 16;

    struct Colour {
        uint8_t red = 0;
        uint8_t green = 0;
        uint8_t blue = 0;

        bool operator==(const Colour&) const = default;
    };

    struct Channel {
        uint16_t pulse_us = 0; ///< as it leaves the pin, so not before the `push` that follows a `cork`
        uint16_t freq_hz = 50;
        bool enabled = false;
        bool is_gpio = false; ///< then `pulse_us` is 0 or 1
        output_mode mode = MODE_PWM_NORMAL;
        std::vector<Colour> leds; ///< as last sent
    };

    /// Counted from 0.
    const Channel& operator[](size_t channel) const { return _channels.at(channel); }
    uint16_t pulse_us(size_t channel) const { return _channels.at(channel).pulse_us; }

    bool safety_on = false;

    /// False refuses serial LEDs, as the board does.
    bool serial_leds_supported = true;

    void init() override {}
    void set_freq(uint32_t channel_mask, uint16_t freq_hz) override;
    uint16_t get_freq(uint8_t channel) override { return channel < CHANNELS ? _channels[channel].freq_hz : 0; }
    void enable_ch(uint8_t channel) override;
    void disable_ch(uint8_t channel) override;
    void write(uint8_t channel, uint16_t pulse_us) override;
    void cork() override { _corked = true; }
    void push() override;
    uint16_t read(uint8_t channel) override { return channel < CHANNELS ? _written_us[channel] : 0; }
    void read(uint16_t* pulses_us, uint8_t count) override;
    bool force_safety_on() override;
    void force_safety_off() override { safety_on = false; }
    bool supports_gpio() override { return true; }
    void write_gpio(uint8_t channel, bool active) override;
    void set_output_mode(uint32_t channel_mask, output_mode mode) override;
    bool set_serial_led_num_LEDs(uint16_t channel, uint8_t count, output_mode mode, uint32_t clock_mask) override;
    void set_serial_led_rgb_data(uint16_t channel, int8_t led, uint8_t red, uint8_t green, uint8_t blue) override;
    void serial_led_send(uint16_t channel) override;

private:
    void store(uint8_t channel, uint16_t value);

    std::array<Channel, CHANNELS> _channels{};
    std::array<uint16_t, CHANNELS> _written_us{};
    std::array<std::vector<Colour>, CHANNELS> _written_leds{};
    uint32_t _pending = 0;
    bool _corked = false;
};

class FakeAnalogIn : public QX_HAL::AnalogIn {
public:
    void set_voltage(uint8_t pin, float volts) { _volts[pin] = volts; }

    /// How many more sources may be handed out.
    unsigned free_channels = 64;
    float board_volts = 5.0f;

    void init() override {}
    QX_HAL::AnalogSource* channel(int16_t pin) override;
    float board_voltage() override { return board_volts; }

private:
    std::array<float, 256> _volts{};
    std::vector<std::unique_ptr<QX_HAL::AnalogSource>> _sources;
};

/// Has no channels, like the board, until a frame is given.
class FakeRCInput : public QX_HAL::RCInput {
public:
    void receive_frame(std::vector<uint16_t> pulses_us)
    {
        _pulses_us = std::move(pulses_us);
        _fresh = true;
    }

    int16_t rssi = -1;

    void init() override {}
    bool new_input() override { return std::exchange(_fresh, false); }
    uint8_t num_channels() override { return uint8_t(_pulses_us.size()); }
    uint16_t read(uint8_t channel) override { return channel < _pulses_us.size() ? _pulses_us[channel] : 0; }
    uint8_t read(uint16_t* pulses_us, uint8_t count) override;
    int16_t get_rssi() override { return rssi; }
    const char* protocol() const override { return "Unknown"; }

private:
    std::vector<uint16_t> _pulses_us;
    bool _fresh = false;
};

FakeGPIO& gpio();
FakePWM& pwm();
FakeAnalogIn& analog_in();
FakeRCInput& rc_input();

} // namespace test
