/*
 * Holds position, depth and heading while letting the pilot push the vehicle elsewhere. Each armed
 * pass adds the position controller's correction and the stick to the forward and lateral output
 * that control_depth leaves, so control_depth has to run before them.
 */
#include "vehicle/dovra.h"

namespace {

constexpr float STICK_MOVES_HOLD_POINT_ABOVE = 0.1f;

} // namespace

bool Dovra::poshold_init()
{
    if (!position_ok()) {
        return false;
    }
    use_waypoint_horizontal_limits();
    use_pilot_vertical_limits();
    _pos_control.init_xy_controller_stopping_point();
    reset_depth_hold();
    _hold.held_heading_cd = _ahrs.yaw_cd;
    return true;
}

void Dovra::poshold_run()
{
    if (!_motors.armed()) {
        idle(DEPTH_HOLD_NEUTRAL_THROTTLE);
        _pos_control.relax_velocity_controller_xy();
        _pos_control.relax_z_controller(QX_Motors6DOF::NEUTRAL_THROTTLE);
        // Following the heading while disarmed keeps the vehicle from swinging back to an old one
        // when it is armed.
        _hold.held_heading_cd = _ahrs.yaw_cd;
        return;
    }
    spool_up();

    const Vector2f stick(_channel_forward.norm_input(), _channel_lateral.norm_input());
    const bool can_hold = position_ok();
    // While the stick is pushed, or the position is lost, the hold point moves along with the
    // vehicle, so letting go stops it there instead of pulling it back.
    if (!can_hold || std::max(std::abs(stick.x), std::abs(stick.y)) > STICK_MOVES_HOLD_POINT_ABOVE) {
        _pos_control.init_xy_controller_stopping_point();
    }
    Vector2f correction;
    if (can_hold) {
        correction = translate_pos_control_rp();
        _pos_control.update_xy_controller();
    }

    steer_heading(get_pilot_desired_lean_angles(_shared_params.angle_max), pilot_yaw_rate_at_gain());
    control_depth();

    // The stick is in what control_depth left, too: it counts twice, to overcome the hold.
    _motors.set_forward(_motors.get_forward() + correction.x + stick.x);
    _motors.set_lateral(_motors.get_lateral() + correction.y + stick.y);
}
