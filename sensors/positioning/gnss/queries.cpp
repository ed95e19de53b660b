// What the estimators, the arming checks and the telemetry ask of the front end.

#include "sensors/positioning/gnss/gnss.h"

#include <algorithm>

#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/positioning/gnss/backend.h"
#include "sensors/positioning/gnss/gps_time.h"

namespace {

// Passes `available` through as the result, and leaves `output` as the caller had it when there is
// no value.
bool copy_if(bool available, float value, float& output)
{
    if (available) {
        output = value;
    }
    return available;
}

} // namespace

// Returns a reference into the shared array, so the caller either holds the semaphore or hands the
// reference to locked(), which copies it under the lock.
const QX_GPS::GPS_State& QX_GPS::state(uint8_t instance) const
{
    // The status defaults to NO_GPS. The DOPs are set because their default of 0 would read as a
    // perfect geometry.
    static const GPS_State ABSENT{.hdop = UNKNOWN_DOP, .vdop = UNKNOWN_DOP};
    return instance < MAX_INSTANCES ? _state[instance] : ABSENT;
}

const QX_GPS::GPS_Timing& QX_GPS::timing(uint8_t instance) const
{
    static constexpr GPS_Timing ABSENT;
    return instance < MAX_INSTANCES ? _timing[instance] : ABSENT;
}

// Null for the blend, which has no driver, and for a receiver not yet detected. The semaphore must
// be held for as long as the pointer is used.
QX_GPS_Backend* QX_GPS::driver(uint8_t instance) const
{
    return instance < MAX_RECEIVERS ? _receivers[instance].driver.get() : nullptr;
}

// The type that was configured, not the one found: a receiver on GPS_TYPE_AUTO still answers AUTO
// after detection. The blend counts as GPS_TYPE_NONE.
QX_GPS::GPS_Type QX_GPS::get_type(uint8_t instance) const
{
    return instance < MAX_RECEIVERS ? _settings.receivers[instance].type.as<GPS_Type>() : GPS_TYPE_NONE;
}

bool QX_GPS::is_base_of_rover(uint8_t instance) const
{
    return get_type(instance) == GPS_TYPE_UBLOX_MB_BASE &&
           get_type(other_receiver(instance)) == GPS_TYPE_UBLOX_MB_ROVER;
}

uint8_t QX_GPS::num_sensors() const
{
    WITH_SEMAPHORE(_semaphore);
    // If only receiver 1 was ever found, this still counts 2, so an index below the result may
    // have no driver.
    return _num_instances + (_output_is_blended ? 1 : 0);
}

GPS_FixStatus QX_GPS::status(uint8_t instance) const
{
    const GPS_FixStatus reported = locked(state(instance).status);
    // Relies on the statuses rising with the quality of the fix: a 3D fix is cut to NO_FIX, while
    // NO_GPS stays as it is.
    return _force_disable_gps ? std::min(reported, NO_FIX) : reported;
}

bool QX_GPS::speed_accuracy(uint8_t instance, float& accuracy_mps) const
{
    // One lock spans the flag and the value, so both belong to the same fix.
    WITH_SEMAPHORE(_semaphore);
    return copy_if(state(instance).have_speed_accuracy, state(instance).speed_accuracy, accuracy_mps);
}

bool QX_GPS::horizontal_accuracy(uint8_t instance, float& accuracy_m) const
{
    WITH_SEMAPHORE(_semaphore);
    return copy_if(state(instance).have_horizontal_accuracy, state(instance).horizontal_accuracy, accuracy_m);
}

bool QX_GPS::vertical_accuracy(uint8_t instance, float& accuracy_m) const
{
    WITH_SEMAPHORE(_semaphore);
    return copy_if(state(instance).have_vertical_accuracy, state(instance).vertical_accuracy, accuracy_m);
}

uint64_t QX_GPS::time_epoch_usec(uint8_t instance) const
{
    WITH_SEMAPHORE(_semaphore);
    const GPS_State& fix = state(instance);
    // A time of week of a week or more names no moment. Added in, it would set the clock, which never steps back, up
    // to seven weeks ahead, and the signing timestamp with it.
    if (fix.last_gps_time_ms == 0 || fix.time_week == 0 || fix.time_week_ms >= gps_time::WEEK_MS) {
        return 0;
    }
    // The week is widened before it is multiplied, as 32 bits would overflow from week 8 on. Week
    // 2300 at time 0 gives 1,391,040,000,000 + 315,964,782,000 = 1,707,004,782,000 ms.
    const uint64_t fix_ms = gps_time::UNIX_OFFSET_MS + uint64_t{fix.time_week} * gps_time::WEEK_MS + fix.time_week_ms;
    // Unsigned subtraction keeps the age right when the millisecond counter wraps between the fix
    // and now.
    const uint32_t age_ms = QX_HAL::millis() - fix.last_gps_time_ms;
    return (fix_ms + age_ms) * 1000;
}

