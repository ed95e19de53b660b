#pragma once

#include "sim/geometry.h"

#include <cstdint>

namespace sim {

/// Sensor noise that is the same for the same seed on every machine and standard library.
class Noise {
public:
    explicit Noise(uint64_t seed) : _state(seed) {}

    /// Bell-shaped, and never beyond 3.5 deviations: the sum of four uniform numbers.
    double sample(double deviation)
    {
        constexpr double MEAN = 2 * 0xFFFF;
        constexpr double DEVIATION = 0x10000 / std::numbers::sqrt3;
        const uint64_t bits = next();
        const auto sum = uint32_t((bits & 0xFFFF) + (bits >> 16 & 0xFFFF) + (bits >> 32 & 0xFFFF) + (bits >> 48));
        return (sum - MEAN) * (deviation / DEVIATION);
    }

    Vector vector(double deviation) { return {sample(deviation), sample(deviation), sample(deviation)}; }

    /// An independent source, so that how often one sensor is read does not change the noise of another.
    Noise fork() { return Noise(next()); }

private:
    /// SplitMix64.
    uint64_t next()
    {
        uint64_t bits = _state += 0x9E3779B97F4A7C15;
        bits = (bits ^ bits >> 30) * 0xBF58476D1CE4E5B9;
        bits = (bits ^ bits >> 27) * 0x94D049BB133111EB;
        return bits ^ bits >> 31;
    }

    uint64_t _state = 0;
};

} // namespace sim
