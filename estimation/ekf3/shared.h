#pragma once

#include "core/location/location.h"
#include "estimation/ekf_common/source.h"

namespace ekf3 {

/// The EK3_ parameters. Noises are standard deviations; gates are in percent of one.
struct Parameters {
    /// Bit numbers of `affinity`: a lane prefers the sensor instance that has the lane's number.
    enum class Affinity : uint8_t { GPS = 0, BARO = 1, COMPASS = 2, AIRSPEED = 3 };

    /// Bit numbers of `origin_height_mask`.
    enum class OriginHeight : uint8_t {
        CORRECT_ON_BARO = 0,
        CORRECT_ON_RANGEFINDER = 1,
        CORRECT_POSITION = 2, ///< the corrections move the reported position instead of the reported origin
    };

    /// Bit numbers of `sideslip_mask`.
    enum class Sideslip : uint8_t { ALWAYS_CORRECTS_ALL = 0, NEEDED_WITHOUT_YAW_SENSOR = 1 };

    /// When the magnetic field states are learned.
    enum class MagCal : int8_t {
        WHEN_FLYING = 0,
        WHEN_MANOEUVRING = 1,
        NEVER = 2,
        AFTER_FIRST_CLIMB = 3,
        ALWAYS = 4,
        RETIRED_GPS_YAW = 5,
        RETIRED_GPS_YAW_FALLBACK = 6,
    };

    enum class FlowUse : int8_t { NONE = 0, NAVIGATION = 1, TERRAIN = 2 };

    QX_ParamInt8 enable;
    QX_ParamInt8 imu_mask;
    QX_ParamInt8 primary;
    QX_ParamFloat error_threshold;
    QX_ParamInt32 affinity;

    QX_ParamFloat gyro_noise_rads;
    QX_ParamFloat accel_noise_mss;
    QX_ParamFloat gyro_bias_noise;  ///< rad/s/s
    QX_ParamFloat accel_bias_noise; ///< m/s/s/s
    QX_ParamFloat accel_bias_limit_mss;
    QX_ParamFloat still_test_scale;
    QX_ParamInt8 output_tau_cs;
    QX_ParamFloat climb_filter_hz;

    QX_ParamFloat vel_ne_noise_ms;
    QX_ParamFloat vel_d_noise_ms;
    QX_ParamInt16 vel_gate;
    QX_ParamFloat pos_ne_noise_m;
    QX_ParamInt16 pos_gate;
    QX_ParamInt8 glitch_radius_m;
    QX_ParamFloat no_aid_noise_m;
    QX_ParamInt8 gps_check;
    QX_ParamInt16 gps_check_scale_percent;

    QX_ParamFloat baro_noise_m;
    QX_ParamInt16 height_gate;
    QX_ParamInt16 height_delay_ms;
    QX_ParamInt8 origin_height_mask;
    QX_ParamFloat ground_effect_dead_zone_m;

    QX_ParamFloat mag_noise_gauss;
    QX_ParamInt8 mag_cal;
    QX_ParamInt8 mag_mask; ///< lanes that never learn the field
    QX_ParamInt16 mag_gate;
    QX_ParamFloat earth_field_noise; ///< gauss/s
    QX_ParamFloat body_field_noise;  ///< gauss/s
    QX_ParamInt16 earth_field_limit_mgauss;
    QX_ParamFloat yaw_noise_rad;
    QX_ParamInt16 yaw_gate;
    QX_ParamInt8 gsf_run_mask;
    QX_ParamInt8 gsf_use_mask;
    QX_ParamInt8 gsf_reset_max;

    QX_ParamFloat airspeed_noise_ms;
    QX_ParamInt16 airspeed_gate;
    QX_ParamFloat wind_noise_mss;
    QX_ParamFloat wind_climb_scale;
    QX_ParamInt8 sideslip_mask;
    QX_ParamFloat ballistic_coefficient[2]; ///< kg/m², along body X and Y
    QX_ParamFloat momentum_drag;            ///< 1/s
    QX_ParamFloat drag_noise_mss;

    QX_ParamFloat range_noise_m;
    QX_ParamInt16 range_gate;
    QX_ParamInt8 range_use_percent; ///< of the maximum range, below which the rangefinder gives the height
    QX_ParamFloat range_use_speed_ms;
    QX_ParamFloat terrain_gradient;

    QX_ParamFloat max_flow_rads;
    QX_ParamFloat flow_noise_rads;
    QX_ParamInt16 flow_gate;
    QX_ParamInt8 flow_delay_ms;
    QX_ParamInt8 flow_use;

    QX_ParamFloat beacon_noise_m;
    QX_ParamInt16 beacon_gate;
    QX_ParamInt8 beacon_delay_ms;

    QX_ParamFloat odometry_error_min_ms;
    QX_ParamFloat odometry_error_max_ms;
    QX_ParamFloat wheel_error_ms;
};

/// The interval at which a lane predicts and fuses, whatever the IMU's rate.
inline constexpr uint32_t TARGET_STEP_MS = 12;
inline constexpr double TARGET_STEP_S = 0.012f;

/// What the front end and its lanes have in common.
struct Shared {
    Parameters params;
    QX_NavEKF_Source sources;
    uint64_t imuSampleTime_us = 0;

    /// Every lane reports positions from this origin: that of the first lane to set one.
    Location common_origin;
    bool common_origin_valid = false;

    /// The lanes take turns at these two log records.
    uint32_t last_timing_log_ms = 0;
    uint32_t last_logged_odometry_ms = 0;
};

} // namespace ekf3
