#pragma once

#include "estimation/ekf_common/states.h"

namespace ekf3 {

using namespace ekf;

/// Where each quantity is in the state vector, the covariance and the log. The fields and the wind follow.
inline constexpr StateRange QUAT{0, 3};
inline constexpr StateRange VELOCITY{4, 6};
inline constexpr StateRange POSITION{7, 9};
inline constexpr StateRange GYRO_BIAS{10, 12};
inline constexpr StateRange ACCEL_BIAS{13, 15};

inline constexpr StateRange KINEMATICS{QUAT.first, POSITION.last};
inline constexpr StateRange VELOCITY_NE{VELOCITY[0], VELOCITY[1]};
inline constexpr StateRange VELOCITY_D = VELOCITY.only(2);
inline constexpr StateRange POSITION_NE{POSITION[0], POSITION[1]};
inline constexpr StateRange POSITION_D = POSITION.only(2);
inline constexpr StateRange IMU_BIASES{GYRO_BIAS.first, ACCEL_BIAS.last};

/// Leaves the quaternion to be normalised.
void add(state_elements& x, const StateVector& change);

} // namespace ekf3
