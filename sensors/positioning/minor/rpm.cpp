/*
 * Calls `enabled` first because it bounds the index, then compares the signal quality.
 */
#include "sensors/positioning/minor/rpm.h"

bool QX_RPM::get_rpm(uint8_t instance, float& rpm) const
{
    if (!enabled(instance) || _sensors[instance].signal_quality < _min_quality) {
        return false;
    }
    rpm = _sensors[instance].rate_rpm;
    return true;
}
