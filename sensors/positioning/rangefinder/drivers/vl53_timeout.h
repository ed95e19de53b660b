#pragma once

#include <cstdint>
#include <optional>

/// The VL53 sensors hold a timeout as a shift in the high byte and a mantissa in the low: (mantissa << shift) + 1 macro
/// clocks.
namespace vl53 {

/// Empty for a shift that no working sensor holds, and that 32 bits could not.
constexpr std::optional<uint32_t> decode_timeout(uint16_t value)
{
    constexpr unsigned MAX_SHIFT = 23;
    const unsigned shift = value >> 8;
    return shift <= MAX_SHIFT ? std::optional(((value & 0xFFU) << shift) + 1) : std::nullopt;
}

constexpr uint16_t encode_timeout(uint64_t macro_clocks)
{
    uint64_t mantissa = macro_clocks > 0 ? macro_clocks - 1 : 0;
    unsigned shift = 0;
    for (; mantissa > UINT8_MAX; mantissa >>= 1) {
        shift++;
    }
    return static_cast<uint16_t>(shift << 8 | mantissa);
}

} // namespace vl53
