/*
 * Chooses where the vehicle points during mission and guided steps. Commands and defaults store a
 * heading mode, and steer_with_auto_heading turns it into attitude input by way of
 * get_auto_heading. Using the yaw stick switches the mode to the pilot's, which then stays until
 * something sets another. Headings are in centidegrees.
 */
#include "vehicle/dovra.h"

using enum HeadingMode;

namespace {

constexpr float LEAST_SPEED_FOR_TRAVEL_HEADING_CMS = 100;
constexpr float LEAST_SHARE_OF_SPEED_FOR_CORRECTION = 0.1f;
constexpr uint8_t PASSES_BETWEEN_ROI_BEARINGS = 4;

float direction_cd(const Vector2f& velocity)
{
    // Zero lies along x and the angle grows towards y, so a velocity of (0, 100) gives 9000.
    return rad_to_cd(std::atan2(velocity.y, velocity.x));
}

} // namespace

HeadingMode Dovra::get_default_auto_yaw_mode(bool rtl) const
{
    switch (_params.waypoint_yaw.as<WaypointYaw>()) {
    case WaypointYaw::NONE:
        return HEADING_PILOT;
    case WaypointYaw::NEXT_WAYPOINT_EXCEPT_RTL:
        return rtl ? HEADING_PILOT : HEADING_NEXT_WAYPOINT;
    case WaypointYaw::LOOK_AHEAD:
        return HEADING_TRAVEL;
    case WaypointYaw::CORRECT_CROSSTRACK:
        return HEADING_TRACK_CORRECTED;
    default:
        return HEADING_NEXT_WAYPOINT;
    }
}

void Dovra::set_auto_yaw_mode(HeadingMode mode)
{
    if (mode != _auto_heading_mode) {
        _auto_heading_mode = mode;
        // Both start from the present heading, so the vehicle does not swing to an old one before
        // a first bearing or enough speed comes.
        _heading.roi_heading_cd = _heading.travel_heading_cd = _ahrs.yaw_cd;
    }
}

// The turn is made at ATC_SLEW_YAW, whatever rate the command names.
void Dovra::set_auto_yaw_look_at_heading(float angle_deg, int8_t direction, bool relative)
{
    float heading_cd = angle_deg * 100;
    if (relative) {
        // Counts from the target heading, not the measured one. From 35000, a turn of 30 degrees
        // gives 38000, which wraps to 2000; a negative direction gives 32000.
        heading_cd = _attitude_control.get_att_target_euler_cd().z + (direction < 0 ? -heading_cd : heading_cd);
    }
    _heading.fixed_heading_cd = saturate_cast<int32_t>(wrap_360_cd(heading_cd));
    set_auto_yaw_mode(HEADING_FIXED);
}

// A location of zeros ends the interest.
void Dovra::set_auto_yaw_roi(const Location& location)
{
    if (location.lat == 0 && location.lng == 0 && location.alt == 0) {
        set_auto_yaw_mode(get_default_auto_yaw_mode(false));
        if (_mount.get_mode() == MAV_MOUNT_MODE_GPS_POINT) {
            _mount.set_mode_to_default();
        }
        return;
    }
    // A mount that can pan follows the point by itself, so the vehicle turns only if the mount
    // cannot.
    if (!_mount.has_pan_control()) {
        _heading.roi_position = pv_location_to_vector(location);
        set_auto_yaw_mode(HEADING_ROI);
    }
    _mount.set_roi_target(location);
}

/// Points the vehicle as the heading mode says, until the pilot touches the yaw stick.
void Dovra::steer_with_auto_heading(const Vector2f& lean_cd)
{
    const float yaw_rate_cds = _failsafe.pilot_input ? 0 : pilot_yaw_rate_override();
    if (!is_zero(yaw_rate_cds)) {
        set_auto_yaw_mode(HEADING_PILOT);
    }
    if (_auto_heading_mode == HEADING_PILOT) {
        _attitude_control.input_euler_angle_roll_pitch_euler_rate_yaw(lean_cd.x, lean_cd.y, yaw_rate_cds);
    } else {
        _attitude_control.input_euler_angle_roll_pitch_yaw(lean_cd.x, lean_cd.y, get_auto_heading(), true);
    }
}

float Dovra::get_auto_heading()
{
    switch (_auto_heading_mode) {
    case HEADING_ROI:
        return get_roi_yaw();
    case HEADING_FIXED:
        return _heading.fixed_heading_cd;
    case HEADING_TRAVEL:
        return get_look_ahead_yaw();
    case HEADING_AT_ARMING:
        return _heading.arming_heading_cd;
    case HEADING_TRACK_CORRECTED:
        return track_corrected_heading();
    default:
        return _wp_nav.get_yaw();
    }
}

float Dovra::get_roi_yaw()
{
    // The bearing is worked out on one call in four and reused in between.
    if (++_heading.roi_heading_counter >= PASSES_BETWEEN_ROI_BEARINGS) {
        _heading.roi_heading_counter = 0;
        _heading.roi_heading_cd = get_bearing_cd(_inertial_nav.get_position(), _heading.roi_position);
    }
    return _heading.roi_heading_cd;
}

float Dovra::get_look_ahead_yaw()
{
    // At low speed the direction of travel is mostly noise, so the last good heading stays.
    if (position_ok() && _inertial_nav.get_speed_xy() > LEAST_SPEED_FOR_TRAVEL_HEADING_CMS) {
        _heading.travel_heading_cd = direction_cd(_inertial_nav.get_velocity().xy());
    }
    return _heading.travel_heading_cd;
}

float Dovra::track_corrected_heading() const
{
    const float track_cd = get_bearing_cd(_wp_nav.get_wp_origin(), _wp_nav.get_wp_destination());
    const Vector2f velocity = _pos_control.get_vel_target_cms().xy();
    if (velocity.length() < LEAST_SHARE_OF_SPEED_FOR_CORRECTION * _pos_control.get_max_speed_xy_cms()) {
        return track_cd;
    }
    const float most_cd = _params.crosstrack_angle_limit_deg * 100.0f;
    // Wrapping the difference takes the short way round. With a track of 9000, a velocity towards
    // 13000 and a limit of 30 degrees, the difference of 4000 is cut to 3000 and the heading is
    // 12000.
    return wrap_360_cd(track_cd + constrain_value(wrap_180_cd(direction_cd(velocity) - track_cd), -most_cd, most_cd));
}
