/*
 * Keeps a timestamp beside each buffered sample and turns a full window into a smoothed slope,
 * cached until the next sample.
 */
#include "core/filter/derivative_filter.h"

#include <cmath>

void DerivativeFilter::update(float sample, uint32_t timestamp)
{
    if (_count > 0 && timestamp == _timestamps[slot(WINDOW - 1)]) {
        return;
    }
    // Must precede apply, which moves slot(0) on.
    _timestamps[slot(0)] = timestamp;
    apply(sample);
    _new_data = true;
}

float DerivativeFilter::slope()
{
    if (!_new_data) {
        return _last_slope;
    }
    if (_count < WINDOW) {
        return 0;
    }
    // The weights 10, 16 and 6 sum to 32, so a straight line keeps its slope.
    const float smoothed = (10 * central_difference(1) + 16 * central_difference(2) + 6 * central_difference(3)) / 32;
    _last_slope = std::isfinite(smoothed) ? smoothed : 0;
    _new_data = false;
    return _last_slope;
}

float DerivativeFilter::central_difference(uint8_t reach) const
{
    const uint8_t earlier = slot(WINDOW / 2 - reach);
    const uint8_t later = slot(WINDOW / 2 + reach);
    return (_samples[later] - _samples[earlier]) / float(_timestamps[later] - _timestamps[earlier]);
}
