#include "mavlink/enums/mav_mode_flag.h"
#include "mavlink/enums/mav_protocol_capability.h"
#include "mavlink/enums/mav_sys_status_sensor.h"
#include "mavlink/enums/pid_tuning_axis.h"
#include "mavlink/messages/nav_controller_output.h"
#include "mavlink/messages/pid_tuning.h"
#include "mavlink/messages/scaled_pressure3.h"
#include "vehicle/dovra.h"

namespace {

constexpr qx_message STREAM_RAW_SENSORS_msgs[] = {MSG_RAW_IMU,         MSG_SCALED_IMU2,      MSG_SCALED_IMU3,
                                                  MSG_SCALED_PRESSURE, MSG_SCALED_PRESSURE2, MSG_SCALED_PRESSURE3,
                                                  MSG_SENSOR_OFFSETS};
constexpr qx_message STREAM_EXTENDED_STATUS_msgs[] = {
    MSG_SYS_STATUS,       MSG_POWER_STATUS, MSG_MEMINFO,  MSG_MISSION_CURRENT,       MSG_GPS_RAW_INT,
    MSG_GPS_RTK,          MSG_GPS2_RAW,     MSG_GPS2_RTK, MSG_NAV_CONTROLLER_OUTPUT, MSG_FENCE_STATUS,
    MSG_NAMED_VALUE_FLOAT};
constexpr qx_message STREAM_POSITION_msgs[] = {MSG_GLOBAL_POSITION_INT, MSG_LOCAL_POSITION_NED};
constexpr qx_message STREAM_RC_CHANNELS_msgs[] = {MSG_SERVO_OUTPUT_RAW, MSG_RC_CHANNELS, MSG_RC_CHANNELS_RAW};
constexpr qx_message STREAM_EXTRA1_msgs[] = {MSG_ATTITUDE, MSG_SIMSTATE, MSG_AHRS2, MSG_PID_TUNING};
constexpr qx_message STREAM_EXTRA2_msgs[] = {MSG_VFR_HUD};
constexpr qx_message STREAM_EXTRA3_msgs[] = {
    MSG_AHRS,           MSG_HWSTATUS,         MSG_SYSTEM_TIME,       MSG_RANGEFINDER,  MSG_DISTANCE_SENSOR,
    MSG_BATTERY2,       MSG_BATTERY_STATUS,   MSG_MOUNT_STATUS,      MSG_OPTICAL_FLOW, MSG_GIMBAL_REPORT,
    MSG_MAG_CAL_REPORT, MSG_MAG_CAL_PROGRESS, MSG_EKF_STATUS_REPORT, MSG_VIBRATION,    MSG_ESC_TELEMETRY};
constexpr qx_message STREAM_PARAMS_msgs[] = {MSG_NEXT_PARAM_VALUE};

constexpr StreamEntry STREAMS[] = {
    {STREAM_RAW_SENSORS, STREAM_RAW_SENSORS_msgs}, {STREAM_EXTENDED_STATUS, STREAM_EXTENDED_STATUS_msgs},
    {STREAM_POSITION, STREAM_POSITION_msgs},       {STREAM_RC_CHANNELS, STREAM_RC_CHANNELS_msgs},
    {STREAM_EXTRA1, STREAM_EXTRA1_msgs},           {STREAM_EXTRA2, STREAM_EXTRA2_msgs},
    {STREAM_EXTRA3, STREAM_EXTRA3_msgs},           {STREAM_PARAMS, STREAM_PARAMS_msgs},
};

/// From 0 to 1.
float travel(SRV_Channel::Aux_servo_function_t function)
{
    return 0.5f + 0.5f * SRV_Channels::get_output_norm(function);
}

} // namespace

uint32_t GCS_Dovra::custom_mode() const
{
    return _vehicle.get_mode();
}

bool GCS_Dovra::vehicle_initialised() const
{
    return _vehicle._vehicle_state.initialised;
}

uint8_t GCS_Dovra::sysid_this_mav() const
{
    return static_cast<uint8_t>(_vehicle._params.sysid_this_mav);
}

GCS_MAVLINK* GCS_Dovra::new_gcs_mavlink_backend(GCS_MAVLINK_Parameters& parameters, QX_HAL::UARTDriver& port)
{
    return new GCS_MAVLINK_Dovra(_vehicle, parameters, port);
}

