/*
 * Turns demanded angles, rates or thrust directions, given in centidegrees, into the body rates
 * that the rate controllers are to follow. Most input methods either shape the demand into
 * `_target_ang_vel`, when feed-forward is on, or jump `_attitude_target` straight to it.
 * `attitude_controller_run_quat` then turns the error between target and vehicle into
 * `_body_rate_target`, adds the feed-forward and moves the target on by one step. The targets and
 * their rates carry over from call to call, as the acceleration limits work from the last rates,
 * so one input method is meant to run for each `_dt_s`.
 */
#include "control/attitude/attitude.h"

#include "control/pid/pid.h"
#include "control/shaping/kinematics.h"
#include "estimation/ahrs/ahrs_view.h"
#include "logging/log_record.h"
#include "platform/hal/system.h"

#include <algorithm>

namespace {

// The z axis points down, so thrust acts along its negative direction.
constexpr Vector3f UP{0, 0, -1};
constexpr float DEFAULT_ANGLE_GAIN = 4.5f;
/// Turns a second for a radian of attitude error: working tunings use 3 to 12.
constexpr float MOST_ANGLE_GAIN = 30;
// Also keeps the gain in `approach_rate`, the inverse of this time, from exceeding 100.
constexpr float MIN_INPUT_TC_S = 0.01f;
constexpr float MAX_INPUT_TC_S = 1;
constexpr float MIN_LEAN_LIMIT_CD = 1000;
// Stops short of 90 degrees, where Euler roll and yaw turn about the same axis and their rates
// can't be told apart.
constexpr float MAX_EULER_PITCH = radians(85.0f);

/// Beyond this tilt error the heading and the feed-forward give way to righting the vehicle; at twice it they are off.
constexpr float TILT_PRIORITY_ANGLE = radians(30.0f);
// A rate, not an angle: divided by the yaw gain it gives the largest heading error that is kept.
constexpr float MAX_YAW_CORRECTION_RADS = radians(120.0f);

struct AccelBounds {
    float least;
    float most;
};
// Bounds on half the configured acceleration. By default roll has 1100 / 2 = 550 degrees/s², which
// is within them, while yaw has 270 / 2 = 135 and is held to 120.
constexpr AccelBounds TILT_CORRECTION_RADSS{radians(40.0f), radians(720.0f)};
constexpr AccelBounds YAW_CORRECTION_RADSS{radians(10.0f), radians(120.0f)};

Vector3f to_radians(float x_cd, float y_cd, float z_cd)
{
    return {cd_to_rad(x_cd), cd_to_rad(y_cd), cd_to_rad(z_cd)};
}

Quaternion rotation_by(const Vector3f& rotation_vector)
{
    Quaternion rotation;
    rotation.from_axis_angle(rotation_vector);
    return rotation;
}

Vector3f rotation_vector_of(const Quaternion& rotation)
{
    Vector3f rotation_vector;
    rotation.to_axis_angle(rotation_vector);
    return rotation_vector;
}

float angle_between(const Vector3f& unit_a, const Vector3f& unit_b)
{
    // Rounding can take the dot product of two unit vectors just past 1, where `acos` gives NaN.
    return std::acos(constrain_value(unit_a * unit_b, -1.0f, 1.0f));
}

/// The axis that turns one unit vector into the other, or up where any would do.
Vector3f axis_between(const Vector3f& from, const Vector3f& to)
{
    // The cross product vanishes for parallel and for opposite vectors, and there is then no
    // length to normalise by.
    const Vector3f axis = from % to;
    return is_zero(axis.length()) || is_zero(angle_between(from, to)) ? UP : axis.normalized();
}

/// A limit that is not positive is no limit.
float within(float value, float limit)
{
    return is_positive(limit) ? constrain_value(value, -limit, limit) : value;
}

} // namespace

