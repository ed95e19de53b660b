/*
 * Copies vehicle state out of the shared drivers and returns it by value. AHRS and receiver reads
 * hold the owner's semaphore while they copy. Queries that can fail pass through one helper that
 * turns a false result into an empty optional, and some callers then fall back to zero or the
 * barometer. The lock object at the end holds the main loop's semaphore for its own lifetime.
 */
#include "accessories/telemetry/readings.h"

#include "core/rtc/rtc.h"
#include "core/scheduler/scheduler.h"
#include "estimation/ahrs/ahrs.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/baro/baro.h"
#include "sensors/positioning/battery/battery.h"
#include "sensors/positioning/minor/rpm.h"

namespace telemetry {

namespace {

/// The answer to an AHRS query that may have none.
template <typename Value>
std::optional<Value> ask_ahrs(bool (QX_AHRS::*query)(Value&) const)
{
    const QX_AHRS& ahrs = QX::ahrs();
    WITH_SEMAPHORE(ahrs.get_semaphore());
    Value value{};
    return (ahrs.*query)(value) ? std::optional(value) : std::nullopt;
}

} // namespace

int32_t Position::above_home_cm() const
{
    if (!location) {
        return 0;
    }
    // An altitude flagged relative already counts from home. Otherwise the difference is taken in
    // 64 bits and clamped, since two int32_t altitudes can lie further apart than int32_t reaches;
    // -350 less a home at -50 gives -300.
    return location->relative_alt ? location->alt : saturate_cast<int32_t>(int64_t{location->alt} - home.alt);
}

Attitude attitude()
{
    const QX_AHRS& ahrs = QX::ahrs();
    WITH_SEMAPHORE(ahrs.get_semaphore());
    return {{ahrs.roll, ahrs.pitch, ahrs.yaw}, ahrs.roll_cd, ahrs.pitch_cd, ahrs.yaw_cd};
}

Position position()
{
    const QX_AHRS& ahrs = QX::ahrs();
    // One lock covers location and home, so both belong to the same moment. ask_ahrs() takes this
    // semaphore again inside it, so it must be one that its holder can take twice.
    WITH_SEMAPHORE(ahrs.get_semaphore());
    return {ask_ahrs(&QX_AHRS::get_position), ahrs.get_home(), ahrs.home_is_set()};
}

float altitude_above_home_m()
{
    WITH_SEMAPHORE(QX::ahrs().get_semaphore());
    float down_m = 0;
    QX::ahrs().get_relative_position_D_home(down_m);
    return -down_m;
}

Vector2f offset_from_home_m()
{
    return ask_ahrs(&QX_AHRS::get_relative_position_NE_home).value_or(Vector2f());
}

std::optional<Vector3f> velocity_ms()
{
    return ask_ahrs(&QX_AHRS::get_velocity_NED);
}

float climb_rate_ms()
{
    const std::optional<Vector3f> velocity = velocity_ms();
    return velocity ? -velocity->z : QX::baro().get_climb_rate();
}

float ground_speed_ms()
{
    WITH_SEMAPHORE(QX::ahrs().get_semaphore());
    return QX::ahrs().groundspeed();
}

float speed_ms()
{
    const QX_Airspeed* const sensor = QX::airspeed();
    return sensor != nullptr && sensor->use() ? sensor->get_airspeed() : ground_speed_ms();
}

std::optional<float> airspeed_estimate_ms()
{
    return ask_ahrs(&QX_AHRS::airspeed_estimate);
}

QX_GPS::GPS_State gnss_fix()
{
    const QX_GPS& gps = QX::gps();
    WITH_SEMAPHORE(gps.get_semaphore());
    QX_GPS::GPS_State fix = gps.get_state(gps.primary_sensor());
    // The status in the copied state gives way to the one from gps.status().
    fix.status = gps.status();
    return fix;
}

Battery battery(uint8_t instance)
{
    const QX_BattMonitor& monitor = QX::battery();
    Battery reading{.volts = monitor.voltage(instance)};
    static_cast<void>(monitor.current_amps(reading.amps, instance));
    static_cast<void>(monitor.consumed_mah(reading.consumed_mah, instance));
    static_cast<void>(monitor.capacity_remaining_pct(reading.remaining_pct, instance));
    return reading;
}

uint8_t rpm_sensor_count()
{
    uint8_t count = QX::rpm() != nullptr ? QX_RPM::MAX_INSTANCES : 0;
    // Stops at the highest enabled instance, so gaps below it still count: with only instance 1
    // enabled the result is 2. Without a driver the count is 0 and the null pointer is not
    // touched.
    while (count > 0 && !QX::rpm()->enabled(count - 1)) {
        count--;
    }
    return count;
}

std::optional<float> rpm(uint8_t instance)
{
    float reading = 0;
    return QX::rpm() != nullptr && QX::rpm()->get_rpm(instance, reading) ? std::optional(reading) : std::nullopt;
}

std::optional<CalendarTime> utc()
{
    uint64_t time_us = 0;
    return QX::rtc().get_utc_usec(time_us) ? std::optional(CalendarTime::from_unix_us(time_us)) : std::nullopt;
}

MainLoopLock::MainLoopLock()
{
    if (QX_Scheduler* const scheduler = QX_Scheduler::get_singleton()) {
        _semaphore = &scheduler->get_semaphore();
        _semaphore->take_blocking();
    }
}

MainLoopLock::~MainLoopLock()
{
    if (_semaphore != nullptr) {
        _semaphore->give();
    }
}

} // namespace telemetry
