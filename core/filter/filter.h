#pragma once

#include <array>
#include <cstdint>

/// A filter that takes one sample at a time.
template <typename T>
class Filter {
public:
    virtual T apply(T sample) = 0;
    virtual void reset() = 0;

protected:
    ~Filter() = default;
};

/// Remembers the last SIZE samples, for the filters that work on a window.
template <typename T, uint8_t SIZE>
class FilterWithBuffer : public Filter<T> {
public:
    /// Stores the sample in place of the oldest, and returns it.
    T apply(T sample) override
    {
        _samples[_next] = sample;
        _next = slot(1);
        if (_count < SIZE) {
            _count++;
        }
        return sample;
    }

    void reset() override
    {
        _samples = {};
        _next = 0;
        _count = 0;
    }

protected:
    /// Where a sample is kept, counting from 0 for the oldest to SIZE - 1 for the newest.
    uint8_t slot(uint8_t position) const { return uint8_t((_next + position) % SIZE); }

    std::array<T, SIZE> _samples{};
    uint8_t _next = 0;
    uint8_t _count = 0;
};
