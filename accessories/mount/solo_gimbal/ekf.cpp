/*
 * Estimates the camera platform's attitude, velocity and gyro bias with a nine-state Kalman
 * filter. Its attitude states are a small error, while the attitude itself is kept as a
 * quaternion. Each step integrates the platform's motion and carries the covariance along, then
 * the vehicle's velocity corrects mainly the tilt and the compass the heading. The filter waits
 * for the vehicle's attitude, lets the tilt settle, sets the heading once, and fuses compass
 * readings from then on. Joint angles link the two bodies: they give the starting attitude and
 * bring the compass's field into platform axes.
 */
#include "accessories/mount/solo_gimbal/ekf.h"

#include "estimation/ahrs/ahrs_navekf.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/compass/compass.h"

namespace {

using Vector9 = SoloGimbalEKF::Vector9;
using Matrix9 = SoloGimbalEKF::Matrix9;
constexpr unsigned N = SoloGimbalEKF::STATE_COUNT;

// Counted from the first report.
constexpr uint32_t SETTLING_MS = 5000;
// The heading may be set after 8 s if the tilt has settled, and after 30 s even if it has not.
constexpr uint32_t EARLIEST_YAW_ALIGNMENT_MS = 8000;
constexpr uint32_t READY_MS = 15000;
constexpr uint32_t LATEST_YAW_ALIGNMENT_MS = 30000;

// Compared with a sum of squares, so it stands for a turn of 0.0001 rad in one step.
constexpr float SETTLED_TILT_CORRECTION = 1e-8f;

constexpr float INITIAL_ATTITUDE_SIGMA_RAD = 0.1f;
constexpr float INITIAL_VELOCITY_SIGMA_MS = 0.5f;
constexpr float INITIAL_BIAS_SIGMA_RADS = 0.002f;

constexpr float GYRO_NOISE_RADS = 0.0087f;
constexpr float ACCEL_NOISE_MSS = 0.5f;
constexpr float BIAS_NOISE_RADS = 5e-6f;
constexpr float DISARMED_BIAS_VARIANCE_FACTOR = 4; ///< a vehicle at rest can afford to learn faster

constexpr float VELOCITY_VARIANCE = 0.25f;
constexpr float HEADING_VARIANCE = 0.03f;
constexpr float MAX_HEADING_INNOVATION_RAD = 0.5f;
constexpr float MAX_BIAS_RADS = radians(20.0f);

constexpr float square(float value)
{
    return value * value;
}

/// The matrix that multiplies as `v %` does.
Matrix3f cross_matrix(const Vector3f& v)
{
    return {0, -v.z, v.y, v.z, 0, -v.x, -v.y, v.x, 0};
}

void set_block(Matrix9& matrix, unsigned row, unsigned column, const Matrix3f& block)
{
    for (unsigned i = 0; i < 3; i++) {
        for (unsigned j = 0; j < 3; j++) {
            matrix[row + i][column + j] = block[i][j];
        }
    }
}

float dot(const Vector9& a, const Vector9& b)
{
    float sum = 0;
    for (unsigned i = 0; i < N; i++) {
        sum += a[i] * b[i];
    }
    return sum;
}

/// A Bᵀ.
Matrix9 times_transpose(const Matrix9& A, const Matrix9& B)
{
    Matrix9 product;
    for (unsigned i = 0; i < N; i++) {
        for (unsigned j = 0; j < N; j++) {
            product[i][j] = dot(A[i], B[j]);
        }
    }
    return product;
}

Vector3f three_from(const Vector9& vector, unsigned first)
{
    return {vector[first], vector[first + 1], vector[first + 2]};
}

nav_filter_status vehicle_filter_status()
{
    // Without a status from the vehicle's filter, the flags tested here read as false.
    nav_filter_status status;
    return QX::ahrs_navekf().get_filter_status(status) ? status : nav_filter_status{};
}

float declination_rad()
{
    Vector3f earth_field;
    // The field estimated by the vehicle's filter is preferred to the compass's own declination. A
    // field of 200 north and 20 east gives 0.1 rad.
    if (QX::ahrs_navekf().get_mag_field_NED(earth_field) && !earth_field.is_zero()) {
        return std::atan2(earth_field.y, earth_field.x);
    }
    const Compass* compass = QX::ahrs().get_compass();
    return compass != nullptr ? compass->get_declination() : 0;
}

} // namespace