// The RATE_ limits default to 0, which leaves the rates free: `within` and `ang_vel_limit` apply
// positive limits only.
QX_PARAM_TABLE(JQ_AttitudeControl) = {
    QX_PARAM(2, "SLEW_YAW", _slew_yaw_cds, 6000),
    QX_PARAM(17, "RATE_R_MAX", _rate_roll_max_dps, 0),
    QX_PARAM(18, "RATE_P_MAX", _rate_pitch_max_dps, 0),
    QX_PARAM(19, "RATE_Y_MAX", _rate_yaw_max_dps, 0),
    QX_PARAM(6, "ACCEL_R_MAX", _accel_roll_max_cdss, 110000),
    QX_PARAM(7, "ACCEL_P_MAX", _accel_pitch_max_cdss, 110000),
    QX_PARAM(4, "ACCEL_Y_MAX", _accel_yaw_max_cdss, 27000),
    QX_PARAM(5, "RATE_FF_ENAB", _feedforward_enabled, 1),
    QX_PARAM(12, "ANGLE_BOOST", _angle_boost_enabled, 1),
    QX_PARAM_GROUP(13, "ANG_RLL_", _angle_roll),
    QX_PARAM_GROUP(14, "ANG_PIT_", _angle_pitch),
    QX_PARAM_GROUP(15, "ANG_YAW_", _angle_yaw),
    QX_PARAM(16, "ANG_LIM_TC", _angle_limit_tc_s, 1),
    QX_PARAM(20, "INPUT_TC", _input_tc_s, 0.15),
    QX_PARAM_END,
};

JQ_AttitudeControl::JQ_AttitudeControl(const QX_AHRS_View& ahrs, const QX_Vehicle::MultiCopter& vehicle_params,
                                       QX_Motors& motors)
    : _angle_roll(DEFAULT_ANGLE_GAIN), _angle_pitch(DEFAULT_ANGLE_GAIN), _angle_yaw(DEFAULT_ANGLE_GAIN), _ahrs(ahrs),
      _motors(motors), _vehicle_params(vehicle_params)
{
    QX_Param::setup_object_defaults(this, var_info);
    for (JQ_P* angle : {&_angle_roll, &_angle_pitch, &_angle_yaw}) {
        _gain_bounds.add<GainBounds::NONE, MOST_ANGLE_GAIN>(angle->kP());
    }
}

JQ_AttitudeControl::~JQ_AttitudeControl()
{
    // The gains bounded in the constructor lie inside this object, so their checks must go before
    // its memory does.
    QX_Param::drop_value_checks(this, sizeof(*this));
}

// A limit the other way round would turn the vehicle away from the heading it is to hold.
float JQ_AttitudeControl::yaw_slew_rads() const
{
    return cd_to_rad(std::fabs(_slew_yaw_cds.get()));
}

// The rate limits are magnitudes: one below zero would turn the waypoints' jerk round and leave no leg to fly.
Vector3f JQ_AttitudeControl::rate_limits_rads() const
{
    return {radians(std::fabs(_rate_roll_max_dps.get())), radians(std::fabs(_rate_pitch_max_dps.get())),
            radians(std::fabs(_rate_yaw_max_dps.get()))};
}

// Held within a second, the slowest shaping that a vehicle is tuned to: a longer one would stretch the waypoints'
// ramps without end.
float JQ_AttitudeControl::get_input_tc() const
{
    return constrain_value(_input_tc_s.get(), MIN_INPUT_TC_S, MAX_INPUT_TC_S);
}

Vector3f JQ_AttitudeControl::accel_limits_radss() const
{
    return to_radians(_accel_roll_max_cdss, _accel_pitch_max_cdss, _accel_yaw_max_cdss);
}

float JQ_AttitudeControl::get_althold_lean_angle_max() const
{
    // Converts from radians and never answers less than 1000, which is 10 degrees.
    return std::max(MIN_LEAN_LIMIT_CD, rad_to_cd(_althold_lean_angle_max));
}

Quaternion JQ_AttitudeControl::body_attitude() const
{
    Quaternion attitude;
    attitude.from_rotation_matrix(_ahrs.get_rotation_body_to_ned());
    return attitude;
}

