#pragma once

// The states, and the derivatives of the process and measurement models.
//
// The quaternion is not among the states. The first three are its error: a rotation vector e about the body's axes, so
// that the true rotation is R Exp(e), with R that of the quaternion, body to earth. A fusion moves its correction of e
// into the quaternion at once, so e is always zero, and every derivative is taken there.

#include "estimation/ekf_common/attitude.h"
#include "estimation/ekf_common/inertial.h"
#include "estimation/ekf_common/states.h"

namespace ekf2 {

using namespace ekf;

/// Where each quantity is in the state vector and the covariance. The fields and the wind follow.
inline constexpr StateRange ATTITUDE{0, 2};
inline constexpr StateRange VELOCITY{3, 5};
inline constexpr StateRange POSITION{6, 8};
inline constexpr StateRange GYRO_BIAS{9, 11};
inline constexpr StateRange GYRO_SCALE{12, 14};
inline constexpr StateRange ACCEL_Z_BIAS{15, 15};

/// Adds a change of the states, turning the quaternion by the attitude's part.
void add(state_elements& x, const StateVector& change);

/// One step of
///
///     R'        = R Exp(delAng ∘ gyro_scale − gyro_bias)
///     velocity' = velocity + R (delVel − accel_bias) + gravity dt
///     position' = position + velocity dt
///
/// linearised about the states. The other states do not change.
struct ProcessModel {
    ProcessModel(const state_elements& x, const imu_elements& imu, double dt_s);

    /// P = F P Fᵀ + G Q Gᵀ, given the variance of each axis of the delta angle and of the delta velocity.
    void predict(Covariance& P, double angle_variance, double velocity_variance, uint8_t last_state) const;

    std::array<Jacobian, POSITION.last + 1> F;       ///< the rows that are not those of the identity
    std::array<Vector3d, 3> attitude_by_delta_angle; ///< the two blocks of G
    std::array<Vector3d, 3> velocity_by_delta_velocity;
};

/// Of one axis of Rᵀ earth_magfield + body_magfield.
Jacobian magnetometer_jacobian(const state_elements& x, unsigned axis);

/// Of the Euler yaw; empty where that is singular.
std::optional<Jacobian> yaw_jacobian(const QuaternionD& q, rotationOrder order);

/// Of the optical flow about the X or Y axis. The range is along the body's Z axis to level ground, so it changes with
/// the tilt and the down position.
Jacobian flow_jacobian(const state_elements& x, unsigned axis, double range_m);

/// Of the sideways over the forward speed through the fluid; empty without forward speed.
std::optional<Jacobian> sideslip_jacobian(const state_elements& x);

} // namespace ekf2
