#pragma once

// The measurements that a lane holds back until its fusion time horizon reaches them. `stamp_ms` is the time at which
// one is valid, its sensor's delay taken off. The sensor's offset from the IMU is removed when it is recalled.

#include "estimation/ekf_common/attitude.h"
#include "estimation/ekf_common/terrain.h"

namespace ekf3 {

struct gps_elements {
    uint32_t stamp_ms = 0;
    int32_t lat = 0; ///< 1e-7 degrees
    int32_t lng = 0;
    double hgt = 0; ///< m above the origin
    Vector3d vel;   ///< m/s, earth axes
    uint8_t sensor_idx = 0;
    bool have_vz = false;
};

struct mag_elements {
    uint32_t stamp_ms = 0;
    Vector3d mag; ///< gauss, body axes
};

struct baro_elements {
    uint32_t stamp_ms = 0;
    double hgt = 0; ///< m, up
};

struct tas_elements {
    uint32_t stamp_ms = 0;
    double tas = 0; ///< m/s
    double tasVariance = 0;
};

struct rng_bcn_elements {
    uint32_t stamp_ms = 0;
    double rng = 0; ///< m
    Vector3d beacon_posNED;
    double rngErr = 0;
    uint8_t beacon_ID = 0;
};

struct ext_nav_elements {
    uint32_t stamp_ms = 0;
    Vector3d pos; ///< m, earth axes
    double posErr = 0;
    bool posReset = false; ///< the external system's position has jumped
};

struct ext_nav_vel_elements {
    uint32_t stamp_ms = 0;
    Vector3d vel; ///< m/s, earth axes
    double err = 0;
};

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
