// How the covariance starts, grows and is kept well conditioned, and the update that every fusion goes through.

#include "estimation/ekf3/core.h"

#include "estimation/ekf3/models.h"

using namespace ekf3;

namespace {

/// Of the velocity and position states, in (m/s)² and m².
constexpr double LEAST_VARIANCE = 1e-4;

/// A collapse of the vertical velocity's variance counts for a second's worth of predictions, each of which takes one
/// off. The variance is reset when five seconds' worth have piled up.
constexpr uint32_t CLIP_WEIGHT = 83;
// With one collapse per prediction, the counter reads 83, 165, 247, 329 and 411 after the first
// five, and 493 after the sixth, which passes the limit of 415.
constexpr uint32_t CLIP_LIMIT = 5 * CLIP_WEIGHT;

Vector3d on_every_axis(double value)
{
    return {value, value, value};
}

} // namespace

// Needs the quaternion and the average step to be set already. The constants and parameters are
// standard deviations, hence the squares: 0.1 rad gives 0.01 rad². Wind gets no variance here.
void NavEKF3_core::CovarianceInit()
{
    constexpr double ATTITUDE_ERROR_RAD = 0.1;
    constexpr double TERRAIN_ERROR_M = 0.5;

    P = {};
    reset_attitude_covariance(on_every_axis(sq(ATTITUDE_ERROR_RAD)));
    P.set_variances(VELOCITY_NE, sq(_params.vel_ne_noise_ms));
    P.set_variances(VELOCITY_D, sq(_params.vel_d_noise_ms));
    P.set_variances(POSITION_NE, sq(_params.pos_ne_noise_m));
    P.set_variances(POSITION_D, sq(_params.baro_noise_m));
    P.set_variances(GYRO_BIAS, initial_gyro_bias_variance());
    P.set_variances(ACCEL_BIAS, initial_accel_bias_variance());
    P.set_variances(MAG_FIELDS, sq(_params.mag_noise_gauss));
    _terrain.estimator.variance_m2 = sq(TERRAIN_ERROR_M);
}

double NavEKF3_core::initial_gyro_bias_variance() const
{
    // The bias is kept as an angle per step, not as a rate. An uncertainty of 1 deg/s over a 12 ms
    // step would be 2.1e-4 rad, or a variance of 4.4e-8 rad².
    return sq(radians(InitialGyroBiasUncertainty) * _imu.dtEkfAvg);
}

double NavEKF3_core::initial_accel_bias_variance() const
{
    // Kept as a velocity change per step, with a fifth of the permitted bias as the standard
    // deviation. A limit of 1 m/s² and a 12 ms step give 0.0024 m/s, or a variance of 5.8e-6.
    return sq(0.2 * _params.accel_bias_limit_mss * _imu.dtEkfAvg);
}

/// After the gyros have been calibrated: a bias of 0.5 deg/s at most, over one IMU sample.
void NavEKF3_core::zero_gyro_bias()
{
    constexpr double CALIBRATED_BIAS_RADS = radians(0.5);
    _states.gyro_bias = {};
    P.reset(GYRO_BIAS, sq(CALIBRATED_BIAS_RADS * _imu.dtIMUavg));
}

/// Makes the attitude independent of the other states, with these variances about north, east and down in rad².
void NavEKF3_core::reset_attitude_covariance(const Vector3d& rotVarVec)
{
    const Matrix3d Tnb = _states.quat.inverse().rotation_matrix();
    Vector3d body_variances;
    for (unsigned axis = 0; axis < 3; axis++) {
        // The squares of a body axis's components weigh the earth variances. With the vehicle
        // level and heading east, body x lies along east and takes over the east variance whole.
        // Correlations between the body axes are dropped.
        body_variances[axis] = Tnb[axis].scaled_by(Tnb[axis]) * rotVarVec;
    }
    // Four quaternion elements have only three degrees of freedom, so their variances cannot be
    // chosen freely. The old ones are cleared and new ones brought in as a small rotation about
    // the body axes.
    P.zero(QUAT);
    ekf::add_input_noise(P, QUAT.first, quaternion_by_rotation(_states.quat), body_variances);
    P.constrain_variances(QUAT, 0, 1);
    calcTiltErrorVariance();
}

