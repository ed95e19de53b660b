// How the direction-cosine estimator corrects its gyros. The accelerometers are integrated in earth axes over an
// interval, which ends with each GNSS fix or after 0.2 s; their mean then says where "up" is.

#include "estimation/ahrs/ahrs_dcm.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/inertial/compass/compass.h"
#include "sensors/inertial/imu/imu.h"
#include "sensors/positioning/gnss/gnss.h"

#include <utility>

namespace {

constexpr float TILT_KI = 0.0087f;
constexpr float YAW_KI = 0.01f;

/// Below this the GNSS course is mostly noise.
constexpr float MIN_COURSE_SPEED_MS = 3;

/// Raises a gain that is too low to outweigh a gyro's drift, so that the operator sees the value in use.
float floored(QX_ParamFloat& gain)
{
    constexpr float FLOOR = 0.05f;
    if (gain < FLOOR) {
        gain.set(FLOOR);
    }
    return gain;
}

float smooth_error(float estimate, float error)
{
    return 0.8f * estimate + 0.2f * error;
}

} // namespace

void QX_AHRS_DCM::drift_correction(float dt_s)
{
    drift_correction_yaw();
    integrate_accelerations(dt_s);
    blend_accelerations(dt_s);

    const std::optional<Reference> reference = take_reference();
    if (!reference) {
        return;
    }
    update_position(reference->velocity_ms);

    if (_last_reference.time_ms == 0) {
        _last_reference = *reference;
        return;
    }
    if (_integration_time_s <= 0) {
        return;
    }
    // A spoiled interval is dropped like any other, or one bad sample would spoil all that follow.
    if (!correct_tilt(reference->velocity_ms)) {
        note_failure();
    }
    clear_integration();
    _last_reference = *reference;
}

void QX_AHRS_DCM::integrate_accelerations(float dt_s)
{
    constexpr uint8_t MAX_ACCELS_USED = 2;
    const QX_InertialSensor& ins = QX::ins();

    uint8_t taken = 0;
    for (uint8_t i = 0; i < ins.get_accel_count() && taken < MAX_ACCELS_USED; i++) {
        if (!ins.use_accel(i)) {
            continue;
        }
        taken++;
        Vector3f delta_ms;
        float interval_s = 0;
        ins.get_delta_velocity(i, delta_ms, interval_s);
        if (interval_s > 0) {
            _accel_ef_per_imu[i] = _dcm_matrix * (delta_ms / interval_s);
            _integrated_accel_ms[i] += _accel_ef_per_imu[i] * dt_s;
        }
    }
    _integration_time_s += dt_s;
}

void QX_AHRS_DCM::blend_accelerations(float dt_s)
{
    const QX_InertialSensor& ins = QX::ins();
    if (ins.get_accel_count() != 2 || !ins.use_accel(0) || !ins.use_accel(1)) {
        _accel_ef_blend = _accel_ef_per_imu[ins.get_primary_accel()];
        return;
    }
    // Changing over takes a second, so that the controllers see no step.
    const float target = _active_accel == 0 ? 1 : 0;
    _first_accel_weight += constrain_value(target - _first_accel_weight, -dt_s, dt_s);
    _accel_ef_blend = _accel_ef_per_imu[0] * _first_accel_weight + _accel_ef_per_imu[1] * (1 - _first_accel_weight);
}

void QX_AHRS_DCM::clear_integration()
{
    _integrated_accel_ms = {};
    _integration_time_s = 0;
}

