/*
 * Runs the functions assigned to the pilot's buttons. A press looks up the button's plain or
 * shifted function, undoes a momentary action that no longer matches, then passes the function to
 * the press-once actions, the repeating actions, and the relay and servo tables. What must be
 * undone on letting go is remembered per button in _momentary, which the release path reads and
 * clears. Arming, modes and attitude targets act on the vehicle directly, while lights, camera,
 * video and gain change the joystick's own state.
 */
#include "platform/hal/rc_output.h"
#include "vehicle/dovra.h"

#include <algorithm>
#include <utility>

using enum ButtonFunction;

namespace {

// Added on every call while a servo up or down button stays pressed, so the travel grows with the
// time it is held.
constexpr int32_t SERVO_STEP_US = 50;
// In centidegrees: 50 is half a degree for each call with a trim button down.
constexpr int32_t TRIM_STEP_CD = 50;

/// Plain and shifted, by button.
constexpr std::pair<ButtonFunction, ButtonFunction> DEFAULT_BUTTONS[Joystick::NUM_BUTTONS] = {
    {SHIFT, NONE},
    {MODE_MANUAL, NONE},
    {MODE_DEPTH_HOLD, NONE},
    {MODE_STABILIZE, NONE},
    {DISARM, NONE},
    {SHIFT, NONE},
    {ARM, NONE},
    {MOUNT_CENTRE, NONE},
    {INPUT_HOLD, NONE},
    {MOUNT_TILT_UP, SERVO2_MAX_MOMENTARY},
    {MOUNT_TILT_DOWN, SERVO2_MIN_MOMENTARY},
    {GAIN_UP, PITCH_TRIM_DOWN},
    {GAIN_DOWN, PITCH_TRIM_UP},
    {LIGHTS1_DIMMER, ROLL_TRIM_DOWN},
    {LIGHTS1_BRIGHTER, ROLL_TRIM_UP},
    {NONE, NONE},
};

// Searched from the default branch of on_first_press; a function that is missing here, such as
// SHIFT, passes through that branch without effect.
constexpr std::pair<ButtonFunction, control_mode_t> MODE_BUTTONS[] = {
    {MODE_MANUAL, control_mode_t::MANUAL},       {MODE_STABILIZE, control_mode_t::STABILIZE},
    {MODE_DEPTH_HOLD, control_mode_t::ALT_HOLD}, {MODE_POSHOLD, control_mode_t::POSHOLD},
    {MODE_AUTO, control_mode_t::AUTO},           {MODE_CIRCLE, control_mode_t::CIRCLE},
    {MODE_GUIDED, control_mode_t::GUIDED},       {MODE_ACRO, control_mode_t::ACRO},
};

struct RelayButtons {
    // Counted from 0, so RELAY1_ON and its siblings drive relay 0.
    uint8_t relay;
    ButtonFunction on, off, toggle, momentary;
};

constexpr RelayButtons RELAY_BUTTONS[] = {
    {0, RELAY1_ON, RELAY1_OFF, RELAY1_TOGGLE, RELAY1_MOMENTARY},
    {1, RELAY2_ON, RELAY2_OFF, RELAY2_TOGGLE, RELAY2_MOMENTARY},
    {2, RELAY3_ON, RELAY3_OFF, RELAY3_TOGGLE, RELAY3_MOMENTARY},
    {3, RELAY4_ON, RELAY4_OFF, RELAY4_TOGGLE, RELAY4_MOMENTARY},
};

struct ServoButtons {
    uint8_t output; ///< counted from 1
    ButtonFunction up, down, min, max, centre, min_momentary, max_momentary;
    // NONE marks a servo without toggles. It cannot match a press, because handle_jsbutton_press
    // returns on NONE before it asks the tables.
    ButtonFunction min_toggle = NONE, max_toggle = NONE;

