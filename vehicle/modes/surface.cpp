/*
 * Climbs at the default ascent speed, with lean, yaw and translation left to the pilot, and
 * changes to ALT_HOLD at the surface.
 */
#include "vehicle/dovra.h"

bool Dovra::surface_init()
{
    if (!control_check_barometer()) {
        return false;
    }
    use_pilot_vertical_limits();
    _pos_control.init_z_controller();
    return true;
}

void Dovra::surface_run()
{
    if (!_motors.armed()) {
        idle();
        _pos_control.init_z_controller();
        return;
    }
    spool_up();
    if (_vehicle_state.at_surface) {
        set_mode(control_mode_t::ALT_HOLD, ModeReason::SURFACE_REACHED);
    }

    const Vector2f lean_cd = get_pilot_desired_lean_angles(_shared_params.angle_max);
    _attitude_control.input_euler_angle_roll_pitch_euler_rate_yaw(lean_cd.x, lean_cd.y, pilot_yaw_rate_override());
    _pos_control.set_pos_target_z_from_climb_rate_cm(
        constrain_value(std::abs(_wp_nav.get_default_speed_up()), 1, _pos_control.get_max_speed_up_cms()));
    _pos_control.update_z_controller();
    pass_pilot_translation();
}
