#pragma once

#include "core/math/vector3.h"

// Turning errors into corrections, and moving a position, velocity and acceleration along within limits. Units are the
// caller's, with time in seconds. An acceleration limit of the wrong sign raises an internal error and changes nothing.

/// The rate that closes `error`: proportional with gain `p` near the target, and farther out the rate from which a
/// constant deceleration of `second_order_limit` stops on it. Never enough to overshoot within `dt`.
float sqrt_controller(float error, float p, float second_order_limit, float dt);
Vector2f sqrt_controller(const Vector2f& error, float p, float second_order_limit, float dt);

/// The error for which sqrt_controller() gives `output`.
float inv_sqrt_controller(float output, float p, float limit_max);

/// The distance in which sqrt_controller() brings `velocity` to rest.
inline float stopping_distance(float velocity, float p, float accel_max)
{
    return inv_sqrt_controller(velocity, p, accel_max);
}

/// One step of integration. Nothing moves in the direction of `limit`, in which the vehicle is saturated; 0 is none.
void update_vel_accel(float& vel, float accel, float dt, float limit);
void update_pos_vel_accel(double& pos, float& vel, float accel, float dt, float limit);
void update_pos_vel_accel_xy(Vector2d& pos, Vector2f& vel, const Vector2f& accel, float dt, const Vector2f& limit);

/// Moves `accel` toward the input at `jerk_max`, or at once if that is not positive.
void shape_accel(float accel_input, float& accel, float jerk_max, float dt);

/// Moves `accel` so that `vel` approaches the input. `accel_input` is fed forward, and counts toward the acceleration
/// limit only with `limit_total_accel`.
void shape_vel_accel(float vel_input, float accel_input, float vel, float& accel, float accel_min, float accel_max,
                     float jerk_max, float dt, bool limit_total_accel);
void shape_vel_accel_xy(const Vector2f& vel_input, const Vector2f& accel_input, const Vector2f& vel, Vector2f& accel,
                        float accel_max, float jerk_max, float dt, bool limit_total_accel);

/// Moves `accel` so that `pos` approaches the input. The speed limits bound the correction, not `vel_input`; zero
/// means none.
void shape_pos_vel_accel(double pos_input, float vel_input, float accel_input, double pos, float vel, float& accel,
                         float vel_min, float vel_max, float accel_min, float accel_max, float jerk_max, float dt,
                         bool limit_total_accel);
void shape_pos_vel_accel_xy(const Vector2d& pos_input, const Vector2f& vel_input, const Vector2f& accel_input,
                            const Vector2d& pos, const Vector2f& vel, Vector2f& accel, float vel_max, float accel_max,
                            float jerk_max, float dt, bool limit_total_accel);

/// The greatest length along `direction` whose horizontal and vertical parts keep within their limits. Zero if the
/// direction or any limit is.
float kinematic_limit(const Vector3f& direction, float max_xy, float max_z_pos, float max_z_neg);