void SoloGimbalEKF::RunEKF(float delta_time_s, const Vector3f& delta_angles, const Vector3f& delta_velocity,
                           const Vector3f& joint_angles)
{
    _dt_s = delta_time_s;
    if (!_initialised) {
        initialise(joint_angles);
        return;
    }

    Matrix3f platform_to_vehicle;
    platform_to_vehicle.from_euler312(joint_angles.x, joint_angles.y, joint_angles.z);
    _tms = platform_to_vehicle.transposed();

    // The covariance step uses the turn and rotation that predictStates leaves behind, and
    // may_align_heading uses the tilt correction left by fuseVelocity, so this order must stay.
    predictStates(delta_angles, delta_velocity);
    predictCovariance(delta_velocity);
    fuseVelocity();
    if (!_yaw_aligned && may_align_heading()) {
        alignHeading();
    }
    // readMagData stands first so that it stores the field even before alignment. With the
    // operands swapped, alignHeading would have no reading to work from.
    if (readMagData() && _yaw_aligned) {
        fuseCompass();
    }
}

void SoloGimbalEKF::getGyroBias(Vector3f& bias_rads) const
{
    constexpr float SHORTEST_STEP_S = 1e-6f;
    // The state is an angle per step and becomes a rate here. Too short a step gives zero, which
    // avoids a division by zero.
    bias_rads = _dt_s < SHORTEST_STEP_S ? Vector3f() : _delta_angle_bias / _dt_s;
}

bool SoloGimbalEKF::getStatus() const
{
    return _yaw_aligned && ms_since_start() > READY_MS;
}

uint32_t SoloGimbalEKF::ms_since_start() const
{
    return _start_ms ? QX_HAL::millis() - *_start_ms : 0;
}

bool SoloGimbalEKF::may_align_heading() const
{
    const uint32_t elapsed_ms = ms_since_start();
    return (elapsed_ms > EARLIEST_YAW_ALIGNMENT_MS && _tilt_correction < SETTLED_TILT_CORRECTION) ||
           elapsed_ms > LATEST_YAW_ALIGNMENT_MS;
}

void SoloGimbalEKF::initialise(const Vector3f& joint_angles)
{
    if (!_start_ms) {
        _start_ms = QX_HAL::millis();
    }
    // Tried again with each report until 5 s have passed and the vehicle knows its own attitude,
    // on which the starting attitude is built.
    if (ms_since_start() < SETTLING_MS || !vehicle_filter_status().attitude) {
        return;
    }

    Quaternion vehicle;
    vehicle.from_rotation_matrix(QX::ahrs().get_rotation_body_to_ned());
    Quaternion joints;
    joints.from_vector312(joint_angles.x, joint_angles.y, joint_angles.z);
    _attitude = vehicle * joints;

    for (unsigned axis = 0; axis < 3; axis++) {
        _p[ATTITUDE + axis][ATTITUDE + axis] = square(INITIAL_ATTITUDE_SIGMA_RAD);
        _p[VELOCITY + axis][VELOCITY + axis] = square(INITIAL_VELOCITY_SIGMA_MS);
        _p[BIAS + axis][BIAS + axis] = square(INITIAL_BIAS_SIGMA_RADS * _dt_s);
    }
    _initialised = true;
    hal.console->printf("\nSoloGimbalEKF Alignment Started\n");
}

void SoloGimbalEKF::predictStates(const Vector3f& delta_angles, const Vector3f& delta_velocity)
{
    const Vector3f coning = (_unbiased_delta_angle % _corrected_delta_angle) / 12;
    _unbiased_delta_angle = delta_angles - _delta_angle_bias;
    _corrected_delta_angle = _unbiased_delta_angle - coning;

    // The attitude turns first, so that the change of velocity is carried into earth axes by the
    // new rotation. Down is positive: at rest the accelerometer's upward reading cancels the
    // gravity added here.
    turn_attitude(_corrected_delta_angle);
    _tsn = _attitude.rotation_matrix();
    _velocity_ms += _tsn * delta_velocity + Vector3f(0, 0, GRAVITY_MSS * _dt_s);

    // The limit is per step as well: over 0.01 s, 20 degrees a second becomes 0.2 degrees.
    const float bias_limit = MAX_BIAS_RADS * _dt_s;
    for (unsigned axis = 0; axis < 3; axis++) {
        _delta_angle_bias[axis] = constrain_value(_delta_angle_bias[axis], -bias_limit, bias_limit);
    }
}

