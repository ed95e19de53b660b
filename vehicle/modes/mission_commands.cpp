/*
 * Starts mission commands and judges when they are complete. start_command refuses a location that
 * is not in the water, then sets a target, a timer or a heading; verify_command is polled
 * afterwards and reads what the start left in _auto, so a command has to be started before it is
 * verified. Circles and landings travel in two legs, and it is their verify methods that launch
 * the second one. Positions and depths left at zero are filled in from where the vehicle is.
 */
#include "core/rtc/rtc.h"
#include "mavlink/enums/mav_cmd.h"
#include "vehicle/dovra.h"

#include <cmath>

using AltFrame = Location::AltFrame;

namespace {

// Two degrees to either side, in centidegrees.
constexpr int32_t HEADING_REACHED_WITHIN_CD = 200;

// The altitude is not looked at, so a command can leave out its position and still give a depth.
bool lacks_position(const Location& location)
{
    return location.lat == 0 && location.lng == 0;
}

/// Home is at the surface, so only altitudes at or below home are in the water.
bool is_under_water(const Location& location)
{
    // The sign is checked in whatever frame the altitude came in, and the frame after it: -500
    // above home passes, while -500 in another frame is refused.
    if (location.alt > 0) {
        send_text(MAV_SEVERITY_WARNING, "BAD NAV ALT %0.2f", double(location.alt));
        return false;
    }
    if (location.get_alt_frame() != AltFrame::ABOVE_HOME) {
        send_text(MAV_SEVERITY_WARNING, "BAD NAV AltFrame %d", int(location.get_alt_frame()));
        return false;
    }
    return true;
}

// Drops the depth and keeps the position, so a climb to the result ends directly above the given
// point.
Location surface_above(const Location& location)
{
    return {location.lat, location.lng, 0, AltFrame::ABOVE_HOME};
}

/// A command read back from damaged storage can hold an angle that is not a number, which would turn the vehicle to
/// north. Such a turn is left out.
bool has_usable_angle(const Mission_Command& command)
{
    return std::isfinite(command.content.yaw.angle_deg);
}

} // namespace

bool Dovra::start_command(const Mission_Command& command)
{
    log_mission_command(command);
    const auto& content = command.content;
    // Checked ahead of the switch, so that a refused location leaves the present target and timers
    // untouched.
    if (QX_Mission::stored_in_location(command.id) && !is_under_water(content.location)) {
        return false;
    }

    switch (command.id) {
    case MAV_CMD_NAV_WAYPOINT:
        do_nav_wp(command);
        break;
    // Both kinds of loiter start alike and differ in verify_command: the unlimited one never
    // completes, and the timed one completes once its hold time is over.
    case MAV_CMD_NAV_LOITER_UNLIM:
    case MAV_CMD_NAV_LOITER_TIME:
        do_loiter_unlimited(command);
        break;
    case MAV_CMD_NAV_LOITER_TURNS:
        do_circle(command);
        break;
    case MAV_CMD_NAV_RETURN_TO_LAUNCH:
        auto_wp_start(_ahrs.get_home());
        break;
    case MAV_CMD_NAV_LAND:
        do_surface(command);
        break;
    case MAV_CMD_NAV_GUIDED_ENABLE:
        // With p1 at 0 nothing is started, and verify_command reports the command complete at
        // once.
        if (command.p1 > 0) {
            auto_nav_guided_start();
        }
        break;
    case MAV_CMD_NAV_DELAY:
        do_nav_delay(command);
        break;
    case MAV_CMD_CONDITION_DELAY:
        _auto.wait_start_ms = QX_HAL::millis();
        // wait_value holds milliseconds here and centimetres for CONDITION_DISTANCE, so it has a
        // meaning only together with the command that set it. A delay of 2.5 s is stored as 2500.
        _auto.wait_value = saturate_cast<uint32_t>(content.delay.seconds * 1000);
        break;
    case MAV_CMD_CONDITION_DISTANCE:
        _auto.wait_value = saturate_cast<uint32_t>(content.distance.meters * 100);
        break;
    case MAV_CMD_CONDITION_YAW:
        // A command without a usable angle still counts as started, and verify_command then passes
        // over it, so the mission goes on.
        if (has_usable_angle(command)) {
            do_yaw(command);
        }
        break;
    case MAV_CMD_DO_CHANGE_SPEED:
        // Damaged storage can hold an infinite speed, which would leave the position controller with NaN targets.
        if (const float speed_cms = content.speed.target_ms * 100; speed_cms > 0 && std::isfinite(speed_cms)) {
            _wp_nav.set_speed_xy(speed_cms);
        }
        break;
    case MAV_CMD_DO_SET_HOME:
        do_set_home(command);
        break;
    case MAV_CMD_DO_SET_ROI:
        set_auto_yaw_roi(content.location);
        break;
    case MAV_CMD_DO_MOUNT_CONTROL:
        _mount.set_angle_targets(content.mount_control.roll, content.mount_control.pitch, content.mount_control.yaw);
        break;
    case MAV_CMD_DO_GUIDED_LIMITS:
        guided_limit_set(command.p1 * 1000U, content.guided_limits.alt_min * 100, content.guided_limits.alt_max * 100,
                         content.guided_limits.horiz_max * 100);
        break;
    default:
        return false;
    }
    return true;
}

