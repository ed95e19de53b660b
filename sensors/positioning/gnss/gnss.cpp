/*
 * Runs the receivers: update() takes each in turn, looks for a driver where there is none and
 * otherwise reads the driver through screened(), which withholds impossible fixes. The outcome, a
 * message or a timeout, sets the timing on which the intervals and the log rest. Data pushed in by
 * the handle_ methods passes the same screen. Corrections flow the other way, from the station or
 * a moving-baseline base into the drivers. The public entry points hold `_semaphore` while they
 * touch this shared state.
 */
#include "sensors/positioning/gnss/gnss.h"

#include "accessories/notify/flags.h"
#include "core/rtc/rtc.h"
#include "core/serial_manager/serial_manager.h"
#include "mavlink/message.h"
#include "mavlink/messages/gps_inject_data.h"
#include "mavlink/messages/gps_rtcm_data.h"
#include "platform/hal/system.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/probes.h"

#include <algorithm>
#include <cmath>

namespace {

// Tells init() which receivers take a serial port. A type not listed gets one, so a new type that
// is fed by messages must be added here.
bool needs_port(QX_GPS::GPS_Type type)
{
    switch (type) {
    case QX_GPS::GPS_TYPE_NONE:
    case QX_GPS::GPS_TYPE_PASSIVE:
    case QX_GPS::GPS_TYPE_NODRIVER:
    case QX_GPS::GPS_TYPE_MAV:
    case QX_GPS::GPS_TYPE_MSP:
    case QX_GPS::GPS_TYPE_EXTERNAL_AHRS:
        return false;
    default:
        return true;
    }
}

void convert_retired_switch_mode(GPS_Settings& settings)
{
    using enum GPS_Settings::AutoSwitch;
    // The old mode becomes a fixed primary, where 1 is the second receiver counted from 0. A
    // primary that is already configured is left alone, and the mode with it.
    if (settings.auto_switch.as<GPS_Settings::AutoSwitch>() == USE_SECOND && !settings.primary.configured()) {
        settings.primary.set_and_save(1);
        settings.auto_switch.set_and_save(int8_t(USE_PRIMARY));
    }
}

/// Receivers stop reporting at a few tens of kilometres up. The depth allows for the deepest ocean many times over, for
/// an underwater positioning system that poses as a receiver.
constexpr int64_t MOST_HEIGHT_CM = 100'000LL * 100;
/// Civil receivers report no more than 515 m/s; four times that is no measurement at all.
constexpr float MOST_SPEED_MPS = 2000;
constexpr int64_t MOST_LATITUDE = 90 * 10'000'000LL;
constexpr int64_t MOST_LONGITUDE = 180 * 10'000'000LL;

/// What a receiver that frames well but reports nonsense can put where a fix belongs.
struct Motion {
    Location location;
    Vector3f velocity;
    float ground_speed = 0;
    float ground_course = 0;

    static Motion of(const QX_GPS::GPS_State& state)
    {
        return {state.location, state.velocity, state.ground_speed, state.ground_course};
    }

    void restore(QX_GPS::GPS_State& state) const
    {
        state.location = location;
        state.velocity = velocity;
        state.ground_speed = ground_speed;
        state.ground_course = ground_course;
    }

    bool is_possible() const
    {
        // Widened to 64 bits first, because the lowest 32-bit value has no positive counterpart
        // for std::abs.
        const bool on_earth = std::abs(int64_t{location.lat}) <= MOST_LATITUDE &&
                              std::abs(int64_t{location.lng}) <= MOST_LONGITUDE &&
                              std::abs(int64_t{location.alt}) <= MOST_HEIGHT_CM;
        // Written so that a NaN fails.
        const bool measurable = velocity.length() <= MOST_SPEED_MPS && std::abs(ground_speed) <= MOST_SPEED_MPS &&
                                std::isfinite(ground_course);
        return on_earth && measurable;
    }
};

} // namespace