// The attitude error is carried into the new platform axes, and grows by the bias error. The error so reached turns
// the measured change of velocity the wrong way.
Matrix9 SoloGimbalEKF::transition_matrix(const Vector3f& turn, const Matrix3f& Tsn, const Vector3f& delta_velocity)
{
    const Matrix3f I = Matrix3f::identity();
    Quaternion step;
    step.from_axis_angle(turn);
    const Matrix3f attitude_by_attitude = step.rotation_matrix().transposed();
    // The bias is subtracted from the measured angle, hence minus the identity; the half turn
    // allows for the axes moving during the step.
    const Matrix3f attitude_by_bias = cross_matrix(turn / 2) - I;
    const Matrix3f velocity_by_new_attitude = Tsn * cross_matrix(-delta_velocity);

    Matrix9 F{};
    set_block(F, ATTITUDE, ATTITUDE, attitude_by_attitude);
    set_block(F, ATTITUDE, BIAS, attitude_by_bias);
    set_block(F, VELOCITY, ATTITUDE, velocity_by_new_attitude * attitude_by_attitude);
    set_block(F, VELOCITY, VELOCITY, I);
    set_block(F, VELOCITY, BIAS, velocity_by_new_attitude * attitude_by_bias);
    set_block(F, BIAS, BIAS, I);
    return F;
}

void SoloGimbalEKF::predictCovariance(const Vector3f& delta_velocity)
{
    const Matrix9 F = transition_matrix(_corrected_delta_angle, _tsn, delta_velocity);
    _p = times_transpose(times_transpose(F, _p), F); // P is symmetric

    // Gyro noise enters the attitude and the velocity just as a bias error does.
    const float gyro_variance = square(GYRO_NOISE_RADS * _dt_s);
    for (unsigned i = 0; i < BIAS; i++) {
        for (unsigned j = 0; j < BIAS; j++) {
            // The columns from BIAS on tell how a row answers to a bias error, so multiplying two
            // rows spreads the gyro's variance over attitude, velocity and their cross terms.
            _p[i][j] += three_from(F[i], BIAS) * three_from(F[j], BIAS) * gyro_variance;
        }
    }

    // Accelerometer noise is the same on every axis, so turning it into earth axes does not change it.
    const bool resting = _yaw_aligned && !hal.util->get_soft_armed();
    const float bias_variance = square(BIAS_NOISE_RADS * _dt_s) * (resting ? DISARMED_BIAS_VARIANCE_FACTOR : 1);
    for (unsigned axis = 0; axis < 3; axis++) {
        _p[VELOCITY + axis][VELOCITY + axis] += square(ACCEL_NOISE_MSS * _dt_s);
        _p[BIAS + axis][BIAS + axis] += bias_variance;
    }
    force_symmetry();
}

void SoloGimbalEKF::fuseVelocity()
{
    if (!QX::ahrs().have_inertial_nav()) {
        return;
    }
    // Until the heading is known, or when the vehicle does not know its velocity, it is taken to be at rest.
    Vector3f measured_ms;
    if (!_yaw_aligned || !vehicle_filter_status().velocity_horiz || !QX::ahrs().get_velocity_NED(measured_ms)) {
        measured_ms.zero();
    }

    Vector3f correction;
    for (unsigned axis = 0; axis < 3; axis++) {
        Vector9 H{};
        H[VELOCITY + axis] = 1;
        // The axes are fused one after another, and each reads a velocity that the previous ones
        // have already corrected.
        correction += fuse(H, _velocity_ms[axis] - measured_ms[axis], VELOCITY_VARIANCE);
    }
    _tilt_correction = square(correction.x) + square(correction.y);
}

bool SoloGimbalEKF::readMagData()
{
    const Compass* compass = QX::ahrs().get_compass();
    // The time stamp tells a new reading from one already taken, so that no reading is fused
    // twice.
    if (compass == nullptr || !compass->use_for_yaw() || compass->last_update_usec() == _last_mag_update_us) {
        return false;
    }
    _last_mag_update_us = compass->last_update_usec();
    _mag_mgauss = compass->get_field();
    return true;
}

Vector3f SoloGimbalEKF::field_in_platform_axes() const
{
    Vector3f vehicle_field;
    if (!QX::ahrs().get_mag_field_correction(vehicle_field)) {
        vehicle_field.zero();
    }
    return _tms * (_mag_mgauss - vehicle_field);
}

