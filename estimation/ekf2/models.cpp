#include "estimation/ekf2/models.h"

namespace ekf2 {
namespace {

/// The gradient, by the attitude error, of `direction` · Rᵀ v for an earth vector v. Turning the body by e makes a
/// vector b that it sees become b − e × b.
Vector3d turning_gradient(const QuaternionD& q, const Vector3d& v, const Vector3d& direction)
{
    return direction % (q.inverse() * v);
}

/// Of `direction` · Rᵀ v, for an earth vector v that is held in `states`.
Jacobian seen_from_body(const QuaternionD& q, const Vector3d& v, StateRange states, const Vector3d& direction)
{
    return Jacobian().add(ATTITUDE, turning_gradient(q, v, direction)).add(states, q * direction);
}

/// One row of J, where Exp(φ + δ) = Exp(φ) Exp(J δ). The series is exact to rounding for the turn of one step.
Vector3d turn_error_gradient(const Vector3d& phi, unsigned axis)
{
    const Vector3d& e = UNIT_AXES[axis];
    const double angle_squared = phi.length_squared();
    return e + (phi % e) * (1.0 / 2 - angle_squared / 24) + phi % (phi % e) * (1.0 / 6 - angle_squared / 120);
}

} // namespace

void add(state_elements& x, const StateVector& change)
{
    x.quat.rotate(part(change, ATTITUDE));
    x.velocity += part(change, VELOCITY);
    x.position += part(change, POSITION);
    x.gyro_bias += part(change, GYRO_BIAS);
    x.gyro_scale += part(change, GYRO_SCALE);
    x.accel_bias.z += change[ACCEL_Z_BIAS.first];
    x.add_to_fields_and_wind(change);
}

ProcessModel::ProcessModel(const state_elements& x, const imu_elements& imu, double dt_s)
{
    const Vector3d turn = imu.delAng.scaled_by(x.gyro_scale) - x.gyro_bias;
    const Vector3d delta_velocity = imu.delVel - x.accel_bias;
    const Matrix3d R = x.quat.rotation_matrix();
    QuaternionD step;
    step.from_axis_angle(turn);

    for (unsigned axis = 0; axis < 3; axis++) {
        // The error stays as it is in the earth frame while the body's axes turn away under it.
        const Vector3d by_turn = turn_error_gradient(turn, axis);
        F[ATTITUDE[axis]]
            .add(ATTITUDE, step * UNIT_AXES[axis])
            .add(GYRO_BIAS, -by_turn)
            .add(GYRO_SCALE, by_turn.scaled_by(imu.delAng));
        attitude_by_delta_angle[axis] = by_turn.scaled_by(x.gyro_scale);

        F[VELOCITY[axis]]
            .add(ATTITUDE, delta_velocity % R[axis])
            .add(VELOCITY[axis], 1)
            .add(ACCEL_Z_BIAS.first, -R[axis].z);
        velocity_by_delta_velocity[axis] = R[axis];

        F[POSITION[axis]].add(VELOCITY[axis], dt_s).add(POSITION[axis], 1);
    }
}

void ProcessModel::predict(Covariance& P, double angle_variance, double velocity_variance, uint8_t last_state) const
{
    constexpr Vector3d EVERY_AXIS{1, 1, 1};
    propagate(P, F, last_state);
    add_input_noise(P, ATTITUDE.first, attitude_by_delta_angle, EVERY_AXIS * angle_variance);
    add_input_noise(P, VELOCITY.first, velocity_by_delta_velocity, EVERY_AXIS * velocity_variance);
}

Jacobian magnetometer_jacobian(const state_elements& x, unsigned axis)
{
    return seen_from_body(x.quat, x.earth_magfield, EARTH_FIELD, UNIT_AXES[axis]).add(BODY_FIELD[axis], 1);
}

// The yaw is the bearing of the body's X axis in 3-2-1 order, and that of its Y axis less a right angle in 3-1-2 order.
// An error e moves that axis by e × axis.
std::optional<Jacobian> yaw_jacobian(const QuaternionD& q, rotationOrder order)
{
    constexpr double LEAST_LEVEL_LENGTH = 0.001;
    const Vector3d& body_axis = UNIT_AXES[order == rotationOrder::TAIT_BRYAN_321 ? 0 : 1];
    const Vector2d level = (q * body_axis).xy();
    if (level.length() <= LEAST_LEVEL_LENGTH) {
        return std::nullopt;
    }
    const Vector3d bearing_by_axis = q.inverse() * Vector3d(-level.y, level.x, 0) / level.length_squared();
    return Jacobian().add(ATTITUDE, body_axis % bearing_by_axis);
}

// The flow is direction · Rᵀ velocity × cos(tilt) / height.
Jacobian flow_jacobian(const state_elements& x, unsigned axis, double range_m)
{
    const Vector3d& down = UNIT_AXES[2];
    const Vector3d direction = (axis == 0 ? UNIT_AXES[1] : -UNIT_AXES[0]) / range_m;
    const double by_tilt_cosine = (x.quat * direction) * x.velocity / (x.quat * down).z;
    return Jacobian()
        .add(ATTITUDE,
             turning_gradient(x.quat, x.velocity, direction) + turning_gradient(x.quat, down, down) * by_tilt_cosine)
        .add(VELOCITY, x.quat * direction)
        .add(POSITION[2], by_tilt_cosine / range_m);
}

std::optional<Jacobian> sideslip_jacobian(const state_elements& x)
{
    constexpr double LEAST_FORWARD_SPEED_MS = 1e-9;
    const Vector3d v = x.quat.inverse() * x.relative_velocity();
    if (std::fabs(v.x) <= LEAST_FORWARD_SPEED_MS) {
        return std::nullopt;
    }
    const Vector3d direction(-v.y / sq(v.x), 1 / v.x, 0);
    return seen_from_body(x.quat, x.relative_velocity(), VELOCITY, direction).add(WIND, -(x.quat * direction).xy());
}

} // namespace ekf2
