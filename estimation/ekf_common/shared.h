#pragma once

#include "core/location/location.h"
#include "core/param/param.h"

namespace ekf {

/// The parameters that both filters have. Noises are standard deviations; gates are in percent of one.
struct CommonParameters {
    /// Bit numbers of `origin_height_mask`.
    enum class OriginHeight : uint8_t {
        CORRECT_ON_BARO = 0,
        CORRECT_ON_RANGEFINDER = 1,
        CORRECT_POSITION = 2, ///< the corrections move the reported position instead of the reported origin
    };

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

    QX_ParamFloat gyro_noise_rads;
    QX_ParamFloat accel_noise_mss;
    QX_ParamFloat gyro_bias_noise;  ///< rad/s/s
    QX_ParamFloat accel_bias_noise; ///< m/s/s/s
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
};

/// What a front end and its lanes have in common.
struct SharedState {
    uint64_t imuSampleTime_us = 0;

    /// The origin of the first lane to set one.
    Location common_origin;
    bool common_origin_valid = false;

    /// The lanes take turns at the timing record.
    uint32_t last_timing_log_ms = 0;
};

} // namespace ekf