// Kept continuous across a half turn, so that a large yaw bias is opposed steadily instead of by turns.
float SoloGimbalEKF::calcMagHeadingInnov()
{
    const Vector3f field_ned = _tsn * field_in_platform_axes();
    // Positive when the estimated heading is too far clockwise: a field found at 0.3 rad with a
    // declination of 0.1 gives 0.2.
    const float innovation = wrap_PI(std::atan2(field_ned.y, field_ned.x) - declination_rad());

    // A step from 3.1 to -3.1 is a change of -6.2, taken as crossing the half turn: 6.28 is added,
    // and the result is 3.18.
    const float change = innovation - _last_heading_innovation;
    if (std::fabs(change) > PI) {
        _heading_turns_rad -= std::copysign(float(TWO_PI), change);
    }
    _last_heading_innovation = innovation;
    return innovation + _heading_turns_rad;
}

void SoloGimbalEKF::alignHeading()
{
    // Turns back by the whole innovation about the earth's down axis, expressed in platform axes
    // as turn_attitude needs it.
    turn_attitude(_tsn.mul_transpose({0, 0, -calcMagHeadingInnov()}));

    // A compass reading in this same step must meet the aligned attitude.
    _tsn = _attitude.rotation_matrix();
    _last_heading_innovation = 0;
    _yaw_aligned = true;
    hal.console->printf("\nSoloGimbalEKF Alignment Completed\n");
}

std::optional<Vector3f> SoloGimbalEKF::heading_jacobian(const Matrix3f& Tsn, const Vector3f& field)
{
    const Vector3f field_ned = Tsn * field;
    const float horizontal_squared = square(field_ned.x) + square(field_ned.y);
    // A vertical field has no heading, and the slope would divide by zero. For a horizontal part
    // of (3, 4) the slope is (-4, 3) / 25.
    if (!is_positive(horizontal_squared)) {
        return std::nullopt;
    }
    const Vector3f heading_by_field_ned = Vector3f(-field_ned.y, field_ned.x, 0) / horizontal_squared;
    return heading_by_field_ned * (Tsn * cross_matrix(-field));
}

void SoloGimbalEKF::fuseCompass()
{
    const auto H = heading_jacobian(_tsn, field_in_platform_axes());
    if (!H) {
        return;
    }
    // A large error is worked off over several readings: an innovation of 2 rad is fused as 0.5.
    const float innovation =
        constrain_value(calcMagHeadingInnov(), -MAX_HEADING_INNOVATION_RAD, MAX_HEADING_INNOVATION_RAD);
    fuse({H->x, H->y, H->z}, innovation, HEADING_VARIANCE);
}

/// Takes in one observation, whose innovation is predicted minus measured. Returns the turn given to the attitude.
Vector3f SoloGimbalEKF::fuse(const Vector9& H, float innovation, float observation_variance)
{
    // Taken before the loop below alters the covariance. With a single state of variance 0.75 and
    // an observation variance of 0.25, the gain is 0.75, the new variance 0.1875, and an
    // innovation of 1 gives a correction of -0.75.
    Vector9 P_Ht;
    for (unsigned i = 0; i < N; i++) {
        P_Ht[i] = dot(_p[i], H);
    }
    const float innovation_variance = dot(H, P_Ht) + observation_variance;

    Vector9 correction;
    for (unsigned i = 0; i < N; i++) {
        const float gain = P_Ht[i] / innovation_variance;
        correction[i] = -gain * innovation;
        for (unsigned j = 0; j < N; j++) {
            // P_Ht also serves as the row H times P, which holds because the covariance is
            // symmetric.
            _p[i][j] -= gain * P_Ht[j];
        }
    }
    fixCovariance();

    const Vector3f turn = three_from(correction, ATTITUDE);
    // The attitude error goes into the quaternion as a rotation, so the error state itself is back
    // at zero for the next observation.
    turn_attitude(turn);
    _velocity_ms += three_from(correction, VELOCITY);
    _delta_angle_bias += three_from(correction, BIAS);
    return turn;
}

void SoloGimbalEKF::turn_attitude(const Vector3f& turn)
{
    _attitude.rotate(turn);
    _attitude.normalize();
}

void SoloGimbalEKF::force_symmetry()
{
    for (unsigned i = 1; i < N; i++) {
        for (unsigned j = 0; j < i; j++) {
            // Rounding lets mirrored terms drift apart. Averaging each pair restores the symmetry
            // that predictCovariance and fuse rely on.
            _p[i][j] = _p[j][i] = (_p[i][j] + _p[j][i]) / 2;
        }
    }
}

void SoloGimbalEKF::fixCovariance()
{
    force_symmetry();
    for (unsigned i = 0; i < N; i++) {
        // Rounding in the subtraction can push a small variance below zero, which could give a
        // gain the wrong sign.
        _p[i][i] = std::fmax(_p[i][i], 0.0f);
    }
}
