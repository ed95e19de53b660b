#pragma once

// The measurements that a lane holds back until its fusion time horizon reaches them. `stamp_ms` is the time at which
// one is valid, its sensor's delay taken off. The sensor's offset from the IMU is removed when it is recalled.

#include "estimation/ekf_common/attitude.h"
#include "estimation/ekf_common/terrain.h"

namespace ekf {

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
    QuaternionD quat;
    double posErr = 0;
    double angErr = 0;     ///< rad
    bool posReset = false; ///< the external system's position has jumped
};

struct ext_nav_vel_elements {
    uint32_t stamp_ms = 0;
    Vector3d vel; ///< m/s, earth axes
    double err = 0;
};

} // namespace ekf
