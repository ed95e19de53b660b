/*
 * Leads the position controller's target along a leg from one waypoint to the next.
 * wp_and_spline_init() corrects the parameters, sets the controller's limits and starts at the
 * stopping point; set_wp_destination() plans a leg from the old destination to the new one;
 * update_wpnav() then moves the target along it on every pass and runs the horizontal controller.
 * The target slows down when the vehicle lags behind it or is far from its height over the bottom.
 * Legs are planned in their own height frame, and the controller's vertical offset carries the
 * bottom's altitude.
 */
#include "control/navigation/waypoint.h"

#include "control/attitude/attitude.h"
#include "control/position/position.h"
#include "control/shaping/kinematics.h"
#include "core/location/location.h"
#include "estimation/ahrs/ahrs.h"
#include "estimation/ahrs/inertial_nav.h"
#include "platform/hal/system.h"

#include <algorithm>

namespace {

constexpr float MIN_SPEED_CMS = 20;
constexpr float MIN_RADIUS_CM = 5;
constexpr float DEFAULT_ACCEL_CMSS = 250;
constexpr float MIN_TERRAIN_MARGIN_M = 0.1f;
/// Deeper than any sea: a wider margin slows the vehicle no more, and in centimetres it stays finite.
constexpr float MAX_TERRAIN_MARGIN_M = 11000;
constexpr float DEFAULT_ACCEL_Z_CMSS = 100;
constexpr uint32_t INACTIVE_AFTER_MS = 200;

} // namespace

QX_PARAM_TABLE(JQ_WPNav) = {
    QX_PARAM(0, "SPEED", _speed_cms, 1000),
    QX_PARAM(1, "RADIUS", _radius_cm, 200),
    QX_PARAM(2, "SPEED_UP", _speed_up_cms, 250),
    QX_PARAM(3, "SPEED_DN", _speed_down_cms, 150),
    QX_PARAM(5, "ACCEL", _accel_cmss, DEFAULT_ACCEL_CMSS),
    QX_PARAM(6, "ACCEL_Z", _accel_z_cmss, DEFAULT_ACCEL_Z_CMSS),
    QX_PARAM(10, "RFND_USE", _use_rangefinder, 1),
    QX_PARAM(11, "JERK", _jerk_msss, 1),
    QX_PARAM(12, "TER_MARGIN", _terrain_margin_m, 10),
    QX_PARAM_END,
};

JQ_WPNav::JQ_WPNav(const QX_InertialNav& inertial_nav, JQ_PosControl& pos_control,
                   const JQ_AttitudeControl& attitude_control)
    : _inertial_nav(inertial_nav), _pos_control(pos_control), _attitude_control(attitude_control)
{
    QX_Param::setup_object_defaults(this, var_info);
}

// Acceleration is put right first, because a jerk that isn't positive is replaced by its value.
void JQ_WPNav::correct_parameters()
{
    const float most_accel = lean_angle_to_accel_cmss(_attitude_control.lean_angle_max_cd());
    _accel_cmss.set_and_save_ifchanged(_accel_cmss <= 0 ? DEFAULT_ACCEL_CMSS : std::min(_accel_cmss.get(), most_accel));
    _radius_cm.set_and_save_ifchanged(std::max(_radius_cm.get(), MIN_RADIUS_CM));
    _speed_cms.set_and_save_ifchanged(std::max(_speed_cms.get(), MIN_SPEED_CMS));
    if (!is_positive(_jerk_msss)) {
        _jerk_msss.set(_accel_cmss);
    }
}

void JQ_WPNav::wp_and_spline_init(float speed_cms)
{
    correct_parameters();
    _pos_control.init_z_controller_stopping_point();
    _pos_control.init_xy_controller_stopping_point();

    if (!is_positive(speed_cms)) {
        // Noting the parameter as applied keeps the next update_wpnav() from taking it for a
        // change.
        speed_cms = _applied_speed_param_cms = _speed_cms;
    }
    _desired_speed_cms = std::max(speed_cms, MIN_SPEED_CMS);
    apply_horizontal_limits();
    _pos_control.set_max_speed_accel_z(-get_default_speed_down(), _speed_up_cms, get_accel_z());
    _pos_control.set_correction_speed_accel_z(-get_default_speed_down(), _speed_up_cms, get_accel_z());
    calc_scurve_jerk_and_jerk_time();

    _previous_leg.init();
    _leg.init();
    _next_leg.init();
    _reached = false;
    _track_time_scale = 1;

    get_wp_stopping_point(_destination);
    // The next leg starts from the old destination, so with no leg flown yet this has to be where
    // the vehicle would come to rest.
    _origin = _destination;
    _terrain_alt = false;
    _offset_speed_cms = _desired_speed_cms;
    _offset_accel_cmss = 0;
}

