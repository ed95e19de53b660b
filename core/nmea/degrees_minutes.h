#pragma once

#include <cstdint>

/// The size of a latitude or longitude, split as NMEA sentences and most telemetry protocols give it.
struct DegreesMinutes {
    uint16_t degrees = 0;
    uint16_t minutes = 0;
    uint32_t fraction = 0; ///< of a minute, in the steps asked for

    /// Both take 1e-7 degrees. Rounding up carries, so there are never 60 minutes.
    static constexpr DegreesMinutes truncated(int32_t coordinate, uint32_t steps_per_minute)
    {
        return split(coordinate, steps_per_minute, 0);
    }
    static constexpr DegreesMinutes rounded(int32_t coordinate, uint32_t steps_per_minute)
    {
        return split(coordinate, steps_per_minute, UNITS_PER_DEGREE / 2);
    }

    /// 35 degrees and 30 minutes give 3530.
    constexpr uint16_t ddmm() const { return uint16_t(degrees * 100 + minutes); }

private:
    static constexpr uint64_t UNITS_PER_DEGREE = 10'000'000;

    static constexpr DegreesMinutes split(int64_t coordinate, uint32_t steps_per_minute, uint64_t bias)
    {
        const auto size = uint64_t(coordinate < 0 ? -coordinate : coordinate);
        const uint64_t steps = (size * 60 * steps_per_minute + bias) / UNITS_PER_DEGREE;
        const uint64_t all_minutes = steps / steps_per_minute;
        return {uint16_t(all_minutes / 60), uint16_t(all_minutes % 60), uint32_t(steps % steps_per_minute)};
    }
};
