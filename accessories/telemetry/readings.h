#pragma once

#include "core/rtc/calendar.h"
#include "sensors/positioning/gnss/gnss.h"

#include <optional>

/// The vehicle's state for the telemetry threads. Each reading is a copy, taken under its owner's lock.
namespace telemetry {

struct Attitude {
    Vector3f eulers_rad;
    int32_t roll_cd = 0;
    int32_t pitch_cd = 0;
    int32_t yaw_cd = 0; ///< 0 to 35999
};

struct Position {
    std::optional<Location> location;
    Location home;
    bool home_is_set = false;

    /// 0 without a location.
    int32_t above_home_cm() const;
};

/// What the monitor does not measure reads 0.
struct Battery {
    float volts = 0;
    float amps = 0;
    float consumed_mah = 0;
    uint8_t remaining_pct = 0;
};

Attitude attitude();
Position position();

/// From the barometer when there is no position.
float altitude_above_home_m();

/// North and east; zero when unknown.
Vector2f offset_from_home_m();

/// North, east and down.
std::optional<Vector3f> velocity_ms();

/// Upward; from the barometer when the estimators have no velocity.
float climb_rate_ms();

float ground_speed_ms();

/// Through the water if a sensor for that is in use, otherwise over the ground.
float speed_ms();

std::optional<float> airspeed_estimate_ms();

/// Of the primary receiver. The status is at most NO_FIX while the pilot has switched GNSS off.
QX_GPS::GPS_State gnss_fix();

Battery battery(uint8_t instance = 0);

/// One more than the last shaft-speed sensor that is configured.
uint8_t rpm_sensor_count();
std::optional<float> rpm(uint8_t instance);

std::optional<CalendarTime> utc();

/// Keeps the main loop out for the life of a block, for state that has no lock of its own. Take it before any other.
class MainLoopLock {
public:
    MainLoopLock();
    ~MainLoopLock();
    MainLoopLock(const MainLoopLock&) = delete;
    MainLoopLock& operator=(const MainLoopLock&) = delete;

private:
    HAL_Semaphore* _semaphore = nullptr; ///< null in a program without a main loop
};

/// The nearest integer that the field can hold.
template <typename Integer>
Integer nearest(float value)
{
    return saturate_cast<Integer>(std::round(value));
}

} // namespace telemetry
