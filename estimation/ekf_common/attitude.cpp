/*
 * Computes rotations, their derivatives and starting angles from quaternions, keeping no state
 * between calls. The derivative for the inverse rotation is built from the forward one. Yaw is
 * read from the rotation matrix, with_yaw() turns an attitude by the difference from that reading,
 * and magnetic_yaw() uses it to level a measured field.
 */
#include "estimation/ekf_common/attitude.h"

namespace ekf {

// With q = (w, u): R(q) v = (w² − u·u) v + 2 (u·v) u + 2 w (u × v).
QuaternionDerivative rotated_vector_derivative(const QuaternionD& q, const Vector3d& v)
{
    const double w = q.q1;
    const Vector3d u(q.q2, q.q3, q.q4);

    QuaternionDerivative derivative;
    derivative[0] = (v * w + u % v) * 2;
    for (unsigned axis = 0; axis < 3; axis++) {
        const Vector3d& e = UNIT_AXES[axis];
        // Differentiates the formula above term by term. At the identity, with v along x, the z
        // component gives (0, 2, 0): a small q4 swings x towards y by twice its size.
        derivative[axis + 1] = (u * v[axis] - v * u[axis] + e * (u * v) + (e % v) * w) * 2;
    }
    return derivative;
}

QuaternionDerivative inverse_rotated_vector_derivative(const QuaternionD& q, const Vector3d& v)
{
    const QuaternionDerivative by_conjugate = rotated_vector_derivative(q.inverse(), v);
    // The transpose of R(q) is R of the conjugate, whose vector part is negated. By the chain rule
    // those three derivatives change sign.
    return {by_conjugate[0], -by_conjugate[1], -by_conjugate[2], -by_conjugate[3]};
}

double euler_yaw(const Matrix3d& body_to_earth, rotationOrder order)
{
    const Matrix3d& R = body_to_earth;
    // Each order reads the axis whose horizontal direction is set by yaw alone: body x for 321,
    // body y for 312. The cosine of the tilt scales both arguments and cancels.
    return order == rotationOrder::TAIT_BRYAN_321 ? std::atan2(R[1][0], R[0][0]) : std::atan2(-R[0][1], R[1][1]);
}

// In either order the yaw comes first, so changing it alone is a turn about the earth's vertical.
QuaternionD with_yaw(const QuaternionD& attitude, double yaw_rad, rotationOrder order)
{
    // Wrapping takes the short way round: from 3.0 to -3.0 rad is a turn of 0.28, not -6.
    const double half_turn = wrap_PI(yaw_rad - euler_yaw(attitude.rotation_matrix(), order)) / 2;
    return QuaternionD(std::cos(half_turn), 0, 0, std::sin(half_turn)) * attitude;
}

double magnetic_yaw(const QuaternionD& attitude, const Vector3d& body_field, double declination_rad,
                    rotationOrder order)
{
    const Vector3d levelled = with_yaw(attitude, 0, order) * body_field;
    // With the nose east and no declination, the levelled field points left, at -π/2, which gives
    // a yaw of +π/2.
    return wrap_PI(declination_rad - std::atan2(levelled.y, levelled.x));
}

QuaternionD tilt_from_gravity(const Vector3d& accel_mss)
{
    constexpr double LEAST_ACCEL_MSS = 0.001;
    QuaternionD attitude;
    if (accel_mss.length() > LEAST_ACCEL_MSS) {
        const Vector3d up = accel_mss.normalized();
        // Level and at rest, the reading points along -z, hence the minus signs. Rounding could
        // carry up.x just past 1, where asin gives NaN.
        attitude.from_euler(std::atan2(-up.y, -up.z), std::asin(constrain_value(up.x, -1.0, 1.0)), 0);
    }
    return attitude;
}

Vector3d calcEarthRateNED(int32_t latitude)
{
    constexpr double EARTH_RATE_RADS = 7.2921e-5f;
    const double latitude_rad = radians(latitude * 1e-7);
    return Vector3d(std::cos(latitude_rad), 0, -std::sin(latitude_rad)) * EARTH_RATE_RADS;
}

} // namespace ekf