/// Nothing while the interval is still running.
std::optional<QX_AHRS_DCM::Reference> QX_AHRS_DCM::take_reference()
{
    constexpr float INTERVAL_WITHOUT_GPS_S = 0.2f;
    const QX_GPS& gps = QX::gps();

    if (!have_gps() || gps.status() < GPS_OK_FIX_3D || gps.num_sats() < _gps_min_sats) {
        if (_integration_time_s < INTERVAL_WITHOUT_GPS_S) {
            return std::nullopt;
        }
        _have_gps_lock = false;
        const QX_Airspeed* sensor = QX::airspeed();
        const float airspeed_ms = sensor != nullptr && sensor->usable() ? sensor->get_airspeed() : _last_airspeed_ms;
        return Reference{_dcm_matrix.column(0) * airspeed_ms, QX_HAL::millis()};
    }

    const Reference reference{gps.velocity(), gps.last_fix_time_ms()};
    if (reference.time_ms == _last_reference.time_ms) {
        return std::nullopt;
    }
    if (!_have_gps_lock) {
        _last_reference.velocity_ms = reference.velocity_ms; // gaining the lock is no acceleration
        _have_gps_lock = true;
    }
    _last_airspeed_ms = std::fmax(0.0f, _dcm_matrix.mul_transpose(reference.velocity_ms).x);
    return reference;
}

void QX_AHRS_DCM::update_position(const Vector3f& velocity_ms)
{
    if (have_gps()) {
        _last_fix = QX::gps().location();
        _last_fix_ms = QX_HAL::millis();
        _dead_reckoned_m.zero();
        _have_position = true;
    } else {
        _dead_reckoned_m += velocity_ms.xy() * _integration_time_s;
    }
}

/// False when the interval held nothing usable.
bool QX_AHRS_DCM::correct_tilt(const Vector3f& velocity_ms)
{
    const float to_mean_g = 1 / (_integration_time_s * GRAVITY_MSS);
    const bool allow_for_manoeuvres =
        _state_flags.gps_accel_correction && (_have_gps_lock || _state_flags.assume_forward_flight);

    Vector3f up(0, 0, -1);
    if (allow_for_manoeuvres) {
        up += (velocity_ms - _last_reference.velocity_ms) * (_gps_gain * to_mean_g);
        up.normalize();
        if (!up.is_finite()) {
            return false;
        }
    }

    std::optional<TiltError> error = smallest_tilt_error(up, to_mean_g, allow_for_manoeuvres);
    if (!error) {
        return false;
    }
    _active_accel = error->accel;

    // An acceleration tells the heading too, but only in a banked turn can it add to what a compass says.
    if (QX_AHRS_DCM::use_compass()) {
        error->earth.z *= have_gps() && is_equal(_gps_gain, 1.0f) ? std::sin(std::fabs(roll)) : 0;
    }

    const QX_InertialSensor& ins = QX::ins();
    const bool imu_healthy =
        ins.get_gyro_health(ins.get_primary_gyro()) && ins.get_accel_health(ins.get_primary_accel());
    const Vector3f error_body = imu_healthy ? _dcm_matrix.mul_transpose(error->earth) : Vector3f();
    if (!error_body.is_finite()) {
        return false;
    }

    _error_rp = smooth_error(_error_rp, error->size);
    apply_tilt_error(error_body);
    learn_drift(error_body);
    return true;
}

/// Vibration aliases differently in each accelerometer, so the one that agrees best is believed.
std::optional<QX_AHRS_DCM::TiltError> QX_AHRS_DCM::smallest_tilt_error(const Vector3f& up, float scale, bool delayed)
{
    std::optional<TiltError> best;
    for (uint8_t i = 0; i < QX::ins().get_accel_count(); i++) {
        if (!QX::ins().get_accel_health(i)) {
            continue;
        }
        Vector3f measured = _integrated_accel_ms[i] * scale;
        if (delayed) {
            measured = delay_by_one_interval(i, measured);
        }
        if (measured.is_zero() || !measured.is_finite()) {
            continue;
        }
        measured.normalize();
        const Vector3f error = measured % up;
        if (!best || error.length() < best->size) {
            const bool upside_down = measured * up < 0; // where the cross product is small again
            best = TiltError{error, upside_down ? 1 : error.length(), i};
        }
    }
    return best;
}

