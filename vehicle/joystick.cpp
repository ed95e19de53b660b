#include "vehicle/joystick.h"

#include "core/board_config/board_config.h"
#include "platform/hal/scheduler.h"
#include "vehicle/dovra.h"

#include <algorithm>
#include <utility>

namespace {

constexpr int16_t INVALID_AXIS = INT16_MAX;
constexpr int32_t FULL_STICK = 1000;
constexpr int32_t THROTTLE_AT_REST = 500;
constexpr int32_t CENTRED_WITHIN = 50;
constexpr float MICROSECONDS_PER_UNIT = 0.4f;

constexpr float LEAST_GAIN = 0.1f;
constexpr float GREATEST_LOW_GAIN = 0.8f;
constexpr int8_t MOST_GAIN_STEPS = 10;

// An axis beyond full deflection is taken as full: scaled as it came, it would escape the gain.
int32_t deflection(int16_t axis, int32_t least, int32_t rest = 0)
{
    return axis == INVALID_AXIS ? 0 : std::clamp<int32_t>(axis, least, FULL_STICK) - rest;
}

} // namespace

void Joystick::init_joystick()
{
    apply_default_buttons();
    _lights1.pulse_us = resting_pulse_us(LIGHTS1);
    _lights2.pulse_us = resting_pulse_us(LIGHTS2);
    _vehicle.set_mode(control_mode_t::MANUAL, ModeReason::JOYSTICK);

    if (params.gain_steps < 1) {
        params.gain_steps.set_and_save(1);
    }
    const int steps = params.gain_steps;
    const float low = params.gain_min, high = params.gain_max, wanted = params.gain_default;
    const bool usable = steps == 1 || (wanted > low - 0.01f && wanted < high + 0.01f);
    const int middle_step = steps / 2 - 1;
    const float gain = usable ? constrain_value(wanted, low, high) : low + middle_step * (high - low) / (steps - 1);
    _gain = constrain_value(gain, LEAST_GAIN, 1);
}

uint16_t Joystick::resting_pulse_us(Input input)
{
    if (input == LIGHTS1 || input == LIGHTS2) {
        return rc().channel(input)->get_radio_min();
    }
    return input == VIDEO_SWITCH ? LOW_US : CENTRE_US;
}

void Joystick::transform_manual_control_to_rc_override(int16_t x, int16_t y, int16_t z, int16_t r, uint16_t buttons)
{
    // The camera moves only while its button is held.
    _cam_pan = _cam_tilt = CENTRE_US;
    handle_buttons(buttons);

    const Sticks sticks{deflection(x, -FULL_STICK), deflection(y, -FULL_STICK), deflection(z, 0, THROTTLE_AT_REST)};
    write_overrides(sticks, deflection(r, -FULL_STICK));
    _last_sticks = sticks;
}

void Joystick::handle_buttons(uint16_t buttons)
{
    const auto is_set = [](uint16_t bits, uint8_t button) { return (bits >> button & 1) != 0; };

    bool shift = false;
    for (uint8_t button = 0; button < NUM_BUTTONS; button++) {
        shift |= is_set(buttons, button) && params.buttons[button].function() == ButtonFunction::SHIFT;
    }
    if (vehicle_waits_inside_command()) {
        handle_buttons_while_waiting(buttons, shift);
        return;
    }

    // Noted first, since a press that waits, as arming may, lets the next message in.
    const uint16_t previous = std::exchange(_buttons_prev, buttons);
    for (uint8_t button = 0; button < NUM_BUTTONS; button++) {
        if (is_set(buttons, button)) {
            handle_jsbutton_press(button, shift, is_set(previous, button));
        } else {
            handle_jsbutton_release(button);
        }
    }
}

// The link is served from inside a long command's wait, such as a barometer calibration's or start-up's, and a button
// acted on there would run in the middle of it, where the station's own command is refused as busy. A vehicle in a
// configuration error never leaves its wait, and its pilot is not held off.
bool Joystick::vehicle_waits_inside_command()
{
    return hal.scheduler->in_delay_callback() && !QX_BoardConfig::in_config_error();
}

// Only disarming acts, so that the pilot can always stop the thrusters. The rest wait for the first message after the
// wait, and are judged then against the last one before it: a press still held acts once, and a press let go within
// the wait is dropped, rather than arming or changing the mode seconds after the pilot asked. A button let go within
// the wait is no longer held, so a new press of it counts.
void Joystick::handle_buttons_while_waiting(uint16_t buttons, bool shift)
{
    _buttons_prev &= buttons;
    for (uint8_t button = 0; button < NUM_BUTTONS; button++) {
        const uint16_t bit = 1U << button;
        if ((buttons & bit) == 0) {
            continue;
        }
        const ButtonFunction function = params.buttons[button].function(shift);
        const bool toggle_disarms =
            function == ButtonFunction::ARM_TOGGLE && (_buttons_prev & bit) == 0 && _vehicle._motors.armed();
        if (function == ButtonFunction::DISARM || toggle_disarms) {
            _vehicle._arming.disarm(QX_Arming::Method::MAVLINK);
            _buttons_prev |= bit; // acted on: a toggle still held afterwards must not arm again
        }
    }
}

