#pragma once

#include <cstddef>
#include <cstdint>

/// The kinds of message that a link sends on its own initiative. Of several that are due, the lowest goes first.
enum qx_message : uint8_t {
    MSG_HEARTBEAT = 0,
    MSG_ATTITUDE = 1,
    MSG_ATTITUDE_QUATERNION = 2,
    MSG_GLOBAL_POSITION_INT = 3,
    MSG_SYS_STATUS = 4,
    MSG_POWER_STATUS = 5,
    MSG_MEMINFO = 6,
    MSG_NAV_CONTROLLER_OUTPUT = 7,
    MSG_MISSION_CURRENT = 8,
    MSG_VFR_HUD = 9,
    MSG_SERVO_OUTPUT_RAW = 10,
    MSG_RC_CHANNELS = 11,
    MSG_RC_CHANNELS_RAW = 12,
    MSG_RAW_IMU = 13,
    MSG_SCALED_IMU = 14,
    MSG_SCALED_IMU2 = 15,
    MSG_SCALED_IMU3 = 16,
    MSG_SCALED_PRESSURE = 17,
    MSG_SCALED_PRESSURE2 = 18,
    MSG_SCALED_PRESSURE3 = 19,
    MSG_SENSOR_OFFSETS = 20,
    MSG_GPS_RAW_INT = 21,
    MSG_GPS_RTK = 22,
    MSG_GPS2_RAW = 23,
    MSG_GPS2_RTK = 24,
    MSG_SYSTEM_TIME = 25,
    MSG_RC_CHANNELS_SCALED = 26,
    MSG_NEXT_WAYPOINT_REQUEST = 27,
    MSG_NEXT_RALLY_REQUEST = 28,
    MSG_NEXT_FENCE_REQUEST = 29,
    MSG_NEXT_PARAM_VALUE = 30,
    MSG_FENCE_STATUS = 31,
    MSG_AHRS = 32,
    MSG_SIMSTATE = 33,
    MSG_SIM_STATE = 34,
    MSG_AHRS2 = 35,
    MSG_HWSTATUS = 36,
    MSG_WIND = 37,
    MSG_RANGEFINDER = 38,
    MSG_DISTANCE_SENSOR = 39,
    MSG_TERRAIN_REQUEST = 40,
    MSG_BATTERY2 = 41,
    MSG_CAMERA_FEEDBACK = 42,
    MSG_MOUNT_STATUS = 43,
    MSG_OPTICAL_FLOW = 44,
    MSG_GIMBAL_REPORT = 45,
    MSG_MAG_CAL_PROGRESS = 46,
    MSG_MAG_CAL_REPORT = 47,
    MSG_EKF_STATUS_REPORT = 48,
    MSG_LOCAL_POSITION_NED = 49,
    MSG_PID_TUNING = 50,
    MSG_VIBRATION = 51,
    MSG_RPM = 52,
    MSG_RESERVED_53 = 53,
    MSG_MISSION_ITEM_REACHED = 54,
    MSG_POSITION_TARGET_GLOBAL_INT = 55,
    MSG_POSITION_TARGET_LOCAL_NED = 56,
    MSG_ADSB_VEHICLE = 57,
    MSG_BATTERY_STATUS = 58,
    MSG_AOA_SSA = 59,
    MSG_DEEPSTALL = 60,
    MSG_ESC_TELEMETRY = 61,
    MSG_GPS_GLOBAL_ORIGIN = 62,
    MSG_HOME_POSITION = 63,
    MSG_NAMED_VALUE_FLOAT = 64,
    MSG_EXTENDED_SYS_STATE = 65,
    MSG_AUTOPILOT_VERSION = 66,
    MSG_EFI_STATUS = 67,
    MSG_GENERATOR_STATUS = 68,
    MSG_WINCH_STATUS = 69,
    MSG_WATER_DEPTH = 70,
    MSG_LAST = 71, ///< the number of kinds, and "no kind"
};

/// MSG_LAST for a MAVLink message that no kind sends.
qx_message mavlink_id_to_qx_message_id(uint32_t mavlink_id);

/// The full payload length of the message that a kind sends; 0 for a kind that has no defined message.
size_t payload_length_of(qx_message kind);

/// Has every link send one message of this kind as soon as there is room. Any thread. This is `GCS::send_message` for
/// libraries, and does nothing in a program without a link.
void send_message(qx_message kind);

/// `GCS::send_named_float` for libraries, likewise.
void send_named_float(const char* name, float value);
