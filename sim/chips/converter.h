#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

/// What the analogue-to-digital converters of all the chips have in common.
namespace sim {

/// Rounds to a count, and saturates.
inline int16_t to_count(double value)
{
    constexpr double BIAS = 32768; // truncation rounds down only where the number is positive
    return int16_t(int32_t(std::clamp(value + BIAS + 0.5, 0.0, 65535.0)) - int32_t(BIAS));
}

/// The count, from `low` to `high`, for which a rising `reading` reaches `target`. Chips specify only the way from a
/// count to a reading.
template <typename Reading>
uint32_t count_for(double target, uint32_t low, uint32_t high, Reading reading)
{
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (reading(middle) < target) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

inline void store_big_endian(std::span<uint8_t> bytes, uint32_t value)
{
    for (auto byte = bytes.rbegin(); byte != bytes.rend(); ++byte, value >>= 8) {
        *byte = uint8_t(value);
    }
}

inline void store_little_endian(std::span<uint8_t> bytes, uint32_t value)
{
    for (auto byte = bytes.begin(); byte != bytes.end(); ++byte, value >>= 8) {
        *byte = uint8_t(value);
    }
}

} // namespace sim