QX_GPS* QX_GPS::_singleton = nullptr;

QX_GPS& QX::gps()
{
    return *QX_GPS::get_singleton();
}

void QX_GPS::GPS_State::set_track_from_velocity()
{
    // Vertical speed plays no part. With x = 3 and y = -4 the speed is 5, and atan2's -53.1
    // degrees wrap to a course of 306.9.
    ground_speed = norm(velocity.x, velocity.y);
    ground_course = wrap_360(degrees(std::atan2(velocity.y, velocity.x)));
}

QX_GPS::QX_GPS()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_GPS must be singleton");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
    for (uint8_t instance = 0; instance < MAX_INSTANCES; instance++) {
        _state[instance].instance = instance;
    }
}

QX_GPS::~QX_GPS()
{
    _singleton = nullptr;
}

void QX_GPS::init(const QX_SerialManager& serial_manager)
{
    WITH_SEMAPHORE(_semaphore);
    convert_retired_switch_mode(_settings);

    uint8_t ports_bound = 0;
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        if (needs_port(get_type(receiver))) {
            // Only receivers that need a port are counted: if receiver 0 is fed by MAVLink,
            // receiver 1 gets the first GPS port, not the second.
            _receivers[receiver].port = serial_manager.find_serial(QX_SerialManager::SerialProtocol_GPS, ports_bound++);
            _receivers[receiver].probes.reset(new GPS_Probes);
        }
        QX_ParamInt16& rate_ms = _settings.receivers[receiver].rate_ms;
        // Zero, negative and overlong periods all become the longest one allowed.
        if (rate_ms <= 0 || rate_ms > MAX_RATE_MS) {
            rate_ms.set(MAX_RATE_MS);
        }
    }
}

void QX_GPS::update()
{
    WITH_SEMAPHORE(_semaphore);
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        update_instance(receiver);
        // The count covers the highest receiver that has had a driver and does not shrink here: a
        // driver for receiver 1 alone makes it 2.
        if (driver(receiver) != nullptr && receiver >= _num_instances) {
            _num_instances = receiver + 1;
        }
    }
    update_primary();

    QX_Notify::flags.gps_fix_status = _state[_primary_instance].status;
    QX_Notify::flags.gps_satellites = _state[_primary_instance].num_sats;
}

void QX_GPS::update_instance(uint8_t receiver)
{
    if (get_type(receiver) == GPS_TYPE_NONE) {
        mark_absent(receiver);
        return;
    }
    // The state stays as it was, without a timeout, for as long as the receiver is skipped.
    if (get_type(receiver) == GPS_TYPE_PASSIVE || _receivers[receiver].port_locked) {
        return;
    }
    if (driver(receiver) == nullptr) {
        detect_instance(receiver);
        return;
    }

    send_blob_update(receiver);
    bool new_message = false;
    screened(receiver, [&new_message](QX_GPS_Backend& driver) { new_message = driver.read(); });
    const uint32_t now_ms = QX_HAL::millis();
    // Unsigned subtraction keeps the age right when the millisecond counter wraps.
    const bool timed_out = !new_message && now_ms - _timing[receiver].last_message_time_ms > TIMEOUT_MS;
    if (new_message) {
        note_message(receiver, now_ms);
    } else if (timed_out) {
        time_out(receiver, now_ms);
    }

    // time_out() may just have removed the driver, so what follows must not rely on one.
    forward_base_corrections(receiver);
    if (new_message || timed_out) {
        update_intervals(receiver);
        write_log(receiver);
    }
    update_clock(receiver);
}

