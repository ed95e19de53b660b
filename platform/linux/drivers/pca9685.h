#pragma once

#include "platform/hal/gpio.h"
#include "platform/hal/i2c_device.h"
#include "platform/hal/rc_output.h"

#include <array>
#include <atomic>

namespace Linux {

/// The 16-channel PWM controller through which every thruster, servo, light and relay is driven.
///
/// The main loop, scripts and the lock-up failsafe all write to it, and none may wait for another, so its state is
/// atomic and the only lock is the bus semaphore.
class RCOutput_PCA9685 final : public QX_HAL::RCOutput {
public:
    /// The device may be null. A clock of 0 selects the chip's own oscillator, and a pin of -1 means that the
    /// active-low output-enable line is not wired. Channel 0 is the chip's output `channel_offset`.
    RCOutput_PCA9685(QX_HAL::OwnPtr<QX_HAL::I2CDevice> device, uint32_t external_clock_hz, uint8_t channel_offset,
                     int16_t output_enable_pin);

    void init() override;
    void reset_all_channels();

    /// The chip has one frequency for all channels. Its outputs are off afterwards, each until it is written again.
    void set_freq(uint32_t channel_mask, uint16_t freq_hz) override;
    /// The frequency that the prescaler really gives.
    uint16_t get_freq(uint8_t /*channel*/) override { return _frequency_hz; }

    void enable_ch(uint8_t /*channel*/) override {}
    void disable_ch(uint8_t channel) override { write(channel, 0); }
    void write(uint8_t channel, uint16_t pulse_us) override;
    bool supports_gpio() override { return true; }
    void write_gpio(uint8_t channel, bool active) override;
    /// A thruster's channel that was an on/off output is off until its next pulse is written.
    void set_thruster_channels(uint32_t channel_mask) override;
    uint32_t thruster_channels() const override { return _thruster_mask; }

    void cork() override { _corked = true; }
    /// Never waits: what a busy or failing bus held back goes out with the next push.
    void push() override;

    uint16_t read(uint8_t channel) override;
    void read(uint16_t* pulses_us, uint8_t count) override;

    /// The bus and address of the device it was given.
    bool is_output_chip(uint8_t i2c_bus, uint8_t address) const override;
    bool read_chip_registers(uint8_t first_reg, uint8_t* data, uint32_t count) override;

    bool force_safety_on() override;
    void force_safety_off() override;

    /// The chip would otherwise repeat its last pulses after the process has gone. Later writes no longer reach it.
    void shut_down() override;

    /// The one write that turns every output fully off until it is written again: ALL_LED_OFF_H with its full-off bit.
    /// A crash handler sends it itself, past the driver and the bus semaphore.
    static constexpr std::array<uint8_t, 2> ALL_OFF_WRITE{0xFD, 0x10};
    /// The part of `shut_down` that a crash handler may do: later writes no longer reach the chip. Async-signal-safe.
    void stop_sending() { _shut_down = true; }
    int16_t output_enable_pin() const override { return _output_enable_pin; }

private:
    static constexpr uint8_t CHIP_CHANNELS = 16;

    bool take_bus();
    void give_bus();
    bool write_on_bus(uint8_t reg, uint8_t value);
    bool is_gpio(uint8_t channel) const { return (_gpio_mask & 1U << channel) != 0; }
    void store(uint8_t channel, uint16_t value);
    uint8_t prescale_for(uint16_t freq_hz) const;
    std::array<uint8_t, 4> channel_registers(uint8_t channel) const;
    bool send_channels(uint32_t mask);

    const QX_HAL::OwnPtr<QX_HAL::I2CDevice> _device;
    const uint32_t _external_clock_hz;
    const float _oscillator_hz;
    const uint8_t _channel_offset;
    const uint8_t _channel_count;
    const int16_t _output_enable_pin;
    QX_HAL::OwnPtr<QX_HAL::DigitalSource> _output_enable;

    std::atomic<uint16_t> _frequency_hz{50};
    std::array<std::atomic<uint16_t>, CHIP_CHANNELS> _values{}; ///< microseconds, or 0 and 1 for a GPIO channel
    std::atomic<uint32_t> _pending_mask{0};
    std::atomic<uint32_t> _gpio_mask{0};
    std::atomic<uint32_t> _thruster_mask{0};
    std::atomic<bool> _corked{false};
    std::atomic<bool> _initialised{false};
    std::atomic<bool> _shut_down{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "a signal handler sets it");
};

} // namespace Linux
