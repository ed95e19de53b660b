#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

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

/// A number as peers write one in text: an optional sign and digits, with at most one decimal point anywhere among them
/// (".5" and "5." too).
/// No value for a text without a digit or with anything else in it, where the C library's readers would skip spaces,
/// take "nan", "inf", an exponent or hexadecimal, stop at the first stray character or give 0 for no digits at all; nor
/// for one beyond a float's range.
std::optional<float> parse_decimal(const char* text);

/// Digits alone in base 10 or 16 (no other), saturating at UINT32_MAX; in base 16 a "0x" may lead them. No value
/// otherwise, as above: no sign, no space, nothing after the digits.
std::optional<uint32_t> parse_unsigned(const char* text, uint8_t base = 10);