/// Matches the lag of the GNSS velocity.
Vector3f QX_AHRS_DCM::delay_by_one_interval(uint8_t accel, const Vector3f& measured)
{
    const Vector3f previous = std::exchange(_delayed_up[accel], measured);
    return previous.is_zero() ? measured : previous;
}

void QX_AHRS_DCM::apply_tilt_error(const Vector3f& error_body)
{
    _tilt_correction_rads = error_body * (proportional_gain() * floored(_roll_pitch_p));
    if (being_launched()) {
        _tilt_correction_rads *= 0.5f;
    }
}

/// Thrown forward before the GNSS has noticed, when the acceleration would be taken for a pitch.
bool QX_AHRS_DCM::being_launched() const
{
    constexpr float MIN_THRUST_MSS = 7;
    constexpr int32_t MAX_PITCH_CD = 3000;
    return _state_flags.assume_forward_flight && QX::gps().status() >= GPS_OK_FIX_2D &&
           QX::gps().ground_speed() < MIN_COURSE_SPEED_MS && QX::ins().get_accel().x >= MIN_THRUST_MSS &&
           std::abs(pitch_cd) < MAX_PITCH_CD;
}

void QX_AHRS_DCM::learn_drift(const Vector3f& error_body)
{
    constexpr float PERIOD_S = 5;

    if (turning_slowly()) {
        _drift_sum_rads += error_body * (TILT_KI * _integration_time_s);
        _drift_sum_time_s += _integration_time_s;
    }
    if (_drift_sum_time_s < PERIOD_S) {
        return;
    }
    // No gyro drifts faster than this, so a larger error has another cause.
    const float limit_rads = QX_InertialSensor::get_gyro_drift_rate() * _drift_sum_time_s;
    for (unsigned axis = 0; axis < 3; axis++) {
        _drift_rads[axis] += constrain_value(_drift_sum_rads[axis], -limit_rads, limit_rads);
    }
    _drift_sum_rads.zero();
    _drift_sum_time_s = 0;
}

/// In a faster turn the gyros' scale error would be learned as a bias.
bool QX_AHRS_DCM::turning_slowly() const
{
    return _rate_rads.length() < radians(20);
}

/// Rises with the rate of turn, as the gyros' scale error does, and is high for a quick start while disarmed.
float QX_AHRS_DCM::proportional_gain() const
{
    constexpr float UNIT_GAIN_RATE_RADS = radians(50);
    constexpr float MAX_SPIN_GAIN = 10;
    constexpr uint32_t QUICK_START_MS = 20000;
    constexpr float QUICK_START_GAIN = 8;

    const float gain = constrain_value(_rate_rads.length() / UNIT_GAIN_RATE_RADS, 1.0f, MAX_SPIN_GAIN);
    const bool starting =
        !hal.util->get_soft_armed() && QX_HAL::millis() - _last_startup_ms.value_or(0) < QUICK_START_MS;
    return starting ? gain * QUICK_START_GAIN : gain;
}

bool QX_AHRS_DCM::use_compass() const
{
    constexpr float MAX_DISAGREEMENT_RAD = radians(45);
    constexpr uint32_t PATIENCE_MS = 2000;

    if (!compass_used_for_yaw()) {
        return false;
    }
    if (!_state_flags.assume_forward_flight || !have_gps() || QX::gps().ground_speed() < MIN_COURSE_SPEED_MS) {
        return true;
    }
    // A vehicle that moves the way it points knows from its course when the compass has gone wrong.
    if (std::fabs(wrap_PI(yaw - radians(QX::gps().ground_course()))) <= MAX_DISAGREEMENT_RAD) {
        _last_consistent_heading_ms = QX_HAL::millis();
    }
    return QX_HAL::millis() - _last_consistent_heading_ms <= PATIENCE_MS;
}

