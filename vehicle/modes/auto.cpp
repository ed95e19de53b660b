/*
 * Flies the stored mission by running the step that was last started. auto_run first lets the
 * mission advance, then picks a run method by _auto_submode, which the start methods set along
 * with the target of their step. Waypoint, hold and circle-approach steps share the waypoint
 * navigator. Terrain recovery stops the mission, seeks a height at which the rangefinder reads the
 * bottom, and resumes the mission once that reading has lasted.
 */
#include "vehicle/dovra.h"

using enum AutoSubmode;
using enum HeadingMode;

namespace {

constexpr uint16_t HOME_AND_ONE_COMMAND = 2;
constexpr float NEAR_CIRCLE_CM = 300;
constexpr float NEAR_CENTRE_CM = 500;
constexpr uint32_t RANGE_STEADY_MS = 1500;

} // namespace

bool Dovra::auto_init()
{
    if (!position_ok() || _mission.num_commands() < HOME_AND_ONE_COMMAND) {
        return false;
    }
    // Set before the mission starts, so that a command it starts can replace this submode. Holding
    // covers the time before any step has begun.
    _auto_submode = AUTO_HOLD_POSITION;
    // auto_wp_start leaves a heading on a point of interest alone, so one left from an earlier run
    // would otherwise steer the new one.
    if (_auto_heading_mode == HEADING_ROI) {
        _auto_heading_mode = HEADING_PILOT;
    }
    _wp_nav.wp_and_spline_init();
    guided_limit_clear();
    _mission.start_or_resume();
    return true;
}

void Dovra::auto_run()
{
    // Runs first because a command may change the submode, which the dispatch below then obeys on
    // the same pass.
    _mission.update();

    // Tested ahead of the armed check because guided_run idles by itself when disarmed and also
    // re-initialises the position controllers.
    if (_auto_submode == AUTO_GUIDED_STEP) {
        guided_run();
    } else if (!_motors.armed()) {
        idle();
    } else if (_auto_submode == AUTO_CIRCLE) {
        auto_circle_run();
    } else if (_auto_submode == AUTO_HOLD_POSITION) {
        auto_loiter_run();
    } else if (_auto_submode == AUTO_TERRAIN_RECOVERY) {
        auto_terrain_recover_run();
    } else {
        auto_wp_run();
    }
}

void Dovra::auto_wp_start(const Location& destination)
{
    _auto_submode = AUTO_WAYPOINT;
    if (!_wp_nav.set_wp_destination_loc(destination)) {
        failsafe_terrain_on_event();
    } else if (_auto_heading_mode != HEADING_ROI) {
        set_auto_yaw_mode(get_default_auto_yaw_mode(false));
    }
}

void Dovra::follow_waypoint_leg()
{
    spool_up();
    failsafe_terrain_set_status(_wp_nav.update_wpnav());
    drive_to_position_target();
}

void Dovra::auto_wp_run()
{
    follow_waypoint_leg();
    steer_with_auto_heading(get_pilot_desired_lean_angles(_shared_params.angle_max));
}

bool Dovra::auto_loiter_start()
{
    if (!position_ok()) {
        return false;
    }
    _auto_submode = AUTO_HOLD_POSITION;
    Vector3f stopping_point;
    _wp_nav.get_wp_stopping_point(stopping_point);
    _wp_nav.set_wp_destination(stopping_point);
    _auto_heading_mode = HEADING_PILOT;
    return true;
}

void Dovra::auto_loiter_run()
{
    follow_waypoint_leg();
    const Vector2f lean_cd = get_pilot_desired_lean_angles(_shared_params.angle_max);
    _attitude_control.input_euler_angle_roll_pitch_euler_rate_yaw(
        lean_cd.x, lean_cd.y, _failsafe.pilot_input ? 0 : pilot_yaw_rate_override());
}

void Dovra::auto_circle_movetoedge_start(const Location& centre, float radius_m)
{
    _circle_nav.set_center(centre);
    // A radius of zero keeps the one already set; otherwise metres become centimetres, so 5 gives
    // 500.
    if (!is_zero(radius_m)) {
        _circle_nav.set_radius(radius_m * 100);
    }

    Vector3f edge_cm;
    _circle_nav.get_closest_point_on_circle(edge_cm);
    const Vector3f& position_cm = _inertial_nav.get_position();
    if ((edge_cm - position_cm).length() <= NEAR_CIRCLE_CM) {
        auto_circle_start();
        return;
    }

    _auto_submode = AUTO_CIRCLE_APPROACH;
    Location edge(edge_cm, Location::AltFrame::ABOVE_ORIGIN);
    edge.set_alt_cm(centre.alt, centre.get_alt_frame());
    if (!_wp_nav.set_wp_destination_loc(edge)) {
        failsafe_terrain_on_event();
    }

    // From inside the circle the vehicle would turn outward, only to turn back at the edge.
    const float to_centre_cm = get_horizontal_distance_cm(position_cm, _circle_nav.get_center().to_float());
    // With a radius of 1000 cm, a vehicle 1500 cm from the centre takes the default heading, and
    // one at 500 cm leaves it to the pilot. For a circle smaller than 500 cm, that floor decides
    // instead.
    const bool outside = to_centre_cm > std::max(_circle_nav.get_radius(), NEAR_CENTRE_CM);
    set_auto_yaw_mode(outside ? get_default_auto_yaw_mode(false) : HEADING_PILOT);
}

