/*
 * Estimates yaw without a compass by running several models that start from different headings and
 * letting measured velocities show which fits. `update` keeps each model's tilt level by the
 * accelerometer and predicts its velocity and yaw; `fuseVelData` corrects those and reweighs the
 * models by how well they foretold the measurement. The yaw given out is the weighted mean of the
 * models. The tilt must be aligned by `update` before the models predict, and the first velocity
 * after a request to run only starts the bank. The getters yield values while the bank is running.
 */
#include "estimation/ekf_common/yaw_estimator.h"

#include "estimation/ekf_common/attitude.h"
#include "estimation/ekf_common/log_records.h"

namespace {

constexpr double GYRO_NOISE_RADS = 0.1;
constexpr double ACCEL_NOISE_MSS = 2.0;
constexpr double TILT_GAIN = 0.2;
constexpr double GYRO_BIAS_GAIN = 0.04;
constexpr double ACCEL_FILTER_RATIO = 10.0; ///< bandwidth of the acceleration filter over that of the tilt correction
constexpr double GYRO_BIAS_LIMIT_RADS = radians(5.0);
constexpr double BIAS_LEARNING_RATE_LIMIT_RADS = 0.175f;
constexpr double LEAST_DT_S = 0.001f;
constexpr double LEAST_VELOCITY_ACCURACY_MS = 0.5;
constexpr double LEAST_VARIANCE = 1e-6f;
constexpr double LEAST_DETERMINANT = 1e-6f;
constexpr double LEAST_DENSITY = 1e-5f;
constexpr double INNOVATION_LIMIT_SIGMA = 5;

/// The accelerometer says less about the tilt the further it is from 1 g. With airspeed a turn is allowed for, so the
/// band above 1 g is wider.
double tilt_gain(double load_g, bool has_airspeed)
{
    if (load_g > 1) {
        return TILT_GAIN * (has_airspeed ? sq(2 - load_g) : sq(std::fmax(3 - 2 * load_g, 0)));
    }
    return TILT_GAIN * sq(std::fmax(2 * load_g - 1, 0));
}

} // namespace

void EKFGSF_yaw::update(const Vector3d& delta_angle_rad, const Vector3d& delta_velocity_ms, double delta_angle_dt_s,
                        double delta_velocity_dt_s, bool run_filter_bank, double true_airspeed_ms)
{
    const ImuStep imu{delta_angle_rad, delta_velocity_ms, delta_angle_dt_s, delta_velocity_dt_s};
    _run_requested = run_filter_bank;

    const Vector3d accel = imu.delta_velocity / std::fmax(imu.velocity_dt, LEAST_DT_S);
    _filtered_accel_mss +=
        (accel - _filtered_accel_mss) * std::fmin(ACCEL_FILTER_RATIO * TILT_GAIN * imu.velocity_dt, 1);
    if (!_tilt_aligned) {
        align_tilt(accel);
        return;
    }

    const Vector3d pull = gravity_pull(imu, true_airspeed_ms);
    for (Model& model : _models) {
        model.attitude.predict(imu, pull);
        if (_running) {
            model.filter.predict(imu, model.attitude);
        }
    }
    _running = _running && _run_requested;
    combine_models();
}

void EKFGSF_yaw::align_tilt(const Vector3d& accel_mss)
{
    const double squared = accel_mss.length_squared();
    if (!(squared > sq(0.9f * GRAVITY_MSS) && squared < sq(1.1f * GRAVITY_MSS))) {
        return;
    }
    const Matrix3d R = ekf::tilt_from_gravity(accel_mss).rotation_matrix();
    for (Model& model : _models) {
        model.attitude.R = R;
    }
    _filtered_accel_mss = accel_mss;
    _tilt_aligned = true;
}

/// The direction of the specific force that gravity accounts for, times the gain of the tilt correction.
Vector3d EKFGSF_yaw::gravity_pull(const ImuStep& imu, double true_airspeed_ms) const
{
    const bool has_airspeed = is_positive(float(true_airspeed_ms));
    const double length = _filtered_accel_mss.length();
    const double gain = tilt_gain(length / GRAVITY_MSS, has_airspeed);
    if (!(gain > 0)) {
        return {};
    }
    Vector3d accel = _filtered_accel_mss;
    if (has_airspeed) {
        accel -= (imu.delta_angle / imu.angle_dt) % Vector3d(true_airspeed_ms, 0, 0);
    }
    return accel * (gain / length);
}

