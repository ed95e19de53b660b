/*
 * Watches for lost control, water, heat, pressure, entanglement, bad estimates and a stuck main
 * loop, and answers with a warning, a change of mode or a disarm. Most checks compare a time of
 * last good news with a limit, then latch a flag so that the action happens once for each spell of
 * trouble; the flag must clear before it can happen again. Where a mode change is the remedy and
 * is refused, several of them fall back to disarming. The lock-up check stands apart: it runs on
 * the timer thread and works on the outputs directly.
 */
#include "vehicle/dovra.h"

#include <cmath>
#include <utility>

using enum control_mode_t;
using Method = QX_Arming::Method;
using Subsystem = LogErrorSubsystem;

namespace {

constexpr uint32_t LOCKUP_US = 2'000'000;
constexpr uint32_t LOCKUP_REPEAT_US = 1'000'000;
// With a heartbeat each second, one may go missing, as the next comes after 2000 ms, but not two
// in a row, which makes 3000 ms.
constexpr uint32_t GCS_TIMEOUT_MS = 2500;
constexpr float CRASH_ANGLE_DEG = 30;
constexpr uint32_t TERRAIN_TIMEOUT_MS = 1000;
constexpr uint32_t TERRAIN_RECOVERED_MS = 100;

/// Sets the flag. True, with an error record, only when it was clear: a failsafe acts once.
bool trip(bool& flag, Subsystem subsystem, LogErrorCode code = LogErrorCode::OCCURRED)
{
    if (std::exchange(flag, true)) {
        return false;
    }
    log_error(subsystem, code);
    return true;
}

// Silent when the flag is already clear, so it can be called on each pass and still leaves one
// RESOLVED record for each trip. The pilot input, crash and EKF checks clear their flags directly
// and so record no end.
void resolve(bool& flag, Subsystem subsystem)
{
    if (std::exchange(flag, false)) {
        log_error(subsystem, LogErrorCode::RESOLVED);
    }
}

// Raises the alarm once readings have been out of limit for the whole good interval; a single good
// one clears it at once. Both timers restart on a good reading, so the first warning waits until
// the two intervals have run out. Callers compare with less-than, so a reading equal to the limit,
// or NaN, counts as out.
void watch_enclosure(EnclosureAlarm& alarm, bool within_limit, const char* warning)
{
    if (within_limit) {
        alarm.last_good_ms.restart();
        alarm.last_warn_ms.restart();
    }
    alarm.active = alarm.last_good_ms.expired();
    if (alarm.active && alarm.last_warn_ms.tick()) {
        send_text(MAV_SEVERITY_WARNING, "%s", warning);
    }
}

} // namespace

void Dovra::failsafe_check_static()
{
    static_cast<Dovra*>(QX::vehicle())->mainloop_failsafe_check();
}

// Timer thread, 1 kHz. It takes no lock before it touches the motors, since the stuck thread may hold any of them.
void Dovra::mainloop_failsafe_check()
{
    // Read before the clock: the main thread may move it on at any moment, and it must never lie in the future.
    const uint32_t last_progress_us = _lockup.failsafe_last_timestamp;
    // A stamp 5 us ahead of this clock would make the unsigned difference 4294967291, far beyond
    // the 2000000 of a lock-up. The wrap of the clock itself does no harm to the subtraction.
    const uint32_t now_us = QX_HAL::micros();
    // Compared for a difference and not for growth, so the counter may wrap. This comes before the
    // enabled test, so the stamp stays fresh while the watch is off.
    if (const uint16_t ticks = _scheduler.ticks(); ticks != _lockup.failsafe_last_ticks) {
        _lockup.failsafe_last_ticks = ticks;
        _lockup.failsafe_last_timestamp = now_us;
        resolve(_lockup.in_failsafe, Subsystem::MAIN_LOOP_FAILSAFE);
        return;
    }
    // For a loop that stops at 10.0 s, the outputs are stopped just after 12.0 s, then again just
    // after 13.0 s and 14.0 s, since each round moves the stamp on.
    if (!_lockup.failsafe_enabled ||
        now_us - last_progress_us <= (_lockup.in_failsafe ? LOCKUP_REPEAT_US : LOCKUP_US)) {
        return;
    }
    _lockup.failsafe_last_timestamp = now_us;

    // Written again every second, in case the bus was busy.
    SRV_Channels::release_overrides();
    stop_thrusters();
    // This clears just the motors' armed state, without the full disarm() that the other failsafes
    // call. The flag notes that, and is set before the motors go disarmed.
    if (_motors.armed()) {
        _lockup.disarm_unfinished = true;
        _motors.armed(false);
    }
    trip(_lockup.in_failsafe, Subsystem::MAIN_LOOP_FAILSAFE);
}

