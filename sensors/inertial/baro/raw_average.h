#pragma once

#include <cstdint>

/// The mean of raw readings of up to 24 bits. On reaching LIMIT readings it halves their weight, which keeps the sum in
/// range and lets old readings fade when nobody collects them.
template <uint8_t LIMIT>
class RawAverage {
public:
    void add(uint32_t reading)
    {
        _sum += reading;
        if (++_count == LIMIT) {
            _sum /= 2;
            _count /= 2;
        }
    }

    bool empty() const { return _count == 0; }

    /// Returns the mean and starts afresh. Must not be empty.
    float take()
    {
        const float mean = static_cast<float>(_sum) / _count;
        *this = {};
        return mean;
    }

private:
    uint32_t _sum = 0;
    uint8_t _count = 0;
};
