#pragma once

// What the serial servo and ESC protocols share.

#include "core/serial_manager/serial_manager.h"
#include "platform/hal/uart_driver.h"

#include <array>
#include <cstring>
#include <span>

namespace actuator_wire {

/// The first port with the protocol. Null without one, and in a program that has no serial manager.
QX_HAL::UARTDriver* find_port(QX_SerialManager::SerialProtocol protocol);

/// Writes all of the frame or, when the port lacks room, none of it.
bool write_frame(QX_HAL::UARTDriver& port, std::span<const uint8_t> frame);

/// The bytes that have been read but not yet understood.
template <size_t CAPACITY>
class ReceiveWindow {
public:
    std::span<const uint8_t> bytes() const { return std::span(_bytes).first(_size); }

    /// Reads as many bytes as fit, up to `limit`, and returns their number.
    size_t fill_from(QX_HAL::UARTDriver& port, size_t limit = CAPACITY)
    {
        const size_t room = CAPACITY - _size;
        const size_t count = port.read(_bytes.data() + _size, uint16_t(room < limit ? room : limit));
        _size += count;
        return count;
    }

    /// `count` must not exceed the bytes held.
    void drop(size_t count)
    {
        _size -= count;
        std::memmove(_bytes.data(), _bytes.data() + count, _size);
    }

    void clear() { _size = 0; }

private:
    std::array<uint8_t, CAPACITY> _bytes{};
    size_t _size = 0;
};

} // namespace actuator_wire
