/*
 * Shared groundwork for the receiver drivers, which turn what they decode into fields of a GPS
 * state owned by the front end. Setters convert units and raise the matching validity flags, while
 * other helpers derive GPS time, a level velocity or a moving-baseline yaw. check_new_itow()
 * steadies the arrival time of each epoch through an estimated message interval and a jitter
 * filter, and counts late epochs. Writing to the port is all or nothing.
 */
#include "sensors/positioning/gnss/backend.h"

#include <algorithm>

#include "core/internal_error/internal_error.h"
#include "core/rtc/rtc.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/channel.h"
#include "gcs/status_text.h"
#include "logging/log_record.h"
#include "mavlink/messages/gps2_rtk.h"
#include "mavlink/messages/gps_rtk.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/gnss/baseline.h"
#include "sensors/positioning/gnss/gps_time.h"

namespace {

// One body serves both RTK messages because their fields carry the same names; a field that is not
// listed is zero.
template <typename Message>
Message rtk_message(const QX_GPS::GPS_State& state)
{
    return {
        .wn = state.rtk_week_number,
        .tow = state.rtk_time_week_ms,
        .nsats = state.rtk_num_sats,
        .baseline_coords_type = state.rtk_baseline_coords_type,
        .baseline_a_mm = state.rtk_baseline_x_mm,
        .baseline_b_mm = state.rtk_baseline_y_mm,
        .baseline_c_mm = state.rtk_baseline_z_mm,
        .accuracy = state.rtk_accuracy,
        .iar_num_hypotheses = state.rtk_iar_num_hypotheses,
    };
}

// Rounds to the nearest multiple, halves upwards: with a step of 50, 124 gives 100 and 125 gives
// 150. The step must not be 0.
uint32_t round_to_multiple(uint32_t value, uint32_t step)
{
    return (value + step / 2) / step * step;
}

} // namespace

QX_GPS_Backend::QX_GPS_Backend(QX_GPS& gps, QX_GPS::GPS_State& state, QX_HAL::UARTDriver* port)
    : _port(port), _gps(gps), _state(state)
{
    // The state is only borrowed, so a flag left set in it would vouch for accuracies that this
    // receiver has not given.
    _state.have_speed_accuracy = false;
    _state.have_horizontal_accuracy = false;
    _state.have_vertical_accuracy = false;
}

bool QX_GPS_Backend::get_lag(float& lag_sec) const
{
    lag_sec = 0.2f;
    return true;
}

bool QX_GPS_Backend::is_armed()
{
    return hal.util->get_soft_armed();
}

void QX_GPS_Backend::inject_data(std::span<const uint8_t> data)
{
    // can_inject() also rules out a null port, which send() would dereference. Corrections that do
    // not fit are dropped without notice.
    if (can_inject(data.size())) {
        send(data);
    }
}

bool QX_GPS_Backend::send(std::span<const uint8_t> bytes)
{
    if (_port->txspace() < bytes.size()) {
        return false;
    }
    _port->write(bytes.data(), bytes.size());
    return true;
}

