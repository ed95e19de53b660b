/*
 * Translates between MAVLink message ids and the kinds that a link schedules, using one constant
 * table for both directions. Looking up an id gives its kind; looking up a kind gives its id,
 * which is then passed to the MAVLink message definitions for the payload length. Both are linear
 * scans without shared mutable state.
 */
#include "gcs/qx_message.h"

#include "mavlink/message.h"

namespace {

struct Mapping {
    uint32_t mavlink_id = 0;
    qx_message kind = MSG_LAST;
};

// Rows follow the order of the kinds but with gaps, so a kind is no index into the table:
// MSG_NEXT_PARAM_VALUE is kind 30 but sits at index 27. Ids and kinds must each stay unique,
// because the first match wins.
constexpr Mapping MAPPINGS[] = {
    {0, MSG_HEARTBEAT},
    {30, MSG_ATTITUDE},
    {31, MSG_ATTITUDE_QUATERNION},
    {33, MSG_GLOBAL_POSITION_INT},
    {1, MSG_SYS_STATUS},
    {125, MSG_POWER_STATUS},
    {152, MSG_MEMINFO},
    {62, MSG_NAV_CONTROLLER_OUTPUT},
    {42, MSG_MISSION_CURRENT},
    {74, MSG_VFR_HUD},
    {36, MSG_SERVO_OUTPUT_RAW},
    {65, MSG_RC_CHANNELS},
    {35, MSG_RC_CHANNELS_RAW},
    {27, MSG_RAW_IMU},
    {26, MSG_SCALED_IMU},
    {116, MSG_SCALED_IMU2},
    {129, MSG_SCALED_IMU3},
    {29, MSG_SCALED_PRESSURE},
    {137, MSG_SCALED_PRESSURE2},
    {143, MSG_SCALED_PRESSURE3},
    {150, MSG_SENSOR_OFFSETS},
    {24, MSG_GPS_RAW_INT},
    {127, MSG_GPS_RTK},
    {124, MSG_GPS2_RAW},
    {128, MSG_GPS2_RTK},
    {2, MSG_SYSTEM_TIME},
    {34, MSG_RC_CHANNELS_SCALED},
    {22, MSG_NEXT_PARAM_VALUE},
    {162, MSG_FENCE_STATUS},
    {163, MSG_AHRS},
    {164, MSG_SIMSTATE},
    {108, MSG_SIM_STATE},
    {178, MSG_AHRS2},
    {165, MSG_HWSTATUS},
    {168, MSG_WIND},
    {173, MSG_RANGEFINDER},
    {132, MSG_DISTANCE_SENSOR},
    {133, MSG_TERRAIN_REQUEST},
    {181, MSG_BATTERY2},
    {180, MSG_CAMERA_FEEDBACK},
    {158, MSG_MOUNT_STATUS},
    {100, MSG_OPTICAL_FLOW},
    {200, MSG_GIMBAL_REPORT},
    {191, MSG_MAG_CAL_PROGRESS},
    {192, MSG_MAG_CAL_REPORT},
    {193, MSG_EKF_STATUS_REPORT},
    {32, MSG_LOCAL_POSITION_NED},
    {194, MSG_PID_TUNING},
    {241, MSG_VIBRATION},
    {226, MSG_RPM},
    {46, MSG_MISSION_ITEM_REACHED},
    {87, MSG_POSITION_TARGET_GLOBAL_INT},
    {85, MSG_POSITION_TARGET_LOCAL_NED},
    {246, MSG_ADSB_VEHICLE},
    {147, MSG_BATTERY_STATUS},
    {11020, MSG_AOA_SSA},
    {195, MSG_DEEPSTALL},
    {11030, MSG_ESC_TELEMETRY},
    {49, MSG_GPS_GLOBAL_ORIGIN},
    {242, MSG_HOME_POSITION},
    {245, MSG_EXTENDED_SYS_STATE},
    {148, MSG_AUTOPILOT_VERSION},
    {225, MSG_EFI_STATUS},
    {373, MSG_GENERATOR_STATUS},
    {9005, MSG_WINCH_STATUS},
    {11038, MSG_WATER_DEPTH},
};

} // namespace

qx_message mavlink_id_to_qx_message_id(uint32_t mavlink_id)
{
    for (const Mapping& mapping : MAPPINGS) {
        if (mapping.mavlink_id == mavlink_id) {
            return mapping.kind;
        }
    }
    // An id without a row, such as 251, ends here.
    return MSG_LAST;
}

size_t payload_length_of(qx_message kind)
{
    for (const Mapping& mapping : MAPPINGS) {
        if (mapping.kind == kind) {
            // The length comes from the message definition, so the table holds no sizes that could
            // drift from it.
            const mavlink::MessageInfo* const info = mavlink::find_message(mapping.mavlink_id);
            return info != nullptr ? info->length : 0;
        }
    }
    // Reached for MSG_LAST and for kinds without a row, such as MSG_NAMED_VALUE_FLOAT or
    // MSG_RESERVED_53.
    return 0;
}
