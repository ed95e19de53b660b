#pragma once

#include "platform/hal/ring_buffer.h"
#include "platform/linux/serial/serial_device.h"

#include <optional>

namespace Linux {

/// A serial slot: two rings between its user and a SerialDevice, which the serial thread serves.
///
/// Each end of each ring has its semaphore, and `begin` and `end` take them all, in the order of their declaration,
/// before they touch the storage. No user of the port ever waits for a system call of the serial thread in a read, a
/// query or a non-blocking write.
///
/// While the port carries MAVLink, printed text goes to a ring of its own, which the serial thread empties into
/// standard error, so that no text ever enters the ring of the frames.
///
/// While the device has nobody to hear it, such as a TCP port without a client, it keeps nothing: what was written is
/// dropped, and what is written is taken and dropped whole, as a datagram to nobody would be. A station that comes
/// later hears the vehicle as it is then, not a backlog of what it was. The same holds for each new peer of a device
/// that takes one after another, however the last one left.
class UARTDriver final : public QX_HAL::UARTDriver {
public:
    UARTDriver() = default;
    /// Without a path the console uses standard input and output, whereas any other slot stays closed.
    explicit UARTDriver(bool console) : _console(console) {}

    /// See SerialDevice::from_path. Before `begin`.
    void set_device_path(const char* path) { _device_path = path; }

    void begin(uint32_t baud) override { begin(baud, 0, 0); }
    void begin(uint32_t baud, uint16_t rx_size, uint16_t tx_size) override;
    void end() override;
    void flush() override {}
    bool is_initialized() override { return _initialised; }

    uint32_t available() override { return available_locked(NO_KEY); }
    int16_t read() override { return read_locked(NO_KEY); }
    size_t read(uint8_t* buffer, uint16_t length) override;
    void discard_input() override;
    uint64_t receive_time_constraint_us(uint16_t byte_count) override;

    /// A writer that meets another loses its bytes rather than wait.
    using BetterStream::write;
    size_t write(uint8_t byte) override { return write(&byte, 1); }
    size_t write(const uint8_t* buffer, size_t length) override;
    void set_blocking_writes(bool blocking) override { _blocking_writes = blocking; }
    /// Any thread; the text that does not fit in the ring is dropped.
    void vprintf(const char* format, va_list args) override;
    void set_carries_mavlink(bool carries) override;
    bool carries_mavlink() const override { return _carries_mavlink; }
    /// Passed on to the device at the next pass of the serial thread.
    void frame_received() override { _frame_received = true; }
    uint32_t txspace() override;
    bool tx_pending() override;

    /// To its other users a locked port looks empty and full, and it ignores their `begin`.
    bool lock_port(uint32_t write_key, uint32_t read_key) override;
    uint32_t available_locked(uint32_t key) override;
    int16_t read_locked(uint32_t key) override;
    /// Never waits.
    size_t write_locked(const uint8_t* buffer, size_t length, uint32_t key) override;

    void set_flow_control(flow_control setting) override;
    flow_control get_flow_control() override { return _flow_control; }
    void configure_parity(uint8_t parity) override;
    void set_stop_bits(int count) override;

    void _timer_tick() override;

private:
    static constexpr uint32_t NO_KEY = 0;
    static constexpr uint16_t MIN_RX_BYTES = 8192;
    static constexpr uint16_t MIN_TX_BYTES = 32000;
    static constexpr uint32_t TEXT_BYTES = 16384;

    bool may_read(uint32_t key) const;
    bool may_write(uint32_t key) const;
    size_t queue(const uint8_t* buffer, size_t length, uint32_t key, bool blocking);
    bool resize_buffers(uint32_t rx_size, uint32_t tx_size);

    // These run under _device_semaphore.
    void create_device();
    bool open_device();
    void apply_line_settings();
    ssize_t _write_fd(const uint8_t* buffer, uint16_t length);
    void send_pending();
    bool _write_pending_bytes();
    bool send_stream();
    bool send_datagram();
    void receive_stream();
    void receive_datagrams();
    void drop_unheard_output();
    void send_text();

    const bool _console = false;
    const char* _device_path = nullptr;

    HAL_Semaphore _write_semaphore;  ///< the filling end of _tx
    HAL_Semaphore _device_semaphore; ///< the device and the serial thread's ends of both rings
    HAL_Semaphore _read_semaphore;   ///< the emptying end of _rx, the keys' changes, and queries of either ring
    HAL_Semaphore _text_semaphore;   ///< the filling end of _text, so that texts printed at once stay whole

    ByteBuffer _rx;
    ByteBuffer _tx;
    /// Sized once, when the port first carries MAVLink, and never by `begin`. The serial thread empties it.
    ByteBuffer _text;

    QX_HAL::OwnPtr<SerialDevice> _device;
    bool _connected = false;
    uint32_t _peers_seen = 0; ///< the device's count of peers at the last pass
    std::optional<uint8_t> _parity;
    std::optional<int> _stop_bits;

    std::atomic<bool> _initialised{false};
    /// Set by the serial thread when the device has lost its peer or taken a new one, and cleared, under
    /// _write_semaphore, only once the ring holds nothing from before its peer came. Read by writers under
    /// _write_semaphore; while it is set the ring is not sent.
    std::atomic<bool> _unheard{false};
    std::atomic<bool> _frame_received{false};
    std::atomic<bool> _blocking_writes{true};
    std::atomic<bool> _carries_mavlink{false};
    std::atomic<uint32_t> _baud{0};
    std::atomic<flow_control> _flow_control{FLOW_CONTROL_ENABLE};
    std::atomic<uint32_t> _write_key{NO_KEY};
    std::atomic<uint32_t> _read_key{NO_KEY};
    std::atomic<uint64_t> _last_receive_us{0};
};

} // namespace Linux