void GCS_Dovra::update_vehicle_sensor_status_flags(SensorStatusFlags& flags)
{
    constexpr uint32_t ATTITUDE_CONTROL = MAV_SYS_STATUS_SENSOR_ANGULAR_RATE_CONTROL |
                                          MAV_SYS_STATUS_SENSOR_ATTITUDE_STABILIZATION |
                                          MAV_SYS_STATUS_SENSOR_YAW_POSITION;
    constexpr uint32_t POSITION_CONTROL =
        MAV_SYS_STATUS_SENSOR_Z_ALTITUDE_CONTROL | MAV_SYS_STATUS_SENSOR_XY_POSITION_CONTROL;

    const control_mode_t mode = _vehicle._control_mode;
    const bool holds_depth = !Dovra::mode_has_manual_throttle(mode) && mode != control_mode_t::MOTOR_DETECT;
    const uint32_t active = ATTITUDE_CONTROL | (holds_depth ? POSITION_CONTROL : 0);
    flags.present |= ATTITUDE_CONTROL | POSITION_CONTROL;
    flags.enabled |= active;
    flags.health |= active;

    const auto report = [&](uint32_t sensor, bool fitted, bool healthy) {
        flags.present |= fitted ? sensor : 0;
        flags.enabled |= fitted ? sensor : 0;
        flags.health = healthy ? flags.health | sensor : flags.health & ~sensor;
    };
    report(MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE, _vehicle._vehicle_state.depth_sensor_present,
           _vehicle._sensor_health.depth);
    if (_vehicle._downward_range.enabled) {
        report(MAV_SYS_STATUS_SENSOR_LASER_POSITION, true, _vehicle._rangefinder.has_data_orient(Dovra::DOWNWARD));
    }
}

uint8_t GCS_MAVLINK_Dovra::sysid_my_gcs() const
{
    return static_cast<uint8_t>(_vehicle._params.sysid_my_gcs);
}

uint8_t GCS_MAVLINK_Dovra::base_mode() const
{
    return MAV_MODE_FLAG_CUSTOM_MODE_ENABLED | MAV_MODE_FLAG_STABILIZE_ENABLED | MAV_MODE_FLAG_MANUAL_INPUT_ENABLED |
           (Dovra::mode_requires_GPS(_vehicle._control_mode) ? MAV_MODE_FLAG_GUIDED_ENABLED : 0) |
           (_vehicle._motors.armed() ? MAV_MODE_FLAG_SAFETY_ARMED : 0);
}

MAV_STATE GCS_MAVLINK_Dovra::vehicle_system_status() const
{
    const Failsafes& failsafe = _vehicle._failsafe;
    if (_vehicle._battery.has_failsafed() || failsafe.pilot_input || failsafe.gcs || failsafe.ekf || failsafe.terrain) {
        return MAV_STATE_CRITICAL;
    }
    return _vehicle._motors.armed() ? MAV_STATE_ACTIVE : MAV_STATE_STANDBY;
}

uint64_t GCS_MAVLINK_Dovra::capabilities() const
{
    return GCS_MAVLINK::capabilities() | MAV_PROTOCOL_CAPABILITY_MISSION_FLOAT | MAV_PROTOCOL_CAPABILITY_MISSION_INT |
           MAV_PROTOCOL_CAPABILITY_SET_ATTITUDE_TARGET | MAV_PROTOCOL_CAPABILITY_SET_POSITION_TARGET_LOCAL_NED |
           MAV_PROTOCOL_CAPABILITY_SET_POSITION_TARGET_GLOBAL_INT | MAV_PROTOCOL_CAPABILITY_FLIGHT_TERMINATION;
}

void GCS_MAVLINK_Dovra::send_banner()
{
    GCS_MAVLINK::send_banner();
    send_text(MAV_SEVERITY_INFO, "Frame: %s", _vehicle._motors.get_frame_string());
}

std::span<const StreamEntry> GCS_MAVLINK_Dovra::all_stream_entries() const
{
    return STREAMS;
}

bool GCS_MAVLINK_Dovra::try_send_message(qx_message kind)
{
    if (kind == MSG_NAMED_VALUE_FLOAT) {
        send_named_values();
        return true;
    }
    return kind == MSG_TERRAIN_REQUEST || GCS_MAVLINK::try_send_message(kind);
}

