/*
 * Steps a parameter from 0 to 1 along a cubic and writes the point and velocity there into the
 * caller's target. Each step takes the speed from the length of the velocity passed in, works out
 * the parameter step and the limits at the current parameter, and then moves on. The limits follow
 * from the direction of travel, the bend and the distance left for braking. They are read afresh
 * at each step, so they can change under way.
 */
#include "control/shaping/spline_curve.h"

#include "control/shaping/kinematics.h"
#include "core/internal_error/internal_error.h"

void SplineCurve::set_speed_accel(float speed_xy, float speed_up, float speed_down, float accel_xy, float accel_z)
{
    _speed_xy = std::fabs(speed_xy);
    _speed_up = std::fabs(speed_up);
    _speed_down = std::fabs(speed_down);
    _accel_xy = std::fabs(accel_xy);
    _accel_z = std::fabs(accel_z);
}

void SplineCurve::set_origin_and_destination(const Vector3f& origin, const Vector3f& destination,
                                             const Vector3f& origin_tangent, const Vector3f& destination_tangent,
                                             float destination_speed)
{
    const Vector3f chord = destination - origin;
    // At parameter 1 the four coefficients add up to origin + chord, the destination, and the
    // derivative adds up to destination_tangent.
    _hermite = {origin, origin_tangent, chord * 3 - origin_tangent * 2 - destination_tangent,
                origin_tangent + destination_tangent - chord * 2};
    _destination = destination;
    _destination_speed = destination_speed;
    _parameter = 0;
    _zero_length = is_zero(chord.length_squared());
    _reached_destination = _zero_length;
}

void SplineCurve::advance_target_along_track(float dt, Vector3f& target_pos, Vector3f& target_vel)
{
    if (_zero_length) {
        target_pos = _destination;
        target_vel.zero();
        return;
    }
    const float speed = target_vel.length();
    float step = 0, speed_max = 0, accel_max = 0;
    Vector3f direction;
    calc_dt_speed_max(_parameter, speed * dt, step, target_pos, direction, speed_max, accel_max);
    // A lower limit is approached by at most accel_max * dt per step. From rest the first call
    // covers no distance and only gains speed: 0.5 cm/s at 50 cm/s/s and 0.01 s.
    target_vel = direction * constrain_value(speed_max, speed - accel_max * dt, speed + accel_max * dt);

    _parameter += step;
    if (_parameter >= 1) {
        _parameter = 1;
        _reached_destination = true;
    }
}

void SplineCurve::calc_target_pos_vel(float t, Vector3f& pos, Vector3f& vel, Vector3f& accel, Vector3f& jerk) const
{
    const auto& [h0, h1, h2, h3] = _hermite;
    pos = h0 + (h1 + (h2 + h3 * t) * t) * t;
    vel = h1 + (h2 * 2 + h3 * (3 * t)) * t;
    accel = h2 * 2 + h3 * (6 * t);
    jerk = h3 * 6;
}

void SplineCurve::calc_dt_speed_max(float t, float distance, float& dt_out, Vector3f& pos, Vector3f& vel_unit,
                                    float& speed_max, float& accel_max)
{
    dt_out = speed_max = accel_max = 0;
    vel_unit.zero();
    Vector3f vel, accel, jerk;
    calc_target_pos_vel(t, pos, vel, accel, jerk);

    // The lowest derivative that is not zero gives the direction and the step.
    if (!is_zero(vel.length())) {
        vel_unit = vel.normalized();
        dt_out = distance / vel.length();
    } else if (!is_zero(accel.length_squared())) {
        vel_unit = accel.normalized();
        // From a point without velocity the curve leaves as accel / 2 * t^2, so 10 cm with an
        // accel of 2000 takes sqrt(20 / 2000) = 0.1.
        dt_out = safe_sqrt(2 * distance / accel.length());
    } else if (!jerk.is_zero()) {
        vel_unit = jerk.normalized();
        dt_out = std::cbrt(6 * distance / jerk.length());
    }

    const float speed_limit = kinematic_limit(vel_unit, _speed_xy, _speed_up, _speed_down);
    // Also catches a curve whose derivatives are all zero, since a zero direction has a limit of
    // zero.
    if (is_zero(speed_limit)) {
        abandon();
        return;
    }
    speed_max = speed_in_bend(vel, accel, vel_unit, speed_limit);

    // The other half is left for following the bend.
    accel_max = kinematic_limit(vel_unit, _accel_xy, _accel_z, _accel_z) / 2;
    if (is_zero(accel_max)) {
        abandon();
        return;
    }
    // Measured straight to the destination, so it is never longer than the curve that is left, and
    // braking starts early rather than late.
    const double remaining = (_destination - pos).length();
    speed_max = std::fmin(speed_max, safe_sqrt(sq(_destination_speed) + 2 * accel_max * remaining));
}

float SplineCurve::speed_in_bend(const Vector3f& vel, const Vector3f& accel, const Vector3f& vel_unit,
                                 float speed_limit) const
{
    const Vector3f sideways = accel - vel_unit * (accel * vel_unit);
    const float sideways_limit = kinematic_limit(sideways, _accel_xy, _accel_z, _accel_z);
    if (!is_positive(sideways_limit) || !is_positive(vel.length())) {
        return speed_limit;
    }
    // At speed v the sideways acceleration is v^2 * |sideways| / |vel|^2, solved here for v. With
    // |vel| 2000, |sideways| 16000 and a limit of 100 this gives 158 cm/s.
    return std::fmin(speed_limit, vel.length() / safe_sqrt(sideways.length() / sideways_limit));
}

void SplineCurve::abandon()
{
    QX_INTERNAL_ERROR(invalid_arguments);
    _reached_destination = true;
}
