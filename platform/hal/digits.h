#pragma once

#include <cstdint>

/// Write the digits of a number in base 8, 10 or 16, least significant first, and return their end.
char* ultoa_invert(uint32_t value, char* buffer, uint8_t base);
char* ulltoa_invert(uint64_t value, char* buffer, uint8_t base);

inline constexpr uint8_t FTOA_MAX_PRECISION = 7;

enum FtoaFlag : uint8_t {
    FTOA_MINUS = 1 << 0,
    FTOA_ZERO = 1 << 1,
    FTOA_INF = 1 << 2,
    FTOA_NAN = 1 << 3,
    FTOA_CARRY = 1 << 4, ///< rounding made a new leading digit
};

/// Rounds a float, half up, to `precision` significant digits. A `max_digits` other than 0 also ends them that many
/// places from the units digit inclusive. buffer[0] gets the FtoaFlag bits, and the FTOA_MAX_PRECISION characters after
/// it the digits, filled up with '0'. Returns the decimal exponent of the first digit.
int ftoa_engine(float value, char* buffer, uint8_t precision, uint8_t max_digits);
