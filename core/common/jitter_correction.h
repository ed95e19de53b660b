#pragma once

#include <cstdint>

/// Turns another device's timestamps into local time, free of the link's varying delay.
///
/// The offset between the clocks follows the fastest delivery seen, and is renewed from each window of samples so that
/// drift is followed too.
class JitterCorrection {
public:
    constexpr explicit JitterCorrection(uint16_t max_lag_ms = 500, uint16_t convergence_loops = 100)
        : _max_lag_ms(max_lag_ms), _convergence_loops(convergence_loops)
    {
    }

    /// When the data was stamped, in local time: never after its arrival, nor more than the maximum lag before.
    uint64_t correct_offboard_timestamp_usec(uint64_t offboard_us, uint64_t local_us);
    uint32_t correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms);

private:
    void update_window(int64_t difference_us);

    uint16_t _max_lag_ms = 0;
    uint16_t _convergence_loops = 0;
    bool _initialised = false;
    int64_t _link_offset_us = 0;
    int64_t _window_minimum_us = 0;
    uint16_t _window_count = 0;
};
