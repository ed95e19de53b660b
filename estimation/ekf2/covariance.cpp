// How the covariance starts, grows and is kept well conditioned, and the update that every fusion goes through.

#include "estimation/ekf2/core.h"

using namespace ekf2;

void NavEKF2_core::CovarianceInit()
{
    constexpr double ATTITUDE_VARIANCE_RAD2 = 0.1;
    constexpr double GYRO_SCALE_ERROR = 0.001;
    constexpr double ACCEL_BIAS_ERROR_MSS = 0.5;
    constexpr double TERRAIN_ERROR_M = 0.5;

    const double velocity_variance_ne = sq(_params.vel_ne_noise_ms), position_variance_ne = sq(_params.pos_ne_noise_m);
    P = {};
    P.set_variances(ATTITUDE, ATTITUDE_VARIANCE_RAD2);
    P.set_variances(VELOCITY, {velocity_variance_ne, velocity_variance_ne, sq(_params.vel_d_noise_ms)});
    P.set_variances(POSITION, {position_variance_ne, position_variance_ne, sq(_params.baro_noise_m)});
    P.set_variances(GYRO_BIAS, sq(radians(InitialGyroBiasUncertainty) * _imu.dtEkfAvg));
    P.set_variances(GYRO_SCALE, sq(GYRO_SCALE_ERROR));
    P.set_variances(ACCEL_Z_BIAS, sq(ACCEL_BIAS_ERROR_MSS * _imu.dtEkfAvg));
    _terrain.estimator.variance_m2 = sq(TERRAIN_ERROR_M);
}

/// After the gyros have been calibrated: a bias of 0.5 deg/s at most, over one IMU sample.
void NavEKF2_core::zero_gyro_bias()
{
    _states.gyro_bias = {};
    P.reset(GYRO_BIAS, sq(radians(0.5) * _imu.dtIMUavg));
}

void NavEKF2_core::CovariancePrediction()
{
    const imu_elements& imu = _imu.imuDataDelayed;
    const double dt_s = imu.delAngDT;
    const double gyro_noise_rads = constrain_value(_params.gyro_noise_rads, 0.0f, 1.0f);
    const double accel_noise_mss = constrain_value(_params.accel_noise_mss, 0.0f, 10.0f);

    serve_body_field_reset();
    if (_learning.inhibitMagStates) {
        P.zero(MAG_FIELDS);
    }
    if (_learning.inhibitWindStates) {
        P.zero(WIND);
    }

    ProcessModel(_states, imu, dt_s)
        .predict(P, sq(dt_s * gyro_noise_rads), sq(dt_s * accel_noise_mss), _learning.stateIndexLim);
    add_random_walk(GYRO_BIAS, sq(dt_s), _params.gyro_bias_noise);
    add_random_walk(GYRO_SCALE, dt_s, _params.gyro_scale_noise);

    // The downwash of a take-off disturbs the barometer, which must not be taken for a change of the bias.
    if (!_dal.get_takeoff_expected()) {
        add_random_walk(ACCEL_Z_BIAS, sq(dt_s), _params.accel_bias_noise);
    }
    add_field_and_wind_noise(dt_s);
    ConstrainVariances();
}

void NavEKF2_core::ConstrainVariances()
{
    constexpr double GYRO_BIAS_ERROR_RADS = 0.175;
    constexpr double ACCEL_BIAS_ERROR_MSS = 10;

    const struct {
        StateRange states;
        double greatest_variance;
    } limits[] = {
        {ATTITUDE, 1},
        {VELOCITY, 1e3},
        {POSITION.horizontal(), 5e7},
        {POSITION.only(2), 1e6},
        {GYRO_BIAS, sq(GYRO_BIAS_ERROR_RADS * _imu.dtEkfAvg)},
        {GYRO_SCALE, 0.01},
        {ACCEL_Z_BIAS, sq(ACCEL_BIAS_ERROR_MSS * _imu.dtEkfAvg)},
        {MAG_FIELDS, 0.01},
        {WIND, 1e3},
    };
    for (const auto& limit : limits) {
        P.constrain_variances(limit.states, 0, limit.greatest_variance);
    }

    // Without aiding, every acceleration in a turn would be taken for an error of scale.
    if (aiding_mode() == AID_NONE) {
        P.zero(GYRO_SCALE);
    }
}

/// Each body axis takes the new variance as far as it is vertical, and keeps its own for the rest.
void NavEKF2_core::set_yaw_variance(double variance)
{
    const Vector3d down = _strapdown.prevTnb.column(2);
    for (unsigned axis = 0; axis < 3; axis++) {
        const double vertical_share = sq(down[axis]);
        P.reset(ATTITUDE.only(axis), std::lerp(P.variance(ATTITUDE[axis]), variance, vertical_share));
    }
}

StateMask NavEKF2_core::learned_states() const
{
    return ALL_STATES & ~(_learning.inhibitMagStates ? MAG_FIELDS.mask() : 0) &
           ~(_learning.inhibitWindStates ? WIND.mask() : 0);
}

/// Returns the rotation by which the attitude was corrected. Empty, changing nothing, when the update would make a
/// variance negative.
std::optional<Vector3d> NavEKF2_core::correct(const ScalarObservation& observation)
{
    const std::optional<StateVector> correction = scalar_update(P, observation, _learning.stateIndexLim);
    if (!correction) {
        return std::nullopt;
    }
    ConstrainVariances();
    add(_states, *correction);
    return part(*correction, ATTITUDE);
}
