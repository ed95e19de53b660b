#pragma once

#include <cstdint>

namespace QX_HAL {

/// A radio-control receiver.
class RCInput {
public:
    virtual ~RCInput() = default;

    virtual void init() = 0;
    virtual void teardown() {}

    /// True once for each frame.
    virtual bool new_input() = 0;
    virtual uint8_t num_channels() = 0;
    /// Pulse widths in microseconds, 0 for a channel that is not received.
    virtual uint16_t read(uint8_t channel) = 0;
    virtual uint8_t read(uint16_t* pulses_us, uint8_t count) = 0;

    /// 0 to 255, or -1 when unknown.
    virtual int16_t get_rssi() { return -1; }
    virtual const char* protocol() const { return nullptr; }
    virtual bool rc_bind(int /*type*/) { return false; }
    virtual void pulse_input_enable(bool /*enable*/) {}

    /// RC input thread, 100 Hz.
    virtual void _timer_tick() {}
};

} // namespace QX_HAL