void Dovra::auto_circle_start()
{
    _auto_submode = AUTO_CIRCLE;
    _circle_nav.init(_circle_nav.get_center(), _circle_nav.center_is_terrain_alt());
}

void Dovra::auto_circle_run()
{
    spool_up();
    failsafe_terrain_set_status(_circle_nav.update());
    drive_to_position_target();
    const Vector2f lean_cd = raw_lean_angles();
    _attitude_control.input_euler_angle_roll_pitch_yaw(lean_cd.x, lean_cd.y, _circle_nav.get_yaw(), true);
}

void Dovra::auto_nav_guided_start()
{
    _auto_submode = AUTO_GUIDED_STEP;
    // Called directly, not through guided_switch_to, so that a second guided step starts afresh
    // even if the submode has not changed.
    guided_start(GuidedSubmode::GUIDED_TARGET_WAYPOINT);
    guided_limit_init_time_and_pos();
}

/// The way in which the bottom lies out of range: -1 to descend, 1 to climb, 0 in range. Nothing without a reading.
std::optional<int> Dovra::way_into_range() const
{
    switch (_rangefinder.status_orient(DOWNWARD)) {
    case RangeFinder::Status::OutOfRangeHigh:
        return -1;
    case RangeFinder::Status::OutOfRangeLow:
        return 1;
    case RangeFinder::Status::Good:
        return 0;
    default:
        return std::nullopt;
    }
}

bool Dovra::auto_terrain_recover_start()
{
    // Refuses before anything changes: without a reading there is no telling which way to go, and
    // the mission is left as it was.
    if (!way_into_range()) {
        return false;
    }
    _auto_submode = AUTO_TERRAIN_RECOVERY;
    _auto.recovery_timeout.restart();
    _auto.rangefinder_recovery_ms.reset();
    _mission.stop();

    _loiter_nav.clear_pilot_desired_acceleration();
    _loiter_nav.init_target();
    _pos_control.relax_z_controller(QX_Motors6DOF::NEUTRAL_THROTTLE);
    use_waypoint_vertical_limits();
    send_text(MAV_SEVERITY_WARNING, "Attempting auto failsafe recovery");
    return true;
}

// Holds position, and climbs or descends until the rangefinder has the bottom again.
void Dovra::auto_terrain_recover_run()
{
    const std::optional<int> way = way_into_range();
    // An empty optional also differs from 0, so a lost reading restarts the wait just as an
    // out-of-range one does. A reading in range but not healthy leaves the start time alone.
    if (way != 0) {
        _auto.rangefinder_recovery_ms.reset();
    } else if (_downward_range.healthy) {
        watch_rangefinder_recovery();
    }
    if (!way) {
        send_text(MAV_SEVERITY_CRITICAL, "Terrain failsafe recovery failure: No Rangefinder!");
        failsafe_terrain_act();
        return;
    }
    if (_auto.recovery_timeout.expired()) {
        send_text(MAV_SEVERITY_CRITICAL, "Terrain failsafe recovery timeout!");
        failsafe_terrain_act();
    }

    spool_up();
    _loiter_nav.update(true);
    _pos_control.set_pos_target_z_from_climb_rate_cm(
        *way * (*way > 0 ? _wp_nav.get_default_speed_up() : _wp_nav.get_default_speed_down()));
    drive_to_position_target();
    const Vector2f lean_cd = get_pilot_desired_lean_angles(_shared_params.angle_max);
    _attitude_control.input_euler_angle_roll_pitch_euler_rate_yaw(lean_cd.x, lean_cd.y, 0);
}

void Dovra::watch_rangefinder_recovery()
{
    // The unsigned difference stays right when the millisecond counter wraps. After a first good
    // pass at 10000 ms, 11500 is not yet enough and 11501 is.
    const uint32_t now_ms = QX_HAL::millis();
    if (!_auto.rangefinder_recovery_ms) {
        _auto.rangefinder_recovery_ms = now_ms;
        _pos_control.relax_z_controller(QX_Motors6DOF::NEUTRAL_THROTTLE);
    } else if (now_ms - *_auto.rangefinder_recovery_ms > RANGE_STEADY_MS) {
        send_text(MAV_SEVERITY_INFO, "Terrain failsafe recovery successful!");
        failsafe_terrain_set_status(true);
        _failsafe.terrain = false;
        // Back to holding before the mission resumes, so that the resumed command can set its own
        // submode.
        _auto_submode = AUTO_HOLD_POSITION;
        _mission.resume();
    }
}