void EKFGSF_yaw::combine_models()
{
    Vector2d heading;
    for (const Model& model : _models) {
        heading += Vector2d(std::cos(model.filter.yaw), std::sin(model.filter.yaw)) * model.weight;
    }
    _yaw_rad = std::atan2(heading.y, heading.x);

    _yaw_variance = 0;
    for (const Model& model : _models) {
        _yaw_variance += model.weight * (model.filter.P[2][2] + sq(wrap_PI(model.filter.yaw - _yaw_rad)));
    }
}

void EKFGSF_yaw::fuseVelData(const Vector2d& velocity_ms, double accuracy_ms)
{
    if (!_run_requested) {
        return;
    }
    const double variance = sq(std::fmax(accuracy_ms, LEAST_VELOCITY_ACCURACY_MS));
    if (!_running) {
        start(velocity_ms, variance);
        return;
    }

    bool all_corrected = true;
    for (Model& model : _models) {
        const double yaw_before = model.filter.yaw;
        all_corrected &= model.filter.correct(velocity_ms, variance);
        model.attitude.turn(model.filter.yaw - yaw_before);
    }
    if (all_corrected) {
        reweigh();
    }
}

void EKFGSF_yaw::start(const Vector2d& velocity_ms, double variance)
{
    reset();
    for (Model& model : _models) {
        model.filter.velocity = velocity_ms;
        model.filter.P[0][0] = model.filter.P[1][1] = variance;
        model.attitude.turn(model.filter.yaw - model.attitude.yaw());
    }
    _running = true;
}

void EKFGSF_yaw::reweigh()
{
    double total = 0;
    bool any_plausible = false;
    for (Model& model : _models) {
        const double density = model.filter.density() * model.weight;
        any_plausible |= density >= LEAST_DENSITY;
        model.weight = std::fmax(density, LEAST_DENSITY);
        total += model.weight;
    }
    if (!any_plausible) {
        reset();
        return;
    }
    for (Model& model : _models) {
        model.weight /= total;
    }
}

void EKFGSF_yaw::reset()
{
    constexpr double SPACING_RAD = TWO_PI / MODEL_COUNT;
    _running = _run_requested = false;
    _yaw_rad = 0;
    _yaw_variance = sq(SPACING_RAD / 2);
    for (size_t i = 0; i < MODEL_COUNT; i++) {
        Model& model = _models[i];
        model.filter = {.yaw = (double(i) + 0.5) * SPACING_RAD - PI};
        model.filter.P[2][2] = _yaw_variance;
        model.weight = 1.0 / MODEL_COUNT;
    }
}

bool EKFGSF_yaw::getYawData(double& yaw_rad, double& yaw_variance) const
{
    if (_running) {
        yaw_rad = _yaw_rad;
        yaw_variance = _yaw_variance;
    }
    return _running;
}

bool EKFGSF_yaw::getVelInnovLength(double& length_ms) const
{
    if (_running) {
        length_ms = 0;
        for (const Model& model : _models) {
            length_ms += model.weight * model.filter.innovation.length();
        }
    }
    return _running;
}

void EKFGSF_yaw::setGyroBias(const Vector3f& bias_rads)
{
    for (Model& model : _models) {
        model.attitude.gyro_bias = bias_rads.to_double();
    }
}

void EKFGSF_yaw::Log_Write(uint64_t time_us, LogMessages estimate_id, LogMessages innovation_id, uint8_t core) const
{
    if (!_running) {
        return;
    }
    YawEstimateRecord estimate{time_us, core, float(_yaw_rad), safe_sqrt(float(_yaw_variance)), {}, {}};
    YawInnovationRecord innovations{time_us, core, {}, {}};
    for (size_t i = 0; i < MODEL_COUNT; i++) {
        const Model& model = _models[i];
        estimate.model_yaw_rad[i] = float(model.filter.yaw);
        estimate.model_weight[i] = float(model.weight);
        innovations.north_ms[i] = float(model.filter.innovation.x);
        innovations.east_ms[i] = float(model.filter.innovation.y);
    }
    log_write(estimate, estimate_id);
    log_write(innovations, innovation_id);
}

