/*
 * Switches on/off outputs through GPIO pins whose numbers and start state are parameters. Both
 * set() and toggle() first ask enabled(), so a command for an index out of range, an unset pin or
 * a pin tied to the thruster outputs does nothing and gives no error. The constructor stores the
 * object in a file-local pointer which the destructor clears, so relay() returns null outside that
 * span.
 */
#include "vehicle/actuators/relay.h"

#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "vehicle/servo/servo.h"

namespace {

QX_Relay* singleton = nullptr;

} // namespace

QX_PARAM_TABLE(QX_Relay) = {
    QX_PARAM(0, "PIN", _pins[0], NO_PIN),
    QX_PARAM(1, "PIN2", _pins[1], NO_PIN),
    QX_PARAM(2, "PIN3", _pins[2], NO_PIN),
    QX_PARAM(3, "PIN4", _pins[3], NO_PIN),
    QX_PARAM(4, "DEFAULT", _default_state, 0), // 0 off, 1 on, anything else as found
    QX_PARAM(5, "PIN5", _pins[4], NO_PIN),
    QX_PARAM(6, "PIN6", _pins[5], NO_PIN),
    QX_PARAM_END,
};

QX_Relay::QX_Relay()
{
    singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

QX_Relay::~QX_Relay()
{
    singleton = nullptr;
}

void QX_Relay::init()
{
    if (_default_state == 0 || _default_state == 1) {
        for (uint8_t relay = 0; relay < NUM_RELAYS; relay++) {
            set(relay, _default_state == 1);
        }
    }
}

bool QX_Relay::enabled(uint8_t relay) const
{
    // The range test must stay first, because the tests after it index _pins with the relay
    // number.
    return relay < NUM_RELAYS && _pins[relay] != NO_PIN && !drives_thruster(_pins[relay]);
}

bool QX_Relay::drives_thruster(uint8_t pin)
{
    // The pins refuse what the outputs last said; a function set since then counts as well, so that the refusal has
    // its words at once.
    if (QX_HAL::gates_outputs(pin) || (hal.gpio != nullptr && hal.gpio->drives_outputs(pin))) {
        return true;
    }
    const std::optional<uint8_t> output = hal.gpio != nullptr ? hal.gpio->output_channel(pin) : std::nullopt;
    const SRV_Channel* const channel = output ? SRV_Channels::srv_channel(*output) : nullptr;
    return channel != nullptr && SRV_Channel::is_motor(channel->get_function());
}

void QX_Relay::set(uint8_t relay, bool on)
{
    if (enabled(relay)) {
        hal.gpio->pinMode(_pins[relay], HAL_GPIO_OUTPUT);
        hal.gpio->write(_pins[relay], on);
    }
}

void QX_Relay::toggle(uint8_t relay)
{
    // The level read from the pin decides, as no state is stored here: a reading of 0 switches on,
    // any other reading off.
    if (enabled(relay)) {
        set(relay, hal.gpio->read(_pins[relay]) == 0);
    }
}

QX_Relay* QX::relay()
{
    return singleton;
}