void GCS_MAVLINK_Dovra::send_named_values()
{
    const Joystick& joystick = _vehicle._joystick;
    const int32_t whole_turns = _vehicle._turns.quarter_turns / 4;
    const std::pair<const char*, float> values[] = {
        {"CamTilt", 1 - travel(SRV_Channel::k_mount_tilt)},
        {"CamPan", 1 - travel(SRV_Channel::k_mount_pan)},
        {"TetherTrn", whole_turns},
        {"Lights1", travel(SRV_Channel::k_rcin9)},
        {"Lights2", travel(SRV_Channel::k_rcin10)},
        {"PilotGain", joystick.gain()},
        {"InputHold", joystick.input_hold_engaged()},
        {"RollPitch", joystick.roll_pitch_flag()},
    };
    for (const auto& [name, value] : values) {
        if (!send_named_float(name, value)) {
            return;
        }
    }
}

void GCS_MAVLINK_Dovra::send_nav_controller_output()
{
    const Vector3f target_deg = _vehicle._attitude_control.get_att_target_euler_cd() * 0.01f;
    send(mavlink_nav_controller_output_t{
        .nav_roll = target_deg.x,
        .nav_pitch = target_deg.y,
        .nav_bearing = saturate_cast<int16_t>(target_deg.z),
        .target_bearing = saturate_cast<int16_t>(_vehicle._wp_nav.get_wp_bearing_to_destination() / 100),
        .wp_dist = saturate_cast<uint16_t>(_vehicle._wp_nav.get_wp_distance_to_destination() / 100),
        .alt_error = float(_vehicle._pos_control.get_pos_target_cm().z - _vehicle._inertial_nav.get_altitude()) / 100});
}

void GCS_MAVLINK_Dovra::send_pid_tuning()
{
    struct Loop {
        PID_TUNING_AXIS axis;
        const JQ_PID& pid;
        float achieved;
    };
    JQ_AttitudeControl& attitude = _vehicle._attitude_control;
    const Vector3f rates_dps = _vehicle._ahrs.get_gyro() * degrees(1.0f);
    const Loop loops[] = {
        {PID_TUNING_ROLL, attitude.get_rate_roll_pid(), rates_dps.x},
        {PID_TUNING_PITCH, attitude.get_rate_pitch_pid(), rates_dps.y},
        {PID_TUNING_YAW, attitude.get_rate_yaw_pid(), rates_dps.z},
        {PID_TUNING_ACCZ, _vehicle._pos_control.get_accel_z_pid(),
         -(_vehicle._ahrs.get_accel_ef_blended().z + GRAVITY_MSS)},
    };
    for (const auto& [axis, pid, achieved] : loops) {
        const PID_Info& info = pid.get_pid_info();
        const mavlink_pid_tuning_t message{axis,           info.target * 0.01f, achieved,      info.FF * 0.01f,
                                           info.P * 0.01f, info.I * 0.01f,      info.D * 0.01f};
        if (_vehicle._params.gcs_pid_mask.bit(axis - PID_TUNING_ROLL) && !send(message)) {
            return;
        }
    }
}

// The third pressure message carries the water's temperature.
void GCS_MAVLINK_Dovra::send_scaled_pressure3()
{
    if (const TSYS01& thermometer = _vehicle._water_thermometer; thermometer.healthy()) {
        send(mavlink_scaled_pressure3_t{.time_boot_ms = QX_HAL::millis(),
                                        .temperature = saturate_cast<int16_t>(thermometer.temperature() * 100)});
    }
}

int32_t GCS_MAVLINK_Dovra::global_position_int_alt() const
{
    return _vehicle._vehicle_state.depth_sensor_present ? GCS_MAVLINK::global_position_int_alt() : 0;
}

int32_t GCS_MAVLINK_Dovra::global_position_int_relative_alt() const
{
    return _vehicle._vehicle_state.depth_sensor_present ? GCS_MAVLINK::global_position_int_relative_alt() : 0;
}

int16_t GCS_MAVLINK_Dovra::vfr_hud_throttle() const
{
    return saturate_cast<int16_t>(_vehicle._motors.get_throttle() * 100);
}
