#pragma once

// The geometry of an attitude that the filters' models are built from.

#include "core/math/quaternion.h"

#include <array>

/// The sequence of the Euler angles that a yaw belongs to.
enum class rotationOrder : uint8_t {
    TAIT_BRYAN_321 = 0, ///< yaw, pitch, roll: singular with the nose vertical
    TAIT_BRYAN_312 = 1, ///< yaw, roll, pitch: singular with a side vertical
};

namespace ekf {

inline constexpr std::array<Vector3d, 3> UNIT_AXES{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

/// Each component held within plus or minus `limit`.
inline Vector3d limited(const Vector3d& v, double limit)
{
    return {constrain_value(v.x, -limit, limit), constrain_value(v.y, -limit, limit),
            constrain_value(v.z, -limit, limit)};
}

/// The derivative of a vector by each component of a quaternion, scalar part first.
using QuaternionDerivative = std::array<Vector3d, 4>;

/// ∂(R(q) v)/∂q, of a body vector seen in the earth frame. R is the homogeneous rotation matrix, whose first element is
/// q0² + q1² − q2² − q3².
QuaternionDerivative rotated_vector_derivative(const QuaternionD& q, const Vector3d& v);

/// ∂(R(q)ᵀ v)/∂q, of an earth vector seen in the body frame.
QuaternionDerivative inverse_rotated_vector_derivative(const QuaternionD& q, const Vector3d& v);

/// The order whose yaw is further from its singularity, given the earth's down direction in body axes.
inline rotationOrder best_rotation_order(const Vector3d& down_in_body)
{
    return std::fabs(down_in_body.x) < std::fabs(down_in_body.y) ? rotationOrder::TAIT_BRYAN_321
                                                                 : rotationOrder::TAIT_BRYAN_312;
}

/// The Euler yaw of a body-to-earth rotation, rad.
double euler_yaw(const Matrix3d& body_to_earth, rotationOrder order);

/// The attitude with the same roll and pitch, and the given yaw.
QuaternionD with_yaw(const QuaternionD& attitude, double yaw_rad, rotationOrder order);

/// The yaw at which the horizontal part of a field that was measured in body axes points along the declination.
double magnetic_yaw(const QuaternionD& attitude, const Vector3d& body_field, double declination_rad,
                    rotationOrder order);

/// The attitude, at zero yaw, of a vehicle at rest that measures this specific force. Level if it measures none.
QuaternionD tilt_from_gravity(const Vector3d& accel_mss);

/// The earth's rotation, north, east and down in rad/s, at a latitude in 1e-7 degrees.
Vector3d calcEarthRateNED(int32_t latitude);

} // namespace ekf