bool Dovra::verify_command_callback(const Mission_Command& command)
{
    // The mode is tested first because verify_command does more than look: it can start a circle
    // or a climb, or change the yaw mode, which must not happen once the vehicle has left AUTO.
    const bool complete = _control_mode == control_mode_t::AUTO && verify_command(command);
    if (complete) {
        _gcs.send_mission_item_reached_message(command.index);
    }
    return complete;
}

bool Dovra::verify_command(const Mission_Command& command)
{
    switch (command.id) {
    case MAV_CMD_NAV_WAYPOINT:
        return verify_nav_wp(command);
    case MAV_CMD_NAV_LOITER_UNLIM:
        return false;
    case MAV_CMD_NAV_LOITER_TURNS:
        return verify_circle(command);
    case MAV_CMD_NAV_LOITER_TIME:
        return has_held_at_destination();
    case MAV_CMD_NAV_RETURN_TO_LAUNCH:
        return _wp_nav.reached_wp_destination();
    case MAV_CMD_NAV_LAND:
        return verify_surface(command);
    case MAV_CMD_NAV_GUIDED_ENABLE:
        return command.p1 == 0 || guided_limit_check();
    case MAV_CMD_NAV_DELAY:
        return QX_HAL::millis() - _auto.nav_delay_start_ms > _auto.nav_delay_ms;
    case MAV_CMD_CONDITION_DELAY:
        return QX_HAL::millis() - _auto.wait_start_ms > _auto.wait_value;
    case MAV_CMD_CONDITION_DISTANCE:
        return _wp_nav.get_wp_distance_to_destination() < _auto.wait_value;
    case MAV_CMD_CONDITION_YAW:
        if (!has_usable_angle(command)) {
            return true;
        }
        set_auto_yaw_mode(HeadingMode::HEADING_FIXED);
        // The difference is wrapped so that north is no obstacle: a yaw of 35900 against a target
        // of 100 differs by 35800, which wraps to -200 and just counts as reached.
        return std::abs(wrap_180_cd(_ahrs.yaw_cd - _heading.fixed_heading_cd)) <= HEADING_REACHED_WITHIN_CD;
    case MAV_CMD_DO_CHANGE_SPEED:
    case MAV_CMD_DO_SET_HOME:
    case MAV_CMD_DO_CONTROL_VIDEO:
    case MAV_CMD_DO_SET_ROI:
    case MAV_CMD_DO_MOUNT_CONTROL:
    case MAV_CMD_DO_SET_CAM_TRIGG_DIST:
    case MAV_CMD_DO_GUIDED_LIMITS:
        return true;
    default:
        send_text(MAV_SEVERITY_WARNING, "Skipping invalid cmd #%i", command.id);
        // Reporting an unknown command as complete lets the mission move past it instead of
        // waiting on it forever.
        return true;
    }
}