void QX_AHRS_DCM::drift_correction_yaw()
{
    constexpr float DECAY = 0.97f;
    constexpr float MAX_LEARNING_INTERVAL_S = 2;

    if (_compass_source != nullptr && _compass_source->is_calibrating()) {
        return;
    }
    const std::optional<YawError> error = QX_AHRS_DCM::use_compass() ? yaw_from_compass() : yaw_from_course();
    if (!error) {
        _yaw_correction_rads *= DECAY;
        return;
    }

    const float error_z = _dcm_matrix.c.z * error->sine;
    _yaw_correction_rads.z = error_z * proportional_gain() * floored(_yaw_p) * yaw_gain();
    if (error->interval_s < MAX_LEARNING_INTERVAL_S && turning_slowly()) {
        _drift_sum_rads.z += error_z * YAW_KI * error->interval_s;
    }
    _error_yaw = smooth_error(_error_yaw, std::fabs(error->sine));
}

std::optional<QX_AHRS_DCM::YawError> QX_AHRS_DCM::yaw_from_compass()
{
    const uint32_t sample_us = _compass_source->last_update_usec();
    if (sample_us == _compass_sample_us) {
        return std::nullopt;
    }
    const float interval_s = float(sample_us - _compass_sample_us) * 1e-6f;
    _compass_sample_us = sample_us;

    if (!_state_flags.yaw_initialised && _compass_source->read()) {
        set_heading(_compass_source->calculate_heading(_dcm_matrix));
    }
    // Should the course take over, its first interval starts here.
    _yaw_fix_time_ms = QX::gps().last_fix_time_ms();
    return YawError{yaw_error_compass(), interval_s};
}

std::optional<QX_AHRS_DCM::YawError> QX_AHRS_DCM::yaw_from_course()
{
    constexpr float MAX_INTERVAL_S = 20;
    constexpr float SURE_SPEED_MS = 3 * MIN_COURSE_SPEED_MS;
    constexpr float GROSS_ERROR_RAD = 1.047f;

    const QX_GPS& gps = QX::gps();
    if (!_state_flags.assume_forward_flight || !have_gps() || gps.last_fix_time_ms() == _yaw_fix_time_ms ||
        gps.ground_speed() < MIN_COURSE_SPEED_MS) {
        return std::nullopt;
    }
    const float interval_s = float(gps.last_fix_time_ms() - _yaw_fix_time_ms) * 0.001f;
    _yaw_fix_time_ms = gps.last_fix_time_ms();

    const float course_rad = radians(gps.ground_course());
    const float error_rad = wrap_PI(course_rad - yaw);
    const bool plainly_wrong = gps.ground_speed() >= SURE_SPEED_MS && std::fabs(error_rad) >= GROSS_ERROR_RAD;
    if (!_state_flags.yaw_initialised || interval_s > MAX_INTERVAL_S || plainly_wrong) {
        set_heading(course_rad);
        return YawError{0, interval_s};
    }
    return YawError{std::sin(error_rad), interval_s};
}

/// The sine of the angle from where the measured field points to magnetic north.
float QX_AHRS_DCM::yaw_error_compass() const
{
    const Vector2f field = _dcm_matrix.mulXY(_compass_source->get_field());
    const float strength = field.length();
    if (!is_positive(strength) || std::isinf(strength)) {
        return 0;
    }
    const float declination_rad = _compass_source->get_declination();
    return (field / strength) % Vector2f(std::cos(declination_rad), std::sin(declination_rad));
}

void QX_AHRS_DCM::set_heading(float yaw_rad)
{
    _dcm_matrix.from_euler(roll, pitch, yaw_rad);
    _yaw_correction_rads.zero();
    _state_flags.yaw_initialised = true;
}

/// The harder the vehicle accelerates sideways, the more the tilt correction tells of the heading.
float QX_AHRS_DCM::yaw_gain() const
{
    const float horizontal_mss = _accel_ef_per_imu[_active_accel].xy().length();
    return horizontal_mss <= 4 ? 0.2f * (4.5f - horizontal_mss) : 0.1f;
}
