#include "control/fence/fence.h"
#include "control/rally/rally.h"
#include "core/board_config/board_config.h"
#include "core/common/firmware_version.h"
#include "core/internal_error/internal_error.h"
#include "core/math/scalar.h"
#include "core/rtc/rtc.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/reports.h"
#include "mavlink/enums/mav_autopilot.h"
#include "mavlink/enums/mav_protocol_capability.h"
#include "mavlink/messages/autopilot_version.h"
#include "mavlink/messages/heartbeat.h"
#include "mavlink/messages/meminfo.h"
#include "mavlink/messages/rc_channels.h"
#include "mavlink/messages/rc_channels_raw.h"
#include "mavlink/messages/servo_output_raw.h"
#include "mavlink/messages/system_time.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/minor/rssi.h"
#include "vehicle/rc/rc.h"

#include <algorithm>

namespace {

constexpr uint8_t PROTOCOL_VERSION = 3;
constexpr size_t BANNER_LINE_LENGTH = 50;

/// The start of a commit hash, without a terminator.
std::array<uint8_t, 8> hash_field(const char* hash)
{
    std::array<uint8_t, 8> field{};
    if (hash != nullptr) {
        std::memcpy(field.data(), hash, strnlen(hash, field.size()));
    }
    return field;
}

uint8_t receiver_rssi()
{
    QX_RSSI* const rssi = QX::rssi();
    return rssi != nullptr ? rssi->read_receiver_rssi_uint8() : 0;
}

void send_platform_versions(const GCS_MAVLINK& link, const QX_FWVersion& version)
{
    if (version.os_name == nullptr) {
        return;
    }
    if (version.middleware_name != nullptr) {
        link.send_text(MAV_SEVERITY_INFO, "%s: %s %s: %s", version.middleware_name, version.middleware_hash_str,
                       version.os_name, version.os_hash_str);
    } else {
        link.send_text(MAV_SEVERITY_INFO, "%s: %s", version.os_name, version.os_hash_str);
    }
}

} // namespace

void send_heartbeat(const GCS_MAVLINK& link)
{
    MAV_STATE status = link.vehicle_system_status();
    if (QX::internalerror().errors() != 0) {
        status = std::max(status, MAV_STATE_CRITICAL);
    }
    link.send(mavlink_heartbeat_t{.type = static_cast<uint8_t>(gcs().frame_type()),
                                  .autopilot = MAV_AUTOPILOT_KELVRIN,
                                  .base_mode = link.base_mode(),
                                  .custom_mode = gcs().custom_mode(),
                                  .system_status = static_cast<uint8_t>(status),
                                  .mavlink_version = PROTOCOL_VERSION});
}

uint64_t GCS_MAVLINK::capabilities() const
{
    return MAV_PROTOCOL_CAPABILITY_PARAM_FLOAT | MAV_PROTOCOL_CAPABILITY_COMPASS_CALIBRATION |
           (port_speaks_mavlink2() ? MAV_PROTOCOL_CAPABILITY_MAVLINK2 : 0U) |
           (QX::rally() != nullptr ? MAV_PROTOCOL_CAPABILITY_MISSION_RALLY : 0U) |
           (QX::fence() != nullptr ? MAV_PROTOCOL_CAPABILITY_MISSION_FENCE : 0U) |
           (QX_BoardConfig::ftp_allowed() ? MAV_PROTOCOL_CAPABILITY_FTP : 0U);
}

void send_autopilot_version(const GCS_MAVLINK& link)
{
    const QX_FWVersion& version = QX::fwversion();
    mavlink_autopilot_version_t message{.capabilities = link.capabilities(),
                                        .flight_sw_version = uint32_t{version.major} << 24 | version.minor << 16 |
                                                             version.patch << 8 | version.fw_type,
                                        .os_sw_version = version.os_sw_version,
                                        .flight_custom_version = hash_field(version.fw_hash_str),
                                        .middleware_custom_version = hash_field(version.middleware_hash_str),
                                        .os_custom_version = hash_field(version.os_hash_str)};
    auto id_length = static_cast<uint8_t>(message.uid2.size());
    hal.util->get_system_id_unformatted(message.uid2.data(), id_length);
    link.send(message);
}

void GCS_MAVLINK::send_banner()
{
    send_text(MAV_SEVERITY_INFO, "%s", QX::fwversion().fw_string);
    send_platform_versions(*this, QX::fwversion());

    static_assert(BANNER_LINE_LENGTH >= QX_HAL::Util::SYSTEM_ID_SIZE);
    char line[BANNER_LINE_LENGTH + 1] = {};
    if (hal.util->get_system_id(line)) {
        send_text(MAV_SEVERITY_INFO, "%s", line);
    }
    if (hal.rcout->get_output_mode_banner(line, sizeof line)) {
        send_text(MAV_SEVERITY_INFO, "%s", line);
    }
    for (uint8_t backend = 0; backend < QX_InertialSensor::MAX_BACKENDS; backend++) {
        if (QX::ins().get_output_banner(backend, line, sizeof line)) {
            send_text(MAV_SEVERITY_INFO, "%s", line);
        }
    }
}

void send_system_time(const GCS_MAVLINK& link)
{
    uint64_t utc_us = 0;
    const QX_RTC* const rtc = QX_RTC::get_singleton();
    const bool known = rtc != nullptr && rtc->get_utc_usec(utc_us);
    link.send(mavlink_system_time_t{.time_unix_usec = known ? utc_us : 0, .time_boot_ms = QX_HAL::millis()});
}

void send_meminfo(const GCS_MAVLINK& link)
{
    const uint32_t free_bytes = hal.util->available_memory();
    link.send(mavlink_meminfo_t{.freemem = saturate_cast<uint16_t>(free_bytes), .freemem32 = free_bytes});
}

void send_rc_channels(const GCS_MAVLINK& link)
{
    uint16_t us[18];
    rc().get_radio_in(us, std::size(us));
    link.send(mavlink_rc_channels_t{QX_HAL::millis(),
                                    RC_Channels::get_valid_channel_count(),
                                    us[0],
                                    us[1],
                                    us[2],
                                    us[3],
                                    us[4],
                                    us[5],
                                    us[6],
                                    us[7],
                                    us[8],
                                    us[9],
                                    us[10],
                                    us[11],
                                    us[12],
                                    us[13],
                                    us[14],
                                    us[15],
                                    us[16],
                                    us[17],
                                    receiver_rssi()});
}

// For ground stations that are too old to know RC_CHANNELS.
void send_rc_channels_raw(const GCS_MAVLINK& link)
{
    if (!link.sending_mavlink1()) {
        return;
    }
    constexpr uint8_t PORT = 0;
    uint16_t us[8];
    rc().get_radio_in(us, std::size(us));
    link.send(mavlink_rc_channels_raw_t{QX_HAL::millis(), PORT, us[0], us[1], us[2], us[3], us[4], us[5], us[6], us[7],
                                        receiver_rssi()});
}

void send_servo_output_raw(const GCS_MAVLINK& link)
{
    constexpr uint8_t PORT = 0;
    uint16_t us[16] = {};
    hal.rcout->read(us, std::size(us));
    std::replace(std::begin(us), std::end(us), uint16_t{UINT16_MAX}, uint16_t{0});
    link.send(mavlink_servo_output_raw_t{QX_HAL::micros(), PORT, us[0], us[1], us[2], us[3], us[4], us[5], us[6], us[7],
                                         us[8], us[9], us[10], us[11], us[12], us[13], us[14], us[15]});
}