void EKFGSF_yaw::Attitude::predict(const ImuStep& imu, const Vector3d& gravity_pull)
{
    const Vector3d correction_rads = R[2] % gravity_pull;
    if ((imu.delta_angle / imu.angle_dt).length() < BIAS_LEARNING_RATE_LIMIT_RADS) {
        gyro_bias = ekf::limited(gyro_bias - correction_rads * (GYRO_BIAS_GAIN * imu.angle_dt), GYRO_BIAS_LIMIT_RADS);
    }
    R.rotate(imu.delta_angle + (correction_rads - gyro_bias) * imu.angle_dt);

    // One Newton step toward unit length is enough for what a single rotation adds.
    for (unsigned row = 0; row < 3; row++) {
        R[row] *= 1.5 - 0.5 * R[row].length_squared();
    }
}

void EKFGSF_yaw::Attitude::turn(double yaw_change_rad)
{
    const double cosine = std::cos(yaw_change_rad), sine = std::sin(yaw_change_rad);
    R = {R[0] * cosine - R[1] * sine, R[1] * cosine + R[0] * sine, R[2]};
}

double EKFGSF_yaw::Attitude::yaw() const
{
    return ekf::euler_yaw(R, ekf::best_rotation_order(R[2]));
}

void EKFGSF_yaw::YawFilter::predict(const ImuStep& imu, const Attitude& attitude)
{
    const Vector2d delta_velocity = attitude.R.mulXY(imu.delta_velocity);
    yaw = attitude.yaw();
    velocity += delta_velocity;

    const Matrix3d F{{1, 0, -delta_velocity.y}, {0, 1, delta_velocity.x}, {0, 0, 1}};
    P = F * P * F.transposed();
    P[0][0] += sq(ACCEL_NOISE_MSS * imu.velocity_dt);
    P[1][1] += sq(ACCEL_NOISE_MSS * imu.velocity_dt);
    P[2][2] += sq(GYRO_NOISE_RADS * imu.angle_dt);
    condition_covariance();
}

bool EKFGSF_yaw::YawFilter::correct(const Vector2d& measured_velocity, double variance)
{
    innovation = velocity - measured_velocity;
    S = {{{P[0][0] + variance, P[0][1]}, {P[1][0], P[1][1] + variance}}};
    if (std::fabs(determinant()) <= LEAST_DETERMINANT) {
        return false;
    }

    // An outlier is shortened, never rejected: a hypothesis that rejects its measurements cannot recover.
    const double sigmas = std::sqrt(innovation * adjugate_times(innovation) / determinant());
    const Vector2d used = sigmas > INNOVATION_LIMIT_SIGMA ? innovation * (INNOVATION_LIMIT_SIGMA / sigmas) : innovation;

    // K = P Hᵀ S⁻¹, where H picks the two velocities, and K S Kᵀ = K H P.
    Vector3d correction;
    Matrix3d KHP;
    for (unsigned state = 0; state < 3; state++) {
        const Vector2d K = adjugate_times(P[state].xy()) / determinant();
        correction[state] = K * used;
        KHP[state] = P[0] * K.x + P[1] * K.y;
    }
    P = P - KHP;
    condition_covariance();
    velocity -= correction.xy();
    yaw -= correction.z;
    return true;
}

/// The likelihood of the last innovation. Only after a correction, which has checked the determinant.
double EKFGSF_yaw::YawFilter::density() const
{
    constexpr double LEAST_DIVISOR = 1e-12f;
    const double inverse_determinant = 1 / std::fmax(determinant(), LEAST_DIVISOR);
    const double distance_squared = innovation * adjugate_times(innovation) * inverse_determinant;
    return std::exp(-0.5 * distance_squared) * std::sqrt(inverse_determinant) / TWO_PI;
}

void EKFGSF_yaw::YawFilter::condition_covariance()
{
    P = (P + P.transposed()) * 0.5;
    for (unsigned i = 0; i < 3; i++) {
        P[i][i] = std::fmax(P[i][i], LEAST_VARIANCE);
    }
}