    // Channels are indexed from 0, so output 9 is index 8. The pointer is dereferenced as it
    // comes, so output must name an existing channel.
    const SRV_Channel& channel() const { return *SRV_Channels::srv_channel(output - 1); }
    void move_to(uint16_t pulse_us) const { QX::servorelayevents()->do_set_servo(output, pulse_us); }
};

constexpr ServoButtons SERVO_BUTTONS[] = {
    {9, SERVO1_UP, SERVO1_DOWN, SERVO1_MIN, SERVO1_MAX, SERVO1_CENTRE, SERVO1_MIN_MOMENTARY, SERVO1_MAX_MOMENTARY,
     SERVO1_MIN_TOGGLE, SERVO1_MAX_TOGGLE},
    {10, SERVO2_UP, SERVO2_DOWN, SERVO2_MIN, SERVO2_MAX, SERVO2_CENTRE, SERVO2_MIN_MOMENTARY, SERVO2_MAX_MOMENTARY},
    {11, SERVO3_UP, SERVO3_DOWN, SERVO3_MIN, SERVO3_MAX, SERVO3_CENTRE, SERVO3_MIN_MOMENTARY, SERVO3_MAX_MOMENTARY},
};

/// True when it has started something that letting go must undo.
bool press_relay(const RelayButtons& buttons, ButtonFunction function, bool held)
{
    // A held momentary button does not count again: the relay was switched on by the first press
    // and stays on until the release.
    const bool momentary = function == buttons.momentary && !held;
    if (function == buttons.on || function == buttons.off || momentary) {
        // On and momentary both pass true here; off is the one function that passes false.
        QX::relay()->set(buttons.relay, function != buttons.off);
    } else if (function == buttons.toggle && !held) {
        QX::relay()->toggle(buttons.relay);
    }
    return momentary;
}

/// Likewise.
bool press_servo(const ServoButtons& buttons, ButtonFunction function, bool held)
{
    const SRV_Channel& channel = buttons.channel();
    const uint16_t min_us = channel.get_output_min(), max_us = channel.get_output_max();
    if (function == buttons.up || function == buttons.down) {
        const int32_t step_us = function == buttons.up ? SERVO_STEP_US : -SERVO_STEP_US;
        // Steps from the pulse now on the output, so repeated calls add up. At 1880 with a maximum
        // of 1900, a step up asks for 1930 and gets 1900.
        buttons.move_to(constrain_value(hal.rcout->read(buttons.output - 1) + step_us, min_us, max_us));
    } else if (function == buttons.min || function == buttons.min_momentary) {
        buttons.move_to(min_us);
    } else if (function == buttons.max || function == buttons.max_momentary) {
        buttons.move_to(max_us);
    } else if (function == buttons.centre) {
        buttons.move_to(channel.get_trim());
    } else if ((function == buttons.min_toggle || function == buttons.max_toggle) && !held) {
        const uint16_t end_us = function == buttons.min_toggle ? min_us : max_us;
        // At the chosen end the servo goes back to trim; from anywhere else, the opposite end
        // included, it goes to the chosen end.
        buttons.move_to(channel.get_output_pwm() == end_us ? channel.get_trim() : end_us);
    }
    // True on held calls too, unlike press_relay, so a momentary function that a shift change
    // brings in under a held button is still recorded for undoing.
    return function == buttons.min_momentary || function == buttons.max_momentary;
}

} // namespace

QX_PARAM_TABLE(JSButton) = {
    QX_PARAM(1, "FUNCTION", _function, NONE),
    QX_PARAM(2, "SFUNCTION", _shift_function, NONE),
    QX_PARAM_END,
};

void Joystick::apply_default_buttons()
{
    // The row number is the button number, so reordering DEFAULT_BUTTONS moves functions to other
    // buttons. Button 9, for example, gets MOUNT_TILT_UP and, shifted, SERVO2_MAX_MOMENTARY.
    for (uint8_t button = 0; button < NUM_BUTTONS; button++) {
        params.buttons[button].set_default(DEFAULT_BUTTONS[button].first, DEFAULT_BUTTONS[button].second);
    }
}

