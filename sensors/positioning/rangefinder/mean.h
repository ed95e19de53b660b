#pragma once

#include <cstdint>

/// The mean of the distances that arrive between two updates.
class Mean {
public:
    void add(double distance)
    {
        _sum += distance;
        _count++;
    }

    bool empty() const { return _count == 0; }

    /// Not while empty.
    double value() const { return _sum / _count; }

private:
    double _sum = 0;
    uint32_t _count = 0;
};
