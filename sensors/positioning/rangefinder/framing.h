#pragma once

#include "core/math/crc.h"

#include <array>

// What the drivers share for cutting a byte stream into messages, and for checking them.

/// Collects a short line of text. One that outgrows the buffer is dropped, and collecting starts again.
class LineBuffer {
public:
    void append(uint8_t character)
    {
        _text[_length++] = static_cast<char>(character);
        if (_length == _text.size()) {
            _length = 0;
        }
    }

    /// Ends the line. The text lasts until the next `append`.
    const char* take()
    {
        _text[_length] = '\0';
        _length = 0;
        return _text.data();
    }

private:
    std::array<char, 10> _text{};
    uint8_t _length = 0;
};

constexpr bool is_digit(uint8_t character)
{
    return character >= '0' && character <= '9';
}

constexpr bool is_part_of_number(uint8_t character)
{
    return is_digit(character) || character == '-' || character == '.';
}

/// Collects frames of one length, which begin with known bytes.
template <size_t LENGTH>
class FixedFrame {
public:
    /// True when `byte` completes a frame, which can be read until the next call.
    bool feed(uint8_t byte, std::span<const uint8_t> header)
    {
        if (_fill < header.size() && byte != header[_fill]) {
            _fill = 0;
            if (byte != header[0]) {
                return false;
            }
        }
        _bytes[_fill] = byte;
        _fill = (_fill + 1) % LENGTH;
        return _fill == 0;
    }

    std::span<const uint8_t, LENGTH> bytes() const { return _bytes; }

private:
    std::array<uint8_t, LENGTH> _bytes{};
    size_t _fill = 0;
};

/// True when the last byte is the sum of those before it.
inline bool ends_in_byte_sum(std::span<const uint8_t> frame)
{
    return static_cast<uint8_t>(sum_of_bytes(frame.first(frame.size() - 1))) == frame.back();
}

/// True when the last two bytes are the Modbus CRC of those before them, which makes the CRC of the whole zero.
inline bool ends_in_modbus_crc(std::span<const uint8_t> frame)
{
    return calc_crc_modbus(frame) == 0;
}
