#pragma once

#include <cstddef>
#include <cstdint>

/// The value of one hexadecimal digit of either case; false, with `value` untouched, for any other character.
constexpr bool hex_to_uint8(char digit, uint8_t& value)
{
    if (digit >= '0' && digit <= '9') {
        value = uint8_t(digit - '0');
    } else if (digit >= 'A' && digit <= 'F') {
        value = uint8_t(digit - 'A' + 10);
    } else if (digit >= 'a' && digit <= 'f') {
        value = uint8_t(digit - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

/// Copies a text into a field of `size` characters, with its terminator only if that fits too.
inline char* strncpy_noterm(char* destination, const char* source, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        destination[i] = source[i];
        if (source[i] == '\0') {
            break;
        }
    }
    return destination;
}
