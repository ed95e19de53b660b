#pragma once

#include "platform/hal/stream.h"

class ExpandingString;

namespace QX_HAL {

/// A serial port, which may really be a socket or the console. Callers only touch its buffers.
class UARTDriver : public BetterStream {
public:
    enum flow_control : uint8_t { FLOW_CONTROL_DISABLE = 0, FLOW_CONTROL_ENABLE = 1, FLOW_CONTROL_AUTO = 2 };
    enum Parity : uint8_t { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

    /// Opens the port, discarding whatever is buffered. A baud rate of 0 keeps the current one; the sizes are minimums.
    virtual void begin(uint32_t baud) = 0;
    virtual void begin(uint32_t baud, uint16_t rx_size, uint16_t tx_size) = 0;
    virtual void end() = 0;
    virtual void flush() = 0;
    virtual bool is_initialized() = 0;
    /// Writes wait for room until this is turned off.
    virtual void set_blocking_writes(bool blocking) = 0;
    virtual bool tx_pending() = 0;

    /// Shuts out every user that does not give these keys; keys of 0 unlock. False when locked with other keys.
    virtual bool lock_port(uint32_t /*write_key*/, uint32_t /*read_key*/) { return false; }
    virtual uint32_t available_locked(uint32_t /*key*/) { return 0; }
    virtual size_t write_locked(const uint8_t* /*buffer*/, size_t /*length*/, uint32_t /*key*/) { return 0; }
    virtual int16_t read_locked(uint32_t /*key*/) { return -1; }

    /// Line options such as inversion and half duplex; false when the port cannot provide them.
    virtual bool set_options(uint16_t options) { return options == 0; }
    virtual uint16_t get_options() const { return 0; }
    virtual void set_flow_control(flow_control /*setting*/) {}
    virtual flow_control get_flow_control() { return FLOW_CONTROL_DISABLE; }
    /// Takes a Parity value.
    virtual void configure_parity(uint8_t /*parity*/) {}
    virtual void set_stop_bits(int /*count*/) {}
    virtual bool set_unbuffered_writes(bool /*on*/) { return false; }
    virtual bool wait_timeout(uint16_t /*count*/, uint32_t /*timeout_ms*/) { return false; }

    /// Told by the port's assigner. Text printed to a port that carries MAVLink would land among its frames and break
    /// them, so such a port passes what `printf` and `vprintf` give it to where the operator can still read it, and
    /// takes into its buffer only what `write` gives it. A port that carries none prints as it always has.
    virtual void set_carries_mavlink(bool /*carries*/) {}
    virtual bool carries_mavlink() const { return false; }
    /// Told by the user of a port that carries MAVLink, at each whole frame that passed its checks. Only such frames
    /// show that a station is there: a network port that serves one peer at a time judges by them whether its peer has
    /// gone quiet. Any thread.
    virtual void frame_received() {}

    /// Moves bytes between the buffers and the device. Serial thread, 100 Hz.
    virtual void _timer_tick() {}

    /// Estimates when the first of the `byte_count` bytes just read arrived, on the clock of `micros64`; 0 if unknown.
    virtual uint64_t receive_time_constraint_us(uint16_t /*byte_count*/) { return 0; }
    virtual uint32_t bw_in_kilobytes_per_second() const { return 57; }
    virtual bool is_dma_enabled() const { return false; }
    virtual void uart_info(ExpandingString& /*text*/) {}
};

} // namespace QX_HAL
