/*
 * Turns stick movements into attitude and keeps that attitude when the sticks are centred, with
 * throttle passed on directly and no depth hold. An attitude commanded from elsewhere goes first,
 * and then the pilot's rates are applied in the body or the earth frame. The branches share the
 * angles in _hold, so each one that turns the vehicle must update them, or the next would pull it
 * back.
 */
#include "vehicle/dovra.h"

namespace {

// In centidegrees per second: demands up to half a degree per second count as a centred stick.
constexpr float STICK_ACTIVE_ABOVE = 50;

bool is_active(float demand)
{
    return std::abs(demand) > STICK_ACTIVE_ABOVE;
}

} // namespace

bool Dovra::stabilize_init()
{
    _pos_control.set_pos_target_z_cm(0);
    // Coming from ALT_HOLD, the held roll and pitch are kept; from other modes the vehicle starts
    // level.
    if (_previous_mode != control_mode_t::ALT_HOLD) {
        _hold.level();
    }
    _hold.held_heading_cd = _ahrs.yaw_cd;
    return true;
}

void Dovra::stabilize_run()
{
    if (!_motors.armed()) {
        idle();
        hold_level_at_present_heading();
        return;
    }
    handle_attitude();
    _attitude_control.set_throttle_out(_channel_throttle.norm_input(), false, _params.throttle_filter_hz);
    pass_pilot_translation();
}

void Dovra::hold_level_at_present_heading()
{
    _hold.level();
    _hold.held_heading_cd = _ahrs.yaw_cd;
}

// The sticks turn the vehicle, and it keeps the attitude in which they leave it.
void Dovra::handle_attitude()
{
    _pos_control.set_max_speed_accel_z(-get_pilot_speed_dn(), get_pilot_speed_up(), _params.pilot_accel_z_cmss);
    spool_up();

    if (_hold.commanded_recently.is_open()) {
        Vector3f euler;
        _hold.commanded.to_euler(euler.x, euler.y, euler.z);
        // Also stored as the held attitude, so that when the window closes the vehicle stays there
        // instead of returning to the earlier one.
        _hold.hold(_hold.commanded);
        _attitude_control.input_euler_angle_roll_pitch_yaw(rad_to_cd(euler.x), rad_to_cd(euler.y), rad_to_cd(euler.z),
                                                           true);
        return;
    }

    const Vector3f rates_cds(get_pilot_desired_lean_angles(_attitude_control.get_althold_lean_angle_max()),
                             pilot_yaw_rate_at_gain());
    if (pilot_uses_body_frame()) {
        steer_in_body_frame(rates_cds);
    } else {
        steer_in_earth_frame(rates_cds);
    }
}

void Dovra::steer_in_body_frame(const Vector3f& rates_cds)
{
    if (is_active(rates_cds.x) || is_active(rates_cds.y) || is_active(rates_cds.z)) {
        _attitude_control.input_rate_bf_roll_pitch_yaw(rates_cds.x, rates_cds.y, rates_cds.z);
        // Keeps the controller's target, not the measured attitude, so releasing the sticks does
        // not make the target jump.
        _hold.hold(_attitude_control.get_attitude_target_quat());
    } else {
        _attitude_control.input_euler_angle_roll_pitch_yaw(_hold.last_roll, _hold.last_pitch, _hold.held_heading_cd,
                                                           true);
    }
}

void Dovra::steer_in_earth_frame(const Vector3f& rates_cds)
{
    // Roll and pitch sticks act only while there is no yaw demand at all. With one, the stored
    // lean is held and only the heading turns.
    if (is_zero(rates_cds.z) && (is_active(rates_cds.x) || is_active(rates_cds.y))) {
        _hold.last_roll = _ahrs.roll_cd;
        _hold.last_pitch = _ahrs.pitch_cd;
        _hold.held_heading_cd = _ahrs.yaw_cd;
        _attitude_control.input_rate_bf_roll_pitch_yaw(rates_cds.x, rates_cds.y, 0);
    } else {
        steer_heading({float(_hold.last_roll), float(_hold.last_pitch)}, rates_cds.z);
    }
}

/// Turns at the pilot's rate, and holds the heading that the turn comes to rest on.
void Dovra::steer_heading(const Vector2f& lean_cd, float yaw_rate_cds)
{
    if (!is_zero(yaw_rate_cds)) {
        _hold.last_pilot_yaw_input_ms.open();
    }
    // The window stays open for a while after the last demand, so the heading is taken once the
    // turn has died down. Taken at release, it would make the vehicle swing back.
    if (_hold.last_pilot_yaw_input_ms.is_open()) {
        _attitude_control.input_euler_angle_roll_pitch_euler_rate_yaw(lean_cd.x, lean_cd.y, yaw_rate_cds);
        _hold.held_heading_cd = _ahrs.yaw_cd;
    } else {
        _attitude_control.input_euler_angle_roll_pitch_yaw(lean_cd.x, lean_cd.y, _hold.held_heading_cd, true);
    }
}