// What the prediction must not change is saved before it and put back after it: the variances of
// withheld accelerometer biases and, above a cap, the horizontal position's rows. The limits are
// applied after that, so they act on the final values.
void NavEKF3_core::CovariancePrediction()
{
    constexpr double ALIASED_ACCEL_NOISE_MSS = 5;
    constexpr double POSITION_VARIANCE_CAP_M2 = 1e4;

    const imu_elements& imu = _imu.imuDataDelayed;
    // Limits the effect of a timing glitch. With an average step of 12 ms, dt stays between 6 and
    // 24 ms, so a gap of 100 ms adds noise for 24 ms only.
    const double dt_s = constrain_value((imu.delAngDT + imu.delVelDT) / 2, 0.5 * _imu.dtEkfAvg, 2 * _imu.dtEkfAvg);
    const double gyro_noise_rads = constrain_value(_params.gyro_noise_rads, 0.0f, 1.0f);
    const double accel_noise_mss = _pos_vel.badIMUdata
                                       ? ALIASED_ACCEL_NOISE_MSS
                                       : constrain_value(_params.accel_noise_mss, 0.0, ALIASED_ACCEL_NOISE_MSS);

    serve_field_variance_resets();
    update_accel_bias_observability();
    const std::array position_rows{P[POSITION_NE[0]], P[POSITION_NE[1]]};
    // Without position aiding the variance would grow without end. Standard deviations of 80 m
    // north and east add up to 12800 m² and stop the growth, while 70 m each makes 9800 m² and
    // does not.
    const bool position_capped = P.variance(POSITION_NE[0]) + P.variance(POSITION_NE[1]) > POSITION_VARIANCE_CAP_M2;

    ProcessModel(_states, imu, dt_s)
        .predict(P, on_every_axis(sq(dt_s * gyro_noise_rads)), on_every_axis(sq(dt_s * accel_noise_mss)),
                 _learning.stateIndexLim);
    add_process_noise(dt_s);

    for (unsigned axis = 0; axis < 3; axis++) {
        if (!_bias_learning.inhibitDelVelBiasStates && _bias_learning.dvelBiasAxisInhibit[axis]) {
            // Keeps a withheld axis at the variance it had when learning stopped, so that noise
            // added meanwhile does not count.
            P.reset(ACCEL_BIAS.only(axis), _bias_learning.dvelBiasAxisVarPrev[axis]);
        }
    }
    // The cap is part of the loop condition, so nothing is copied unless it was exceeded before
    // the prediction.
    for (uint8_t state = 0; position_capped && state <= _learning.stateIndexLim; state++) {
        P.set(POSITION_NE[0], state, position_rows[0][state]);
        P.set(POSITION_NE[1], state, position_rows[1][state]);
    }

    ConstrainVariances();
    if (vertVelVarClipCounter > 0) {
        vertVelVarClipCounter--;
    }
    calcTiltErrorVariance();
}

void NavEKF3_core::serve_field_variance_resets()
{
    constexpr double DECLINATION_ERROR_RAD = radians(20.0);
    if (serve_body_field_reset()) {
        P.reset(EARTH_FIELD, sq(_params.mag_noise_gauss));
        // The reset leaves the north and east field unrelated. Fusing the declination straight
        // away ties them together again, and an error of 20 degrees keeps that tie loose.
        FuseDeclination(DECLINATION_ERROR_RAD);
    }
}

/// On the ground a bias across gravity cannot be told from a tilt.
void NavEKF3_core::update_accel_bias_observability()
{
    // Corresponds to about 37 degrees from the vertical. On level ground the z axis has a cosine
    // near 1 and goes on learning, while x and y are near 0 and are held.
    constexpr double LEAST_VERTICAL_COSINE = 0.8;
    if (_bias_learning.inhibitDelVelBiasStates) {
        return;
    }
    for (unsigned axis = 0; axis < 3; axis++) {
        const bool observable = !_flight.onGround || std::fabs(_strapdown.prevTnb[axis][2]) > LEAST_VERTICAL_COSINE;
        bool& held = _bias_learning.dvelBiasAxisInhibit[axis];
        // Acts on the change only: the variance is saved when an axis becomes held and put back
        // when it is released. Saving on every step would overwrite the value to be restored.
        if (observable && held) {
            P.variance(ACCEL_BIAS[axis]) = _bias_learning.dvelBiasAxisVarPrev[axis];
        } else if (!observable && !held) {
            _bias_learning.dvelBiasAxisVarPrev[axis] = P.variance(ACCEL_BIAS[axis]);
        }
        held = !observable;
    }
}

void NavEKF3_core::add_process_noise(double dt_s)
{
    if (!_bias_learning.inhibitDelAngBiasStates) {
        add_random_walk(GYRO_BIAS, sq(dt_s), _params.gyro_bias_noise);
    }
    if (!_bias_learning.inhibitDelVelBiasStates) {
        add_random_walk(ACCEL_BIAS, sq(dt_s), _params.accel_bias_noise);
    }
    add_field_and_wind_noise(dt_s);
}

