#pragma once

#include "core/math/vector3.h"
#include "estimation/ekf_common/nav_filter_status.h"

enum mavlink_channel_t : uint8_t;

namespace ekf {

/// Each measurement's innovation as a fraction of its gate: the square roots of the test ratios.
struct InnovationLevels {
    float largest_mag() const { return std::fmax(std::fmax(mag.x, mag.y), mag.z); }

    float velocity = 0;
    float position = 0;
    float height = 0;
    Vector3f mag;
    float airspeed = 0;
};

/// Sends EKF_STATUS_REPORT.
void send_status_report(mavlink_channel_t chan, const nav_filter_status& status, const InnovationLevels& levels,
                        float terrain_level);

} // namespace ekf
