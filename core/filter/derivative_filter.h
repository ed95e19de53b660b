#pragma once

#include "core/filter/filter.h"

/// A noise-tolerant derivative over seven samples that need not be evenly spaced.
class DerivativeFilter : public FilterWithBuffer<float, 7> {
public:
    /// Ignores a sample with the same timestamp as the one before. The timestamps may wrap.
    void update(float sample, uint32_t timestamp);

    /// Per unit of the timestamps; 0 until there are seven samples.
    float slope();

private:
    static constexpr uint8_t WINDOW = 7;

    /// The slope between the two samples that lie `reach` to either side of the middle one.
    float central_difference(uint8_t reach) const;

    std::array<uint32_t, WINDOW> _timestamps{};
    float _last_slope = 0;
    bool _new_data = false;
};
