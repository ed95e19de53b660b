#pragma once

#include "platform/hal/uart_driver.h"
#include "tests/support/bytes.h"

#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace test {

/// A serial port whose far end is the test. Bytes cross at once, whatever the baud rate, and even before `begin`.
class MemoryPort : public QX_HAL::UARTDriver {
public:
    /// Makes bytes arrive. As on a real port, `begin` discards those not yet read.
    void feed(std::span<const uint8_t> bytes);
    void feed(std::initializer_list<uint8_t> bytes) { feed(std::span(bytes.begin(), bytes.size())); }
    void feed(std::string_view text);

    /// Makes the port as the process found it, for a case that must not see what an earlier one left.
    void reset();

    /// What was written since the last take.
    const Bytes& sent() const { return _sent; }
    Bytes take_sent();
    std::string take_text();

    /// Lets only this many bytes wait to be taken; writes beyond that are cut short. Without it there is always room.
    void limit_tx(std::optional<uint32_t> bytes) { _tx_limit = bytes; }

    /// Sees every write as it is made, for a peer that must answer code that blocks.
    std::function<void(std::span<const uint8_t>)> on_write;

    /// As the port's user has set them.
    uint32_t baud = 0;
    uint32_t begin_count = 0;
    uint8_t parity = PARITY_NONE;
    int stop_bits = 1;
    bool blocking_writes = true;
    flow_control flow = FLOW_CONTROL_DISABLE;
    bool mavlink = false;

    uint32_t bandwidth_kilobytes_per_second = 57;

    using UARTDriver::read;
    using UARTDriver::write;

    void begin(uint32_t new_baud) override;
    void begin(uint32_t new_baud, uint16_t, uint16_t) override { begin(new_baud); }
    void end() override { _initialized = false; }
    void flush() override {}
    bool is_initialized() override { return _initialized; }
    void set_blocking_writes(bool blocking) override { blocking_writes = blocking; }
    bool tx_pending() override { return _tx_limit && !_sent.empty(); }
    size_t write(uint8_t byte) override { return write(&byte, 1); }
    size_t write(const uint8_t* buffer, size_t length) override { return write_locked(buffer, length, 0); }
    uint32_t available() override { return available_locked(0); }
    int16_t read() override { return read_locked(0); }
    void discard_input() override { _received.clear(); }
    uint32_t txspace() override;
    bool lock_port(uint32_t write_key, uint32_t read_key) override;
    uint32_t available_locked(uint32_t key) override;
    size_t write_locked(const uint8_t* buffer, size_t length, uint32_t key) override;
    int16_t read_locked(uint32_t key) override;
    void set_flow_control(flow_control setting) override { flow = setting; }
    flow_control get_flow_control() override { return flow; }
    void set_carries_mavlink(bool carries) override { mavlink = carries; }
    bool carries_mavlink() const override { return mavlink; }
    void configure_parity(uint8_t setting) override { parity = setting; }
    void set_stop_bits(int count) override { stop_bits = count; }
    uint64_t receive_time_constraint_us(uint16_t byte_count) override;
    uint32_t bw_in_kilobytes_per_second() const override { return bandwidth_kilobytes_per_second; }

private:
    std::deque<uint8_t> _received;
    Bytes _sent;
    std::optional<uint32_t> _tx_limit;
    uint64_t _last_feed_us = 0;
    uint32_t _write_key = 0;
    uint32_t _read_key = 0;
    bool _initialized = false;
};

/// The port that `hal.serial(number)` gives.
MemoryPort& serial(uint8_t number);

inline MemoryPort& console()
{
    return serial(0);
}

} // namespace test