void Joystick::handle_jsbutton_press(uint8_t button, bool shift, bool held)
{
    const ButtonFunction function = params.buttons[button].function(shift);

    // The shift may change under a held button, and with it the function.
    if (function != _momentary[button]) {
        // With the defaults, shift and button 9 drive servo 2 to its maximum. If shift is let go
        // first, the function becomes MOUNT_TILT_UP, and this returns the servo to trim before the
        // camera tilts. For a function that is not momentary the record is NONE and nothing is
        // undone.
        handle_jsbutton_release(button);
    }
    // Tested after the undoing above, so that a shift change to an unassigned function still ends
    // a momentary action.
    if (function == NONE) {
        return;
    }

    if (!held) {
        on_first_press(function);
    }
    while_pressed(function);
    for (const RelayButtons& relay : RELAY_BUTTONS) {
        if (press_relay(relay, function, held)) {
            _momentary[button] = function;
        }
    }
    for (const ServoButtons& servo : SERVO_BUTTONS) {
        if (press_servo(servo, function, held)) {
            _momentary[button] = function;
        }
    }
}

void Joystick::handle_jsbutton_release(uint8_t button)
{
    // The record is cleared as it is read, so a second release finds NONE, matches no row and
    // moves nothing.
    const ButtonFunction function = std::exchange(_momentary[button], NONE);
    for (const RelayButtons& relay : RELAY_BUTTONS) {
        if (function == relay.momentary) {
            QX::relay()->set(relay.relay, false);
        }
    }
    for (const ServoButtons& servo : SERVO_BUTTONS) {
        if (function == servo.min_momentary || function == servo.max_momentary) {
            servo.move_to(servo.channel().get_trim());
        }
    }
}

void Joystick::on_first_press(ButtonFunction function)
{
    switch (function) {
    case ARM_TOGGLE:
        // The toggle disarms an armed vehicle and stops there; a disarmed one falls through to the
        // same arming as ARM.
        if (_vehicle._motors.armed()) {
            _vehicle._arming.disarm(QX_Arming::Method::MAVLINK);
            break;
        }
        [[fallthrough]];
    case ARM:
        // Held, an arm button would arm again at once after any disarm: the station's, a failsafe's or a motor test's.
        _vehicle._arming.arm(QX_Arming::Method::MAVLINK);
        break;
    case VIDEO_TOGGLE:
        _video_toggle = !_video_toggle;
        send_text(MAV_SEVERITY_INFO, _video_toggle ? "Video Toggle: Source 2" : "Video Toggle: Source 1");
        break;
    case LIGHTS1_CYCLE:
    case LIGHTS2_CYCLE:
        cycle_light(function == LIGHTS1_CYCLE ? _lights1 : _lights2);
        break;
    case LIGHTS1_BRIGHTER:
    case LIGHTS1_DIMMER:
        step_light(_lights1, function == LIGHTS1_BRIGHTER ? 1 : -1);
        break;
    case LIGHTS2_BRIGHTER:
    case LIGHTS2_DIMMER:
        step_light(_lights2, function == LIGHTS2_BRIGHTER ? 1 : -1);
        break;
    case GAIN_TOGGLE:
        toggle_gain();
        break;
    case GAIN_UP:
    case GAIN_DOWN:
        step_gain(function == GAIN_UP ? 1 : -1);
        break;
    case INPUT_HOLD:
        // With the stick on roll and pitch, this button levels the vehicle in while_pressed
        // instead. Disarmed, it does neither.
        if (_vehicle._motors.armed() && !_roll_pitch_flag) {
            hold_input();
        }
        break;
    case ROLL_PITCH_TOGGLE:
        _roll_pitch_flag = !_roll_pitch_flag;
        _rollTrim = _pitchTrim = 0; // or a stick that was off centre would go on turning the vehicle
        send_text(MAV_SEVERITY_INFO, _roll_pitch_flag ? "#Attitude Control" : "#Movement Control");
        break;
    default:
        // On the press alone: held, a mode button would take back at once the mode that a failsafe or the station
        // chose since, and repeat a refusal's texts and error records with every message.
        for (const auto& [mode_function, mode] : MODE_BUTTONS) {
            if (function == mode_function) {
                _vehicle.set_mode(mode, ModeReason::JOYSTICK);
            }
        }
        break;
    }
}

