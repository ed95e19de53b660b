#include "platform/linux/serial/uart_driver.h"

#include "platform/hal/format.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/linux/serial/console_device.h"
#include "platform/linux/serial/descriptor.h"
#include "platform/linux/serial/packetise.h"
#include "platform/linux/serial/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace Linux {

namespace {

constexpr int MAX_WRITES_PER_TICK = 10;
/// Empty and oversized datagrams never fill the ring, so a flood of them needs a bound of its own.
constexpr int MAX_DATAGRAMS_PER_TICK = 1024;

/// With its start and stop bits.
constexpr uint32_t BITS_PER_BYTE = 10;

/// Small enough that standard error, once it is ready, takes it without blocking the serial thread.
constexpr uint32_t TEXT_WRITE_BYTES = 512;

/// Printed text on its way to standard error.
class TextRing final : public QX_HAL::BetterStream {
public:
    explicit TextRing(ByteBuffer& ring) : _ring(ring) {}

    using BetterStream::read;
    using BetterStream::write;
    size_t write(uint8_t byte) override { return _ring.write(&byte, 1); }
    size_t write(const uint8_t* buffer, size_t length) override
    {
        return _ring.write(buffer, static_cast<uint32_t>(length));
    }
    uint32_t available() override { return 0; }
    int16_t read() override { return -1; }
    void discard_input() override {}
    uint32_t txspace() override { return _ring.space(); }

private:
    ByteBuffer& _ring;
};

bool key_fits(uint32_t lock, uint32_t key)
{
    return lock == 0 || lock == key;
}

} // namespace

void UARTDriver::begin(uint32_t baud, uint16_t rx_size, uint16_t tx_size)
{
    if ((_device_path == nullptr && !_console) || _write_key != NO_KEY) {
        return;
    }
    _initialised = false; // releases a writer that waits for room
    WITH_SEMAPHORE(_write_semaphore);
    WITH_SEMAPHORE(_device_semaphore);

    if (baud != 0) {
        _baud = baud;
    }
    if (!_device) {
        create_device();
    }
    if (_connected) {
        if (_console) {
            send_pending(); // start-up opens it several times over, and its first lines would be discarded below
        }
        apply_line_settings();
    } else if (_device) {
        open_device();
    }
    _initialised = _device && resize_buffers(std::max(rx_size, MIN_RX_BYTES), std::max(tx_size, MIN_TX_BYTES));
}

void UARTDriver::end()
{
    _initialised = false;
    WITH_SEMAPHORE(_write_semaphore);
    WITH_SEMAPHORE(_device_semaphore);

    _initialised = false; // another thread's begin may have got in first
    if (_device) {
        _device->close();
    }
    _device.reset();
    _connected = false;
    resize_buffers(0, 0);
}

bool UARTDriver::resize_buffers(uint32_t rx_size, uint32_t tx_size)
{
    WITH_SEMAPHORE(_read_semaphore);
    return _tx.set_size(tx_size) && _rx.set_size(rx_size);
}

void UARTDriver::create_device()
{
    if (_device_path != nullptr) {
        _device = SerialDevice::from_path(_device_path);
        if (!_device) {
            fputs("Argument is not valid. Fallback to console.\nLaunch with --help to see an example.\n", stderr);
        }
    }
    if (!_device) {
        _device.reset(new ConsoleDevice());
    }
    if (_device) {
        _flow_control = _device->get_flow_control();
        _device->set_carries_mavlink(_carries_mavlink);
    }
}

bool UARTDriver::open_device()
{
    _connected = _device->open();
    _peers_seen = _device->peers_taken(); // a client that `open` waited for comes before anything is written
    if (_connected) {
        _device->set_blocking(false);
        apply_line_settings();
    }
    return _connected;
}

void UARTDriver::apply_line_settings()
{
    if (!_connected) {
        return;
    }
    if (_baud != 0) { // a tty takes 0 as the order to hang up
        _device->set_speed(_baud);
    }
    if (_parity) {
        _device->set_parity(*_parity);
    }
    if (_stop_bits) {
        _device->set_stop_bits(*_stop_bits);
    }
}

void UARTDriver::configure_parity(uint8_t parity)
{
    WITH_SEMAPHORE(_device_semaphore);
    _parity = parity;
    apply_line_settings();
}

void UARTDriver::set_stop_bits(int count)
{
    WITH_SEMAPHORE(_device_semaphore);
    _stop_bits = count;
    apply_line_settings();
}