// `_euler_target` is a copy derived from the quaternion. It has to be refreshed after the target
// has moved and before `set_target_ang_vel` or an Euler limit reads it.
void JQ_AttitudeControl::refresh_euler_target()
{
    _attitude_target.to_euler(_euler_target.x, _euler_target.y, _euler_target.z);
}

// Clears both target rates, so that no feed-forward from an earlier demand acts on the new target.
// The Euler copy is left to the caller.
void JQ_AttitudeControl::jump_to(const Quaternion& attitude)
{
    _attitude_target = attitude;
    _attitude_target.normalize();
    _euler_rate_target.zero();
    _target_ang_vel.zero();
}

void JQ_AttitudeControl::jump_to_euler(const Vector3f& euler)
{
    Quaternion attitude;
    attitude.from_euler(euler.x, euler.y, euler.z);
    jump_to(attitude);
    // Stores the angles as given; converting back from the quaternion could return another
    // equivalent set.
    _euler_target = euler;
}

void JQ_AttitudeControl::set_target_ang_vel(const Vector3f& ang_vel)
{
    _target_ang_vel = ang_vel;
    // Keeps the Euler rates in step, as the Euler inputs limit their next change from these. With
    // the target pitched at 90 degrees there is no conversion and the former Euler rates stay.
    ang_vel_to_euler_rate(_euler_target, ang_vel, _euler_rate_target);
}

float JQ_AttitudeControl::limit_change(float rate, float last_rate, float accel_max) const
{
    // The most that a rate may change in one step: 1100 degrees/s² over 0.0025 s allows 2.75
    // degrees/s. A limit that is not positive allows any change.
    const float step = accel_max * _dt_s;
    return is_positive(accel_max) ? constrain_value(rate, last_rate - step, last_rate + step) : rate;
}

Vector3f JQ_AttitudeControl::limit_change(const Vector3f& rates, const Vector3f& last_rates,
                                          const Vector3f& accel_max) const
{
    return {limit_change(rates.x, last_rates.x, accel_max.x), limit_change(rates.y, last_rates.y, accel_max.y),
            limit_change(rates.z, last_rates.z, accel_max.z)};
}

float JQ_AttitudeControl::approach_rate(float error, float accel_max) const
{
    // The rate is proportional to a small error and grows with the square root of a large one, so
    // that the target can still brake within `accel_max`. An INPUT_TC of 0.15 s gives a gain of
    // 6.7 per second.
    return sqrt_controller(error, 1 / get_input_tc(), accel_max, _dt_s);
}

float JQ_AttitudeControl::shape(float error, float last_rate, float accel_max) const
{
    // Wrapping takes the short way round: from 350 to 10 degrees is a turn of 20, not of -340.
    return limit_change(approach_rate(wrap_PI(error), accel_max), last_rate, accel_max);
}

// Takes a yaw rate that the caller has already shaped, and shapes roll and pitch here. The rate
// limits belong to the body axes, so the Euler rates are converted, limited and, in
// `set_target_ang_vel`, converted back; the next step then starts from the rates that were really
// granted.
void JQ_AttitudeControl::shape_tilt_with_yaw_rate(float roll_rad, float pitch_rad, float yaw_rate)
{
    const Vector3f accel = euler_accel_limit(_euler_target, accel_limits_radss());
    _euler_rate_target = {shape(roll_rad - _euler_target.x, _euler_rate_target.x, accel.x),
                          shape(pitch_rad - _euler_target.y, _euler_rate_target.y, accel.y), yaw_rate};
    set_target_ang_vel(ang_vel_limit(euler_rate_to_ang_vel(_euler_target, _euler_rate_target), rate_limits_rads()));
}

