#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

/// Collects packets of up to `CAPACITY` bytes that begin with `SYNC`. A packet that proves false costs only its first
/// byte, so a real one that began inside it is still found.
template <uint8_t SYNC, size_t CAPACITY>
class SyncBuffer {
public:
    /// Takes what fits from a serial port, and gives the number of bytes read.
    template <typename Port>
    size_t fill_from(Port& port)
    {
        const size_t count = port.read(_bytes.data() + _size, static_cast<uint16_t>(CAPACITY - _size));
        _size += count;
        consume(0);
        return count;
    }

    /// Empty, or beginning with SYNC.
    std::span<const uint8_t> bytes() const { return {_bytes.data(), _size}; }

    /// Removes `count` bytes, and whatever follows them before the next SYNC.
    void consume(size_t count)
    {
        while (count < _size && _bytes[count] != SYNC) {
            count++;
        }
        if (count >= _size) {
            _size = 0;
            return;
        }
        _size -= count;
        std::memmove(_bytes.data(), _bytes.data() + count, _size);
    }

    /// Gives up on the packet at the front.
    void resynchronise() { consume(1); }

private:
    std::array<uint8_t, CAPACITY> _bytes{};
    size_t _size = 0;
};