/// The record that holds the instance's yaw; null while there is no yaw to report.
const QX_GPS::GPS_State* QX_GPS::yaw_source(uint8_t instance) const
{
    // With the base as receiver 0 and the rover as receiver 1, both instances lead to record 1.
    const GPS_State& source = state(is_base_of_rover(instance) ? other_receiver(instance) : instance);
    return source.have_gps_yaw && !_force_disable_yaw ? &source : nullptr;
}

bool QX_GPS::gps_yaw_deg(uint8_t instance, float& yaw_deg, float& accuracy_deg, uint32_t& time_ms) const
{
    constexpr float ASSUMED_ACCURACY_DEG = 10;

    // get_lag() below takes the semaphore again, so this depends on a semaphore that its holder
    // may take twice.
    WITH_SEMAPHORE(_semaphore);
    const GPS_State* const source = yaw_source(instance);
    if (source == nullptr) {
        return false;
    }
    yaw_deg = source->gps_yaw;
    accuracy_deg = source->have_gps_yaw_accuracy ? source->gps_yaw_accuracy : ASSUMED_ACCURACY_DEG;
    time_ms = source->gps_yaw_time_ms;
    // A receiver's lag is a whole number of milliseconds, which rounding recovers from the float.
    if (float lag_s = 0; get_lag(source->instance, lag_s)) {
        time_ms -= saturate_cast<uint32_t>(std::round(lag_s * 1000));
    }
    return true;
}

Vector3f QX_GPS::get_antenna_offset(uint8_t instance) const
{
    if (instance == BLENDED_INSTANCE) {
        return locked(_blended_antenna_offset_m);
    }
    // An instance beyond the blend gets receiver 0's offset.
    return _settings.receivers[instance < MAX_RECEIVERS ? instance : 0].antenna_offset_m;
}

// The sources are tried in order: the blend's own lag, the operator's setting, the driver, and
// last an assumption drawn from the configured type.
bool QX_GPS::get_lag(uint8_t instance, float& lag_sec) const
{
    constexpr float LONGEST_LAG_S = 0.22f;

    WITH_SEMAPHORE(_semaphore);
    // Set first, so that the paths that find nothing better leave the longest lag as the guess.
    lag_sec = LONGEST_LAG_S;
    if (instance >= MAX_INSTANCES) {
        return false;
    }
    if (instance == BLENDED_INSTANCE) {
        lag_sec = _blended_lag_s;
        uint8_t receiver = 0;
        // The blended lag is as uncertain as its parts, so it counts as known only when no
        // receiver is missing or unconfigured.
        return !first_unconfigured_gps(receiver);
    }
    // From here on `instance` is a receiver, and so a valid index into the settings. A delay of
    // 120 gives 0.12 s and overrules the driver; 0 or less leaves the choice to the steps below.
    if (const int16_t delay_ms = _settings.receivers[instance].delay_ms; delay_ms > 0) {
        lag_sec = delay_ms / 1000.0f;
        return true;
    }
    if (driver(instance) != nullptr && _state[instance].status != NO_GPS) {
        return driver(instance)->get_lag(lag_sec);
    }
    if (get_type(instance) == GPS_TYPE_NONE) {
        lag_sec = 0;
        return true;
    }
    // With automatic detection there may be no receiver at all, so the estimators must not wait for one.
    return get_type(instance) == GPS_TYPE_AUTO;
}

uint16_t QX_GPS::get_rate_ms(uint8_t instance) const
{
    // Also guards the index below, since the count covers receivers only and the blend lies beyond
    // it.
    if (instance >= locked(_num_instances)) {
        return MAX_RATE_MS;
    }
    const int16_t rate_ms = _settings.receivers[instance].rate_ms;
    // A setting of 100 is used as it is; 0, a negative one or 500 gives 200.
    return rate_ms > 0 && rate_ms < MAX_RATE_MS ? rate_ms : MAX_RATE_MS;
}