void Dovra::mainloop_failsafe_enable()
{
    // Stamped before the flag is set: in the other order the timer thread could find the watch on
    // with an old time and stop the thrusters at once.
    _lockup.failsafe_last_timestamp = QX_HAL::micros();
    _lockup.failsafe_enabled = true;
}

void Dovra::failsafe_pilot_input_check()
{
    const auto action = _params.failsafe_pilot_input.as<FailsafeAction>();
    const uint32_t silence_ms = QX_HAL::millis() - _failsafe.last_pilot_input_ms;
    // The timeout is a length of time: a negative one would disarm while the joystick streams.
    const float timeout_ms = std::fabs(_params.failsafe_pilot_timeout_s.get()) * 1000;
    // With a timeout of 3 s, 2999 ms of silence passes and 3000 ms trips. At zero no silence is
    // short enough.
    if (action == FailsafeAction::DISABLED || float(silence_ms) < timeout_ms) {
        _failsafe.pilot_input = false;
    } else if (trip(_failsafe.pilot_input, Subsystem::PILOT_INPUT_FAILSAFE)) {
        send_text(MAV_SEVERITY_CRITICAL, "Lost manual control");
        _joystick.set_neutral_controls();
        // A hold left engaged would drive the vehicle on again the moment the joystick came back.
        _joystick.clear_input_hold();
        if (action == FailsafeAction::DISARM) {
            _arming.disarm(Method::PILOT_INPUT_FAILSAFE);
        }
    }
}

void Dovra::failsafe_gcs_check()
{
    const auto action = _params.failsafe_gcs.as<GcsLossAction>();
    const uint32_t last_seen_ms = _gcs.my_gcs_last_seen_ms();
    // Zero means that no station has been heard yet, and one that was never there cannot be lost.
    if (action == GcsLossAction::DISABLED || last_seen_ms == 0) {
        return;
    }
    if (QX_HAL::millis() - last_seen_ms < GCS_TIMEOUT_MS) {
        resolve(_failsafe.gcs, Subsystem::GCS_FAILSAFE);
        return;
    }
    if (_failsafe.last_gcs_warn_ms.try_open()) {
        send_text(MAV_SEVERITY_WARNING, "MYGCS: %u, heartbeat lost", unsigned(_params.sysid_my_gcs));
    }
    // The order matters: while disarmed, trip() is not reached and the flag stays clear, so a
    // station lost before arming is acted on at the first check after it.
    if (!_motors.armed() || !trip(_failsafe.gcs, Subsystem::GCS_FAILSAFE)) {
        return;
    }

    if (action == GcsLossAction::DISARM) {
        _arming.disarm(Method::GCS_FAILSAFE);
    } else if (action == GcsLossAction::HOLD_DEPTH && !set_mode(ALT_HOLD, ModeReason::GCS_FAILSAFE)) {
        _arming.disarm(Method::GCS_FAILSAFE_HOLD_REFUSED);
    } else if (action == GcsLossAction::SURFACE && !set_mode(SURFACE, ModeReason::GCS_FAILSAFE)) {
        _arming.disarm(Method::GCS_FAILSAFE_SURFACE_REFUSED);
    }
}

void Dovra::failsafe_leak_check()
{
    const auto action = _params.failsafe_leak.as<LeakAction>();
    const bool leaking = action != LeakAction::DISABLED && _leak_detector.get_status();
    QX_Notify::flags.leak_detected = leaking;
    if (!leaking) {
        resolve(_failsafe.leak, Subsystem::LEAK_FAILSAFE);
        _failsafe.leak_surfaced = false;
        return;
    }
    if (_failsafe.last_leak_warn_ms.try_open()) {
        send_text(MAV_SEVERITY_CRITICAL, "Leak Detected");
    }
    // The result is ignored because surfacing has its own flag: the leak may be recorded while
    // disarmed and acted on later.
    trip(_failsafe.leak, Subsystem::LEAK_FAILSAFE);

    // A leak found while disarmed surfaces the vehicle once it is armed, or it would dive on with the water coming in.
    if (action == LeakAction::SURFACE && _motors.armed() && !std::exchange(_failsafe.leak_surfaced, true)) {
        set_mode(SURFACE, ModeReason::LEAK_FAILSAFE);
    }
}

