#pragma once

#include "core/math/quaternion.h"
#include "estimation/ekf_common/covariance.h"

namespace ekf3 {

/// Where each quantity is in the state vector, the covariance and the log.
inline constexpr ekf::StateRange QUAT{0, 3};
inline constexpr ekf::StateRange VELOCITY{4, 6};
inline constexpr ekf::StateRange POSITION{7, 9};
inline constexpr ekf::StateRange GYRO_BIAS{10, 12};
inline constexpr ekf::StateRange ACCEL_BIAS{13, 15};
inline constexpr ekf::StateRange EARTH_FIELD{16, 18};
inline constexpr ekf::StateRange BODY_FIELD{19, 21};
inline constexpr ekf::StateRange WIND{22, 23};

inline constexpr ekf::StateRange KINEMATICS{QUAT.first, POSITION.last};
inline constexpr ekf::StateRange VELOCITY_NE{VELOCITY[0], VELOCITY[1]};
inline constexpr ekf::StateRange VELOCITY_D = VELOCITY.only(2);
inline constexpr ekf::StateRange POSITION_NE{POSITION[0], POSITION[1]};
inline constexpr ekf::StateRange POSITION_D = POSITION.only(2);
inline constexpr ekf::StateRange IMU_BIASES{GYRO_BIAS.first, ACCEL_BIAS.last};
inline constexpr ekf::StateRange MAG_FIELDS{EARTH_FIELD.first, BODY_FIELD.last};

/// The 24 states, at the fusion time horizon.
struct state_elements {
    /// Leaves the quaternion to be normalised.
    void add(const ekf::StateVector& change);

    /// The velocity through the surrounding fluid, north, east and down.
    Vector3d relative_velocity() const { return velocity - Vector3d(wind_vel, 0); }

    QuaternionD quat;        ///< body to earth
    Vector3d velocity;       ///< of the IMU, m/s
    Vector3d position;       ///< of the IMU, m from the lane's origin
    Vector3d gyro_bias;      ///< rad per prediction step
    Vector3d accel_bias;     ///< m/s per prediction step
    Vector3d earth_magfield; ///< gauss
    Vector3d body_magfield;  ///< gauss, body axes
    Vector2d wind_vel;       ///< m/s
};

} // namespace ekf3