// Whatever the protocol, a position off the earth or a speed that no receiver measures reads as no fix, so that neither
// the estimators nor the arming checks nor the station act on it; the last possible fix stays in its place. So does a
// fix at exactly 0 N 0 E from no satellites: that is what a receiver without a solution leaves in its fields.
template <typename Call>
void QX_GPS::screened(uint8_t receiver, Call call)
{
    GPS_State& state = _state[receiver];
    // Taken before the call, because the driver writes straight into the state.
    const Motion before = Motion::of(state);
    call(*driver(receiver));
    const bool unfilled =
        state.status >= GPS_OK_FIX_2D && state.location.lat == 0 && state.location.lng == 0 && state.num_sats == 0;
    if (unfilled || !Motion::of(state).is_possible()) {
        before.restore(state);
        // The minimum keeps NO_GPS where the driver has set it.
        state.status = std::min(state.status, NO_FIX);
    }
}

void QX_GPS::note_message(uint8_t receiver, uint32_t now_ms)
{
    // The estimate is cleared as it is read, so that it serves one message only; 0 means that the
    // driver gave none. With the last message at 10,000, an estimate of 10,195 and a clock at
    // 10,200, the interval is 195 ms.
    const uint32_t estimate_ms = std::exchange(_state[receiver].uart_timestamp_ms, 0);
    const uint32_t arrival_ms = estimate_ms != 0 ? estimate_ms : now_ms;

    GPS_Timing& timing = _timing[receiver];
    timing.delta_time_ms = arrival_ms - timing.last_message_time_ms;
    timing.last_message_time_ms = arrival_ms;
    // The status has been screened by now, so an impossible position does not count as a fix.
    if (status(receiver) >= GPS_OK_FIX_2D) {
        timing.last_fix_time_ms = arrival_ms;
    }
}

void QX_GPS::time_out(uint8_t receiver, uint32_t now_ms)
{
    // Wipes everything but the index, so the DOPs must be marked unknown afterwards.
    _state[receiver] = {.instance = receiver};
    mark_absent(receiver);
    // Restarts the wait, so that a silent feed times out once per period and not on each update.
    _timing[receiver].last_message_time_ms = now_ms;
    _timing[receiver].delta_time_ms = TIMEOUT_MS;

    // There is nothing to detect again for a feed that has merely paused.
    if (get_type(receiver) == GPS_TYPE_MAV || get_type(receiver) == GPS_TYPE_NODRIVER) {
        _state[receiver].status = NO_FIX;
    } else {
        // Without a driver, the next update goes back to detection.
        _receivers[receiver].driver.reset();
    }
}

void QX_GPS::update_intervals(uint8_t receiver)
{
    constexpr uint16_t DELAYED_ABOVE_MS = 245;
    constexpr uint16_t OUTAGE_MS = 2000;

    GPS_Timing& timing = _timing[receiver];
    // Counts late messages in a row: 246 ms adds one, 245 ms starts again from 0.
    timing.delayed_count = timing.delta_time_ms > DELAYED_ABOVE_MS ? timing.delayed_count + 1 : 0;
    if (timing.delta_time_ms < OUTAGE_MS) {
        const float delta_ms = timing.delta_time_ms;
        float& average_ms = timing.average_delta_ms;
        // The first interval starts the average. After that an average of 200 and an interval of
        // 300 give 202, so one late message hardly moves it.
        average_ms = average_ms > 0 ? 0.98f * average_ms + 0.02f * delta_ms : delta_ms;
    }
}

void QX_GPS::update_clock(uint8_t receiver) const
{
    const uint64_t unix_time_us = time_epoch_usec(receiver);
    QX_RTC* const clock = QX_RTC::get_singleton();
    // A time of 0 counts as unknown, and less than a 3D fix does not set the clock.
    if (_state[receiver].status >= GPS_OK_FIX_3D && unix_time_us != 0 && clock != nullptr) {
        clock->set_utc_usec(unix_time_us, QX_RTC::SOURCE_GPS);
    }
}

void QX_GPS::mark_absent(uint8_t receiver)
{
    // Position and velocity are left as they are; only time_out() clears them as well.
    _state[receiver].status = NO_GPS;
    _state[receiver].hdop = UNKNOWN_DOP;
    _state[receiver].vdop = UNKNOWN_DOP;
}

