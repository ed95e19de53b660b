/*
 * Estimates when a message was stamped by taking its delay beyond the fastest recent delivery off
 * its arrival time. Both entry points share one offset and window, so an instance should serve a
 * single link.
 */
#include "core/common/jitter_correction.h"

// The other device's timestamps may be anything, so the sums are unsigned, where wrapping is harmless.

uint64_t JitterCorrection::correct_offboard_timestamp_usec(uint64_t offboard_us, uint64_t local_us)
{
    const auto difference_us = static_cast<int64_t>(local_us - offboard_us);
    if (!_initialised || difference_us < _link_offset_us) {
        _link_offset_us = difference_us;
        _initialised = true;
    }

    const uint64_t max_lag_us = _max_lag_ms * uint64_t{1000};
    uint64_t lag_us = static_cast<uint64_t>(difference_us) - static_cast<uint64_t>(_link_offset_us);
    if (lag_us > max_lag_us) {
        lag_us = max_lag_us;
        // Moves the offset up as well, so later samples are measured from the new level. With a
        // 500 ms maximum, a lag of 990 ms is cut to 500 and the offset rises by 490.
        _link_offset_us = difference_us - static_cast<int64_t>(max_lag_us);
    }

    update_window(difference_us);
    return lag_us < local_us ? local_us - lag_us : 0;
}

uint32_t JitterCorrection::correct_offboard_timestamp_msec(uint32_t offboard_ms, uint32_t local_ms)
{
    return static_cast<uint32_t>(
        correct_offboard_timestamp_usec(offboard_ms * uint64_t{1000}, local_ms * uint64_t{1000}) / 1000);
}

void JitterCorrection::update_window(int64_t difference_us)
{
    if (_window_count == 0 || difference_us < _window_minimum_us) {
        _window_minimum_us = difference_us;
    }
    if (++_window_count >= _convergence_loops) {
        // Replaces the offset even with a larger one, which is how it can rise when the other
        // clock runs slow.
        _link_offset_us = _window_minimum_us;
        _window_count = 0;
    }
}
