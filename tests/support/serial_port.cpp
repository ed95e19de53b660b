/*
 * Keeps both directions of a port in memory: the test feeds `_received` and takes `_sent`, while
 * the driver calls work on the other ends. Plain reads and writes pass through the locked versions
 * with key 0, so the lock is checked in one place.
 */
#include "tests/support/serial_port.h"

#include "platform/hal/system.h"
#include "tests/support/worker.h"

#include <algorithm>
#include <utility>

namespace test {
namespace {

constexpr uint32_t UNLIMITED_TX_SPACE = 32000;
constexpr uint64_t BITS_PER_BYTE = 10;

bool opens(uint32_t lock, uint32_t key)
{
    // A lock of 0 admits every key. Once a lock is set, key 0 no longer opens it, which shuts out
    // plain reads and writes.
    return lock == 0 || lock == key;
}

} // namespace

void MemoryPort::feed(std::span<const uint8_t> bytes)
{
    _received.insert(_received.end(), bytes.begin(), bytes.end());
    _last_feed_us = QX_HAL::micros64();
}

void MemoryPort::feed(std::string_view text)
{
    feed(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Bytes MemoryPort::take_sent()
{
    return std::exchange(_sent, {});
}

std::string MemoryPort::take_text()
{
    const Bytes bytes = take_sent();
    return {bytes.begin(), bytes.end()};
}

void MemoryPort::begin(uint32_t new_baud)
{
    baud = new_baud != 0 ? new_baud : baud;
    begin_count++;
    _initialized = true;
    _received.clear();
}

uint32_t MemoryPort::txspace()
{
    // The limit can be set below what already waits: with a limit of 10 and 15 bytes waiting, this
    // gives 10 - 10 = 0 instead of wrapping.
    return _tx_limit ? *_tx_limit - std::min(*_tx_limit, uint32_t(_sent.size())) : UNLIMITED_TX_SPACE;
}

bool MemoryPort::lock_port(uint32_t write_key, uint32_t read_key)
{
    // Two zero keys unlock the port whatever keys it holds. Otherwise both directions must open,
    // or neither key changes.
    const bool unlocking = write_key == 0 && read_key == 0;
    if (!unlocking && !(opens(_write_key, write_key) && opens(_read_key, read_key))) {
        return false;
    }
    _write_key = write_key;
    _read_key = read_key;
    return true;
}

uint32_t MemoryPort::available_locked(uint32_t key)
{
    return opens(_read_key, key) ? uint32_t(_received.size()) : 0;
}

size_t MemoryPort::write_locked(const uint8_t* buffer, size_t length, uint32_t key)
{
    if (!opens(_write_key, key)) {
        return 0;
    }
    const WorkScope work(Worker::SIMULATION);
    const std::span taken(buffer, _tx_limit ? std::min<size_t>(length, txspace()) : length);
    _sent.insert(_sent.end(), taken.begin(), taken.end());
    if (on_write && !taken.empty()) {
        // The bytes are already in `_sent`, so the callback may take them and feed an answer.
        // `taken` views the caller's buffer and stays valid when it does.
        on_write(taken);
    }
    return taken.size();
}

int16_t MemoryPort::read_locked(uint32_t key)
{
    if (available_locked(key) == 0) {
        return -1;
    }
    const uint8_t byte = _received.front();
    _received.pop_front();
    return byte;
}

uint64_t MemoryPort::receive_time_constraint_us(uint16_t byte_count)
{
    // Counts back from the last feed by the time the bytes would need on the wire. At 100000 baud,
    // a `byte_count` of 8 with 2 bytes unread gives 10 * 10 * 1000000 / 100000 = 1000 us. The
    // result stops at 0.
    const uint64_t on_the_wire_us = baud == 0 ? 0 : (byte_count + _received.size()) * BITS_PER_BYTE * 1'000'000 / baud;
    return _last_feed_us - std::min(_last_feed_us, on_the_wire_us);
}

void MemoryPort::reset()
{
    // The defaults come from a new port, so they are stated once, in the class. A field added
    // there needs a line here too.
    const MemoryPort fresh;
    on_write = nullptr;
    baud = fresh.baud;
    begin_count = fresh.begin_count;
    parity = fresh.parity;
    stop_bits = fresh.stop_bits;
    blocking_writes = fresh.blocking_writes;
    flow = fresh.flow;
    mavlink = fresh.mavlink;
    bandwidth_kilobytes_per_second = fresh.bandwidth_kilobytes_per_second;
    _received.clear();
    _sent.clear();
    _tx_limit = fresh._tx_limit;
    _last_feed_us = fresh._last_feed_us;
    _write_key = fresh._write_key;
    _read_key = fresh._read_key;
    _initialized = fresh._initialized;
}

} // namespace test