void UARTDriver::set_flow_control(flow_control setting)
{
    WITH_SEMAPHORE(_device_semaphore);
    if (_device) {
        _device->set_flow_control(setting);
        _flow_control = _device->get_flow_control();
    }
}

void UARTDriver::set_carries_mavlink(bool carries)
{
    WITH_SEMAPHORE(_device_semaphore);
    if (carries && _text.get_size() == 0) {
        _text.set_size(TEXT_BYTES); // without it the text is dropped, which is still better than a broken frame
    }
    _carries_mavlink = carries;
    if (_device) {
        _device->set_carries_mavlink(carries);
    }
}

void UARTDriver::vprintf(const char* format, va_list args)
{
    if (!_carries_mavlink) {
        print_vprintf(this, format, args);
        return;
    }
    // Text in a link's buffer would land among its frames and break them, so it goes to standard error instead.
    WITH_SEMAPHORE(_text_semaphore);
    TextRing text(_text);
    print_vprintf(&text, format, args);
}

bool UARTDriver::lock_port(uint32_t write_key, uint32_t read_key)
{
    WITH_SEMAPHORE(_read_semaphore);
    const bool unlocking = write_key == NO_KEY && read_key == NO_KEY;
    if (!unlocking && !(key_fits(_write_key, write_key) && key_fits(_read_key, read_key))) {
        return false;
    }
    _write_key = write_key;
    _read_key = read_key;
    return true;
}

bool UARTDriver::may_read(uint32_t key) const
{
    return _initialised && key_fits(_read_key, key);
}

bool UARTDriver::may_write(uint32_t key) const
{
    return _initialised && key_fits(_write_key, key);
}

uint32_t UARTDriver::available_locked(uint32_t key)
{
    WITH_SEMAPHORE(_read_semaphore);
    return may_read(key) ? _rx.available() : 0;
}

int16_t UARTDriver::read_locked(uint32_t key)
{
    WITH_SEMAPHORE(_read_semaphore);
    uint8_t byte = 0;
    return may_read(key) && _rx.read_byte(&byte) ? int16_t{byte} : int16_t{-1};
}

size_t UARTDriver::read(uint8_t* buffer, uint16_t length)
{
    WITH_SEMAPHORE(_read_semaphore);
    return may_read(NO_KEY) ? _rx.read(buffer, length) : 0;
}

void UARTDriver::discard_input()
{
    WITH_SEMAPHORE(_read_semaphore);
    _rx.advance(available());
}

uint64_t UARTDriver::receive_time_constraint_us(uint16_t byte_count)
{
    const uint64_t last_receive_us = _last_receive_us;
    const uint32_t baud = _baud;
    if (baud == 0) {
        return last_receive_us;
    }
    const uint64_t byte_time_us = BITS_PER_BYTE * 1000000 / baud;
    return last_receive_us - std::min(last_receive_us, byte_time_us * (byte_count + available()));
}

uint32_t UARTDriver::txspace()
{
    WITH_SEMAPHORE(_read_semaphore);
    return may_write(NO_KEY) ? _tx.space() : 0;
}

bool UARTDriver::tx_pending()
{
    WITH_SEMAPHORE(_read_semaphore);
    return !_tx.is_empty();
}

size_t UARTDriver::write(const uint8_t* buffer, size_t length)
{
    return queue(buffer, length, NO_KEY, _blocking_writes);
}

size_t UARTDriver::write_locked(const uint8_t* buffer, size_t length, uint32_t key)
{
    return queue(buffer, length, key, false);
}

size_t UARTDriver::queue(const uint8_t* buffer, size_t length, uint32_t key, bool blocking)
{
    if (!_write_semaphore.take_nonblocking()) {
        return 0;
    }
    size_t queued = 0;
    while (may_write(key)) {
        if (_unheard) {
            queued = length; // nobody would hear it; a writer that waited for room drops the rest of its frame
            break;
        }
        queued += _tx.write(buffer + queued, static_cast<uint32_t>(length - queued));
        if (queued == length || !blocking) {
            break;
        }
        hal.scheduler->delay(1);
    }
    _write_semaphore.give();
    return queued;
}

void UARTDriver::_timer_tick()
{
    // A `begin` may hold the device for as long as it waits for a TCP client.
    if (!_device_semaphore.take_nonblocking()) {
        return;
    }
    if (_initialised) {
        if (!_connected && !_device->has_peer()) {
            open_device(); // it is sent nothing that would open it
        }
        send_pending();
        if (_frame_received.exchange(false)) {
            _device->frame_received();
        }
        if (_connected) {
            _device->carries_datagrams() ? receive_datagrams() : receive_stream();
        }
        drop_unheard_output();
    }
    send_text();
    _device_semaphore.give();
}