void QX_GPS::lock_port(uint8_t receiver, bool lock)
{
    WITH_SEMAPHORE(_semaphore);
    if (receiver < MAX_RECEIVERS) {
        // While this is set, update_instance() neither reads the port nor detects on it. Messages
        // from handle_msg() still reach the driver.
        _receivers[receiver].port_locked = lock;
    }
}

void QX_GPS::handle_msg(const mavlink_message_t& message)
{
    WITH_SEMAPHORE(_semaphore);
    const auto take_corrections = [this](uint8_t flags, const auto& packet) {
        // The sender states the length, and one beyond the array would read past its end.
        if (packet.len <= packet.data.size()) {
            handle_gps_rtcm_fragment(flags, {packet.data.data(), packet.len});
        }
    };

    if (message.msgid == mavlink_gps_inject_data_t::ID) {
        // This message has no flags; 0 marks its data as unfragmented.
        take_corrections(0, mavlink::decode<mavlink_gps_inject_data_t>(message));
    } else if (message.msgid == mavlink_gps_rtcm_data_t::ID) {
        const auto packet = mavlink::decode<mavlink_gps_rtcm_data_t>(message);
        take_corrections(packet.flags, packet);
    } else {
        for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
            // A receiver switched to GPS_TYPE_NONE keeps its driver, which could otherwise write
            // over the absent state.
            if (driver(receiver) != nullptr && get_type(receiver) != GPS_TYPE_NONE) {
                screened(receiver, [&message](QX_GPS_Backend& driver) { driver.handle_msg(message); });
            }
        }
    }
}

void QX_GPS::handle_msp(const MSP::msp_gps_data_message_t& message)
{
    WITH_SEMAPHORE(_semaphore);
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        // Data that arrives before detection has made a driver is dropped.
        if (driver(receiver) != nullptr && get_type(receiver) == GPS_TYPE_MSP) {
            screened(receiver, [&message](QX_GPS_Backend& driver) { driver.handle_msp(message); });
        }
    }
}

void QX_GPS::handle_external(const ExternalAHRS::gps_data_message_t& record)
{
    WITH_SEMAPHORE(_semaphore);
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        if (driver(receiver) != nullptr && get_type(receiver) == GPS_TYPE_EXTERNAL_AHRS) {
            screened(receiver, [&record](QX_GPS_Backend& driver) { driver.handle_external(record); });
        }
    }
}

void QX_GPS::handle_gps_rtcm_fragment(uint8_t flags, std::span<const uint8_t> data)
{
    // Empty until the last missing fragment arrives. The block is valid only until the next call,
    // so it is passed on at once.
    const std::span<const uint8_t> block = _corrections.add(flags, data);
    if (block.empty()) {
        return;
    }
    // Either INJECT_TO_ALL or one receiver's index. An index reaches that receiver even if it is a
    // rover, and one that matches no receiver sends the block nowhere.
    const int8_t target = _settings.inject_to;
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        // "All" leaves out a rover, which would take these corrections for its base's.
        const bool chosen =
            target == GPS_Settings::INJECT_TO_ALL ? get_type(receiver) != GPS_TYPE_UBLOX_MB_ROVER : target == receiver;
        if (chosen && driver(receiver) != nullptr) {
            driver(receiver)->inject_data(block);
        }
    }
}

void QX_GPS::forward_base_corrections(uint8_t base)
{
    const uint8_t* frame = nullptr;
    uint16_t length = 0;
    if (get_type(base) != GPS_TYPE_UBLOX_MB_BASE || driver(base) == nullptr ||
        !driver(base)->get_RTCMV3(frame, length)) {
        return;
    }
    QX_GPS_Backend* const rover = driver(other_receiver(base));
    if (is_base_of_rover(base) && rover != nullptr) {
        rover->inject_data({frame, length});
    }
    // Done even when no rover took the frame, so that it is not offered again. It comes after the
    // injection because clearing may move the bytes that `frame` points at.
    driver(base)->clear_RTCMV3();
}
