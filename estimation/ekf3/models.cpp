/*
 * Builds the sparse rows of partial derivatives with which the filter predicts its covariance and
 * weighs its measurements. The measurement functions share one path: quaternion_terms fills the
 * attitude columns, seen_from_body adds those of an earth vector, and the caller adds what is its
 * own. A ProcessModel is built about the states and one IMU sample, and predict then applies it to
 * the covariance. Where a yaw or a sideslip is not defined, the function returns empty instead of
 * dividing by a vanishing number.
 */
#include "estimation/ekf3/models.h"

namespace ekf3 {
namespace {

/// Starts a row with the quaternion terms of `direction` · (a vector with this derivative).
Jacobian quaternion_terms(const ekf::QuaternionDerivative& derivative, const Vector3d& direction)
{
    Jacobian row;
    for (unsigned i = 0; i < derivative.size(); i++) {
        row.add(QUAT[i], derivative[i] * direction);
    }
    return row;
}

/// Of `direction` · Rᵀ v, for an earth vector v that is held in `states`.
Jacobian seen_from_body(const QuaternionD& q, const Vector3d& v, ekf::StateRange states, const Vector3d& direction)
{
    // Since direction · Rᵀ v equals (R direction) · v, the columns of v are the direction turned
    // into earth axes.
    return quaternion_terms(ekf::inverse_rotated_vector_derivative(q, v), direction).add(states, q * direction);
}

/// Of `direction` · Rᵀ (velocity − wind).
Jacobian relative_velocity_jacobian(const state_elements& x, const Vector3d& direction)
{
    // The wind is subtracted from the velocity, so its columns are those of the velocity negated,
    // without the down component.
    return seen_from_body(x.quat, x.relative_velocity(), VELOCITY, direction).add(WIND, -(x.quat * direction).xy());
}

} // namespace

void add(state_elements& x, const StateVector& change)
{
    // The change is a plain sum for each component, so the length of the quaternion is not
    // restored here.
    for (unsigned i = 0; i < 4; i++) {
        x.quat[i] += change[QUAT[i]];
    }
    x.velocity += part(change, VELOCITY);
    x.position += part(change, POSITION);
    x.gyro_bias += part(change, GYRO_BIAS);
    x.accel_bias += part(change, ACCEL_BIAS);
    x.add_to_fields_and_wind(change);
}

std::array<Vector3d, 4> quaternion_by_rotation(const QuaternionD& q)
{
    // The derivative of q ⊗ (1, rotation / 2).
    const double w = q.q1 / 2, x = q.q2 / 2, y = q.q3 / 2, z = q.q4 / 2;
    // At the identity attitude w is 0.5 and the rest are 0, so a rotation of 0.02 rad about X
    // changes q2 by 0.01 and nothing else.
    return {{{-x, -y, -z}, {w, -z, y}, {z, w, -x}, {-y, x, w}}};
}

ProcessModel::ProcessModel(const state_elements& x, const imu_elements& imu, double dt_s)
    : quat_by_delta_angle(quaternion_by_rotation(x.quat))
{
    const Vector3d h = (imu.delAng - x.gyro_bias) / 2;
    const double quat_by_quat[4][4] = {
        {1, -h.x, -h.y, -h.z},
        {h.x, 1, h.z, -h.y},
        {h.y, -h.z, 1, h.x},
        {h.z, h.y, -h.x, 1},
    };
    for (unsigned i = 0; i < 4; i++) {
        for (unsigned j = 0; j < 4; j++) {
            F[QUAT[i]].add(QUAT[j], quat_by_quat[i][j]);
        }
        // The bias is subtracted from delAng before anything else, so it has the units of an angle
        // per step and its columns are those of the delta angle negated.
        F[QUAT[i]].add(GYRO_BIAS, -quat_by_delta_angle[i]);
    }

    const Matrix3d R = x.quat.rotation_matrix();
    const ekf::QuaternionDerivative velocity_by_quat =
        ekf::rotated_vector_derivative(x.quat, imu.delVel - x.accel_bias);
    for (unsigned axis = 0; axis < 3; axis++) {
        velocity_by_delta_velocity[axis] = R[axis];
        F[VELOCITY[axis]] =
            quaternion_terms(velocity_by_quat, UNIT_AXES[axis]).add(VELOCITY[axis], 1).add(ACCEL_BIAS, -R[axis]);
        F[POSITION[axis]].add(VELOCITY[axis], dt_s).add(POSITION[axis], 1);
    }
}

void ProcessModel::predict(ekf::Covariance& P, const Vector3d& angle_variances, const Vector3d& velocity_variances,
                           uint8_t last_state) const
{
    // The propagation comes first: noise added before it would be carried through F as if it had
    // been there at the start of the step.
    ekf::propagate(P, F, last_state);
    ekf::add_input_noise(P, QUAT.first, quat_by_delta_angle, angle_variances);
    ekf::add_input_noise(P, VELOCITY.first, velocity_by_delta_velocity, velocity_variances);
}

// The tilt is the angle through which the earth's vertical moves as seen from the body.
double tilt_variance(const QuaternionD& q, const ekf::Covariance& P)
{
    const Vector3d down = q.inverse() * UNIT_AXES[2];
    const ekf::QuaternionDerivative down_by_quat = ekf::inverse_rotated_vector_derivative(q, UNIT_AXES[2]);
    double variance = 0;
    for (unsigned i = 0; i < down_by_quat.size(); i++) {
        // The cross product keeps the part of the change that turns the vertical and drops the
        // part that only stretches it. When level, q2 and q3 count four times and q1 and q4 not at
        // all, so variances of 0.0001 give 0.0008 rad².
        variance += (down % down_by_quat[i]).length_squared() * P.variance(QUAT[i]);
    }
    return variance;
}

Jacobian magnetometer_jacobian(const state_elements& x, unsigned axis)
{
    return seen_from_body(x.quat, x.earth_magfield, EARTH_FIELD, UNIT_AXES[axis]).add(BODY_FIELD[axis], 1);
}

// The yaw is the bearing of the body's X axis in 3-2-1 order, and that of its Y axis less a right angle in 3-1-2 order.
std::optional<Jacobian> yaw_jacobian(const QuaternionD& q, rotationOrder order)
{
    const Vector3d& body_axis = UNIT_AXES[order == rotationOrder::TAIT_BRYAN_321 ? 0 : 1];
    const Vector2d level = (q * body_axis).xy();
    // Both components vanish when the axis points straight up or down, and the bearing is then
    // undefined. One that is large enough will do.
    if (!is_positive(float(sq(level.x))) && !is_positive(float(sq(level.y)))) {
        return std::nullopt;
    }
    // This is the gradient of atan2(y, x). For a level part of (0.5, 0) it is (0, 2, 0): a
    // sideways shift of 0.01 turns the bearing by 0.02 rad.
    const Vector3d bearing_by_axis = Vector3d(-level.y, level.x, 0) / level.length_squared();
    return quaternion_terms(ekf::rotated_vector_derivative(q, body_axis), bearing_by_axis);
}

Jacobian body_velocity_jacobian(const state_elements& x, unsigned axis)
{
    return seen_from_body(x.quat, x.velocity, VELOCITY, UNIT_AXES[axis]);
}

Jacobian flow_jacobian(const state_elements& x, unsigned axis, double range_m)
{
    // Motion along Y shows as flow about X, and motion along X as negative flow about Y. At 10 m,
    // 3 m/s along Y gives 0.3 rad/s. The range must not be zero.
    const Vector3d direction = axis == 0 ? UNIT_AXES[1] : -UNIT_AXES[0];
    return seen_from_body(x.quat, x.velocity, VELOCITY, direction / range_m);
}

std::optional<Jacobian> sideslip_jacobian(const state_elements& x)
{
    constexpr double LEAST_FORWARD_SPEED_MS = 1e-9f;
    const Vector3d v = x.quat.inverse() * x.relative_velocity();
    if (std::fabs(v.x) <= LEAST_FORWARD_SPEED_MS) {
        return std::nullopt;
    }
    // The gradient of v.y / v.x. For v = (20, 2, 0) it is (-0.005, 0.05, 0).
    return relative_velocity_jacobian(x, {-v.y / sq(v.x), 1 / v.x, 0});
}

Jacobian drag_jacobian(const state_elements& x, unsigned axis, double slope)
{
    return relative_velocity_jacobian(x, UNIT_AXES[axis] * -slope);
}

} // namespace ekf3