// Runs on the first press as well as on held calls, after on_first_press, so what stands here must
// bear repeating.
void Joystick::while_pressed(ButtonFunction function)
{
    switch (function) {
    case DISARM:
        _vehicle._arming.disarm(QX_Arming::Method::MAVLINK);
        break;
    case MOUNT_CENTRE:
        centre_mount();
        break;
    case MOUNT_TILT_UP:
    case MOUNT_TILT_DOWN:
        _cam_tilt = function == MOUNT_TILT_UP ? HIGH_US : LOW_US;
        break;
    case MOUNT_PAN_RIGHT:
    case MOUNT_PAN_LEFT:
        _cam_pan = function == MOUNT_PAN_RIGHT ? HIGH_US : LOW_US;
        break;
    case ROLL_TRIM_UP:
    case ROLL_TRIM_DOWN:
        trim_attitude(function == ROLL_TRIM_UP ? 1 : -1, 0);
        break;
    case PITCH_TRIM_UP:
    case PITCH_TRIM_DOWN:
        trim_attitude(0, function == PITCH_TRIM_UP ? 1 : -1);
        break;
    case INPUT_HOLD:
        // The other half of INPUT_HOLD: levelling is asked for again on each call while the button
        // is down.
        if (_vehicle._motors.armed() && _roll_pitch_flag) {
            _vehicle._hold.level();
        }
        break;
    default:
        break;
    }
}

void Joystick::step_light(Light& light, int direction)
{
    const RC_Channel& input = *rc().channel(light.input);
    const int32_t off_us = input.get_radio_min(), full_us = input.get_radio_max();
    // At least one step, which keeps a setting of 0 from dividing by zero. The division drops the
    // remainder: 1100 to 1900 in 3 steps gives 266, so presses reach 1366, 1632, 1898 and, by the
    // clamp, 1900 on the fourth.
    const int32_t step_us = (full_us - off_us) / std::max<int32_t>(params.lights_steps, 1);
    light.pulse_us = constrain_value(light.pulse_us + direction * step_us, off_us, full_us);
}

void Joystick::cycle_light(Light& light)
{
    step_light(light, light.increasing ? 1 : -1);
    const RC_Channel& input = *rc().channel(light.input);
    // Turns round at either end, so one button climbs to full and then descends to off. The test
    // follows the step, so the press that arrives at an end already sets the direction for the
    // next.
    if (light.pulse_us >= input.get_radio_max() || light.pulse_us <= input.get_radio_min()) {
        light.increasing = !light.increasing;
    }
}

void Joystick::trim_attitude(int roll_steps, int pitch_steps)
{
    AttitudeHold& hold = _vehicle._hold;
    // In the body frame the present attitude target is turned by a small rotation vector, about
    // 0.0087 rad a step, and held as a whole. Otherwise the step is added to the stored roll and
    // pitch angles in centidegrees.
    if (_vehicle.pilot_uses_body_frame()) {
        Quaternion target = _vehicle._attitude_control.get_attitude_target_quat();
        target.rotate(Vector3f(roll_steps, pitch_steps, 0) * cd_to_rad(TRIM_STEP_CD));
        hold.hold(target);
    } else {
        hold.last_roll += roll_steps * TRIM_STEP_CD;
        hold.last_pitch += pitch_steps * TRIM_STEP_CD;
    }
}
