#include "control/shaping/kinematics.h"

#include "core/internal_error/internal_error.h"

namespace {

// The position stage asks for less than the limits allow, so that the jerk-limited stage behind it can follow.
constexpr double POSITION_GAIN_FRACTION = 0.25;
constexpr double POSITION_ACCEL_FRACTION = 0.75;

/// How far from the target the proportional law of sqrt_controller() reaches.
float linear_distance(float p, float second_order_limit)
{
    return float(second_order_limit / sq(p));
}

float unbounded_correction(float error, float p, float second_order_limit)
{
    if (!is_positive(second_order_limit)) {
        return error * p;
    }
    const float distance = std::fabs(error);
    if (is_zero(p)) {
        return is_zero(error) ? 0 : std::copysign(safe_sqrt(2.0 * second_order_limit * distance), error);
    }
    const float linear = linear_distance(p, second_order_limit);
    if (distance > linear) {
        return std::copysign(safe_sqrt(2.0 * second_order_limit * (distance - linear / 2.0)), error);
    }
    return error * p;
}

Vector2f unless_toward(const Vector2f& change, const Vector2f& limit)
{
    const bool blocked = !is_zero(limit.length_squared()) && is_positive(change * limit.normalized());
    return blocked ? Vector2f() : change;
}

} // namespace

float sqrt_controller(float error, float p, float second_order_limit, float dt)
{
    const float correction = unbounded_correction(error, p, second_order_limit);
    if (is_zero(dt)) {
        return correction;
    }
    return constrain_value(correction, -std::fabs(error) / dt, std::fabs(error) / dt);
}

Vector2f sqrt_controller(const Vector2f& error, float p, float second_order_limit, float dt)
{
    const float distance = error.length();
    if (!is_positive(distance)) {
        return {};
    }
    return error * (sqrt_controller(distance, p, second_order_limit, dt) / distance);
}

float inv_sqrt_controller(float output, float p, float limit_max)
{
    if (!is_positive(limit_max)) {
        return is_zero(p) ? 0 : output / p;
    }
    const auto braking_distance = float(sq(output) / (2 * limit_max));
    if (is_zero(p)) {
        return braking_distance;
    }
    if (std::fabs(output) < limit_max / p) {
        return output / p;
    }
    const float distance = linear_distance(p, limit_max) / 2 + braking_distance;
    return is_positive(output) ? distance : -distance;
}

void update_vel_accel(float& vel, float accel, float dt, float limit)
{
    const float change = accel * dt;
    if (!is_positive(change * limit)) {
        vel += change;
    }
}

void update_pos_vel_accel(double& pos, float& vel, float accel, float dt, float limit)
{
    const double change = vel * dt + accel * 0.5 * sq(dt);
    if (!is_positive(change * limit)) {
        pos += change;
    }
    update_vel_accel(vel, accel, dt, limit);
}

void update_pos_vel_accel_xy(Vector2d& pos, Vector2f& vel, const Vector2f& accel, float dt, const Vector2f& limit)
{
    pos += unless_toward(vel * dt + accel * float(0.5 * sq(dt)), limit).to_double();
    vel += unless_toward(accel * dt, limit);
}

void shape_accel(float accel_input, float& accel, float jerk_max, float dt)
{
    const float change = accel_input - accel;
    accel += is_positive(jerk_max) ? constrain_value(change, -jerk_max * dt, jerk_max * dt) : change;
}

void shape_vel_accel(float vel_input, float accel_input, float vel, float& accel, float accel_min, float accel_max,
                     float jerk_max, float dt, bool limit_total_accel)
{
    if (!is_negative(accel_min) || !is_positive(accel_max)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    float target = constrain_value(jerk_max / accel_max * (vel_input - vel), accel_min, accel_max) + accel_input;
    if (limit_total_accel) {
        target = constrain_value(target, accel_min, accel_max);
    }
    shape_accel(target, accel, jerk_max, dt);
}

void shape_vel_accel_xy(const Vector2f& vel_input, const Vector2f& accel_input, const Vector2f& vel, Vector2f& accel,
                        float accel_max, float jerk_max, float dt, bool limit_total_accel)
{
    if (!is_positive(accel_max)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    Vector2f target = (vel_input - vel) * (jerk_max / accel_max);
    target.limit_length(accel_max);
    target += accel_input;
    if (limit_total_accel) {
        target.limit_length(accel_max);
    }

    Vector2f change = target - accel;
    if (is_positive(jerk_max)) {
        change.limit_length(jerk_max * dt);
    }
    accel += change;
}

void shape_pos_vel_accel(double pos_input, float vel_input, float accel_input, double pos, float vel, float& accel,
                         float vel_min, float vel_max, float accel_min, float accel_max, float jerk_max, float dt,
                         bool limit_total_accel)
{
    if (!is_negative(accel_min) || !is_positive(accel_max)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    const auto gain = float(POSITION_GAIN_FRACTION * jerk_max / std::fmax(accel_max, -accel_min));
    const auto braking = float(POSITION_ACCEL_FRACTION * std::fmin(accel_max, -accel_min));
    float correction = sqrt_controller(float(pos_input - pos), gain, braking, dt);
    if (is_negative(vel_min) && is_positive(vel_max)) {
        correction = constrain_value(correction, vel_min, vel_max);
    }
    shape_vel_accel(correction + vel_input, accel_input, vel, accel, accel_min, accel_max, jerk_max, dt,
                    limit_total_accel);
}

void shape_pos_vel_accel_xy(const Vector2d& pos_input, const Vector2f& vel_input, const Vector2f& accel_input,
                            const Vector2d& pos, const Vector2f& vel, Vector2f& accel, float vel_max, float accel_max,
                            float jerk_max, float dt, bool limit_total_accel)
{
    if (!is_positive(accel_max)) {
        QX_INTERNAL_ERROR(invalid_arguments);
        return;
    }
    const auto gain = float(POSITION_GAIN_FRACTION * jerk_max / accel_max);
    const auto braking = float(POSITION_ACCEL_FRACTION * accel_max);
    Vector2f correction = sqrt_controller((pos_input - pos).to_float(), gain, braking, dt);
    if (is_negative(vel_max)) {
        QX_INTERNAL_ERROR(invalid_arguments);
    } else if (is_positive(vel_max)) {
        correction.limit_length(vel_max);
    }
    shape_vel_accel_xy(correction + vel_input, accel_input, vel, accel, accel_max, jerk_max, dt, limit_total_accel);
}

float kinematic_limit(const Vector3f& direction, float max_xy, float max_z_pos, float max_z_neg)
{
    if (is_zero(direction.length_squared()) || is_zero(max_xy) || is_zero(max_z_pos) || is_zero(max_z_neg)) {
        return 0;
    }
    const Vector3f unit = direction.normalized();
    const float horizontal = unit.xy().length();
    const float vertical = std::fabs(unit.z);
    const float max_horizontal = std::fabs(max_xy);
    const float max_vertical = std::fabs(unit.z > 0 ? max_z_pos : max_z_neg);
    const bool horizontal_binds = vertical * max_horizontal < horizontal * max_vertical;
    return horizontal_binds ? max_horizontal / horizontal : max_vertical / vertical;
}
