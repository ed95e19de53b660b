#pragma once

#include "core/math/vector2.h"

namespace ekf {

/// The last jump in one of a lane's outputs. The controllers move their targets with it.
template <typename T>
struct Reset {
    T change{};
    uint32_t time_ms = 0; ///< 0 while there has been none
};

/// Makes a change of the primary lane look like one more reset, which the reader sees exactly once.
template <typename T>
class LaneSwitchReset {
public:
    /// `jump` is the new lane's output minus the old one's. A reset of the old lane that was never read is added to it.
    void record_switch(const T& jump, const Reset<T>& of_old_lane, uint32_t now_ms)
    {
        T change = _unread ? _switch.change : T{};
        if (of_old_lane.time_ms > _last_read_ms) {
            change += of_old_lane.change;
        }
        _switch = {change + jump, now_ms};
        _unread = true;
    }

    /// The later of the last switch and the primary lane's own reset. All readers within one `now_ms` see the same.
    Reset<T> read(const Reset<T>& of_primary, uint32_t now_ms)
    {
        Reset<T> reset{_unread || _last_read_ms == now_ms ? _switch.change : T{}, _switch.time_ms};
        _switch.change = reset.change;
        _unread = false;
        _last_read_ms = now_ms;
        if (of_primary.time_ms > reset.time_ms) {
            reset = {reset.change + of_primary.change, of_primary.time_ms};
        }
        return reset;
    }

private:
    Reset<T> _switch;
    uint32_t _last_read_ms = 0;
    bool _unread = false;
};

} // namespace ekf
