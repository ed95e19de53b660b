#pragma once

#include "core/math/vector3.h"

#include <array>

/// Moves the position target along a cubic Hermite curve, as fast as its bends and the stop at its end allow.
/// Centimetres north, east and up from the origin of the estimator.
///
/// A degenerate curve or a zero limit raises an internal error and counts as reached, so that navigation moves on.
class SplineCurve {
public:
    void set_speed_accel(float speed_xy, float speed_up, float speed_down, float accel_xy, float accel_z);

    /// Starts a new curve. A tangent gives the direction at its end, and by its length, best about that of the leg, how
    /// far the curve holds to it.
    void set_origin_and_destination(const Vector3f& origin, const Vector3f& destination, const Vector3f& origin_tangent,
                                    const Vector3f& destination_tangent, float destination_speed);

    /// One step. `target_vel` carries the speed from each step to the next.
    void advance_target_along_track(float dt, Vector3f& target_pos, Vector3f& target_vel);

    bool reached_destination() const { return _reached_destination; }

    /// The curve and its derivatives with respect to its parameter, which runs from 0 to 1.
    void calc_target_pos_vel(float t, Vector3f& pos, Vector3f& vel, Vector3f& accel, Vector3f& jerk) const;

    /// At parameter `t`: the parameter step that covers `distance`, the position, the direction of travel, and the
    /// speed and along-track acceleration allowed there.
    void calc_dt_speed_max(float t, float distance, float& dt_out, Vector3f& pos, Vector3f& vel_unit, float& speed_max,
                           float& accel_max);

private:
    /// The speed allowed where the curve has the derivatives `vel` and `accel`.
    float speed_in_bend(const Vector3f& vel, const Vector3f& accel, const Vector3f& vel_unit, float speed_limit) const;
    void abandon();

    Vector3f _destination;
    std::array<Vector3f, 4> _hermite{}; ///< by rising power of the parameter
    float _parameter = 0;
    float _speed_xy = 0;
    float _speed_up = 0;
    float _speed_down = 0;
    float _accel_xy = 0;
    float _accel_z = 0;
    float _destination_speed = 0;
    bool _reached_destination = false;
    bool _zero_length = false;
};