void Dovra::exit_mission()
{
    QX_Notify::events.set(NotifyEvent::mission_finished);
    // ALT_HOLD is the fallback for when the loiter cannot be started.
    if (!auto_loiter_start()) {
        set_mode(control_mode_t::ALT_HOLD, ModeReason::MISSION_END);
    }
}

/// A position of zeros means here, and an altitude of zero this depth. False when the depth could not be given in the
/// target's own frame, which then changes.
bool Dovra::fill_in_from_current_location(Location& target) const
{
    if (lacks_position(target)) {
        target.lat = _current_location.lat;
        target.lng = _current_location.lng;
    }
    // An altitude other than zero is kept and ends the test; otherwise get_alt_cm writes the
    // vehicle's own altitude into the target. Zero position with -500 thus means 5 m down, right
    // here.
    if (target.alt != 0 || _current_location.get_alt_cm(target.get_alt_frame(), target.alt)) {
        return true;
    }
    // Altitude and frame are replaced together, since the number means nothing in another frame.
    target.set_alt_cm(_current_location.alt, _current_location.get_alt_frame());
    return false;
}

void Dovra::do_nav_wp(const Mission_Command& command)
{
    Location target = command.content.location;
    fill_in_from_current_location(target);
    // Cleared so that the hold is timed from arrival at this target and not at an earlier one; p1
    // is the hold in seconds.
    _auto.hold_start_ms.reset();
    _auto.hold_time_limit_s = command.p1;
    auto_wp_start(target);
}

void Dovra::do_loiter_unlimited(const Mission_Command& command)
{
    Mission_Command waypoint = command;
    // Uses the point where the vehicle can come to a stop, not where it is now, so that it need
    // not turn back after running on. Filling it in here keeps do_nav_wp from putting in the
    // present position; a depth of zero is still left to it.
    if (Location& target = waypoint.content.location; lacks_position(target)) {
        Vector2f stopping_point_cm;
        _wp_nav.get_wp_stopping_point_xy(stopping_point_cm);
        const Location stop({stopping_point_cm, 0}, AltFrame::ABOVE_ORIGIN);
        target.lat = stop.lat;
        target.lng = stop.lng;
    }
    do_nav_wp(waypoint);
}

bool Dovra::has_held_at_destination()
{
    if (!_wp_nav.reached_wp_destination()) {
        return false;
    }
    const uint32_t now_ms = QX_HAL::millis();
    // Only the first check after arrival sets the time; later ones keep it.
    _auto.hold_start_ms = _auto.hold_start_ms.value_or(now_ms);
    // Whole seconds are compared: with a limit of 5, 4999 ms gives 4 and goes on waiting, and 5000
    // ms completes.
    return (now_ms - *_auto.hold_start_ms) / 1000 >= _auto.hold_time_limit_s;
}

bool Dovra::verify_nav_wp(const Mission_Command& command)
{
    if (_wp_nav.reached_wp_destination()) {
        // Set again at each check while the hold time runs, not just on arrival.
        QX_Notify::events.set(NotifyEvent::waypoint_reached);
    }
    if (!has_held_at_destination()) {
        return false;
    }
    send_text(MAV_SEVERITY_INFO, "Reached command #%i", command.index);
    return true;
}