/// Also holds the rows and columns of the states that are not being learned at zero.
void NavEKF3_core::ConstrainVariances()
{
    // No quaternion element exceeds 1 in size, so neither can its variance.
    P.constrain_variances(QUAT, 0, 1);
    P.constrain_variances(VELOCITY_NE, LEAST_VARIANCE, 1e3);
    // The vertical velocity is left out of the line above because its collapses have to be
    // counted, and a plain limit would hide them.
    constrain_vertical_variances();
    P.constrain_variances(POSITION, LEAST_VARIANCE, 1e6);
    constrain_accel_bias_variances();

    const auto constrain_learned = [this](ekf::StateRange states, bool inhibited, double greatest_error) {
        if (inhibited) {
            P.zero(states);
        } else {
            P.constrain_variances(states, 0, sq(greatest_error));
        }
    };
    constexpr double GYRO_BIAS_ERROR_RADS = 0.175;
    constexpr double FIELD_ERROR_GAUSS = 0.1;
    constexpr double WIND_ERROR_MS = 20;
    constrain_learned(GYRO_BIAS, _bias_learning.inhibitDelAngBiasStates, GYRO_BIAS_ERROR_RADS * _imu.dtEkfAvg);
    constrain_learned(MAG_FIELDS, _learning.inhibitMagStates, FIELD_ERROR_GAUSS);
    constrain_learned(WIND, _learning.inhibitWindStates, WIND_ERROR_MS);
}

void NavEKF3_core::constrain_vertical_variances()
{
    double& climb_variance = P.variance(VELOCITY_D.first);
    double& height_variance = P.variance(POSITION_D.first);
    // With bad IMU data both variances are held at no less than their starting values, so that
    // height and climb measurements keep enough weight against the inertial prediction. No
    // collapse is counted meanwhile.
    if (_pos_vel.badIMUdata) {
        climb_variance = std::fmax(climb_variance, sq(_params.vel_d_noise_ms));
        height_variance = std::fmax(height_variance, sq(_params.baro_noise_m));
    } else if (climb_variance < LEAST_VARIANCE) {
        climb_variance = LEAST_VARIANCE;
        vertVelVarClipCounter += CLIP_WEIGHT;
        if (vertVelVarClipCounter > CLIP_LIMIT) {
            reset_climb_variance();
            vertVelVarClipCounter = 0;
        }
    }
}

/// Keeps the three variances within a factor of 100 of each other. Once one has collapsed, their covariances cannot be
/// trusted.
void NavEKF3_core::constrain_accel_bias_variances()
{
    constexpr double COLLAPSED = 1e-12f;
    constexpr double LEAST = 1e-11;
    constexpr double GREATEST_ERROR_MSS = 10;
    if (_bias_learning.inhibitDelVelBiasStates) {
        P.reset(ACCEL_BIAS, LEAST);
        return;
    }
    // Copied before the limits are applied, so that the test for a collapse below still sees the
    // raw values.
    const Vector3d variances = P.variances(ACCEL_BIAS);
    const double largest = std::fmax(std::fmax(variances.x, variances.y), variances.z);
    // Variances of 1e-6, 4e-7 and 1e-10 give a floor of 1e-8, which lifts the third. It was still
    // above COLLAPSED, so the covariances stay. At 1e-13 it would have cost all three axes theirs.
    P.constrain_variances(ACCEL_BIAS, std::fmax(0.01 * largest, LEAST), sq(GREATEST_ERROR_MSS * _imu.dtEkfAvg));
    if (variances.x < COLLAPSED || variances.y < COLLAPSED || variances.z < COLLAPSED) {
        P.decorrelate(ACCEL_BIAS);
    }
}

void NavEKF3_core::calcTiltErrorVariance()
{
    // The upper limit comes to about 0.27 rad².
    tiltErrorVariance = constrain_value(tilt_variance(_states.quat, P), 0.0, sq(radians(30.0)));
}

ekf::StateMask NavEKF3_core::learned_states() const
{
    // The kinematic states are always corrected. The others join only while they are being
    // learned, the accelerometer biases axis by axis.
    ekf::StateMask mask = KINEMATICS.mask();
    mask |= _bias_learning.inhibitDelAngBiasStates ? 0 : GYRO_BIAS.mask();
    mask |= _learning.inhibitMagStates ? 0 : MAG_FIELDS.mask();
    mask |= _learning.inhibitWindStates ? 0 : WIND.mask();
    for (unsigned axis = 0; axis < 3; axis++) {
        mask |= _bias_learning.inhibitDelVelBiasStates || _bias_learning.dvelBiasAxisInhibit[axis]
                    ? 0
                    : ACCEL_BIAS.only(axis).mask();
    }
    return mask;
}

/// For measurements of motion, which would take the aliasing of vibration for an accelerometer bias.
ekf::StateMask NavEKF3_core::learned_states_unless_aliased() const
{
    return _pos_vel.badIMUdata ? learned_states() & ~ACCEL_BIAS.mask() : learned_states();
}

// If scalar_update() gives no correction, the states are left as they are and false is returned.
// Otherwise the covariance is brought back within its limits before the correction is added.
bool NavEKF3_core::fuse(const ekf::ScalarObservation& observation)
{
    const std::optional<ekf::StateVector> correction = ekf::scalar_update(P, observation, _learning.stateIndexLim);
    if (!correction) {
        return false;
    }
    ConstrainVariances();
    add(_states, *correction);
    // Adding a correction spoils the unit length: (1, 0, 0, 0) plus (0, 0.1, 0, 0) has length
    // 1.005 and would no longer be a pure rotation.
    _states.quat.normalize();
    return true;
}