// A magnitude; none at all would leave no leg that changes depth, so it is taken as the default.
float JQ_WPNav::get_accel_z() const
{
    return is_zero(_accel_z_cmss.get()) ? DEFAULT_ACCEL_Z_CMSS : std::fabs(_accel_z_cmss.get());
}

void JQ_WPNav::apply_horizontal_limits()
{
    _pos_control.set_max_speed_accel_xy(_desired_speed_cms, _accel_cmss);
    _pos_control.set_correction_speed_accel_xy(_desired_speed_cms, _accel_cmss);
}

// Leaning faster than the attitude controller allows is impossible, so its lowest rate limit times
// gravity caps the jerk; a zero limit sets no cap. For the ramp, a jerk of 1 and a jounce of 10
// give 0.5 * 1 * pi / 10 = 0.157 s. Against an input time constant of 0.15 s the longer one
// counts, and the jerk time is twice that, 0.314 s.
void JQ_WPNav::calc_scurve_jerk_and_jerk_time()
{
    constexpr float DEFAULT_RAMP_S = 0.1f;

    const Vector3f rates = _attitude_control.rate_limits_rads();
    const float lean_jerk = std::min(rates.x, rates.y) * GRAVITY_MSS;
    _scurve_jerk_msss = is_zero(lean_jerk) ? _jerk_msss.get() : std::min(lean_jerk, _jerk_msss.get());

    const Vector3f accels = _attitude_control.accel_limits_radss();
    const float jounce = std::min(accels.x, accels.y) * GRAVITY_MSS;
    const float ramp_s = is_positive(jounce) ? float(0.5 * _scurve_jerk_msss * PI / jounce) : DEFAULT_RAMP_S;
    _scurve_jerk_time_s = 2 * std::max(_attitude_control.get_input_tc(), ramp_s);
}

// A location that cannot be placed is refused before anything of the present leg is touched.
bool JQ_WPNav::set_wp_destination_loc(const Location& destination)
{
    const bool terrain_alt = destination.get_alt_frame() == Location::AltFrame::ABOVE_TERRAIN;
    const auto frame = terrain_alt ? Location::AltFrame::ABOVE_TERRAIN : Location::AltFrame::ABOVE_ORIGIN;
    Vector2f horizontal_cm;
    int32_t altitude_cm = 0;
    return destination.get_vector_xy_from_origin_NE(horizontal_cm) && destination.get_alt_cm(frame, altitude_cm) &&
           set_wp_destination({horizontal_cm, float(altitude_cm)}, terrain_alt);
}

bool JQ_WPNav::set_wp_destination(const Vector3f& destination, bool terrain_alt)
{
    // After a pause, or with the last waypoint not reached, the new leg can't join on to the old
    // one, and everything starts afresh from the stopping point. The unsigned difference also
    // holds when the counter wraps.
    if (QX_HAL::millis() - _last_update_ms >= INACTIVE_AFTER_MS || !_reached) {
        wp_and_spline_init(_desired_speed_cms);
    }
    // Stays empty when the height frame changes, since a leg planned in the other frame can't be
    // blended into this one.
    _previous_leg.init();
    _origin = _destination;

    if (terrain_alt == _terrain_alt) {
        _previous_leg = _leg;
    } else {
        // The origin moves into the new leg's frame, and the controller's offset makes up the difference.
        float offset_cm = 0;
        if (!get_terrain_offset(offset_cm)) {
            return false;
        }
        // With the bottom at -2000 cm, an origin at -500 cm becomes 1500 cm above the terrain, and
        // the controller's offset takes up the -2000.
        const float shift_cm = terrain_alt ? offset_cm : -offset_cm;
        _origin.z -= shift_cm;
        _pos_control.shift_pos_offset_z_cm(shift_cm);
    }

    _destination = destination;
    _terrain_alt = terrain_alt;
    _leg.calculate_track(_origin, _destination, _pos_control.get_max_speed_xy_cms(),
                         _pos_control.get_max_speed_up_cms(), _pos_control.get_max_speed_down_cms(), _accel_cmss,
                         get_accel_z(), _scurve_jerk_time_s, _scurve_jerk_msss * 100);
    _next_leg.init();
    _reached = false;
    return true;
}

