/*
 * Moves a target round a centre by integrating an angle, and hands the point at that angle to the
 * position controller on every update. Both forms of init() go through start(), which resets the
 * controllers, the angle and the angular speed; update() then limits the speed, ramps it, sets
 * height and horizontal target and works out the heading. Angles are those of the target seen from
 * the centre, zero to the north and growing clockwise. With a zero radius the angle serves as the
 * heading itself.
 */
#include "control/navigation/circle.h"

#include "control/position/position.h"
#include "core/location/location.h"
#include "estimation/ahrs/ahrs_view.h"
#include "estimation/ahrs/inertial_nav.h"
#include "platform/hal/system.h"

#include <algorithm>

namespace {

constexpr float MAX_RADIUS_CM = 200000;
constexpr float MIN_ANGULAR_ACCEL = radians(2.0f);

} // namespace

QX_PARAM_TABLE(JQ_Circle) = {
    QX_PARAM(0, "RADIUS", _default_radius_cm, 1000),
    QX_PARAM(1, "RATE", _rate_dps, 20),
    QX_PARAM(2, "OPTIONS", _options, 1),
    QX_PARAM_END,
};

JQ_Circle::JQ_Circle(const QX_InertialNav& inertial_nav, const QX_AHRS_View& ahrs, JQ_PosControl& pos_control)
    : _inertial_nav(inertial_nav), _ahrs(ahrs), _pos_control(pos_control)
{
    QX_Param::setup_object_defaults(this, var_info);
}

Vector2d JQ_Circle::ahead() const
{
    return {_ahrs.cos_yaw(), _ahrs.sin_yaw()};
}

void JQ_Circle::init()
{
    set_radius(_default_radius_cm); // as one set in flight: a negative one would put the centre beyond reach
    start(_ahrs.yaw - float(PI));
    // Read after start(), which has just reset the controllers to the stopping point.
    _centre = _pos_control.get_pos_target_cm();
    if (!_options.bit(Option::START_AT_CENTRE)) {
        _centre.set_xy(_centre.xy() + ahead() * _radius_cm);
    }
    _terrain_alt = false;
}

// Keeps the radius set before; until one is set it is zero, and the vehicle turns on the spot.
void JQ_Circle::init(const Vector3d& centre, bool terrain_alt)
{
    _centre = centre;
    _terrain_alt = terrain_alt;
    const Vector2f outward = _inertial_nav.get_position().xy() - _centre.xy().to_float();
    // Right over the centre there is no bearing to take, so the vehicle is treated as lying behind
    // it, with the centre ahead.
    start(outward.is_zero() ? _ahrs.yaw - float(PI) : std::atan2(outward.y, outward.x));
}

void JQ_Circle::start(float angle)
{
    _pos_control.init_xy_controller_stopping_point();
    _pos_control.init_z_controller_stopping_point();
    _angular_speed = 0;
    _angle = _radius_cm <= 0 ? _ahrs.yaw : wrap_PI(angle);
    _angle_total = 0;
}

void JQ_Circle::set_center(const Location& centre)
{
    _terrain_alt = centre.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN;
    const auto frame = _terrain_alt ? Location::AltFrame::ABOVE_TERRAIN : Location::AltFrame::ABOVE_ORIGIN;
    Vector2f horizontal_cm;
    int32_t altitude_cm = 0;
    if (centre.get_vector_xy_from_origin_NE(horizontal_cm) && centre.get_alt_cm(frame, altitude_cm)) {
        _centre = {horizontal_cm.to_double(), double(altitude_cm)};
    } else {
        // The vehicle's own altitude is above the origin, so the terrain frame has to be dropped
        // along with the location.
        _centre = _inertial_nav.get_position().to_double();
        _terrain_alt = false;
        log_error(LogErrorSubsystem::NAVIGATION, LogErrorCode::CIRCLE_CENTRE_UNUSABLE);
    }
}

void JQ_Circle::set_radius(float radius_cm)
{
    _radius_cm = constrain_value(radius_cm, 0.0f, MAX_RADIUS_CM);
}

void JQ_Circle::get_closest_point_on_circle(Vector3f& point) const
{
    Vector2d stop;
    _pos_control.get_stopping_point_xy_cm(stop);
    const Vector2d outward = stop - _centre.xy();
    // From the centre itself every point of the circle is equally near, and the one behind the
    // vehicle is chosen.
    const Vector2d direction = is_zero(outward.length()) ? -ahead() : outward.normalized();
    point = Vector3d(_centre.xy() + direction * std::max(_radius_cm, 0.0f), _centre.z).to_float();
}

void JQ_Circle::calc_velocities()
{
    _angular_speed_max = radians(_rate_dps);
    if (_radius_cm <= 0) {
        _angular_accel = std::max(std::abs(_angular_speed_max), MIN_ANGULAR_ACCEL);
        return;
    }

    // Half of the acceleration holds the vehicle on the circle, and half is left for corrections.
    const float accel = _pos_control.get_max_accel_xy_cmss();
    // From v * v / r = a / 2. With 250 cm/s/s and a radius of 1000 cm this is about 354 cm/s, or
    // 20 degrees a second, provided the controller's own speed limit is no lower.
    const float speed_max = std::min(_pos_control.get_max_speed_xy_cms(), safe_sqrt(0.5f * accel * _radius_cm));
    _angular_speed_max = constrain_value(_angular_speed_max, -speed_max / _radius_cm, speed_max / _radius_cm);
    _angular_accel = std::max(accel / _radius_cm, MIN_ANGULAR_ACCEL);
}

float JQ_Circle::heading_cd() const
{
    if (is_zero(_radius_cm)) {
        return float(rad_to_cd(_angle));
    }
    const float inward_cd = get_bearing_cd(_inertial_nav.get_position(), _centre.to_float());
    // North of the centre, inward is 18000; clockwise travel there heads east, which is 18000 -
    // 9000 = 9000.
    return _options.bit(Option::FACE_TRAVEL) ? wrap_360_cd(inward_cd + (is_positive(_rate_dps) ? -9000 : 9000))
                                             : inward_cd;
}

bool JQ_Circle::update(float climb_rate_cms)
{
    calc_velocities();
    const float dt_s = _pos_control.get_dt();
    _angular_speed +=
        constrain_value(_angular_speed_max - _angular_speed, -_angular_accel * dt_s, _angular_accel * dt_s);
    _angle = wrap_PI(_angle + _angular_speed * dt_s);
    _angle_total += _angular_speed * dt_s;

    if (!_terrain_alt) {
        _pos_control.set_pos_target_z_from_climb_rate_cm(climb_rate_cms);
    } else if (const auto bottom_cm = _rangefinder.terrain_offset_cm(_inertial_nav.get_altitude())) {
        // Over terrain the centre's height counts from the bottom, so the bottom's altitude is
        // added on each pass.
        _pos_control.set_alt_target_with_slew(_centre.z + *bottom_cm);
    } else {
        return false;
    }

    Vector2d target = _centre.xy() + Vector2d(std::cos(_angle), std::sin(_angle)) * _radius_cm;
    Vector2f at_rest;
    _pos_control.input_pos_vel_accel_xy(target, at_rest, {}, true);
    _pos_control.update_xy_controller();
    _yaw_cd = heading_cd();
    _last_update_ms = QX_HAL::millis();
    return true;
}
