#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>

namespace QX_HAL {
class UARTDriver;
}

/// A finished NMEA 0183 sentence, with its checksum and line ending. Empty if it could not be built.
struct NmeaSentence {
    /// Three times what the standard allows, since receivers' own commands can be longer.
    static constexpr size_t CAPACITY = 256;

    explicit operator bool() const { return length > 0; }

    /// Writes all of the sentence, or nothing and gives false if the port lacks room.
    bool write_to(QX_HAL::UARTDriver& port) const;

    std::array<char, CAPACITY> text{}; ///< terminated
    size_t length = 0;
};

/// Formats a sentence, whose "$" the format supplies, and appends "*", the checksum, CR and LF.
NmeaSentence nmea_vaprintf(const char* format, va_list arguments);
[[gnu::format(printf, 1, 2)]] NmeaSentence nmea_format(const char* format, ...);

/// Formats a sentence and writes it. Never writes part of one: false means that nothing was sent.
[[gnu::format(printf, 2, 3)]] bool nmea_printf(QX_HAL::UARTDriver* port, const char* format, ...);