// The first barometer is the one on the board, inside the enclosure.
void Dovra::failsafe_internal_pressure_check()
{
    if (_params.failsafe_pressure != 0) {
        watch_enclosure(_failsafe.internal_pressure, _barometer.get_pressure(0) < _params.failsafe_pressure_max_pa,
                        "Internal pressure critical!");
    }
}

void Dovra::failsafe_internal_temperature_check()
{
    if (_params.failsafe_temperature != 0) {
        watch_enclosure(_failsafe.internal_temperature,
                        _barometer.get_temperature(0) < _params.failsafe_temperature_max_c,
                        "Internal temperature critical!");
    }
}

// A vehicle that cannot reach its attitude target is caught on something, or has lost a thruster.
void Dovra::failsafe_crash_check()
{
    const auto action = _params.failsafe_crash.as<FailsafeAction>();
    const bool holds_attitude = _motors.armed() && _control_mode != MANUAL && _control_mode != ACRO;
    // An error of exactly 30 degrees passes. One pass restarts the time, so the error must stay
    // above that for the whole interval.
    if (action == FailsafeAction::DISABLED || !holds_attitude ||
        _attitude_control.get_att_error_angle_deg() <= CRASH_ANGLE_DEG) {
        _failsafe.last_crash_check_pass_ms.restart();
        _failsafe.crash = false;
    }
    if (!_failsafe.last_crash_check_pass_ms.expired()) {
        return;
    }
    if (_failsafe.last_crash_warn_ms.try_open()) {
        send_text(MAV_SEVERITY_WARNING, "Crash detected");
    }
    if (trip(_failsafe.crash, Subsystem::CRASH_CHECK) && action == FailsafeAction::DISARM) {
        _arming.disarm(Method::CRASH);
    }
}

void Dovra::failsafe_ekf_check()
{
    const auto action = _params.failsafe_ekf.as<FailsafeAction>();
    float velocity = 0, position = 0, height = 0, airspeed = 0;
    Vector3f magnetic;
    if (action != FailsafeAction::DISABLED) {
        _ahrs.get_variances(velocity, position, height, magnetic, airspeed);
    }
    const float threshold = _params.failsafe_ekf_threshold;
    // Just the compass and velocity are judged, though the call fills in the rest. The compass
    // counts by vector length: 0.5 on each axis makes about 0.87 and fails a threshold of 0.8.
    // Disabled counts as good, so enabling the check starts a full interval.
    if (action == FailsafeAction::DISABLED || (magnetic.length() < threshold && velocity < threshold)) {
        _failsafe.last_ekf_good_ms.restart();
    }

    QX_Notify::flags.ekf_bad = _failsafe.last_ekf_good_ms.expired();
    if (!_failsafe.last_ekf_good_ms.expired()) {
        _failsafe.ekf = false;
    } else if (trip(_failsafe.ekf, Subsystem::EKF_CHECK, LogErrorCode::BAD_VARIANCE)) {
        if (_failsafe.last_ekf_warn_ms.try_open()) {
            send_text(MAV_SEVERITY_WARNING, "EKF bad");
        }
        if (action == FailsafeAction::DISARM) {
            _arming.disarm(Method::EKF_FAILSAFE);
        }
    }
}

void Dovra::failsafe_sensors_check()
{
    if (!_vehicle_state.depth_sensor_present || _sensor_health.depth) {
        resolve(_failsafe.sensor_health, Subsystem::SENSOR_FAILSAFE);
    } else if (trip(_failsafe.sensor_health, Subsystem::SENSOR_FAILSAFE, LogErrorCode::BAD_DEPTH)) {
        send_text(MAV_SEVERITY_CRITICAL, "Depth sensor error!");
        // The remaining modes carry on with just the message. Here MANUAL is the way out, and a
        // disarm follows if even that is refused.
        const bool needs_depth =
            _control_mode == SURFACE || _control_mode == ALT_HOLD || mode_requires_GPS(_control_mode);
        if (needs_depth && !set_mode(MANUAL, ModeReason::BAD_DEPTH)) {
            _arming.disarm(Method::BAD_DEPTH);
        }
    }
}