bool JQ_WPNav::set_speed_xy(float speed_cms)
{
    // Written as a negation so that a speed that is not a number is refused too. The second
    // condition guards the division below.
    if (!(speed_cms >= MIN_SPEED_CMS && is_positive(_desired_speed_cms))) {
        return false;
    }
    // Keeps the ratio that velocity_scaler() returns: 500 out of 1000 becomes 300 when the speed
    // changes to 600, so the target's pace doesn't jump.
    _offset_speed_cms *= speed_cms / _desired_speed_cms;
    _desired_speed_cms = speed_cms;
    apply_horizontal_limits();
    update_track_with_speed_accel_limits();
    return true;
}

void JQ_WPNav::update_track_with_speed_accel_limits()
{
    for (SCurve* leg : {&_leg, &_next_leg}) {
        leg->set_speed_max(_pos_control.get_max_speed_xy_cms(), _pos_control.get_max_speed_up_cms(),
                           _pos_control.get_max_speed_down_cms());
    }
}

bool JQ_WPNav::update_wpnav()
{
    if (!is_equal(_speed_cms, _applied_speed_param_cms)) {
        // Noted before it is tried, so a parameter below the least speed is refused once and not
        // again on every pass.
        _applied_speed_param_cms = _speed_cms;
        set_speed_xy(_applied_speed_param_cms);
    }
    const bool advanced = advance_wp_target_along_track(_pos_control.get_dt());
    // Runs even when the target could not be moved, so the vehicle goes on being controlled
    // towards the last one.
    _pos_control.update_xy_controller();
    _last_update_ms = QX_HAL::millis();
    return advanced;
}

/// The pace, from 0.1 to 1, at which the target may go on without leaving the vehicle behind.
float JQ_WPNav::track_scaler() const
{
    // The offset's own climb follows the bottom and is no part of the motion along the leg.
    const Vector3f velocity = _pos_control.get_vel_desired_cms() - Vector3f(0, 0, _pos_control.get_offset_z().vel);
    const float speed = velocity.length();
    if (!is_positive(speed)) {
        return 1;
    }
    const Vector3f direction = velocity / speed;
    const float lag_cm = (_pos_control.get_pos_target_cm().to_float() - _inertial_nav.get_position()) * direction;
    const float speed_along_track = _inertial_nav.get_velocity() * direction;
    // At 500 cm/s desired, 400 cm/s made good, a lag of 100 cm and a gain of 1, this is 0.05 +
    // (400 - 100) / 500 = 0.65. The 0.05 allows a small lag at full pace, and the lower bound
    // keeps the target from stopping altogether.
    return constrain_value(0.05f + (speed_along_track - _pos_control.get_pos_xy_gain() * lag_cm) / speed, 0.1f, 1.0f);
}

/// Slows the target while the vehicle is far from its height over the bottom.
float JQ_WPNav::velocity_scaler(float terrain_offset_cm, float dt_s)
{
    if (!is_positive(_desired_speed_cms)) {
        return 1;
    }
    const float margin_cm = constrain_value(_terrain_margin_m.get(), MIN_TERRAIN_MARGIN_M, MAX_TERRAIN_MARGIN_M) * 100;
    const float wanted_cms = _desired_speed_cms * _pos_control.pos_offset_z_scaler(terrain_offset_cm, margin_cm);
    // Moves the speed on by the acceleration of the last pass before a new one is shaped, so the
    // pace changes within the acceleration and jerk limits and not in a step.
    update_vel_accel(_offset_speed_cms, _offset_accel_cmss, dt_s, 0);
    shape_vel_accel(wanted_cms, 0, _offset_speed_cms, _offset_accel_cmss, -_accel_cmss, _accel_cmss,
                    _pos_control.get_shaping_jerk_xy_cmsss(), dt_s, true);
    return _offset_speed_cms / _desired_speed_cms;
}