void JQ_AttitudeControl::input_euler_angle_roll_pitch_euler_rate_yaw(float roll_cd, float pitch_cd, float yaw_rate_cds)
{
    const auto [roll, pitch, yaw_rate] = to_radians(roll_cd, pitch_cd, yaw_rate_cds);
    refresh_euler_target();
    if (get_bf_feedforward()) {
        const float yaw_accel = euler_accel_limit(_euler_target, accel_limits_radss()).z;
        shape_tilt_with_yaw_rate(roll, pitch, limit_change(yaw_rate, _euler_rate_target.z, yaw_accel));
    } else {
        // Without feed-forward the tilt is taken at once, and the yaw rate is added to the target
        // heading step by step.
        jump_to_euler({roll, pitch, _euler_target.z + yaw_rate * _dt_s});
    }
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_euler_angle_roll_pitch_yaw(float roll_cd, float pitch_cd, float yaw_cd, bool slew_yaw)
{
    const auto [roll, pitch, yaw] = to_radians(roll_cd, pitch_cd, yaw_cd);
    const float slew = yaw_slew_rads();
    refresh_euler_target();
    if (get_bf_feedforward()) {
        const float yaw_accel = euler_accel_limit(_euler_target, accel_limits_radss()).z;
        const float yaw_rate = shape(yaw - _euler_target.z, _euler_rate_target.z, yaw_accel);
        shape_tilt_with_yaw_rate(roll, pitch, slew_yaw ? constrain_value(yaw_rate, -slew, slew) : yaw_rate);
    } else {
        // At the default 60 degrees/s and a step of 0.0025 s, the heading moves by at most 0.15
        // degrees per call. With `slew_yaw` false it goes to the demand at once.
        const float step = constrain_value(wrap_PI(yaw - _euler_target.z), -slew * _dt_s, slew * _dt_s);
        jump_to_euler({roll, pitch, slew_yaw ? wrap_PI(_euler_target.z + step) : yaw});
    }
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_euler_rate_roll_pitch_yaw(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds)
{
    const Vector3f rates = to_radians(roll_rate_cds, pitch_rate_cds, yaw_rate_cds);
    refresh_euler_target();
    if (get_bf_feedforward()) {
        // Only the change of the rates is limited here; the RATE_ limits are not applied to the
        // demand itself.
        _euler_rate_target =
            limit_change(rates, _euler_rate_target, euler_accel_limit(_euler_target, accel_limits_radss()));
        _target_ang_vel = euler_rate_to_ang_vel(_euler_target, _euler_rate_target);
    } else {
        const Vector3f next = _euler_target + rates * _dt_s;
        // Pitch is clamped while roll and yaw wrap, since integrating pitch through 90 degrees
        // would break the Euler angles.
        jump_to_euler({wrap_PI(next.x), constrain_value(next.y, -MAX_EULER_PITCH, MAX_EULER_PITCH), wrap_2PI(next.z)});
    }
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_rate_bf_roll_pitch_yaw(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds)
{
    const Vector3f rates = to_radians(roll_rate_cds, pitch_rate_cds, yaw_rate_cds);
    refresh_euler_target();
    if (get_bf_feedforward()) {
        set_target_ang_vel(limit_change(rates, _target_ang_vel, accel_limits_radss()));
    } else {
        // Multiplying on the right turns about the target's own axes, as body rates require.
        jump_to(_attitude_target * rotation_by(rates * _dt_s));
    }
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_rate_bf_roll_pitch_yaw_2(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds)
{
    // Puts the target on the measured attitude at every call, so no attitude error builds up and
    // the rates alone are controlled. `attitude_controller_run_quat` is not needed, and
    // `_body_rate_target` is set directly.
    _attitude_target = body_attitude();
    refresh_euler_target();
    set_target_ang_vel(
        limit_change(to_radians(roll_rate_cds, pitch_rate_cds, yaw_rate_cds), _target_ang_vel, accel_limits_radss()));
    _body_rate_target = _target_ang_vel;
}

// Controls rates, but holds the attitude that they should have led to. `_attitude_error` gathers
// the difference between demanded and measured rates from call to call, and its correction is
// added to the demanded rate.
void JQ_AttitudeControl::input_rate_bf_roll_pitch_yaw_3(float roll_rate_cds, float pitch_rate_cds, float yaw_rate_cds)
{
    const Vector3f error = rotation_vector_of(_attitude_error);
    // Keeps the axis and cuts the angle to 30 degrees, so a vehicle that is held back does not
    // store up an ever larger turn.
    if (error.length() > TILT_PRIORITY_ANGLE) {
        _attitude_error = rotation_by(error.normalized() * TILT_PRIORITY_ANGLE);
    }
    // Uses the target rate of the previous call, the one in force during the step just flown. It
    // must therefore come before `set_target_ang_vel` below.
    _attitude_error = rotation_by((_target_ang_vel - _ahrs.get_gyro_latest()) * _dt_s) * _attitude_error;
    _attitude_error.normalize();

    inertial_frame_reset();
    set_target_ang_vel(
        limit_change(to_radians(roll_rate_cds, pitch_rate_cds, yaw_rate_cds), _target_ang_vel, accel_limits_radss()));
    _body_rate_target = update_ang_vel_target_from_att_error(rotation_vector_of(_attitude_error)) + _target_ang_vel;
}

void JQ_AttitudeControl::input_angle_step_bf_roll_pitch_yaw(float roll_cd, float pitch_cd, float yaw_cd)
{
    // The step is about the target's own axes, and with the rates cleared it reaches the
    // controller unshaped.
    jump_to(_attitude_target * rotation_by(to_radians(roll_cd, pitch_cd, yaw_cd)));
    refresh_euler_target();
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_quaternion(const Quaternion& attitude)
{
    refresh_euler_target();
    if (get_bf_feedforward()) {
        // The rotation still missing, seen from the target's own axes, in which `_target_ang_vel`
        // is also given.
        const Vector3f error = rotation_vector_of(_attitude_target.inverse() * attitude);
        const Vector3f accel = accel_limits_radss();
        set_target_ang_vel(
            ang_vel_limit({shape(error.x, _target_ang_vel.x, accel.x), shape(error.y, _target_ang_vel.y, accel.y),
                           shape(error.z, _target_ang_vel.z, accel.z)},
                          rate_limits_rads()));
    } else {
        jump_to(attitude);
    }
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_thrust_vector_rate_heading(const Vector3f& thrust_vector, float heading_rate_cds)
{
    const float heading_rate = cd_to_rad(heading_rate_cds);
    // The current target takes the place of the body here: the result is the way from target to
    // demand, not from the vehicle. The heading of 0 is arbitrary, as only the tilt is used and
    // the heading follows its rate.
    const TiltAndTurn way =
        thrust_vector_rotation_angles(attitude_from_thrust_vector(thrust_vector, 0), _attitude_target);
    refresh_euler_target();
    if (get_bf_feedforward()) {
        const Vector3f accel = accel_limits_radss();
        Vector3f limits = rate_limits_rads();
        limits.z = std::min(limits.z, yaw_slew_rads());
        set_target_ang_vel(ang_vel_limit({shape(way.error.x, _target_ang_vel.x, accel.x),
                                          shape(way.error.y, _target_ang_vel.y, accel.y),
                                          limit_change(heading_rate, _target_ang_vel.z, accel.z)},
                                         limits));
    } else {
        jump_to(_attitude_target * way.tilt * rotation_by({0, 0, heading_rate * _dt_s}));
    }
    attitude_controller_run_quat();
}

void JQ_AttitudeControl::input_thrust_vector_heading(const Vector3f& thrust_vector, float heading_cd,
                                                     float heading_rate_cds)
{
    const Quaternion demand = attitude_from_thrust_vector(thrust_vector, cd_to_rad(heading_cd));
    refresh_euler_target();
    if (get_bf_feedforward()) {
        const float slew = yaw_slew_rads();
        Vector3f limits = rate_limits_rads();
        // A yaw rate limit of zero means none, so the slew rate takes its place instead of losing
        // to it in `std::min`.
        limits.z = is_positive(limits.z) ? std::min(limits.z, slew) : slew;

        const Vector3f error = thrust_vector_rotation_angles(demand, _attitude_target).error;
        const Vector3f accel = accel_limits_radss();
        const float heading_rate = constrain_value(cd_to_rad(heading_rate_cds), -limits.z, limits.z);
        // The correction of the heading error and the demanded heading rate share one slew limit,
        // so together they can't turn the target faster than that.
        const float yaw_rate = within(approach_rate(error.z, accel.z) + heading_rate, slew);
        set_target_ang_vel(
            ang_vel_limit({shape(error.x, _target_ang_vel.x, accel.x), shape(error.y, _target_ang_vel.y, accel.y),
                           limit_change(yaw_rate, _target_ang_vel.z, accel.z)},
                          limits));
    } else {
        jump_to(demand);
    }
    attitude_controller_run_quat();
}

// Brings the controller to rest at whatever the vehicle is doing. The error is cleared first,
// because `inertial_frame_reset` builds the target from it; the target rates take the measured
// ones, so that later shaping starts from the real motion without a jump.
void JQ_AttitudeControl::relax_attitude_controllers()
{
    _attitude_error = {};
    inertial_frame_reset();
    set_target_ang_vel(_ahrs.get_gyro());
    _body_rate_target = _target_ang_vel;
    _thrust_error_angle = 0;
    for (JQ_PID* pid : {&get_rate_roll_pid(), &get_rate_pitch_pid(), &get_rate_yaw_pid()}) {
        pid->reset_filter();
        pid->reset_I();
    }
}

// Rebuilds the target from the present attitude and the stored error, so the error stays as it was
// even if the attitude estimate has jumped.
void JQ_AttitudeControl::inertial_frame_reset()
{
    _attitude_target = body_attitude() * _attitude_error;
    refresh_euler_target();
}

void JQ_AttitudeControl::attitude_controller_run_quat()
{
    const Quaternion body = body_attitude();
    // May pull `_attitude_target` round, so it comes before the feed-forward and the stored error,
    // which both use the target.
    const TiltAndTurn way = thrust_heading_rotation_angles(body);
    _thrust_angle = way.thrust_angle;
    _thrust_error_angle = way.thrust_error_angle;

    // The limits hold the correction alone; the feed-forward, limited by the input methods that
    // call for it, is added on top.
    _body_rate_target = ang_vel_limit(update_ang_vel_target_from_att_error(way.error), rate_limits_rads());
    add_feedforward(body);

    if (get_bf_feedforward()) {
        // Moves the target on only after this step's error was taken from it. Without feed-forward
        // the input method has already placed it.
        _attitude_target *= rotation_by(_target_ang_vel * _dt_s);
    }
    _attitude_target.normalize();
    // Kept in the body's axes for `inertial_frame_reset` and for the input that gathers its own
    // error.
    _attitude_error = body.inverse() * _attitude_target;
}

void JQ_AttitudeControl::add_feedforward(const Quaternion& body)
{
    // The target rates are in the target's axes, and this turns them into the vehicle's.
    const Vector3f feedforward = (body.inverse() * _attitude_target) * _target_ang_vel;
    // The share is 1 up to a tilt error of 30 degrees, 0.5 at 45 and 0 from 60 on.
    const float share = constrain_value(2 - _thrust_error_angle / TILT_PRIORITY_ANGLE, 0.0f, 1.0f);
    _body_rate_target.x += share * feedforward.x;
    _body_rate_target.y += share * feedforward.y;
    // As the share falls, the yaw target slides toward the measured yaw rate, which leaves the yaw
    // controller no error to work on. Roll and pitch keep their full correction.
    _body_rate_target.z = share * (_body_rate_target.z + feedforward.z) + (1 - share) * _ahrs.get_gyro().z;
    _feedforward_scalar = share;
}

// Splits the way from `body` to `target` in two: first the shortest tilt that lines up the thrust
// directions, then the turn about the thrust axis that is left. Tilt can thus be corrected without
// waiting for the heading.
JQ_AttitudeControl::TiltAndTurn JQ_AttitudeControl::thrust_vector_rotation_angles(const Quaternion& target,
                                                                                  const Quaternion& body)
{
    const Vector3f target_thrust = target * UP;
    const Vector3f body_thrust = body * UP;

    TiltAndTurn way;
    way.thrust_angle = angle_between(UP, body_thrust);
    way.thrust_error_angle = angle_between(body_thrust, target_thrust);
    // The axis is found in the earth frame and turned into the body's, where the rates are
    // applied.
    way.tilt.from_axis_angle(body.inverse() * axis_between(body_thrust, target_thrust), way.thrust_error_angle);
    // Undoing the body's attitude and then the tilt leaves just the turn in heading, whose z is
    // the yaw error.
    way.error = {rotation_vector_of(way.tilt).xy(), rotation_vector_of(way.tilt.inverse() * body.inverse() * target).z};
    return way;
}

// A heading error too large to correct is forgiven: the target is pulled round toward the vehicle.
JQ_AttitudeControl::TiltAndTurn JQ_AttitudeControl::thrust_heading_rotation_angles(const Quaternion& body)
{
    TiltAndTurn way = thrust_vector_rotation_angles(_attitude_target, body);
    // With no yaw gain there is no correction to bound, and the division below would have a zero
    // divisor.
    if (is_zero(_angle_yaw.gain())) {
        return way;
    }
    // With the default gain of 4.5 this is 120 / 4.5 = 26.7 degrees.
    const float most = MAX_YAW_CORRECTION_RADS / _angle_yaw.gain();
    if (std::abs(way.error.z) > most) {
        way.error.z = constrain_value(wrap_PI(way.error.z), -most, most);
        // Rebuilt from the vehicle's attitude with the whole tilt and the shortened turn, so the
        // thrust direction asked for is unchanged.
        _attitude_target = body * way.tilt * rotation_by({0, 0, way.error.z});
    }
    return way;
}

Vector3f JQ_AttitudeControl::update_ang_vel_target_from_att_error(const Vector3f& error) const
{
    const auto rate_for = [&](float angle, const JQ_P& gain, float accel, AccelBounds bounds) {
        // Without an acceleration limit there is nothing to shape the braking by, so the plain
        // gain applies.
        if (!_use_sqrt_controller || is_zero(accel)) {
            return gain.get_p(angle);
        }
        // Works with half the configured acceleration, within the bounds of the axis, and leaves
        // the rest of it in reserve.
        return sqrt_controller(angle, gain.gain(), constrain_value(accel / 2, bounds.least, bounds.most), _dt_s);
    };
    const Vector3f accel = accel_limits_radss();
    return {rate_for(error.x, _angle_roll, accel.x, TILT_CORRECTION_RADSS),
            rate_for(error.y, _angle_pitch, accel.y, TILT_CORRECTION_RADSS),
            rate_for(error.z, _angle_yaw, accel.z, YAW_CORRECTION_RADSS)};
}

Vector3f JQ_AttitudeControl::ang_vel_limit(Vector3f ang_vel, const Vector3f& limits)
{
    if (is_positive(limits.x) && is_positive(limits.y)) {
        // Roll and pitch are scaled together to keep the direction of the tilt. Rates of 300 and
        // 400 against limits of 250 give an excess of 2 and become 150 and 200. If only one of the
        // two is limited, that axis is just clamped below.
        const float excess = norm(ang_vel.x / limits.x, ang_vel.y / limits.y);
        ang_vel.set_xy(ang_vel.xy() / std::max(excess, 1.0f));
    }
    return {within(ang_vel.x, limits.x), within(ang_vel.y, limits.y), within(ang_vel.z, limits.z)};
}

// Finds the Euler accelerations that keep each body axis within its own limit. When level, the
// default limits of 1100, 1100 and 270 degrees/s² come out unchanged.
Vector3f JQ_AttitudeControl::euler_accel_limit(const Vector3f& euler, const Vector3f& body_accel)
{
    const auto [x, y, z] = body_accel;
    // One unlimited axis would turn up as a zero in the minima below and stop the others, so the
    // limits are returned as they are.
    if (!is_positive(x) || !is_positive(y) || !is_positive(z)) {
        return body_accel;
    }
    // The floor of 0.1 avoids dividing by zero and lets a limit grow to ten times at most.
    const auto bounded = [](float trig) { return constrain_value(std::abs(trig), 0.1f, 1.0f); };
    const float sin_roll = bounded(std::sin(euler.x));
    const float cos_roll = bounded(std::cos(euler.x));
    const float sin_pitch = bounded(std::sin(euler.y));
    return {x, std::min(y / cos_roll, z / sin_roll), std::min({x / sin_pitch, y / sin_roll, z / cos_roll})};
}

Vector3f JQ_AttitudeControl::euler_rate_to_ang_vel(const Vector3f& euler, const Vector3f& euler_rate)
{
    const float sin_roll = std::sin(euler.x), cos_roll = std::cos(euler.x);
    const float sin_pitch = std::sin(euler.y), cos_pitch = std::cos(euler.y);
    // The Euler axes are not at right angles to one another: rolled by 90 degrees with level
    // pitch, a yaw rate appears wholly as body pitch rate.
    return {euler_rate.x - sin_pitch * euler_rate.z, cos_roll * euler_rate.y + sin_roll * cos_pitch * euler_rate.z,
            -sin_roll * euler_rate.y + cos_pitch * cos_roll * euler_rate.z};
}

bool JQ_AttitudeControl::ang_vel_to_euler_rate(const Vector3f& euler, const Vector3f& ang_vel, Vector3f& euler_rate)
{
    const float sin_roll = std::sin(euler.x), cos_roll = std::cos(euler.x);
    const float sin_pitch = std::sin(euler.y), cos_pitch = std::cos(euler.y);
    // The division below has no result when pointing straight up or down. The output is then left
    // untouched, and `set_target_ang_vel` relies on that.
    if (is_zero(cos_pitch)) {
        return false;
    }
    const float yaw_rate = (sin_roll * ang_vel.y + cos_roll * ang_vel.z) / cos_pitch;
    euler_rate = {ang_vel.x + sin_pitch * yaw_rate, cos_roll * ang_vel.y - sin_roll * ang_vel.z, yaw_rate};
    return true;
}

Quaternion JQ_AttitudeControl::attitude_from_thrust_vector(const Vector3f& thrust_vector, float heading_rad)
{
    // A zero vector names no direction and can't be normalised, so it is read as level flight.
    const Vector3f thrust = is_zero(thrust_vector.length_squared()) ? UP : thrust_vector.normalized();
    Quaternion tilt;
    tilt.from_axis_angle(axis_between(UP, thrust), angle_between(UP, thrust));
    // The heading is applied after the tilt, about the thrust axis, and so does not disturb the
    // thrust direction.
    return tilt * rotation_by({0, 0, heading_rad});
}

void JQ_AttitudeControl::control_monitor_update()
{
    constexpr float KEPT = 0.99f;
    const auto filter = [](float& mean_square, float value) {
        // A running mean of squares: each call gives the new value a weight of 1%, so about a
        // hundred calls make up the memory. The root is taken only when logging.
        mean_square = KEPT * mean_square + (1 - KEPT) * sq(value);
    };
    const PID_Info& roll = get_rate_roll_pid().get_pid_info();
    const PID_Info& pitch = get_rate_pitch_pid().get_pid_info();
    const PID_Info& yaw = get_rate_yaw_pid().get_pid_info();
    filter(_monitor.roll_p, roll.P + roll.FF);
    filter(_monitor.roll_d, roll.D);
    filter(_monitor.pitch_p, pitch.P + pitch.FF);
    filter(_monitor.pitch_d, pitch.D);
    filter(_monitor.yaw, yaw.P + yaw.D + yaw.FF);
}

void JQ_AttitudeControl::control_monitor_log() const
{
    // The labels, the format letters and the values must stay in the same order: Q is the 64-bit
    // time, and each f is one of the five floats.
    log_write_named(
        {.name = "CTRL", .labels = "TimeUS,RMSRollP,RMSRollD,RMSPitchP,RMSPitchD,RMSYaw", .format = "Qfffff"},
        QX_HAL::micros64(), safe_sqrt(_monitor.roll_p), safe_sqrt(_monitor.roll_d), safe_sqrt(_monitor.pitch_p),
        safe_sqrt(_monitor.pitch_d), safe_sqrt(_monitor.yaw));
}