bool QX_GPS_Backend::send(std::string_view text)
{
    return send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void QX_GPS_Backend::send_mavlink_gps_rtk(mavlink_channel_t channel) const
{
    if (_state.instance == 0) {
        send_mavlink(channel, rtk_message<mavlink_gps_rtk_t>(_state));
    } else {
        send_mavlink(channel, rtk_message<mavlink_gps2_rtk_t>(_state));
    }
}

std::array<char, 51> QX_GPS_Backend::announcement() const
{
    // Room for 50 characters and the terminating zero.
    decltype(announcement()) text{};
    if (const std::optional<uint32_t> baud = _gps.detected_baud(_state.instance)) {
        QX_HAL::Util::snprintf(text.data(), text.size(), "GPS %d: detected as %s at %d baud", receiver_number(), name(),
                               int(*baud));
    } else {
        QX_HAL::Util::snprintf(text.data(), text.size(), "GPS %d: specified as %s", receiver_number(), name());
    }
    return text;
}

void QX_GPS_Backend::broadcast_gps_type() const
{
    send_text(MAV_SEVERITY_INFO, "%s", announcement().data());
}

void QX_GPS_Backend::Write_QX_Logger_Log_Startup_messages() const
{
    log_message("%s", announcement().data());
}

void QX_GPS_Backend::check_new_itow(uint32_t itow_ms, uint32_t message_length)
{
    constexpr uint32_t INTERVAL_STEP_MS = 50;
    constexpr float LAG_MARGIN_S = 0.05f;

    // Several messages can belong to one epoch; only the first to arrive is timed.
    if (itow_ms == _last_itow_ms) {
        return;
    }
    _last_itow_ms = itow_ms;

    const uint32_t now_ms = QX_HAL::millis();
    const uint32_t measured_ms = round_to_multiple(now_ms - _last_epoch_ms, INTERVAL_STEP_MS);
    _last_epoch_ms = now_ms;
    // Must precede the next line, which divides by the interval; on return the interval is not 0.
    estimate_interval(measured_ms);
    // Advances by whole intervals, so a late epoch does not shift the count and a lost one is
    // still counted: at 200 ms, a measured 250 adds 200 and a measured 400 adds 400.
    _pseudo_itow_us += uint64_t{round_to_multiple(measured_ms, _interval_ms)} * 1000;

    const uint64_t port_estimate_us = _port != nullptr ? _port->receive_time_constraint_us(message_length) : 0;
    // An estimate of 0 means that there is none, as for a driver without a port, and the present
    // time stands in for it.
    const uint64_t arrival_us = port_estimate_us != 0 ? port_estimate_us : QX_HAL::micros64();
    _state.uart_timestamp_ms = _jitter.correct_offboard_timestamp_usec(_pseudo_itow_us, arrival_us) / 1000;

    if (float lag_s = 0; _gps.get_lag(_state.instance, lag_s)) {
        // Signed, because the clock may have ticked between the two readings above.
        const float age_s = int32_t(now_ms - _state.uart_timestamp_ms) / 1000.0f;
        // Counts consecutive late epochs. With a lag of 0.2 s, an age of 0.26 s adds one and an
        // age of 0.24 s starts again from 0.
        _state.lagged_sample_count = age_s > lag_s + LAG_MARGIN_S ? _state.lagged_sample_count + 1 : 0;
    }
}

/// The receiver need not keep the rate that it was asked for, so an interval that keeps recurring is believed instead.
void QX_GPS_Backend::estimate_interval(uint32_t measured_ms)
{
    constexpr uint16_t REPEATS_NEEDED = 5;
    constexpr uint16_t SHORTEST_INTERVAL_MS = 50;

    // A new value sets the count to 0 and five repeats bring it to 5, so the seventh equal
    // measurement in a row becomes the interval. One odd gap restarts the count but leaves the
    // interval alone.
    if (measured_ms != _last_measured_ms) {
        _last_measured_ms = measured_ms;
        _repeat_count = 0;
    } else if (_repeat_count < REPEATS_NEEDED) {
        _repeat_count++;
    } else {
        _interval_ms = measured_ms;
    }
    // Until an interval has proved itself, the configured one serves, though never less than 50
    // ms. This also replaces a measured interval that rounded to 0.
    if (_interval_ms == 0) {
        _interval_ms = std::max(_gps.get_rate_ms(_state.instance), SHORTEST_INTERVAL_MS);
    }
}

void QX_GPS_Backend::set_uart_timestamp(uint16_t message_length)
{
    _state.uart_timestamp_ms = _port->receive_time_constraint_us(message_length) / 1000;
}

bool QX_GPS_Backend::calculate_moving_base_yaw(float heading_deg, float distance_m, float down_m)
{
    const std::optional<Vector3f> offset_m = base_antenna_offset_m();
    if (!offset_m || !fits_baseline(*offset_m, distance_m, down_m)) {
        // Withdraws the previous yaw as well, so that it is not taken for a current one.
        _state.have_gps_yaw = false;
        return false;
    }
    // Negating the offset gives the direction from base to rover in the body frame, which is then
    // taken off the measured heading. If the rover's antenna lies to the right of the base's, that
    // direction is 90 degrees, and a heading of 120 gives a yaw of 30.
    set_yaw(heading_deg - degrees(std::atan2(-offset_m->y, -offset_m->x)));
    return true;
}

/// From this receiver's antenna to the base's, in the body frame.
std::optional<Vector3f> QX_GPS_Backend::base_antenna_offset_m() const
{
    const MovingBase& base = receiver_settings().moving_base;
    switch (base.type.as<MovingBase::Type>()) {
    case MovingBase::Type::OTHER_RECEIVER:
        return _gps.get_antenna_offset(QX_GPS::other_receiver(_state.instance)) -
               _gps.get_antenna_offset(_state.instance);
    case MovingBase::Type::CUSTOM_OFFSET:
        return base.offset_m.get();
    }
    // Reached when the parameter holds neither type; the caller then gives no yaw.
    QX_INTERNAL_ERROR(flow_of_ctrl);
    return std::nullopt;
}

bool QX_GPS_Backend::fits_baseline(const Vector3f& expected_m, float distance_m, float down_m) const
{
    const MeasuredBaseline measured{distance_m, down_m};
    if (!measured.fits_length(expected_m)) {
        return false;
    }
    float lag_s = 0;
    // The result is ignored on purpose of the check: a guessed lag is still used to relate the
    // attitude to the time of the fix.
    get_lag(lag_s);
    // The AHRS is updated on this thread too, so it is read without its semaphore.
    const QX_AHRS* const ahrs = QX_AHRS::get_singleton();
    // Without an AHRS the length alone decides.
    return ahrs == nullptr || measured.fits_tilt(expected_m, ahrs->get_rotation_body_to_ned(), ahrs->get_gyro(), lag_s);
}

void QX_GPS_Backend::make_gps_time(uint32_t date, uint32_t time)
{
    constexpr uint32_t HOURS_PER_DAY = 24;
    constexpr uint32_t MINUTES_PER_HOUR = 60;
    constexpr uint32_t LAST_SECOND = 60; // a leap second's

    // The digits are hhmmssmmm: 123519250 splits into 12 h, 35 min, 19 s and 250 ms, which makes
    // 45319250 ms of the day.
    const uint32_t hours = time / 10'000'000;
    const uint32_t minutes = time / 100'000 % 100;
    const uint32_t seconds = time / 1000 % 100;
    // A time of day such as 12:75:00 names no moment; taken as it stands it would set the vehicle's clock a quarter of
    // an hour ahead, and the clock takes no step back. It gives no time at all.
    if (hours >= HOURS_PER_DAY || minutes >= MINUTES_PER_HOUR || seconds > LAST_SECOND) {
        _state.time_week = 0;
        _state.time_week_ms = 0;
        return;
    }
    const uint32_t seconds_of_day = hours * 3600 + minutes * 60 + seconds;
    const uint32_t time_of_day_ms = seconds_of_day * 1000 + time % 1000;

    const uint32_t day = date / 10000;
    const uint32_t month = date / 100 % 100;
    // A date of 0, for instance, has day 0 and ends here, keeping the time of day but no week.
    if (day < 1 || day > 31 || month < 1 || month > 12) {
        _state.time_week = 0;
        _state.time_week_ms = time_of_day_ms;
        return;
    }

    tm midnight{};
    // Two-digit years count from 2000, so 25 becomes 125 years after 1900.
    midnight.tm_year = static_cast<int>(2000 - 1900 + date % 100);
    midnight.tm_mon = static_cast<int>(month - 1);
    midnight.tm_mday = static_cast<int>(day);
    const uint64_t gps_ms = QX_RTC::mktime(&midnight) * 1000 + time_of_day_ms - gps_time::UNIX_OFFSET_MS;
    _state.time_week = gps_ms / gps_time::WEEK_MS;
    _state.time_week_ms = gps_ms % gps_time::WEEK_MS;
}

void QX_GPS_Backend::fill_3d_velocity()
{
    // Ground speed and course must already be in the state, the course in degrees from north.
    const float course_rad = radians(_state.ground_course);
    _state.velocity = {_state.ground_speed * std::cos(course_rad), _state.ground_speed * std::sin(course_rad), 0};
    _state.have_vertical_velocity = false;
}

void QX_GPS_Backend::set_position(double latitude_deg, double longitude_deg, double altitude_m)
{
    // Degrees are stored in units of 1e-7, so 45.5 becomes 455000000, and altitude in centimetres.
    // Values beyond 32 bits stop at the limit instead of overflowing.
    _state.location.lat = saturate_cast<int32_t>(latitude_deg * 1e7);
    _state.location.lng = saturate_cast<int32_t>(longitude_deg * 1e7);
    _state.location.alt = saturate_cast<int32_t>(altitude_m * 100);
}

void QX_GPS_Backend::set_position_accuracy(float horizontal_m, float vertical_m)
{
    _state.horizontal_accuracy = horizontal_m;
    _state.vertical_accuracy = vertical_m;
    _state.have_horizontal_accuracy = true;
    _state.have_vertical_accuracy = true;
}

void QX_GPS_Backend::set_speed_accuracy(float accuracy_mps)
{
    _state.speed_accuracy = accuracy_mps;
    _state.have_speed_accuracy = true;
}

void QX_GPS_Backend::set_yaw(float yaw_deg)
{
    // Brings the angle into one turn, so -30 becomes 330; callers may pass a plain difference of
    // angles.
    _state.gps_yaw = wrap_360(yaw_deg);
    _state.gps_yaw_time_ms = QX_HAL::millis();
    _state.have_gps_yaw = true;
}