bool QX_GPS::is_healthy(uint8_t instance) const
{
    constexpr uint8_t MAX_DELAYED_COUNT = 1;
    constexpr uint32_t MAX_LAGGED_COUNT = 4;
    constexpr float INTERVAL_LIMIT_MS = 215;
    constexpr float ROVER_INTERVAL_LIMIT_MS = 245; // A rover has to wait for its base's corrections.

    WITH_SEMAPHORE(_semaphore);
    if (instance >= MAX_INSTANCES || get_type(_settings.primary) == GPS_TYPE_NONE) {
        return false;
    }
    const float limit_ms = get_type(instance) == GPS_TYPE_UBLOX_MB_ROVER ? ROVER_INTERVAL_LIMIT_MS : INTERVAL_LIMIT_MS;
    // One late interval is forgiven, two in a row are not; four lagged fixes pass, a fifth does
    // not. Fixes every 200 ms stay under the limit of 215.
    if (_timing[instance].delayed_count > MAX_DELAYED_COUNT || _timing[instance].average_delta_ms >= limit_ms ||
        _state[instance].lagged_sample_count > MAX_LAGGED_COUNT) {
        return false;
    }
    // Must come before the driver test, which the blend, having no driver, would fail.
    if (instance == BLENDED_INSTANCE) {
        return blend_health_check();
    }
    return driver(instance) != nullptr && driver(instance)->is_healthy();
}

bool QX_GPS::all_consistent(float& distance_m) const
{
    constexpr float DISTANCE_LIMIT_M = 50;

    WITH_SEMAPHORE(_semaphore);
    // The count alone does not prove that receiver 0 exists, as receiver 1 may have been found
    // without it. With fewer than two the distance is 0, which passes as consistent.
    const bool have_both = _num_instances > 1 && driver(0) != nullptr && get_type(0) != GPS_TYPE_NONE;
    distance_m = have_both ? _state[0].location.get_distance_NED(_state[1].location).length() : 0;
    return distance_m < DISTANCE_LIMIT_M;
}

bool QX_GPS::blend_health_check() const
{
    return locked(_blend_health_counter) < BLEND_UNHEALTHY_COUNT;
}

bool QX_GPS::backends_healthy(char* buffer, uint16_t length) const
{
    constexpr uint32_t YAW_TIMEOUT_MS = 15000;

    WITH_SEMAPHORE(_semaphore);
    for (uint8_t receiver = 0; receiver < MAX_RECEIVERS; receiver++) {
        // The yaw time starts at 0, so a rover that has never given a yaw passes until 15 s after
        // start-up.
        if (get_type(receiver) == GPS_TYPE_UBLOX_MB_ROVER &&
            QX_HAL::millis() - _state[receiver].gps_yaw_time_ms > YAW_TIMEOUT_MS) {
            QX_HAL::Util::snprintf(buffer, length, "GPS[%u] yaw not available", receiver + 1U);
            return false;
        }
    }
    return true;
}

bool QX_GPS::first_unconfigured_gps(uint8_t& receiver) const
{
    WITH_SEMAPHORE(_semaphore);
    for (uint8_t i = 0; i < MAX_RECEIVERS; i++) {
        // A receiver that is configured but was never found counts too, even on GPS_TYPE_AUTO.
        // Only GPS_TYPE_NONE is passed over.
        if (get_type(i) != GPS_TYPE_NONE && (driver(i) == nullptr || !driver(i)->is_configured())) {
            receiver = i;
            return true;
        }
    }
    return false;
}

void QX_GPS::broadcast_first_configuration_failure_reason() const
{
    // Held throughout, so the driver that was looked up is still the one that is asked for its
    // reason.
    WITH_SEMAPHORE(_semaphore);
    uint8_t receiver = 0;
    if (!first_unconfigured_gps(receiver)) {
        return;
    }
    if (driver(receiver) == nullptr) {
        send_text(MAV_SEVERITY_INFO, "GPS %d: was not found", receiver + 1);
    } else {
        driver(receiver)->broadcast_configuration_failure_reason();
    }
}

bool QX_GPS::prepare_for_arming()
{
    WITH_SEMAPHORE(_semaphore);
    bool ready = true;
    for (const Receiver& receiver : _receivers) {
        // The loop goes on after a refusal, because each driver has to be told to get ready. A
        // receiver without a driver does not hold up the result; first_unconfigured_gps() reports
        // that case.
        if (receiver.driver && !receiver.driver->prepare_for_arming()) {
            ready = false;
        }
    }
    return ready;
}

bool QX_GPS::logging_failed() const
{
    WITH_SEMAPHORE(_semaphore);
    // A receiver without a driver is not a failure, and nothing fails while raw data is not asked
    // for.
    return logging_enabled() && std::any_of(_receivers.begin(), _receivers.end(), [](const Receiver& receiver) {
               return receiver.driver && !receiver.driver->logging_healthy();
           });
}