bool JQ_WPNav::advance_wp_target_along_track(float dt_s)
{
    float terrain_offset_cm = 0;
    // Without the bottom's altitude the height of the target is unknown, so the pass ends before
    // any state has changed.
    if (_terrain_alt && !get_terrain_offset(terrain_offset_cm)) {
        return false;
    }
    const float speed_scale = velocity_scaler(terrain_offset_cm, dt_s);
    _pos_control.update_pos_offset_z(terrain_offset_cm);

    // A time constant shorter than the step would make the filter diverge.
    const float time_constant_s = is_zero(_jerk_msss) ? 1 : 0.01f * _accel_cmss / _jerk_msss;
    _track_time_scale += (track_scaler() - _track_time_scale) * dt_s / std::max(time_constant_s, dt_s);

    // Goes in as the leg's origin and comes back as the target, still in the leg's own height
    // frame.
    Vector3f pos = _origin;
    Vector3f vel;
    Vector3f accel;
    const bool finished = _leg.advance_target_along_track(_previous_leg, _next_leg, _radius_cm, false,
                                                          _track_time_scale * speed_scale * dt_s, pos, vel, accel);
    const JQ_PosControl::Motion& offset = _pos_control.get_offset_z();
    // The leg was advanced by a scaled time step, so its velocity takes the scale once and its
    // acceleration twice: at 0.5 they are a half and a quarter. The vertical offset is added
    // unscaled, as it does not run on the leg's time.
    _pos_control.set_pos_vel_accel(pos.to_double() + Vector3d(0, 0, offset.pos),
                                   vel * speed_scale + Vector3f(0, 0, offset.vel),
                                   accel * speed_scale * speed_scale + Vector3f(0, 0, offset.accel));

    const Vector3f to_go = _destination + Vector3f(0, 0, terrain_offset_cm) - _inertial_nav.get_position();
    // Stays true until a new destination or a restart clears it, even if the vehicle drifts out of
    // the radius again.
    _reached = _reached || (finished && to_go.length() <= _radius_cm);
    return true;
}

// When the rangefinder is not in use, an empty reference takes its place, and that one turns to
// the terrain data. On failure the caller's value is left as it was.
bool JQ_WPNav::get_terrain_offset(float& offset_cm) const
{
    const auto offset =
        (rangefinder_used() ? _rangefinder : BottomReference()).terrain_offset_cm(_inertial_nav.get_altitude());
    offset_cm = offset.value_or(offset_cm);
    return offset.has_value();
}

bool JQ_WPNav::get_oa_wp_destination(Location& destination) const
{
    // The origin is fetched just to learn whether there is one, as the destination is an offset
    // from it and would have no place without it.
    if (Location origin; !QX::ahrs().get_origin(origin)) {
        return false;
    }
    destination =
        Location(_destination, _terrain_alt ? Location::AltFrame::ABOVE_TERRAIN : Location::AltFrame::ABOVE_ORIGIN);
    return true;
}

float JQ_WPNav::get_wp_distance_to_destination() const
{
    return get_horizontal_distance_cm(_inertial_nav.get_position(), _destination);
}

int32_t JQ_WPNav::get_wp_bearing_to_destination() const
{
    return saturate_cast<int32_t>(get_bearing_cd(_inertial_nav.get_position(), _destination));
}

void JQ_WPNav::get_wp_stopping_point_xy(Vector2f& point) const
{
    Vector2d stop;
    _pos_control.get_stopping_point_xy_cm(stop);
    point = stop.to_float();
}

// Altitude comes from the controller as a double and is narrowed to a float here, in centimetres
// above the origin.
void JQ_WPNav::get_wp_stopping_point(Vector3f& point) const
{
    Vector2f horizontal;
    double altitude_cm = 0;
    get_wp_stopping_point_xy(horizontal);
    _pos_control.get_stopping_point_z_cm(altitude_cm);
    point = {horizontal, float(altitude_cm)};
}

float JQ_WPNav::get_yaw() const
{
    return _pos_control.get_yaw_cd();
}
