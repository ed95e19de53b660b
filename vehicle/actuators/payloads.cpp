/*
 * Works optional equipment through servo outputs or a backend, and reports actions as texts, log
 * events or a notification flag. Each object keeps its own state between calls; the flight time
 * counter guards its state with a semaphore.
 */
#include "vehicle/actuators/payloads.h"

#include "accessories/notify/flags.h"
#include "gcs/status_text.h"
#include "logging/log_record.h"
#include "platform/hal/system.h"
#include "vehicle/servo/servo.h"

void QX_Gripper::grab()
{
    if (_enabled && _backend != nullptr) {
        _backend->grab();
    }
}

void QX_Gripper::release()
{
    if (_enabled && _backend != nullptr) {
        _backend->release();
    }
}

void JQ_Sprayer::run(bool activate)
{
    if (activate == _running) {
        return;
    }
    // When disabled, a request to start leaves `_running` false and sends both outputs to their
    // minimum.
    _running = activate && _enabled;
    if (!_running) {
        SRV_Channels::set_output_limit(SRV_Channel::k_sprayer_pump, SRV_Channel::Limit::MIN);
        SRV_Channels::set_output_limit(SRV_Channel::k_sprayer_spinner, SRV_Channel::Limit::MIN);
    }
}

void QX_LandingGear::set_position(Position position)
{
    const bool deploy = position == Position::DEPLOY;
    SRV_Channels::set_output_limit(SRV_Channel::k_landing_gear,
                                   deploy ? SRV_Channel::Limit::MAX : SRV_Channel::Limit::MIN);
    // A repeated DEPLOY sends no text, though the event below is logged on each call.
    if (SRV_Channels::function_assigned(SRV_Channel::k_landing_gear) && !(deploy && _deployed)) {
        send_text(MAV_SEVERITY_INFO, deploy ? "LandingGear: DEPLOY" : "LandingGear: RETRACT");
    }
    log_event(deploy ? LogEvent::LANDING_GEAR_DEPLOYED : LogEvent::LANDING_GEAR_RETRACTED);
    _deployed = deploy;
}

void QX_Parachute::enabled(bool on)
{
    _enabled = on;
    _release_time_ms.reset();
    log_event(on ? LogEvent::PARACHUTE_ENABLED : LogEvent::PARACHUTE_DISABLED);
}

void QX_Parachute::release()
{
    if (!_enabled) {
        return;
    }
    send_text(MAV_SEVERITY_INFO, "Parachute: Released");
    log_event(LogEvent::PARACHUTE_RELEASED);
    // A repeated release keeps the first time, until `enabled` clears it.
    _release_time_ms = _release_time_ms.value_or(QX_HAL::millis());
    _released = true;
    QX_Notify::flags.parachute_released = true;
}

void QX_Stats::set_flying(bool flying)
{
    WITH_SEMAPHORE(_semaphore);
    // Banks the whole seconds so far before the mark may be cleared. The semaphore is taken again
    // inside, so it must allow nesting.
    get_flight_time_s();
    _counted_until_ms = flying ? std::optional(_counted_until_ms.value_or(QX_HAL::millis())) : std::nullopt;
}

uint32_t QX_Stats::get_flight_time_s()
{
    WITH_SEMAPHORE(_semaphore);
    if (_counted_until_ms) {
        // After 2700 ms this adds 2 s and moves the mark by 2000 ms, so the remaining 700 ms count
        // next time.
        const uint32_t whole_s = (QX_HAL::millis() - *_counted_until_ms) / 1000;
        _total_s += whole_s;
        *_counted_until_ms += whole_s * 1000;
    }
    return _total_s - _base_s;
}
