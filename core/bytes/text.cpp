/*
 * Turns text into numbers by checking every character up to the terminator, so that a partly
 * numeric text gives no value instead of its leading number.
 */
#include "core/bytes/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

bool is_decimal_digit(char character)
{
    return character >= '0' && character <= '9';
}

bool is_written_decimal(const char* text)
{
    // One sign at most is stepped over here; a second one, as in "+-1", fails in the loop below.
    if (*text == '-' || *text == '+') {
        text++;
    }
    bool has_digit = false;
    bool has_point = false;
    for (; *text != '\0'; text++) {
        if (is_decimal_digit(*text)) {
            has_digit = true;
        } else if (*text == '.' && !has_point) {
            has_point = true;
        } else {
            return false;
        }
    }
    return has_digit;
}

} // namespace

std::optional<float> parse_decimal(const char* text)
{
    if (!is_written_decimal(text)) {
        return std::nullopt;
    }
    // The form is checked, so the library reads exactly it, and rounds as well as it can.
    const float value = std::strtof(text, nullptr);
    // strtof gives infinity for a number too large for a float.
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

std::optional<uint32_t> parse_unsigned(const char* text, uint8_t base)
{
    if (base == 16 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text += 2;
    }
    // Tested after the prefix is skipped, so a bare "0x" counts as empty too.
    if (*text == '\0') {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (; *text != '\0'; text++) {
        uint8_t digit = 0;
        if (!hex_to_uint8(*text, digit) || digit >= base) {
            return std::nullopt;
        }
        // Clamping at each digit keeps the 64-bit product from wrapping, while later characters
        // are still checked: 9999999999 becomes 4294967295, and a further 9 clamps again.
        value = std::min<uint64_t>(value * base + digit, UINT32_MAX);
    }
    return uint32_t(value);
}
