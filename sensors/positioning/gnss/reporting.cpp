// What the front end tells the ground station and the log.

#include "sensors/positioning/gnss/gnss.h"

#include "gcs/channel.h"
#include "mavlink/messages/gps2_raw.h"
#include "mavlink/messages/gps_raw_int.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/log_records.h"

namespace {

template <typename Integer>
Integer scaled_accuracy(bool available, float accuracy, float scale)
{
    return available ? saturate_cast<Integer>(accuracy * scale) : 0;
}

/// In MAVLink 0 means that the receiver has no yaw to give, so north is sent as a full turn.
uint16_t mavlink_yaw_cd(const QX_GPS::GPS_State& reporter, const QX_GPS::GPS_State* source)
{
    constexpr uint16_t UNSUPPORTED = 0;
    constexpr uint16_t NORTH = 36000;
    constexpr uint16_t UNAVAILABLE = UINT16_MAX;

    if (!reporter.gps_yaw_configured) {
        return UNSUPPORTED;
    }
    if (source == nullptr) {
        return UNAVAILABLE;
    }
    const auto yaw_cd = saturate_cast<uint16_t>(wrap_360_cd(source->gps_yaw * 100));
    return yaw_cd == 0 ? NORTH : yaw_cd;
}

} // namespace

/// The fields that GPS_RAW_INT and GPS2_RAW share.
template <typename Message>
Message QX_GPS::raw_message(uint8_t receiver) const
{
    const GPS_State& fix = _state[receiver];
    Message message;
    message.time_usec = uint64_t{_timing[receiver].last_fix_time_ms} * 1000;
    message.fix_type = status(receiver);
    message.lat = fix.location.lat;
    message.lon = fix.location.lng;
    message.alt = saturate_cast<int32_t>(int64_t{fix.location.alt} * 10);
    message.eph = fix.hdop;
    message.epv = fix.vdop;
    message.vel = saturate_cast<uint16_t>(fix.ground_speed * 100);
    message.cog = saturate_cast<uint16_t>(fix.ground_course * 100);
    message.satellites_visible = fix.num_sats;
    message.h_acc = scaled_accuracy<uint32_t>(fix.have_horizontal_accuracy, fix.horizontal_accuracy, 1000);
    message.v_acc = scaled_accuracy<uint32_t>(fix.have_vertical_accuracy, fix.vertical_accuracy, 1000);
    message.vel_acc = scaled_accuracy<uint32_t>(fix.have_speed_accuracy, fix.speed_accuracy, 1000);
    message.yaw = mavlink_yaw_cd(fix, yaw_source(receiver));
    return message;
}

void QX_GPS::send_mavlink_gps_raw(mavlink_channel_t channel) const
{
    WITH_SEMAPHORE(_semaphore);
    send_mavlink(channel, raw_message<mavlink_gps_raw_int_t>(0));
}

void QX_GPS::send_mavlink_gps2_raw(mavlink_channel_t channel) const
{
    if (get_type(1) == GPS_TYPE_NONE) {
        return;
    }
    WITH_SEMAPHORE(_semaphore);
    auto message = raw_message<mavlink_gps2_raw_t>(1);
    message.dgps_numch = _state[1].rtk_num_sats;
    message.dgps_age = _state[1].rtk_age_ms;
    send_mavlink(channel, message);
}

void QX_GPS::send_mavlink_gps_rtk(mavlink_channel_t channel, uint8_t receiver) const
{
    WITH_SEMAPHORE(_semaphore);
    if (driver(receiver) != nullptr && driver(receiver)->supports_mavlink_gps_rtk_message()) {
        driver(receiver)->send_mavlink_gps_rtk(channel);
    }
}

bool QX_GPS::should_log() const
{
    return _log_mask != NEVER_LOG && ::should_log(_log_mask);
}

void QX_GPS::Write_QX_Logger_Log_Startup_messages() const
{
    WITH_SEMAPHORE(_semaphore);
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        if (driver(receiver) != nullptr && _state[receiver].status != NO_GPS) {
            driver(receiver)->Write_QX_Logger_Log_Startup_messages();
        }
    }
}

void QX_GPS::write_log(uint8_t instance) const
{
    if (!should_log()) {
        return;
    }
    const uint64_t now_us = QX_HAL::micros64();
    const GPS_State& fix = _state[instance];
    float yaw_deg = 0;
    float yaw_accuracy_deg = 0;
    uint32_t yaw_time_ms = 0;
    gps_yaw_deg(instance, yaw_deg, yaw_accuracy_deg, yaw_time_ms);

    log_write(GpsRecord{
        .time_us = now_us,
        .instance = instance,
        .status = uint8_t(status(instance)),
        .time_week_ms = fix.time_week_ms,
        .time_week = fix.time_week,
        .num_sats = fix.num_sats,
        .hdop = int16_t(fix.hdop),
        .latitude = fix.location.lat,
        .longitude = fix.location.lng,
        .altitude_cm = fix.location.alt,
        .ground_speed = fix.ground_speed,
        .ground_course = fix.ground_course,
        .velocity_down = fix.velocity.z,
        .yaw_deg = yaw_deg,
        .is_primary = instance == _primary_instance,
    });
    log_write(GpsAccuracyRecord{
        .time_us = now_us,
        .instance = instance,
        .vdop = fix.vdop,
        .horizontal_accuracy_cm = scaled_accuracy<uint16_t>(fix.have_horizontal_accuracy, fix.horizontal_accuracy, 100),
        .vertical_accuracy_cm = scaled_accuracy<uint16_t>(fix.have_vertical_accuracy, fix.vertical_accuracy, 100),
        .speed_accuracy_cms = scaled_accuracy<uint16_t>(fix.have_speed_accuracy, fix.speed_accuracy, 100),
        .yaw_accuracy_deg = yaw_accuracy_deg,
        .have_vertical_velocity = fix.have_vertical_velocity,
        .message_time_ms = _timing[instance].last_message_time_ms,
        .delta_time_ms = _timing[instance].delta_time_ms,
    });
}