// No flag is latched, so each call is recorded and acted on. Actions other than these two leave
// just the record.
void Dovra::handle_battery_failsafe(const char* /*level_name*/, int8_t action)
{
    log_error(Subsystem::BATTERY_FAILSAFE, LogErrorCode::OCCURRED);
    if (BatteryAction{action} == BatteryAction::DISARM) {
        _arming.disarm(Method::BATTERY_FAILSAFE);
    } else if (BatteryAction{action} == BatteryAction::SURFACE) {
        set_mode(SURFACE, ModeReason::BATTERY_FAILSAFE);
    }
}

void Dovra::failsafe_terrain_set_status(bool data_ok)
{
    const uint32_t now_ms = QX_HAL::millis();
    if (!data_ok) {
        _failsafe.terrain_last_failure_ms = now_ms;
        // The first time is kept through a run of failures, while the last one moves on.
        _failsafe.terrain_first_failure_ms = _failsafe.terrain_first_failure_ms.value_or(now_ms);
    } else if (now_ms - _failsafe.terrain_last_failure_ms > TERRAIN_RECOVERED_MS) {
        _failsafe.terrain_first_failure_ms.reset();
    }
}

void Dovra::failsafe_terrain_check()
{
    const std::optional<uint32_t> first_ms = _failsafe.terrain_first_failure_ms;
    // Measured between failures and not up to now: first at 5000 and last at 6001 ms trips, 6000
    // does not. A good result ends the run once more than 100 ms have passed since the last
    // failure.
    const bool timed_out = first_ms && _failsafe.terrain_last_failure_ms - *first_ms > TERRAIN_TIMEOUT_MS;
    if (!timed_out || (_control_mode != AUTO && _control_mode != GUIDED)) {
        resolve(_failsafe.terrain, Subsystem::TERRAIN_FAILSAFE);
    } else if (!_failsafe.terrain) {
        send_text(MAV_SEVERITY_CRITICAL, "Failsafe terrain triggered");
        failsafe_terrain_on_event();
    }
}

void Dovra::failsafe_terrain_on_event()
{
    _failsafe.terrain = true;
    log_error(Subsystem::TERRAIN_FAILSAFE, LogErrorCode::OCCURRED);
    // GUIDED goes straight to the action; a recovery is tried in AUTO alone, and with the
    // rangefinder enabled.
    if (_control_mode != AUTO || !_downward_range.enabled || !auto_terrain_recover_start()) {
        failsafe_terrain_act();
    }
}

void Dovra::failsafe_terrain_act()
{
    switch (_params.failsafe_terrain.as<TerrainAction>()) {
    case TerrainAction::HOLD:
        if (!set_mode(POSHOLD, ModeReason::TERRAIN_FAILSAFE)) {
            set_mode(ALT_HOLD, ModeReason::TERRAIN_FAILSAFE);
        }
        break;
    case TerrainAction::SURFACE:
        set_mode(SURFACE, ModeReason::TERRAIN_FAILSAFE);
        break;
    // Catches each value not listed above, so an unknown setting disarms. It returns early because
    // the event below announces a change of mode.
    default:
        _arming.disarm(Method::TERRAIN_FAILSAFE);
        return;
    }
    QX_Notify::events.set(NotifyEvent::failsafe_changed_mode);
}

// A breach is recorded and reported; the vehicle takes no action of its own.
void Dovra::fence_check()
{
    if (!_motors.armed()) {
        return;
    }
    if (const uint8_t new_breaches = _fence.check(); new_breaches != 0) {
        log_error(Subsystem::FENCE, LogErrorCode{new_breaches});
        _failsafe.fence_breach_logged = true;
    } else if (_fence.get_breaches() == 0) {
        // Reached once no breach is left, so a second breach during the first adds its own record,
        // but the end is recorded once.
        resolve(_failsafe.fence_breach_logged, Subsystem::FENCE);
    }
}