void UARTDriver::send_pending()
{
    if (_unheard) {
        return; // all that the ring holds was written before the peer came, and is dropped first
    }
    for (int i = 0; i < MAX_WRITES_PER_TICK && _write_pending_bytes(); i++) {
    }
}

ssize_t UARTDriver::_write_fd(const uint8_t* buffer, uint16_t length)
{
    return _connected || open_device() ? _device->write(buffer, length) : 0;
}

/// True when it made progress.
bool UARTDriver::_write_pending_bytes()
{
    return _device->carries_datagrams() ? send_datagram() : send_stream();
}

bool UARTDriver::send_stream()
{
    uint32_t length = 0;
    const uint8_t* const bytes = _tx.readptr(length);
    const ssize_t sent = length == 0 ? 0 : _write_fd(bytes, static_cast<uint16_t>(length));
    return sent > 0 && _tx.advance(static_cast<uint32_t>(sent));
}

bool UARTDriver::send_datagram()
{
    uint8_t packet[MAX_PACKET_BYTES];
    const uint16_t length = mavlink_packetise(_tx, _tx.available());
    _tx.peekbytes(packet, length);
    const ssize_t sent = length == 0 ? 0 : _write_fd(packet, length);
    return sent > 0 && _tx.advance(static_cast<uint32_t>(sent));
}

void UARTDriver::receive_stream()
{
    ByteBuffer::IoVec pieces[2];
    const uint8_t count = _rx.reserve(pieces, _rx.space());
    for (uint8_t i = 0; i < count; i++) {
        const ssize_t received = _device->read(pieces[i].data, static_cast<uint16_t>(pieces[i].len));
        if (received <= 0) {
            return;
        }
        _last_receive_us = QX_HAL::micros64();
        _rx.commit(static_cast<uint32_t>(received));
        if (static_cast<uint32_t>(received) < pieces[i].len) {
            return;
        }
    }
}

void UARTDriver::receive_datagrams()
{
    uint8_t datagram[UINT16_MAX];
    for (int i = 0; i < MAX_DATAGRAMS_PER_TICK; i++) {
        const ssize_t size = _device->next_datagram_size();
        if (size < 0) {
            return;
        }
        if (static_cast<uint32_t>(size) >= _rx.get_size()) {
            _device->read(datagram, 0); // it could never fit, and would hold up all behind it
            continue;
        }
        if (static_cast<uint32_t>(size) > _rx.space()) {
            return;
        }
        const ssize_t received = _device->read(datagram, static_cast<uint16_t>(size));
        if (received > 0) {
            _last_receive_us = QX_HAL::micros64();
            _rx.write(datagram, static_cast<uint32_t>(received));
        }
    }
}

// A backlog kept for a station that comes late would reach it as news: heartbeats of a state long gone, and texts of a
// start long past, and, from a client that left in the middle of one, the tail of a frame. After the read pass, which
// may have found the peer, lost it or taken a new one in place of one that the write pass lost, so the device's count
// of peers tells of a new one however short the time without. The write semaphore is only tried: a writer that holds it
// is in the middle of a frame, and the ring is emptied at the next pass instead, and sent nothing until then.
void UARTDriver::drop_unheard_output()
{
    const bool heard = _device->has_peer();
    const uint32_t peers = _device->peers_taken();
    if (!heard || peers != _peers_seen) {
        _unheard = true;
        _peers_seen = peers;
    }
    if (_unheard && _write_semaphore.take_nonblocking()) {
        _tx.advance(_tx.available());
        _unheard = !heard;
        _write_semaphore.give();
    }
}

void UARTDriver::send_text()
{
    for (int i = 0; i < MAX_WRITES_PER_TICK; i++) {
        uint32_t length = 0;
        const uint8_t* const bytes = _text.readptr(length);
        if (length == 0 || !descriptor_ready(STDERR_FILENO, POLLOUT, 0)) {
            return;
        }
        const ssize_t written = write_standard(STDERR_FILENO, bytes, std::min(length, TEXT_WRITE_BYTES));
        if (written == 0 || (written < 0 && errno == EAGAIN)) {
            return;
        }
        _text.advance(written > 0 ? static_cast<uint32_t>(written) : length); // text that cannot be written is dropped
    }
}

} // namespace Linux
