/*
 * Sets servos and relays once or repeatedly. A single command checks its target, ends a repeating
 * event on that same target and then writes the output. A repeating command overwrites the one
 * stored event and takes its first step at once; update_events() must then be called regularly to
 * take the others as each half period runs out.
 */
#include "vehicle/actuators/servo_relay_events.h"

#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "vehicle/actuators/relay.h"
#include "vehicle/servo/servo.h"

namespace {

QX_ServoRelayEvents* singleton = nullptr;

bool takes_commands(SRV_Channel::Aux_servo_function_t function)
{
    switch (function) {
    case SRV_Channel::k_none:
    case SRV_Channel::k_passthrough:
    case SRV_Channel::k_sprayer_pump:
    case SRV_Channel::k_sprayer_spinner:
    case SRV_Channel::k_gripper:
        return true;
    default:
        return function >= SRV_Channel::k_rcin1 && function <= SRV_Channel::k_rcin16;
    }
}

bool servo_is_free(uint8_t servo)
{
    // Servo numbers start at 1 and channel indices at 0. A number without a channel is refused
    // silently, a channel in use with a message.
    const SRV_Channel* const channel = SRV_Channels::srv_channel(servo - 1);
    if (channel != nullptr && !takes_commands(channel->get_function())) {
        send_text(MAV_SEVERITY_INFO, "ServoRelayEvent: Channel %d is already in use", servo);
        return false;
    }
    return channel != nullptr;
}

bool relay_is_fitted(uint8_t relay)
{
    return QX::relay() != nullptr && QX::relay()->enabled(relay);
}

void hold(SRV_Channel& channel, uint16_t pulse_us)
{
    channel.set_output_pwm(pulse_us);
    channel.ignore_small_rcin_changes();
}

} // namespace

QX_ServoRelayEvents::QX_ServoRelayEvents()
{
    singleton = this;
}

QX_ServoRelayEvents::~QX_ServoRelayEvents()
{
    singleton = nullptr;
}

bool QX_ServoRelayEvents::do_set_servo(uint8_t servo, uint16_t pulse_us)
{
    if (!servo_is_free(servo)) {
        return false;
    }
    // Without this, the next step of a repeat on the same servo would overwrite the new pulse. A
    // repeat on another output carries on.
    stop(Kind::SERVO, servo);
    hold(*SRV_Channels::srv_channel(servo - 1), pulse_us);
    return true;
}

bool QX_ServoRelayEvents::do_set_relay(uint8_t relay, uint8_t state)
{
    if (!relay_is_fitted(relay)) {
        return false;
    }
    stop(Kind::RELAY, relay);
    if (state <= 1) {
        QX::relay()->set(relay, state == 1);
    } else {
        QX::relay()->toggle(relay);
    }
    return true;
}

bool QX_ServoRelayEvents::do_repeat_servo(uint8_t servo, uint16_t pulse_us, int16_t count, uint16_t period_ms)
{
    if (!servo_is_free(servo)) {
        return false;
    }
    // One repeat is two steps: a count of 3 with a period of 1000 ms gives 6 steps, 500 ms apart.
    start({.kind = Kind::SERVO,
           .channel = servo,
           .pulse_us = pulse_us,
           .half_period_ms = period_ms / 2U,
           .steps_left = count * 2});
    return true;
}

bool QX_ServoRelayEvents::do_repeat_relay(uint8_t relay, int16_t count, uint32_t period_ms)
{
    if (!relay_is_fitted(relay)) {
        return false;
    }
    start({.kind = Kind::RELAY, .channel = relay, .half_period_ms = period_ms / 2, .steps_left = count * 2});
    return true;
}

void QX_ServoRelayEvents::start(const Event& event)
{
    _event = event;
    // The new event has already replaced the old one, so a count of 0 ends whatever was repeating
    // and moves nothing.
    if (_event.steps_left != 0) {
        step();
    }
}

void QX_ServoRelayEvents::stop(Kind kind, uint8_t channel)
{
    if (_event.kind == kind && _event.channel == channel) {
        _event.steps_left = 0;
    }
}

void QX_ServoRelayEvents::update_events()
{
    // The unsigned difference stays right when the millisecond clock wraps. A late call takes one
    // step, not several to catch up.
    if (_event.steps_left != 0 && QX_HAL::millis() - _event.step_start_ms >= _event.half_period_ms) {
        step();
    }
}

void QX_ServoRelayEvents::step()
{
    _event.step_start_ms = QX_HAL::millis();
    if (_event.kind == Kind::RELAY) {
        QX::relay()->toggle(_event.channel);
    } else {
        SRV_Channel& channel = *SRV_Channels::srv_channel(_event.channel - 1);
        // The count starts even, so the pulse comes first and a finite event ends on the trim: a
        // count of 1 gives pulse at 2 steps left, trim at 1, then stops. An endless one goes -2,
        // -1, -2 and so on.
        hold(channel, (_event.steps_left & 1) != 0 ? channel.get_trim() : _event.pulse_us);
    }

    // An endless event only alternates between an even and an odd count.
    _event.steps_left = _event.steps_left > 0 ? _event.steps_left - 1 : _event.steps_left ^ 1;
}

QX_ServoRelayEvents* QX::servorelayevents()
{
    return singleton;
}
