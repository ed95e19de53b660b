/*
 * Orbits a point through the circle navigator while the pilot sets climb rate and lean, and can
 * take over the heading by moving the yaw stick.
 */
#include "vehicle/dovra.h"

bool Dovra::circle_init()
{
    if (!position_ok()) {
        return false;
    }
    _circle_yaw_override = false;
    use_waypoint_horizontal_limits();
    use_pilot_vertical_limits();
    _circle_nav.init();
    return true;
}

void Dovra::circle_run()
{
    // Passed in again on each pass, so limits changed while circling take effect.
    _pos_control.set_max_speed_accel_xy(_wp_nav.get_default_speed_xy(), _wp_nav.get_wp_acceleration());
    _pos_control.set_max_speed_accel_z(-get_pilot_speed_dn(), get_pilot_speed_up(), _params.pilot_accel_z_cmss);
    if (!_motors.armed()) {
        idle();
        return;
    }
    spool_up();
    // The stick's 0 to 1 becomes 0 to 1000, so a centred 0.5 asks for 500.
    failsafe_terrain_set_status(
        _circle_nav.update(get_pilot_desired_climb_rate(_channel_throttle.norm_input() * 1000)));

    // Once the pilot has turned the vehicle, the heading stays the pilot's.
    const Vector2f lean_cd = raw_lean_angles();
    const float yaw_rate_cds = pilot_yaw_rate_override();
    _circle_yaw_override |= !is_zero(yaw_rate_cds);
    if (_circle_yaw_override) {
        _attitude_control.input_euler_angle_roll_pitch_euler_rate_yaw(lean_cd.x, lean_cd.y, yaw_rate_cds);
    } else {
        _attitude_control.input_euler_angle_roll_pitch_yaw(lean_cd.x, lean_cd.y, _circle_nav.get_yaw(), true);
    }
    // Comes after the circle update, whose result it turns into thrust.
    drive_to_position_target();
}
