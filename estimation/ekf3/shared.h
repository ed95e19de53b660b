#pragma once

#include "estimation/ekf_common/shared.h"
#include "estimation/ekf_common/source.h"

namespace ekf3 {

/// The EK3_ parameters.
struct Parameters : ekf::CommonParameters {
    /// Bit numbers of `affinity`: a lane prefers the sensor instance that has the lane's number.
    enum class Affinity : uint8_t { GPS = 0, BARO = 1, COMPASS = 2, AIRSPEED = 3 };

    /// Bit numbers of `sideslip_mask`.
    enum class Sideslip : uint8_t { ALWAYS_CORRECTS_ALL = 0, NEEDED_WITHOUT_YAW_SENSOR = 1 };

    QX_ParamInt8 primary;
    QX_ParamFloat error_threshold;
    QX_ParamInt32 affinity;

    QX_ParamFloat accel_bias_limit_mss;
    QX_ParamFloat still_test_scale;
    QX_ParamFloat ground_effect_dead_zone_m;

    QX_ParamInt8 sideslip_mask;
    QX_ParamFloat ballistic_coefficient[2]; ///< kg/m², along body X and Y
    QX_ParamFloat momentum_drag;            ///< 1/s
    QX_ParamFloat drag_noise_mss;

    QX_ParamFloat odometry_error_min_ms;
    QX_ParamFloat odometry_error_max_ms;
    QX_ParamFloat wheel_error_ms;
};

/// The interval at which a lane predicts and fuses, whatever the IMU's rate.
inline constexpr uint32_t TARGET_STEP_MS = 12;
inline constexpr double TARGET_STEP_S = 0.012f;

struct Shared : ekf::SharedState {
    Parameters params;
    QX_NavEKF_Source sources;
    uint32_t last_logged_odometry_ms = 0;
};

} // namespace ekf3
