#include "sensors/positioning/gnss/drivers/message_fed.h"

#include <algorithm>

#include "accessories/telemetry/msp/sensor_data.h"
#include "mavlink/message.h"
#include "mavlink/messages/gps_input.h"
#include "mavlink/messages/hil_gps.h"
#include "platform/hal/system.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"
#include "sensors/positioning/gnss/gps_time.h"

namespace {

/// The bits of GPS_INPUT's ignore_flags.
enum IgnoreFlag : uint16_t {
    IGNORE_ALTITUDE = 1 << 0,
    IGNORE_HDOP = 1 << 1,
    IGNORE_VDOP = 1 << 2,
    IGNORE_HORIZONTAL_VELOCITY = 1 << 3,
    IGNORE_VERTICAL_VELOCITY = 1 << 4,
    IGNORE_SPEED_ACCURACY = 1 << 5,
    IGNORE_HORIZONTAL_ACCURACY = 1 << 6,
    IGNORE_VERTICAL_ACCURACY = 1 << 7,
};

/// MAVLink's scale goes on with "static" and "PPP", which are plain 3D fixes and must not outrank RTK.
GPS_FixStatus status_of(uint8_t fix_type)
{
    constexpr uint8_t FIX_TYPE_PPP = 8;
    if (fix_type <= GPS_OK_FIX_3D_RTK_FIXED) {
        return GPS_FixStatus(fix_type);
    }
    return fix_type <= FIX_TYPE_PPP ? GPS_OK_FIX_3D : NO_FIX;
}

/// A value that is not finite counts as not given.
std::optional<float> given(float value, bool ignored = false)
{
    return !ignored && std::isfinite(value) ? std::optional(value) : std::nullopt;
}

/// The measurements that a sender may leave out. Those it does keep their previous values.
struct OptionalFields {
    std::optional<float> hdop, vdop;
    std::optional<float> north_mps, east_mps, down_mps;
    std::optional<float> speed_accuracy_mps, horizontal_accuracy_m, vertical_accuracy_m;

    void copy_to(QX_GPS::GPS_State& state) const
    {
        state.hdop = hdop ? saturate_cast<uint16_t>(*hdop * 100) : state.hdop;
        state.vdop = vdop ? saturate_cast<uint16_t>(*vdop * 100) : state.vdop;
        if (north_mps && east_mps) {
            state.velocity = {*north_mps, *east_mps, down_mps.value_or(0)};
            state.have_vertical_velocity |= down_mps.has_value();
            state.set_track_from_velocity();
        }
        state.speed_accuracy = speed_accuracy_mps.value_or(state.speed_accuracy);
        state.horizontal_accuracy = horizontal_accuracy_m.value_or(state.horizontal_accuracy);
        state.vertical_accuracy = vertical_accuracy_m.value_or(state.vertical_accuracy);
        state.have_speed_accuracy |= speed_accuracy_mps.has_value();
        state.have_horizontal_accuracy |= horizontal_accuracy_m.has_value();
        state.have_vertical_accuracy |= vertical_accuracy_m.has_value();
    }
};

} // namespace

void QX_GPS_MAV::handle_msg(const mavlink_message_t& message)
{
    if (message.msgid == mavlink_gps_input_t::ID) {
        take(mavlink::decode<mavlink_gps_input_t>(message));
    } else if (message.msgid == mavlink_hil_gps_t::ID) {
        take(mavlink::decode<mavlink_hil_gps_t>(message));
    } else {
        return;
    }
    _state.last_gps_time_ms = QX_HAL::millis();
    _new_data = true;
}

void QX_GPS_MAV::take(const mavlink_gps_input_t& input)
{
    const auto field = [&input](float value, IgnoreFlag flag) { return given(value, input.ignore_flags & flag); };

    _state.status = status_of(input.fix_type);
    _state.time_week = input.time_week;
    _state.time_week_ms = input.time_week_ms;
    _state.num_sats = input.satellites_visible;
    const auto altitude_cm = saturate_cast<int32_t>(field(input.alt, IGNORE_ALTITUDE).value_or(0) * 100);
    _state.location = {input.lat, input.lon, altitude_cm, Location::AltFrame::ABSOLUTE};
    OptionalFields{
        .hdop = field(input.hdop, IGNORE_HDOP),
        .vdop = field(input.vdop, IGNORE_VDOP),
        .north_mps = field(input.vn, IGNORE_HORIZONTAL_VELOCITY),
        .east_mps = field(input.ve, IGNORE_HORIZONTAL_VELOCITY),
        .down_mps = field(input.vd, IGNORE_VERTICAL_VELOCITY),
        .speed_accuracy_mps = field(input.speed_accuracy, IGNORE_SPEED_ACCURACY),
        .horizontal_accuracy_m = field(input.horiz_accuracy, IGNORE_HORIZONTAL_ACCURACY),
        .vertical_accuracy_m = field(input.vert_accuracy, IGNORE_VERTICAL_ACCURACY),
    }
        .copy_to(_state);

    if (input.yaw != 0) {
        set_yaw(input.yaw / 100.0f);
        _state.gps_yaw_configured = true;
    }
    if (input.time_week != 0 && _state.status >= GPS_OK_FIX_3D) {
        estimate_arrival(input);
    }
}

