#include "vehicle/dovra.h"

#include <algorithm>

using enum control_mode_t;

struct Dovra::Mode {
    control_mode_t number;
    bool (Dovra::*init)(); ///< may refuse; it still sees the old mode and the one before that
    void (Dovra::*run)();
    bool steers_itself;
};

const Dovra::Mode* Dovra::find_mode(control_mode_t mode)
{
    static constexpr Mode MODES[] = {
        {MANUAL, &Dovra::manual_init, &Dovra::manual_run, false},
        {STABILIZE, &Dovra::stabilize_init, &Dovra::stabilize_run, false},
        {ALT_HOLD, &Dovra::althold_init, &Dovra::althold_run, false},
        {ACRO, &Dovra::acro_init, &Dovra::acro_run, false},
        {POSHOLD, &Dovra::poshold_init, &Dovra::poshold_run, false},
        {AUTO, &Dovra::auto_init, &Dovra::auto_run, true},
        {GUIDED, &Dovra::guided_init, &Dovra::guided_run, true},
        {CIRCLE, &Dovra::circle_init, &Dovra::circle_run, true},
        {SURFACE, &Dovra::surface_init, &Dovra::surface_run, true},
        {MOTOR_DETECT, &Dovra::motordetect_init, &Dovra::motordetect_run, false},
    };
    const Mode* const found = std::ranges::find(MODES, mode, &Mode::number);
    return found != std::end(MODES) ? found : nullptr;
}

bool Dovra::mode_requires_GPS(control_mode_t mode)
{
    return mode == AUTO || mode == GUIDED || mode == CIRCLE || mode == POSHOLD;
}

bool Dovra::mode_has_manual_throttle(control_mode_t mode)
{
    return mode == STABILIZE || mode == ACRO || mode == MANUAL;
}

bool Dovra::set_mode(control_mode_t mode, ModeReason reason)
{
    if (mode == _control_mode) {
        _previous_mode = mode;
        control_mode_reason = reason;
        return true;
    }

    const Mode* const next = find_mode(mode);
    if (next == nullptr || !(this->*next->init)()) {
        log_error(LogErrorSubsystem::FLIGHT_MODE, LogErrorCode(mode));
        return false;
    }

    if (_control_mode == AUTO) {
        if (_mission.state() == QX_Mission::MISSION_RUNNING) {
            _mission.stop();
        }
        _mount.set_mode_to_default();
    }
    _previous_mode = _control_mode.exchange(mode);
    control_mode_reason = reason;

    _logger.Write_Mode(get_mode(), reason);
    _gcs.send_message(MSG_HEARTBEAT);
    QX_Notify::flags.autopilot_mode = next->steers_itself;
    _fence.manual_recovery_start();
    return true;
}

void Dovra::update_flight_mode()
{
    (this->*find_mode(_control_mode)->run)();
}

/// What every mode does while disarmed. The depth controller starts from this throttle when the vehicle arms.
void Dovra::idle(float throttle)
{
    _motors.set_desired_spool_state(QX_Motors::DesiredSpoolState::GROUND_IDLE);
    _attitude_control.set_throttle_out(throttle, true, _params.throttle_filter_hz);
    _attitude_control.relax_attitude_controllers();
}

void Dovra::pass_pilot_translation()
{
    _motors.set_forward(_channel_forward.norm_input());
    _motors.set_lateral(_channel_lateral.norm_input());
}

/// The position controller asks for lean angles; this vehicle pushes instead. Returns forward and lateral thrust.
Vector2f Dovra::translate_pos_control_rp() const
{
    // Taken within its bounds here too: this may run before the pilot's conversions have pulled a new value into them.
    const float full_thrust_cd = lean_angle_max_cd();
    const auto thrust = [&](float angle_cd) { return constrain_value(std::trunc(angle_cd) / full_thrust_cd, -1, 1); };
    return {thrust(-_pos_control.get_pitch_cd()), thrust(_pos_control.get_roll_cd())};
}

/// Follows a horizontal update of the position controller: pushes as it asks, and runs its vertical axis.
void Dovra::drive_to_position_target()
{
    const Vector2f thrust = translate_pos_control_rp();
    _motors.set_forward(thrust.x);
    _motors.set_lateral(thrust.y);
    _pos_control.update_z_controller();
}

void Dovra::use_pilot_vertical_limits()
{
    _pos_control.set_max_speed_accel_z(-get_pilot_speed_dn(), get_pilot_speed_up(), _params.pilot_accel_z_cmss);
    _pos_control.set_correction_speed_accel_z(-get_pilot_speed_dn(), get_pilot_speed_up(), _params.pilot_accel_z_cmss);
}

void Dovra::use_waypoint_vertical_limits()
{
    _pos_control.set_max_speed_accel_z(_wp_nav.get_default_speed_down(), _wp_nav.get_default_speed_up(),
                                       _wp_nav.get_accel_z());
    _pos_control.set_correction_speed_accel_z(_wp_nav.get_default_speed_down(), _wp_nav.get_default_speed_up(),
                                              _wp_nav.get_accel_z());
}

void Dovra::use_waypoint_horizontal_limits()
{
    _pos_control.set_max_speed_accel_xy(_wp_nav.get_default_speed_xy(), _wp_nav.get_wp_acceleration());
    _pos_control.set_correction_speed_accel_xy(_wp_nav.get_default_speed_xy(), _wp_nav.get_wp_acceleration());
}
