/*
 * Copies the estimator's position into the vehicle's own state, keeps home set, and converts
 * locations to centimetre vectors from the estimator's origin. Home cannot be set until that
 * origin is known. Altitudes handed to the conversions count from home, so they are shifted by the
 * height of home over the origin.
 */
#include "vehicle/dovra.h"

namespace {

constexpr double FURTHEST_HOME_M = 50000;

} // namespace

void Dovra::read_inertia()
{
    _inertial_nav.update(false);
    if (Location location; _ahrs.get_position(location)) {
        _current_location.lat = location.lat;
        _current_location.lng = location.lng;
    }
    // Height has its own validity flag, so depth goes on updating without a horizontal position.
    // Whichever part is missing keeps its last value.
    if (_inertial_nav.get_filter_status().pos_vert_abs) {
        _current_location.alt = saturate_cast<int32_t>(_inertial_nav.get_altitude());
        _climb_rate_cms = saturate_cast<int16_t>(_inertial_nav.get_velocity_z());
    }
}

void Dovra::check_ekf_yaw_reset()
{
    float change_rad = 0;
    const uint32_t reset_ms = _ahrs.getLastYawResetAngle(change_rad);
    if (reset_ms == _ekf_yaw_reset_ms) {
        return;
    }
    _ekf_yaw_reset_ms = reset_ms;

    // The hull has not turned, so the held heading follows the estimate just as the attitude target does.
    const float target_before_cd = _attitude_control.get_att_target_euler_cd().z;
    // The target must be read before this call, as the shift is the difference across it;
    // change_rad goes unused. If the target moves from 1000 to 1200, a held heading of 35900
    // becomes 36100 and wraps to 100.
    _attitude_control.inertial_frame_reset();
    const float shift_cd = _attitude_control.get_att_target_euler_cd().z - target_before_cd;
    _hold.held_heading_cd = saturate_cast<int32_t>(wrap_360_cd(_hold.held_heading_cd + shift_cd));
}

bool Dovra::position_ok() const
{
    if (_failsafe.ekf || !_ahrs.have_inertial_nav()) {
        return false;
    }
    const bool odometry = _visual_odometry.enabled();
    const auto status = _inertial_nav.get_filter_status();
    // Once armed, the estimate must be valid now; before that, a prediction that it will be is
    // enough. A relative position counts only with visual odometry enabled.
    if (_motors.armed()) {
        return (status.pos_horiz_abs || (odometry && status.pos_horiz_rel)) && !status.const_pos_mode;
    }
    return status.pos_horiz_abs || status.pred_pos_horiz_abs || (odometry && status.pred_pos_horiz_rel);
}

void Dovra::update_home_from_EKF()
{
    if (_ahrs.home_is_set()) {
        return;
    }
    // A failed attempt leaves home unset, so the next call tries again.
    if (!_motors.armed()) {
        set_home_to_current_location(false);
    } else if (Location location, origin; _ahrs.get_location(location) && _ahrs.get_origin(origin)) {
        // With the origin's altitude as home's, the offset added by pv_alt_above_origin is zero.
        location.alt = origin.alt;
        set_home(location, false);
    }
}

// Home lies at the surface, so that altitudes above home are depths.
bool Dovra::set_home_to_current_location(bool lock)
{
    Location location;
    if (!_ahrs.get_location(location)) {
        return false;
    }
    // The barometer's metres become centimetres: an altitude of -480 cm with a reading of -5 m
    // puts home at -480 + 500 = 20 cm.
    location.alt = saturate_cast<int32_t>(location.alt - _barometer.get_altitude() * 100.0);
    return set_home(location, lock);
}

bool Dovra::set_home(const Location& location, bool lock)
{
    // Read before home changes, so that only the first home is logged and later moves are not.
    const bool first = !_ahrs.home_is_set();
    if (Location origin; !_ahrs.get_origin(origin) || !_ahrs.set_home(location)) {
        return false;
    }
    if (first) {
        log_event(LogEvent::HOME_SET);
        if (Mission_Command home; _mission.read_cmd_from_storage(0, home)) {
            log_mission_command(home);
        }
    }
    if (lock) {
        _ahrs.lock_home();
    }
    return true;
}

bool Dovra::far_from_EKF_origin(const Location& location) const
{
    Location origin;
    return _ahrs.get_origin(origin) && origin.get_distance(location) > FURTHEST_HOME_M;
}

Vector3f Dovra::pv_location_to_vector(const Location& location) const
{
    Location origin;
    _ahrs.get_origin(origin);
    return {origin.get_distance_NE(location) * 100, pv_alt_above_origin(location.alt)};
}

float Dovra::pv_alt_above_origin(float alt_above_home_cm) const
{
    Location origin;
    _ahrs.get_origin(origin);
    // Subtracting in 64 bits keeps two int32_t altitudes from overflowing, and doing it before the
    // conversion to float keeps small differences exact. With home at 120 and the origin at 100,
    // -300 becomes -280.
    return alt_above_home_cm + float(int64_t{_ahrs.get_home().alt} - origin.alt);
}

void Dovra::rotate_body_frame_to_NE(float& x, float& y) const
{
    // Copied because x is overwritten before y is worked out. At a yaw of 90 degrees (100, 0)
    // becomes (0, 100).
    const Vector2f body(x, y);
    x = body.x * _ahrs.cos_yaw() - body.y * _ahrs.sin_yaw();
    y = body.x * _ahrs.sin_yaw() + body.y * _ahrs.cos_yaw();
}
