/*
 * Holds the vehicle's tunable values and the numbers that its choice settings can take. The enums
 * are based on int8_t, the width of the QX_ParamInt8 fields that store such choices, so
 * renumbering an enumerator changes what a saved value means. The pilot input code reads
 * Parameters when it is called rather than keeping copies, and writes a clamped dead zone back
 * into it. ParametersG2 instead owns whole library objects.
 */
#pragma once

#include "core/param/param.h"
#include "scripting/scripting.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/positioning/proximity/proximity.h"
#include "vehicle/rc/rc.h"
#include "vehicle/servo/servo.h"

/// FS_PILOT_INPUT, FS_CRASH_CHECK and FS_EKF_ACTION.
enum class FailsafeAction : int8_t { DISABLED = 0, WARN = 1, DISARM = 2 };
enum class LeakAction : int8_t { DISABLED = 0, WARN = 1, SURFACE = 2 };
enum class GcsLossAction : int8_t { DISABLED = 0, WARN = 1, DISARM = 2, HOLD_DEPTH = 3, SURFACE = 4 };
// Unlike the other failsafe actions, 0 is not "off" here: a setting of 0 disarms.
enum class TerrainAction : int8_t { DISARM = 0, HOLD = 1, SURFACE = 2 };
// SURFACE is 3 here, 2 in LeakAction and 4 in GcsLossAction, so a number cannot be carried over
// from one setting to another.
enum class BatteryAction : int8_t { NONE = 0, WARN = 1, DISARM = 2, SURFACE = 3 };

enum class WaypointYaw : int8_t {
    NONE = 0,
    NEXT_WAYPOINT = 1,
    NEXT_WAYPOINT_EXCEPT_RTL = 2,
    LOOK_AHEAD = 3,
    CORRECT_CROSSTRACK = 4
};
enum class AcroTrainer : int8_t { DISABLED = 0, LEVELLING = 1, LIMITED = 2 };

/// The bits of LOG_BITMASK.
enum LogMask : uint32_t {
    MASK_LOG_ATTITUDE_FAST = 1 << 0,
    MASK_LOG_ATTITUDE_MEDIUM = 1 << 1,
    MASK_LOG_GPS = 1 << 2,
    MASK_LOG_PERFORMANCE = 1 << 3,
    MASK_LOG_CONTROL_TUNING = 1 << 4,
    MASK_LOG_NAV_TUNING = 1 << 5,
    MASK_LOG_RC_IN = 1 << 6,
    MASK_LOG_IMU = 1 << 7,
    MASK_LOG_MISSION = 1 << 8,
    MASK_LOG_BATTERY = 1 << 9,
    MASK_LOG_RC_OUT = 1 << 10,
    MASK_LOG_PID = 1 << 12,
    MASK_LOG_COMPASS = 1 << 13,
    MASK_LOG_MOTOR_BATTERY = 1 << 17,
    MASK_LOG_IMU_FAST = 1 << 18,
    MASK_LOG_IMU_RAW = 1 << 19,
    // Spans bits 0 to 15. Bits 17 to 19 lie above it, so a mask of MASK_LOG_IMU_FAST alone
    // (0x40000) shares no bit with it.
    MASK_LOG_ANY = 0xFFFF,
};

/// The vehicle's own settings; parameters.cpp has their names and defaults.
struct Parameters {
    QX_ParamInt16 format_version;
    QX_ParamInt16 sysid_this_mav;
    QX_ParamInt16 sysid_my_gcs;
    QX_ParamInt16 gcs_pid_mask;
    QX_ParamInt32 log_bitmask;
    QX_ParamInt8 frame_config;
    QX_ParamInt16 output_rate_hz;
    QX_ParamFloat surface_depth_cm; ///< negative: readings above it count as the surface
    QX_ParamFloat rangefinder_gain;

    QX_ParamInt8 failsafe_gcs;
    QX_ParamInt8 failsafe_leak;
    QX_ParamInt8 failsafe_pressure;
    // 32 bits wide because air at sea level is already about 101325 Pa, past the 32767 that 16
    // bits can hold.
    QX_ParamInt32 failsafe_pressure_max_pa;
    QX_ParamInt8 failsafe_temperature;
    QX_ParamInt8 failsafe_temperature_max_c;
    QX_ParamInt8 failsafe_terrain;
    QX_ParamInt8 failsafe_pilot_input;
    QX_ParamFloat failsafe_pilot_timeout_s;
    QX_ParamInt8 failsafe_ekf;
    QX_ParamFloat failsafe_ekf_threshold;
    QX_ParamInt8 failsafe_crash;

    QX_ParamInt8 crosstrack_angle_limit_deg;
    QX_ParamInt8 waypoint_yaw;

    QX_ParamFloat throttle_filter_hz;
    // get_pilot_desired_climb_rate stores this back clamped to 0 to 400, so a setting of 450
    // becomes 400 once it is used.
    QX_ParamInt16 throttle_dead_zone;
    // Read as a magnitude: -500 acts as 500.
    QX_ParamInt16 pilot_speed_up_cms;
    QX_ParamInt16 pilot_speed_down_cms; ///< 0 means the same as up
    QX_ParamInt16 pilot_accel_z_cmss;
    QX_ParamInt8 control_frame;

    QX_ParamFloat acro_roll_pitch_gain;
    QX_ParamFloat acro_yaw_gain;
    QX_ParamFloat acro_balance_roll;
    QX_ParamFloat acro_balance_pitch;
    QX_ParamInt8 acro_trainer;
    QX_ParamFloat acro_expo;
};

/// Libraries that share one top-level storage key.
class ParametersG2 {
public:
    QX_HAS_PARAMS(ParametersG2);

    QX_Proximity proximity;
    RC_Channels_Dovra rc_channels;
    SRV_Channels servo_channels;
    QX_Scripting scripting;
    QX_Airspeed airspeed;
};