// After a hold is set, the sticks count again only once the pilot has centred them.
Joystick::Sticks Joystick::apply_input_hold(const Sticks& sticks)
{
    if (_controls_reset_since_input_hold) {
        return {_held_input.x + sticks.x, _held_input.y + sticks.y, _held_input.z + sticks.z};
    }
    _controls_reset_since_input_hold =
        std::max({std::abs(sticks.x), std::abs(sticks.y), std::abs(sticks.z)}) < CENTRED_WITHIN;
    return _held_input;
}

void Joystick::write_overrides(const Sticks& sticks, int32_t yaw)
{
    const float scale = MICROSECONDS_PER_UNIT * _gain;
    // The vertical gain is a magnitude, for one below zero would turn the pilot's climb into a dive, and it goes no
    // further than takes the lowest pilot gain to full thrust at full stick: beyond, it only narrows the stick.
    const float throttle_gain = std::fmin(std::fabs(params.throttle_gain.get()), 1 / LEAST_GAIN);
    const float throttle_scale = 2 * scale * throttle_gain;

    Sticks total = apply_input_hold(sticks);
    if (_roll_pitch_flag) {
        _pitchTrim = saturate_cast<int16_t>(-sticks.x * scale);
        _rollTrim = saturate_cast<int16_t>(sticks.y * scale);
        total = {_held_input.x, _held_input.y, total.z};
    }

    const auto set_stick = [](Input input, float offset_us) {
        RC_Channels::set_override(input, std::clamp(saturate_cast<uint16_t>(CENTRE_US + offset_us), LOW_US, HIGH_US));
    };
    set_stick(PITCH, _pitchTrim);
    set_stick(ROLL, _rollTrim);
    set_stick(THROTTLE, total.z * throttle_scale);
    set_stick(YAW, yaw * scale);
    set_stick(FORWARD, total.x * scale);
    set_stick(LATERAL, total.y * scale);

    RC_Channels::set_override(CAMERA_PAN, _cam_pan);
    RC_Channels::set_override(CAMERA_TILT, _cam_tilt);
    RC_Channels::set_override(LIGHTS1, _lights1.pulse_us);
    RC_Channels::set_override(LIGHTS2, _lights2.pulse_us);
    RC_Channels::set_override(VIDEO_SWITCH, _video_toggle ? HIGH_US : LOW_US);
}

// The pulses are set as well: once overrides have been switched off, the last deflection would stay for ever.
void Joystick::set_neutral_controls()
{
    for (const Input input : {PITCH, ROLL, THROTTLE, YAW, FORWARD, LATERAL}) {
        RC_Channels::set_override(input, CENTRE_US);
        rc().channel(input)->set_pulse(CENTRE_US);
    }
    _pitchTrim = _rollTrim = 0;
}

void Joystick::hold_input()
{
    const auto unless_centred = [](int32_t stick) { return std::abs(stick) > CENTRED_WITHIN ? stick : 0; };
    const bool was_engaged = input_hold_engaged();
    _held_input = {unless_centred(_last_sticks.x), unless_centred(_last_sticks.y), unless_centred(_last_sticks.z)};
    if (input_hold_engaged()) {
        send_text(MAV_SEVERITY_INFO, "#Input Hold Set");
    } else if (was_engaged) {
        send_text(MAV_SEVERITY_INFO, "#Input Hold Disabled");
    }
    _controls_reset_since_input_hold = !input_hold_engaged();
}

void Joystick::clear_input_hold()
{
    _held_input = {};
}

void Joystick::toggle_gain()
{
    _lowGain = !_lowGain;
    _gain = _lowGain ? 0.5f : 1.0f;
    send_text(MAV_SEVERITY_INFO, "#Gain: %2.0f%%", _gain * 100);
}

void Joystick::step_gain(int direction)
{
    params.gain_min.set_and_save(constrain_value(params.gain_min, LEAST_GAIN, GREATEST_LOW_GAIN));
    params.gain_max.set_and_save(constrain_value(params.gain_max, params.gain_min, 1));
    params.gain_steps.set_and_save(static_cast<int8_t>(constrain_value(params.gain_steps, 1, MOST_GAIN_STEPS)));

    const float low = params.gain_min, high = params.gain_max;
    const float wanted =
        params.gain_steps == 1 ? params.gain_default : _gain + direction * (high - low) / (params.gain_steps - 1);
    _gain = constrain_value(wanted, low, high);
    send_text(MAV_SEVERITY_INFO, "#Gain is %2.0f%%", _gain * 100);
}

bool Joystick::has_disarm_button() const
{
    const auto any_button = [this](ButtonFunction function, bool shift) {
        return std::ranges::any_of(params.buttons,
                                   [&](const JSButton& button) { return button.function(shift) == function; });
    };
    const auto can_disarm = [&](bool shift) {
        return any_button(ButtonFunction::DISARM, shift) || any_button(ButtonFunction::ARM_TOGGLE, shift);
    };
    return can_disarm(false) || (any_button(ButtonFunction::SHIFT, false) && can_disarm(true));
}

void Joystick::centre_mount()
{
    _vehicle._mount.set_angle_targets(0, 0, 0);
    _vehicle._mount.set_mode(MAV_MOUNT_MODE_RC_TARGETING);
}
