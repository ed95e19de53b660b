/*
 * Follows guided targets of four kinds: a waypoint, a velocity, a moving position, or an attitude
 * with a climb rate. A setter first switches to its kind of target, which prepares the controllers
 * through guided_start, and then stores the new values. guided_run carries them out on later
 * passes, both as a mode of its own and as a step of a mission. Targets other than waypoints go
 * stale unless they are renewed. Time, height and distance limits are kept apart from the targets
 * and only tested here.
 */
#include "mavlink/enums/mav_cmd.h"
#include "vehicle/dovra.h"

using enum GuidedSubmode;

bool Dovra::guided_init()
{
    if (!position_ok()) {
        return false;
    }
    guided_start(GUIDED_TARGET_WAYPOINT);
    return true;
}

/// Prepares the controllers for a kind of target, with the vehicle's present motion as the first one.
void Dovra::guided_start(GuidedSubmode submode)
{
    _guided_submode = submode;
    if (submode == GUIDED_TARGET_WAYPOINT) {
        _wp_nav.wp_and_spline_init();
        // The copy keeps the argument apart from the navigator's own destination while that is
        // being replaced.
        _wp_nav.set_wp_destination(Vector3f(_wp_nav.get_wp_destination()));
        set_auto_yaw_mode(get_default_auto_yaw_mode(false));
        return;
    }

    if (submode == GUIDED_TARGET_VELOCITY) {
        use_pilot_vertical_limits();
    } else {
        use_waypoint_vertical_limits();
        set_auto_yaw_mode(HeadingMode::HEADING_PILOT);
    }
    _pos_control.init_z_controller();
    // An attitude target holds no horizontal position, so only the vertical controller is prepared
    // for it.
    if (submode != GUIDED_TARGET_ANGLE) {
        _pos_control.init_xy_controller();
    }

    // If the first target is refused, the vehicle must stay here and not make for an old one.
    _guided.posvel_pos_target_cm = _pos_control.get_pos_target_cm();
    _guided.posvel_vel_target_cms.zero();
}

void Dovra::guided_switch_to(GuidedSubmode submode)
{
    // A stream of targets of one kind must not restart the controllers each time, so only a change
    // of kind does.
    if (submode != _guided_submode) {
        guided_start(submode);
    }
}

bool Dovra::takes_guided_targets() const
{
    return _control_mode == control_mode_t::GUIDED ||
           (_control_mode == control_mode_t::AUTO && _auto_submode == AutoSubmode::AUTO_GUIDED_STEP);
}

/// Logs a refusal.
bool Dovra::inside_fence(const Location& destination)
{
    const bool inside = _fence.check_destination_within_fence(destination);
    if (!inside) {
        log_error(LogErrorSubsystem::NAVIGATION, LogErrorCode::DESTINATION_OUTSIDE_FENCE);
    }
    return inside;
}

bool Dovra::guided_set_destination(const Vector3f& destination)
{
    // The switch comes before the fence check, so a refused destination still ends an earlier kind
    // of target, and the one that guided_start chose stands.
    guided_switch_to(GUIDED_TARGET_WAYPOINT);
    if (!inside_fence({destination, Location::AltFrame::ABOVE_ORIGIN})) {
        return false;
    }
    _wp_nav.set_wp_destination(destination);
    Log_Write_GuidedTarget(destination, {});
    return true;
}

bool Dovra::guided_set_destination(const Location& destination)
{
    guided_switch_to(GUIDED_TARGET_WAYPOINT);
    if (!inside_fence(destination)) {
        return false;
    }
    if (!_wp_nav.set_wp_destination_loc(destination)) {
        log_error(LogErrorSubsystem::NAVIGATION, LogErrorCode::DESTINATION_REFUSED);
        return false;
    }
    Log_Write_GuidedTarget(Vector3i(destination.lat, destination.lng, destination.alt).to_float(), {});
    return true;
}

void Dovra::guided_set_velocity(const Vector3f& velocity)
{
    guided_switch_to(GUIDED_TARGET_VELOCITY);
    _guided.update_time_ms.restart();
    _pos_control.set_vel_desired_cms(velocity);
}

bool Dovra::guided_set_destination_posvel(const Vector3f& destination, const Vector3f& velocity)
{
    guided_switch_to(GUIDED_TARGET_POSVEL);
    if (!inside_fence({destination, Location::AltFrame::ABOVE_ORIGIN})) {
        return false;
    }
    // Restarted only once the fence accepts, so refused targets do not keep an old velocity alive.
    _guided.update_time_ms.restart();
    _guided.posvel_pos_target_cm = destination.to_double();
    _guided.posvel_vel_target_cms = velocity;
    Log_Write_GuidedTarget(destination, velocity);
    return true;
}

void Dovra::guided_set_angle(const Quaternion& attitude, float climb_rate_cms)
{
    guided_switch_to(GUIDED_TARGET_ANGLE);
    Vector3f euler;
    attitude.to_euler(euler.x, euler.y, euler.z);
    _guided_angle_state.attitude_cd = euler * rad_to_cd(1.0f);
    _guided_angle_state.climb_rate_cms = climb_rate_cms;
    _guided_angle_state.update_time_ms.restart();
}

bool Dovra::do_guided(const Mission_Command& command)
{
    if (!takes_guided_targets()) {
        return false;
    }
    if (command.id == MAV_CMD_CONDITION_YAW) {
        do_yaw(command);
        return true;
    }
    return command.id == MAV_CMD_NAV_WAYPOINT && guided_set_destination(command.content.location);
}

