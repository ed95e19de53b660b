#include "platform/hal/digits.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr int MANTISSA_BITS = 23;
constexpr int EXPONENT_BIAS = 127;
constexpr uint32_t EXPONENT_NOT_FINITE = 0xFF;
constexpr uint32_t EXPONENTS_PER_SCALE = 8;

/// A number as significand * 10^exponent.
template <typename T>
struct Decimal {
    T significand = 0;
    int exponent = 0;
};

/// The weight of the mantissa's last bit at the top exponent of each group of eight. The factors are rounded up, so
/// that a value exactly half way between two results is never taken for less.
constexpr auto SCALES = [] {
    constexpr double LIMIT = UINT32_MAX;
    std::array<Decimal<uint32_t>, 256 / EXPONENTS_PER_SCALE> scales{};
    double weight = 1 << (EXPONENTS_PER_SCALE - 1);
    for (int i = 0; i < EXPONENT_BIAS + MANTISSA_BITS; i++) {
        weight /= 2;
    }
    for (Decimal<uint32_t>& scale : scales) {
        double factor = weight;
        for (; factor > LIMIT; factor /= 10) {
            scale.exponent++;
        }
        for (; factor * 10 <= LIMIT; factor *= 10) {
            scale.exponent--;
        }
        scale.significand = static_cast<uint32_t>(factor);
        scale.significand += scale.significand < factor ? 1 : 0;
        weight *= 1 << EXPONENTS_PER_SCALE;
    }
    return scales;
}();

Decimal<uint64_t> to_decimal(uint32_t fraction, uint32_t biased_exponent)
{
    const bool subnormal = biased_exponent == 0;
    const uint64_t mantissa = subnormal ? fraction : fraction | 1U << MANTISSA_BITS;
    const uint32_t exponent = subnormal ? 1 : biased_exponent;
    const Decimal<uint32_t>& scale = SCALES[exponent / EXPONENTS_PER_SCALE];
    const uint32_t shift = EXPONENTS_PER_SCALE - 1 - exponent % EXPONENTS_PER_SCALE;
    return {mantissa * scale.significand >> shift, scale.exponent};
}

/// Adds one to the last of `count` digits. True when that carries out of the first.
bool increment(char* digits, int count)
{
    for (int i = count - 1; i >= 0; i--) {
        if (digits[i] != '9') {
            digits[i]++;
            return false;
        }
        digits[i] = '0';
    }
    return true;
}

template <typename T>
char* invert(T value, char* buffer, uint8_t base)
{
    do {
        *buffer++ = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value != 0);
    return buffer;
}

} // namespace

char* ultoa_invert(uint32_t value, char* buffer, uint8_t base)
{
    return invert(value, buffer, base);
}

char* ulltoa_invert(uint64_t value, char* buffer, uint8_t base)
{
    return invert(value, buffer, base);
}

int ftoa_engine(float value, char* buffer, uint8_t precision, uint8_t max_digits)
{
    const auto bits = std::bit_cast<uint32_t>(value);
    const uint32_t fraction = bits & ((1U << MANTISSA_BITS) - 1);
    const uint32_t biased_exponent = (bits >> MANTISSA_BITS) & 0xFF;
    char& flags = buffer[0];
    char* const digits = buffer + 1;

    flags = (bits >> 31) != 0 ? FTOA_MINUS : 0;
    memset(digits, '0', FTOA_MAX_PRECISION);
    if (biased_exponent == EXPONENT_NOT_FINITE) {
        flags = static_cast<char>(flags | (fraction == 0 ? FTOA_INF : FTOA_NAN));
        return 0;
    }
    if (biased_exponent == 0 && fraction == 0) {
        flags |= FTOA_ZERO;
        return 0;
    }

    auto [remainder, exponent] = to_decimal(fraction, biased_exponent);
    uint64_t place = 1;
    for (; place * 10 <= remainder; place *= 10) {
        exponent++;
    }

    int count = std::min(precision, FTOA_MAX_PRECISION);
    if (max_digits != 0) {
        count = std::min(count, exponent + max_digits);
    }
    // Subtracting spares a 32-bit processor the 64-bit divisions.
    for (int i = 0; i < count; i++, remainder *= 10) {
        for (; remainder >= place; remainder -= place) { // NOLINT(bugprone-infinite-loop): remainder, a binding, falls
            digits[i]++;
        }
    }
    if (count >= 0 && remainder >= 5 * place && increment(digits, count)) {
        digits[0] = '1';
        flags |= FTOA_CARRY;
        exponent++;
    }
    return exponent;
}