// The high byte of p1 is the radius in metres, and the low byte the number of turns.
void Dovra::do_circle(const Mission_Command& command)
{
    Location centre = command.content.location;
    // The circle is flown even then, at the present depth but in another frame; the log entry is
    // the only sign of it.
    if (!fill_in_from_current_location(centre)) {
        log_error(LogErrorSubsystem::NAVIGATION, LogErrorCode::DESTINATION_REFUSED);
    }
    // A p1 of 2563 is 0x0A03: a radius of 10 m here, and 3 turns in verify_circle.
    auto_circle_movetoedge_start(centre, command.p1 >> 8);
}

bool Dovra::verify_circle(const Mission_Command& command)
{
    // Turns are counted only after the approach to the edge is over. The absolute value lets
    // either direction count, and 3 turns need about 18.85 rad.
    if (_auto_submode != AutoSubmode::AUTO_CIRCLE_APPROACH) {
        return std::abs(_circle_nav.get_angle_total()) / TWO_PI >= (command.p1 & 0xFF);
    }
    if (_wp_nav.reached_wp_destination()) {
        auto_circle_start();
    }
    return false;
}

// Travels at the present depth, and only then comes up.
void Dovra::do_surface(const Mission_Command& command)
{
    Location target = command.content.location;
    // Without a position there is nowhere to travel to, so the first leg is left out and the climb
    // starts here.
    _auto.surface_step = lacks_position(target) ? SurfaceStep::ASCEND : SurfaceStep::GO_TO_LOCATION;
    if (_auto.surface_step == SurfaceStep::ASCEND) {
        auto_wp_start(surface_above(_current_location));
        return;
    }

    int32_t altitude_cm = 0;
    // The first call only finds out whether the target's height above terrain can be had; the
    // second overwrites its result with the vehicle's own height. Both must succeed, or the leg is
    // flown at the present altitude relative to home.
    if (target.get_alt_cm(AltFrame::ABOVE_TERRAIN, altitude_cm) &&
        _current_location.get_alt_cm(AltFrame::ABOVE_TERRAIN, altitude_cm)) {
        target.set_alt_cm(altitude_cm, AltFrame::ABOVE_TERRAIN);
    } else {
        _current_location.get_alt_cm(AltFrame::ABOVE_HOME, altitude_cm);
        target.set_alt_cm(altitude_cm, AltFrame::ABOVE_HOME);
    }
    auto_wp_start(target);
}

bool Dovra::verify_surface(const Mission_Command& command)
{
    if (!_wp_nav.reached_wp_destination()) {
        return false;
    }
    if (_auto.surface_step == SurfaceStep::ASCEND) {
        return true;
    }
    // The step changes along with the target, so that the next arrival is taken as the end of the
    // climb and completes the command.
    _auto.surface_step = SurfaceStep::ASCEND;
    auto_wp_start(surface_above(command.content.location));
    return false;
}

void Dovra::do_nav_delay(const Mission_Command& command)
{
    const auto& delay = command.content.nav_delay;
    _auto.nav_delay_start_ms = QX_HAL::millis();
    // A positive number of seconds is a plain duration; otherwise the wait comes from the UTC time
    // of day in the command.
    _auto.nav_delay_ms = delay.seconds > 0 ? saturate_cast<uint32_t>(delay.seconds * 1000)
                                           : QX::rtc().get_time_utc(delay.hour_utc, delay.min_utc, delay.sec_utc, 0);
    send_text(MAV_SEVERITY_INFO, "Delaying %u sec", unsigned(_auto.nav_delay_ms / 1000));
}

void Dovra::do_set_home(const Mission_Command& command)
{
    const Location& location = command.content.location;
    if (command.p1 == 1 || (lacks_position(location) && location.alt == 0)) {
        set_home_to_current_location(false);
    } else if (!far_from_EKF_origin(location)) {
        set_home(location, false);
    }
}

void Dovra::do_yaw(const Mission_Command& command)
{
    const auto& yaw = command.content.yaw;
    set_auto_yaw_look_at_heading(yaw.angle_deg, yaw.direction, yaw.relative_angle != 0);
}
