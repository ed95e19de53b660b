#pragma once

#include "platform/hal/functor.h"

#include <cstdint>
#include <optional>

/// Pin modes.
inline constexpr uint8_t HAL_GPIO_INPUT = 0;
inline constexpr uint8_t HAL_GPIO_OUTPUT = 1;
inline constexpr uint8_t HAL_GPIO_ALT = 2;

namespace QX_HAL {

/// One pin.
class DigitalSource {
public:
    virtual ~DigitalSource() = default;

    virtual void mode(uint8_t mode) = 0;
    virtual uint8_t read() = 0;
    virtual void write(uint8_t value) = 0;
    virtual void toggle() = 0;
};

class GPIO {
public:
    enum INTERRUPT_TRIGGER_TYPE : uint8_t {
        INTERRUPT_NONE = 0,
        INTERRUPT_FALLING = 1,
        INTERRUPT_RISING = 2,
        INTERRUPT_BOTH = 3,
    };

    /// Takes the pin, its new level and the time of the edge in microseconds.
    using InterruptHandler = Functor<void, uint8_t, bool, uint32_t>;

    virtual ~GPIO() = default;

    virtual void init() = 0;
    virtual void pinMode(uint8_t pin, uint8_t mode) = 0;
    virtual void pinMode(uint8_t pin, uint8_t mode, uint8_t alternate_function) = 0;
    virtual uint8_t read(uint8_t pin) = 0;
    virtual void write(uint8_t pin, uint8_t value) = 0;
    virtual void toggle(uint8_t pin) = 0;

    /// A new object for the pin, which the caller owns.
    virtual DigitalSource* channel(uint16_t pin) = 0;

    /// The same for the line that enables the pulse outputs, for their driver alone: its object passes the refusal
    /// that `drives_outputs` gives every other user of the line.
    virtual DigitalSource* channel_for_outputs(uint16_t pin) { return channel(pin); }

    /// The pulse output (from 0) that the pin switches, where the board makes on/off pins of its pulse outputs.
    virtual std::optional<uint8_t> output_channel(uint8_t /*pin*/) const { return std::nullopt; }

    /// True when the pin belongs to the pulse outputs: it is the line that enables them all, or it switches an output
    /// that carries a thruster (`RCOutput::set_thruster_channels`). A board's `pinMode`, `write` and `toggle` leave
    /// such a pin alone: written once, a thruster's output would stay on or off whatever the motors ask, and the line
    /// high, or an input that the board pulls high, silences every thruster. Any thread.
    bool drives_outputs(uint8_t pin) const;

    /// False when the platform has no interrupts on this pin.
    virtual bool attach_interrupt(uint8_t /*pin*/, InterruptHandler /*handler*/, INTERRUPT_TRIGGER_TYPE /*trigger*/)
    {
        return false;
    }
    virtual bool attach_interrupt(uint8_t /*pin*/, void (* /*handler*/)(), INTERRUPT_TRIGGER_TYPE /*trigger*/)
    {
        return false;
    }
    bool detach_interrupt(uint8_t pin) { return attach_interrupt(pin, InterruptHandler(), INTERRUPT_NONE); }
    virtual bool wait_pin(uint8_t /*pin*/, INTERRUPT_TRIGGER_TYPE /*trigger*/, uint32_t /*timeout_us*/)
    {
        return false;
    }

    virtual bool usb_connected() = 0;
    virtual void timer_tick() {}
};

} // namespace QX_HAL
