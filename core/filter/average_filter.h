#pragma once

#include "core/filter/filter.h"

/// The mean of the last SIZE samples, or of those so far. `Sum` must be wide enough for SIZE of them.
template <typename T, typename Sum, uint8_t SIZE>
class AverageFilter : public FilterWithBuffer<T, SIZE> {
public:
    T apply(T sample) override
    {
        FilterWithBuffer<T, SIZE>::apply(sample);
        Sum sum = 0;
        for (const T& stored : this->_samples) {
            sum += stored;
        }
        return T(sum / this->_count);
    }
};

/// The same for integers, whose sum can be kept running without gathering rounding errors.
template <typename T, typename Sum, uint8_t SIZE>
class AverageIntegralFilter : public AverageFilter<T, Sum, SIZE> {
public:
    T apply(T sample) override
    {
        _sum -= this->_samples[this->slot(0)];
        // NOLINTNEXTLINE(bugprone-parent-virtual-call): the running sum takes the place of the parent's summing
        _sum += FilterWithBuffer<T, SIZE>::apply(sample);
        return T(_sum / this->_count);
    }

    void reset() override
    {
        AverageFilter<T, Sum, SIZE>::reset();
        _sum = 0;
    }

    /// The mean with its fraction; 0 without samples.
    double getd() const { return this->_count == 0 ? 0 : double(_sum) / this->_count; }
    float getf() const { return float(getd()); }

private:
    Sum _sum = 0;
};
