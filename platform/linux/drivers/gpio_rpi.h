#pragma once

#include "platform/hal/gpio.h"

#include <functional>

namespace Linux {

/// One pin of `hal.gpio`.
class DigitalSource final : public QX_HAL::DigitalSource {
public:
    explicit DigitalSource(uint8_t pin) : _pin(pin) {}

    void mode(uint8_t mode) override;
    uint8_t read() override;
    void write(uint8_t value) override;
    void toggle() override { write(read() == 0); }

private:
    const uint8_t _pin;
};

class GPIO_RPI;

/// The line that enables the pulse outputs, for their driver: the one user that the pins' refusal lets by.
class OutputsLine final : public QX_HAL::DigitalSource {
public:
    OutputsLine(GPIO_RPI& gpio, uint8_t pin) : _gpio(gpio), _pin(pin) {}

    void mode(uint8_t mode) override;
    uint8_t read() override;
    void write(uint8_t value) override;
    void toggle() override { write(read() == 0); }

private:
    GPIO_RPI& _gpio;
    const uint8_t _pin;
};

/// The Raspberry Pi's own pins, through its registers. Levels may be written from any thread, but a change of mode
/// rewrites a register that ten pins share, and is not locked.
///
/// A pin that `drives_outputs` is left alone by `pinMode`, `write` and `toggle`, whoever calls them: relays, scripts
/// and every driver whose pin is a setting meet that refusal here.
class GPIO_RPI : public QX_HAL::GPIO {
public:
    /// The version, 1, 2 or 4, tells where the registers are. It is asked for when they are mapped.
    explicit GPIO_RPI(std::function<int()> rpi_version) : _rpi_version(std::move(rpi_version)) {}
    explicit GPIO_RPI(int rpi_version) : GPIO_RPI([rpi_version] { return rpi_version; }) {}
    ~GPIO_RPI() override;
    GPIO_RPI(const GPIO_RPI&) = delete;
    GPIO_RPI& operator=(const GPIO_RPI&) = delete;

    /// Panics when the registers cannot be mapped, or another process holds them.
    void init() override;

    void pinMode(uint8_t pin, uint8_t mode) final;
    void pinMode(uint8_t pin, uint8_t mode, uint8_t alternate_function) final;
    uint8_t read(uint8_t pin) override;
    void write(uint8_t pin, uint8_t value) final;
    void toggle(uint8_t pin) final;
    QX_HAL::DigitalSource* channel(uint16_t pin) override;
    QX_HAL::DigitalSource* channel_for_outputs(uint16_t pin) override;
    bool usb_connected() override { return false; }

    /// The register store that `write` would make, for a crash handler, which may not call the driver.
    struct RegisterStore {
        volatile uint32_t* address = nullptr; ///< null before `init`, or for a pin without a level
        uint32_t value = 0;
    };
    RegisterStore level_store(uint8_t pin, uint8_t value) const;

protected:
    /// What `pinMode` and `write` do to a pin that they do not refuse.
    virtual void set_mode(uint8_t pin, uint8_t mode);
    virtual void set_mode(uint8_t pin, uint8_t mode, uint8_t alternate_function);
    virtual void set_level(uint8_t pin, uint8_t value);

private:
    friend class OutputsLine;

    void select_function(uint8_t pin, uint32_t function);

    const std::function<int()> _rpi_version;
    volatile uint32_t* _registers = nullptr;
    int _memory_fd = -1; ///< held open, and locked, for as long as the registers are used
};

} // namespace Linux