/// The link's delay varies, but the sender's GPS time tells how the fixes were really spaced.
void QX_GPS_MAV::estimate_arrival(const mavlink_gps_input_t& input)
{
    if (_first_week == 0) {
        _first_week = input.time_week;
    }
    const uint32_t sender_ms = (input.time_week - _first_week) * gps_time::WEEK_MS + input.time_week_ms;
    _state.uart_timestamp_ms = _arrival_jitter.correct_offboard_timestamp_msec(sender_ms, QX_HAL::millis());
    if (input.yaw != 0) {
        _state.gps_yaw_time_ms = _state.uart_timestamp_ms;
    }
}

void QX_GPS_MAV::take(const mavlink_hil_gps_t& input)
{
    constexpr uint16_t FULL_TURN_CD = 36000;

    _state.status = status_of(input.fix_type);
    _state.time_week = 0;
    _state.time_week_ms = input.time_usec / 1000;
    _state.location = {input.lat, input.lon, input.alt / 10, Location::AltFrame::ABSOLUTE};
    _state.hdop = input.eph;
    _state.vdop = input.epv;
    _state.velocity = Vector3f(input.vn, input.ve, input.vd) * 0.01f;
    _state.have_vertical_velocity |= input.vd != 0;
    _state.have_speed_accuracy = false;
    _state.have_horizontal_accuracy = false;
    if (input.vel != UINT16_MAX) {
        _state.ground_speed = input.vel * 0.01f;
    }
    if (input.cog < FULL_TURN_CD) {
        _state.ground_course = input.cog * 0.01f;
    }
    if (input.satellites_visible != UINT8_MAX) {
        _state.num_sats = input.satellites_visible;
    }
}

void QX_GPS_MSP::handle_msp(const MSP::msp_gps_data_message_t& message)
{
    check_new_itow(message.time_of_week_ms, message.PAYLOAD_SIZE);
    _state.status = status_of(message.fix_type);
    _state.time_week = message.gps_week;
    _state.time_week_ms = message.time_of_week_ms;
    _state.last_gps_time_ms = QX_HAL::millis();
    _state.num_sats = message.satellites;
    _state.location = {message.latitude, message.longitude, message.altitude_cm, Location::AltFrame::ABSOLUTE};
    _state.hdop = message.hdop;
    _state.vdop = QX_GPS::UNKNOWN_DOP;
    _state.velocity =
        Vector3f(message.velocity_north_cms, message.velocity_east_cms, message.velocity_down_cms) * 0.01f;
    _state.have_vertical_velocity = true;
    _state.set_track_from_velocity();
    set_position_accuracy(message.horizontal_accuracy_cm * 0.01f, message.vertical_accuracy_cm * 0.01f);
    set_speed_accuracy(message.speed_accuracy_cms * 0.01f);
    if (message.true_yaw_cd != message.NO_YAW) {
        set_yaw(message.true_yaw_cd / 100.0f);
    }
    _new_data = _state.status != NO_GPS;
}

bool QX_GPS_MSP::get_lag(float& lag_sec) const
{
    lag_sec = SENSOR_MESSAGE_LAG_S;
    return true;
}

void QX_GPS_ExternalAHRS::handle_external(const ExternalAHRS::gps_data_message_t& record)
{
    check_new_itow(record.time_of_week_ms, sizeof(record));
    _state.status = std::max(status_of(record.fix_type), NO_FIX);
    _state.time_week = record.gps_week;
    _state.time_week_ms = record.time_of_week_ms;
    _state.last_gps_time_ms = QX_HAL::millis();
    _state.num_sats = record.satellites;
    _state.location = {record.latitude, record.longitude, record.altitude_cm, Location::AltFrame::ABSOLUTE};
    OptionalFields{
        .hdop = given(record.hdop),
        .vdop = given(record.vdop),
        .north_mps = given(record.velocity.x),
        .east_mps = given(record.velocity.y),
        .down_mps = given(record.velocity.z),
        .speed_accuracy_mps = given(record.speed_accuracy_mps),
        .horizontal_accuracy_m = given(record.horizontal_accuracy_m),
        .vertical_accuracy_m = given(record.vertical_accuracy_m),
    }
        .copy_to(_state);
    _new_data = true;
}

bool QX_GPS_ExternalAHRS::get_lag(float& lag_sec) const
{
    lag_sec = SENSOR_MESSAGE_LAG_S;
    return true;
}