void Dovra::guided_run()
{
    if (!_motors.armed()) {
        idle();
        // Started anew on each disarmed pass, so that arming begins from the present position with
        // no error built up.
        _pos_control.init_z_controller();
        _pos_control.init_xy_controller();
        return;
    }
    spool_up();
    switch (_guided_submode) {
    case GUIDED_TARGET_WAYPOINT:
        follow_waypoint_leg();
        break;
    case GUIDED_TARGET_VELOCITY:
        guided_velocity_run();
        break;
    case GUIDED_TARGET_POSVEL:
        guided_posvel_run();
        break;
    case GUIDED_TARGET_ANGLE:
        guided_angle_run();
        // Attitude targets carry their own heading, so the shared steering below is skipped.
        return;
    }
    steer_with_auto_heading(raw_lean_angles());
}

void Dovra::guided_velocity_run()
{
    if (_guided.update_time_ms.expired()) {
        // A velocity that is not renewed in time becomes a stop, not a continued run.
        _pos_control.set_vel_desired_cms({});
    }
    const Vector3f velocity = _pos_control.get_vel_desired_cms();

    // The depth target moves with the demand, or the position loop would cancel it.
    _pos_control.set_pos_vel_accel(
        _pos_control.get_pos_target_cm() + Vector3d(0, 0, velocity.z * _pos_control.get_dt()), velocity, {});
    // Horizontally only the velocity is to be followed, so position correction is turned off
    // before the update.
    _pos_control.stop_pos_xy_stabilisation();
    _pos_control.update_xy_controller();
    // Last, because it reads the lean angles that the horizontal update has just produced.
    drive_to_position_target();
}

void Dovra::guided_posvel_run()
{
    if (_guided.update_time_ms.expired()) {
        _guided.posvel_vel_target_cms.zero();
    }
    // At 100 cm/s and a step of 0.02 s the target moves 2 cm. After the timeout the velocity is
    // zero, so the target stays at the last position it reached.
    _guided.posvel_pos_target_cm += (_guided.posvel_vel_target_cms * _pos_control.get_dt()).to_double();

    // The inputs advance what they are given, so they get copies.
    Vector2d pos_xy = _guided.posvel_pos_target_cm.xy();
    Vector2f vel_xy = _guided.posvel_vel_target_cms.xy();
    double pos_z = _guided.posvel_pos_target_cm.z;
    float vel_z = _guided.posvel_vel_target_cms.z;
    _pos_control.input_pos_vel_accel_xy(pos_xy, vel_xy, {}, true);
    _pos_control.input_pos_vel_accel_z(pos_z, vel_z, 0, true);

    _pos_control.update_xy_controller();
    drive_to_position_target();
}

void Dovra::guided_angle_run()
{
    Vector2f lean_cd;
    float climb_rate_cms = 0;
    // An expired target leaves both values at zero: the vehicle levels and stops climbing, still
    // on the last heading given.
    if (!_guided_angle_state.update_time_ms.expired()) {
        lean_cd = _guided_angle_state.attitude_cd.xy();
        // Shortens both angles together and so keeps the direction of lean: under a limit of 3000,
        // (4000, 3000) becomes (2400, 1800).
        lean_cd.limit_length(
            std::min(_attitude_control.get_althold_lean_angle_max(), _attitude_control.lean_angle_max_cd()));
        climb_rate_cms = constrain_value(_guided_angle_state.climb_rate_cms, -_wp_nav.get_default_speed_down(),
                                         _wp_nav.get_default_speed_up());
    }
    _attitude_control.input_euler_angle_roll_pitch_yaw(lean_cd.x, lean_cd.y, _guided_angle_state.attitude_cd.z, true);
    _pos_control.set_pos_target_z_from_climb_rate_cm(climb_rate_cms);
    _pos_control.update_z_controller();

    // No position is held, so the push left from the previous target must end.
    _motors.set_forward(0);
    _motors.set_lateral(0);
}

void Dovra::guided_limit_set(uint32_t timeout_ms, float alt_min_cm, float alt_max_cm, float horiz_max_cm)
{
    _guided_limit.timeout_ms = timeout_ms;
    _guided_limit.alt_min_cm = alt_min_cm;
    _guided_limit.alt_max_cm = alt_max_cm;
    _guided_limit.horiz_max_cm = horiz_max_cm;
}

// guided_limit_set does not touch these two, so they must be taken when the guided step begins, or
// time and distance would count from an older start.
void Dovra::guided_limit_init_time_and_pos()
{
    _guided_limit.start_time_ms = QX_HAL::millis();
    _guided_limit.start_pos = _inertial_nav.get_position();
}

bool Dovra::guided_limit_check() const
{
    const GuidedLimits& limits = _guided_limit;
    const Vector3f& position = _inertial_nav.get_position();
    // Zero switches a limit off, so a height limit of exactly 0 cannot be set. A start at 5000 ms
    // with a timeout of 30000 trips at 35000, and the unsigned difference survives a wrap of the
    // counter.
    return (limits.timeout_ms != 0 && QX_HAL::millis() - limits.start_time_ms >= limits.timeout_ms) ||
           (!is_zero(limits.alt_min_cm) && position.z < limits.alt_min_cm) ||
           (!is_zero(limits.alt_max_cm) && position.z > limits.alt_max_cm) ||
           (limits.horiz_max_cm > 0 && get_horizontal_distance_cm(limits.start_pos, position) > limits.horiz_max_cm);
}
