#pragma once

#include "core/math/quaternion.h"
#include "estimation/ekf_common/covariance.h"

namespace ekf {

/// The last eight states are the same in both filters.
inline constexpr StateRange EARTH_FIELD{16, 18};
inline constexpr StateRange BODY_FIELD{19, 21};
inline constexpr StateRange WIND{22, 23};
inline constexpr StateRange MAG_FIELDS{EARTH_FIELD.first, BODY_FIELD.last};

/// The three components of one quantity.
inline Vector3d part(const StateVector& vector, StateRange states)
{
    return {vector[states[0]], vector[states[1]], vector[states[2]]};
}

/// What a lane estimates, at the fusion time horizon. What its filter has no state for keeps its first value.
struct state_elements {
    void add_to_fields_and_wind(const StateVector& change)
    {
        earth_magfield += part(change, EARTH_FIELD);
        body_magfield += part(change, BODY_FIELD);
        wind_vel += Vector2d(change[WIND[0]], change[WIND[1]]);
    }

    /// The velocity through the surrounding fluid, north, east and down.
    Vector3d relative_velocity() const { return velocity - Vector3d(wind_vel, 0); }

    QuaternionD quat;             ///< body to earth
    Vector3d velocity;            ///< of the IMU, m/s
    Vector3d position;            ///< of the IMU, m from the lane's origin
    Vector3d gyro_bias;           ///< rad per prediction step
    Vector3d gyro_scale{1, 1, 1}; ///< multiplies what the gyro measures
    Vector3d accel_bias;          ///< m/s per prediction step
    Vector3d earth_magfield;      ///< gauss
    Vector3d body_magfield;       ///< gauss, body axes
    Vector2d wind_vel;            ///< m/s
};

/// Of the direction of the earth field's horizontal part.
inline Jacobian declination_jacobian(const state_elements& x)
{
    const Vector2d field = x.earth_magfield.xy();
    return Jacobian().add(EARTH_FIELD, Vector2d(-field.y, field.x) / field.length_squared());
}

/// Of the speed through the fluid, which must not be zero.
inline Jacobian airspeed_jacobian(const state_elements& x, StateRange velocity)
{
    const Vector3d direction = x.relative_velocity().normalized();
    return Jacobian().add(velocity, direction).add(WIND, -direction.xy());
}

} // namespace ekf
