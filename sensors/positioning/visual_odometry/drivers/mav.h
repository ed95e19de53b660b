#pragma once

#include "sensors/positioning/visual_odometry/backend.h"

/// A system whose estimates are already in the vehicle's frame, and go to the estimators as they come.
class QX_VisualOdom_MAV : public QX_VisualOdom_Backend {
public:
    using QX_VisualOdom_Backend::QX_VisualOdom_Backend;

    void handle_vision_position_estimate(const Stamp& stamp, const Pose& pose) override
    {
        deliver(stamp, pose, Use::FUSE, LoggedYaw::SIGNED);
    }

    void handle_vision_speed_estimate(const Stamp& stamp, const Vector3f& velocity_ms) override
    {
        deliver(stamp, velocity_ms, Use::FUSE);
    }
};
