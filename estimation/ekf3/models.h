#pragma once

// The derivatives of the process and measurement models. R is the rotation of the attitude states, body to earth.

#include "estimation/ekf3/states.h"
#include "estimation/ekf_common/attitude.h"
#include "estimation/ekf_common/inertial.h"

namespace ekf3 {

/// One step of
///
///     quat'     = quat ⊗ (1, (delAng − gyro_bias) / 2)
///     velocity' = velocity + R (delVel − accel_bias) + gravity dt
///     position' = position + velocity dt
///
/// linearised about the states. The other states do not change.
struct ProcessModel {
    ProcessModel(const state_elements& x, const imu_elements& imu, double dt_s);

    /// P = F P Fᵀ + G Q Gᵀ, given the variances of the delta angle and of the delta velocity.
    void predict(ekf::Covariance& P, const Vector3d& angle_variances, const Vector3d& velocity_variances,
                 uint8_t last_state) const;

    std::array<ekf::Jacobian, KINEMATICS.last + 1> F; ///< the rows that are not those of the identity
    std::array<Vector3d, 4> quat_by_delta_angle;      ///< the two blocks of G
    std::array<Vector3d, 3> velocity_by_delta_velocity;
};

/// The derivative of each component of a quaternion by a small rotation about the body's axes.
std::array<Vector3d, 4> quaternion_by_rotation(const QuaternionD& q);

/// The variance of the tilt in rad², from the variances of the quaternion alone.
double tilt_variance(const QuaternionD& q, const ekf::Covariance& P);

/// Of one axis of Rᵀ earth_magfield + body_magfield.
ekf::Jacobian magnetometer_jacobian(const state_elements& x, unsigned axis);

/// Of the Euler yaw; empty where that is singular.
std::optional<ekf::Jacobian> yaw_jacobian(const QuaternionD& q, rotationOrder order);

/// Of one axis of Rᵀ velocity.
ekf::Jacobian body_velocity_jacobian(const state_elements& x, unsigned axis);

/// Of the optical flow about the X or Y axis, with the range held fixed.
ekf::Jacobian flow_jacobian(const state_elements& x, unsigned axis, double range_m);

/// Of the sideways over the forward speed through the fluid; empty without forward speed.
std::optional<ekf::Jacobian> sideslip_jacobian(const state_elements& x);

/// Of a specific force that falls by `slope` (1/s) with the speed through the fluid along the same body axis.
ekf::Jacobian drag_jacobian(const state_elements& x, unsigned axis, double slope);

} // namespace ekf3
