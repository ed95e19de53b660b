/*
 * Holds depth at any attitude, while the pilot moves the depth target with the sticks. On an armed
 * pass the attitude is handled first; then the sticks become a climb rate that moves the target
 * within surface and bottom limits, and the vertical controller's output is shared among the body
 * axes. While disarmed, the target is reset on every pass, so that arming starts from the present
 * depth.
 */
#include "vehicle/dovra.h"

#include <algorithm>

namespace {

constexpr float SEED_FILTER_HZ = 100;
constexpr float BELOW_SURFACE_CM = 5;
constexpr float ABOVE_BOTTOM_CM = 10;

} // namespace

bool Dovra::althold_init()
{
    if (!control_check_barometer()) {
        return false;
    }
    use_pilot_vertical_limits();
    _attitude_control.relax_attitude_controllers();
    reset_depth_hold();
    if (_previous_mode != control_mode_t::STABILIZE) {
        _hold.level();
    }
    _hold.held_heading_cd = _ahrs.yaw_cd;
    return true;
}

void Dovra::althold_run()
{
    if (!_motors.armed()) {
        idle(DEPTH_HOLD_NEUTRAL_THROTTLE);
        reset_depth_hold();
        hold_level_at_present_heading();
        return;
    }
    handle_attitude();
    control_depth();
}

void Dovra::reset_depth_hold()
{
    // Neutral throttle goes in first because the vertical controller starts from it, and the
    // target comes last so that initialising the controller does not replace it.
    _attitude_control.set_throttle_out(DEPTH_HOLD_NEUTRAL_THROTTLE, true, SEED_FILTER_HZ);
    _pos_control.init_z_controller();
    _pos_control.set_alt_target_with_slew(stopping_distance());
}

/// The altitude at which a descent at the present speed would come to rest, in centimetres.
double Dovra::stopping_distance() const
{
    // The floor of 1 keeps the division finite. At -500 cm, sinking at 20 cm/s with 100 cm/s/s,
    // the result is -500 - 400 / 200 = -502.
    const double accel_cmss = std::max<double>(_params.pilot_accel_z_cmss, 1);
    return _inertial_nav.get_altitude() - sq(_inertial_nav.get_velocity_z()) / (2 * accel_cmss);
}

// Holds depth at any attitude: what the sticks ask along the vertical becomes a climb rate, and the controller's answer
// is shared among the thrusters that point that way.
void Dovra::control_depth()
{
    const Matrix3f& body_to_earth = _ahrs.get_rotation_body_to_ned();
    const float forward = _channel_forward.norm_input();
    const float lateral = _channel_lateral.norm_input();
    const float throttle = _channel_throttle.norm_input();

    // The stick vector is the wanted thrust reversed, so its downward part in the earth frame is
    // the upward push. With the nose straight down and throttle centred, full forward gives -1, a
    // descent.
    const float upward_stick = (body_to_earth * Vector3f(-forward, -lateral, (throttle - 0.5f) * 2)).z;
    move_depth_target(get_pilot_desired_climb_rate(500 + get_pilot_speed_up() * upward_stick));
    _pos_control.update_z_controller();

    const float lift = constrain_value((_motors.get_throttle_in() - 0.5f) * 2, -1, 1);
    const Vector3f lift_in_body = body_to_earth.mul_transpose({0, 0, lift});
    const float tilt = body_to_earth.column(2).xy().length();
    _motors.set_throttle(lift_in_body.z + throttle * tilt);
    // With the nose straight up, a lift of 0.2 becomes -0.2 along body x, so subtracting it pushes
    // forward by 0.2.
    _motors.set_forward(forward - lift_in_body.x);
    _motors.set_lateral(lateral - lift_in_body.y);
}

/// Keeps the target in the water: under the surface, and off the bottom.
void Dovra::move_depth_target(float climb_rate_cms)
{
    const bool too_high = _vehicle_state.at_surface || _pos_control.get_pos_target_cm().z > _params.surface_depth_cm;
    const bool too_low = _vehicle_state.at_bottom;
    _pos_control.set_pos_target_z_from_climb_rate_cm(
        constrain_value(climb_rate_cms, too_low ? 0 : -get_pilot_speed_dn(), too_high ? 0 : get_pilot_speed_up()));

    const double target_cm = _pos_control.get_pos_target_cm().z;
    // The surface wins if both limits apply. With a surface depth of -10 the target is at most
    // -15.
    if (too_high) {
        _pos_control.set_alt_target_with_slew(std::min<double>(_params.surface_depth_cm - BELOW_SURFACE_CM, target_cm));
    } else if (too_low) {
        _pos_control.set_alt_target_with_slew(
            std::max<double>(_inertial_nav.get_altitude() + ABOVE_BOTTOM_CM, target_cm));
    }
}

void Dovra::update_poscon_alt_max()
{
    const bool fenced = (_fence.get_enabled_fences() & JQ_Fence::TYPE_ALT_MAX) != 0;
    _pos_control.alt_max_cm = fenced ? _fence.get_safe_alt_max() * 100 : _params.surface_depth_cm.get();
    _pos_control.alt_min_cm = fenced ? _fence.get_safe_alt_min() * 100 : 0;
}
