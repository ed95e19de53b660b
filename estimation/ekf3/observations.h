#pragma once

// The measurements that only this filter takes.

#include "estimation/ekf_common/observations.h"

namespace ekf3 {

struct yaw_elements {
    uint32_t stamp_ms = 0;
    double yawAng = 0; ///< rad
    double yawAngErr = 0;
    rotationOrder order = rotationOrder::TAIT_BRYAN_321;
};

struct vel_odm_elements {
    uint32_t stamp_ms = 0;
    Vector3d vel; ///< m/s, body axes
    double velErr = 0;
    Vector3d body_offset; ///< m
    Vector3d angRate;     ///< rad/s
};

struct wheel_odm_elements {
    uint32_t stamp_ms = 0;
    double delAng = 0;   ///< rad
    double radius = 0;   ///< m
    Vector3d hub_offset; ///< m
    double delTime = 0;  ///< s
};

struct drag_elements {
    uint32_t stamp_ms = 0;
    Vector2f accelXY; ///< specific force along the body's X and Y axes, m/s²
};

} // namespace ekf3
