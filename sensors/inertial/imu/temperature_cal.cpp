/*
 * Learns how an IMU's accelerometer and gyro drift with temperature, and takes that drift off
 * their samples. While learning, samples are averaged over each small rise in temperature, and
 * each average is one point of a cubic fit; the accelerometer's samples start the run and the
 * gyro's join it. When the target temperature is reached or the warm-up stalls, the coefficients
 * and their range are saved and the mode turns to correcting, or to disabled if no fit came out.
 * Correction then uses the difference between the curve now and at the temperature of the offset
 * calibration.
 */
#include "sensors/inertial/imu/temperature_cal.h"

#include "accessories/notify/flags.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/accel_calibrator.h"
#include "sensors/inertial/imu/log_records.h"

#include <bit>
#include <cmath>

namespace {

/// The polynomials are about this temperature, which keeps their powers small over the working range.
constexpr float REFERENCE_TEMPERATURE_C = 35.0f;

/// Makes the stored coefficients large enough for a ground station to show.
constexpr float COEFFICIENT_SCALE = 1.0e6f;

// The filter is told this rate and does not measure it: fed at half the rate, its real cutoff
// would halve too.
constexpr float FILTER_SAMPLE_RATE_HZ = 1000.0f;
constexpr float FILTER_CUTOFF_HZ = 0.5f;
// A point needs both this many samples and the rise below, so neither a fast warm-up nor a slow
// one gives a point from a few noisy samples.
constexpr uint32_t MIN_SAMPLES_PER_POINT = 100;
constexpr float MIN_RISE_PER_POINT_C = 0.5f;
constexpr float MIN_TOTAL_RISE_C = 10.0f;
constexpr uint32_t STALL_TIME_MS = 10 * 60 * 1000;
// The least time between saves of an unfinished fit, as each may write eight parameters.
constexpr uint32_t SAVE_INTERVAL_MS = 15'000;

// What a station, a script or a file would give a calibration: taken only while disarmed, lest the attitude that a
// dive holds swing, and only where a warm-up on a working IMU could have given it.

/// The widest range that an IMU is rated to measure and work in.
constexpr float LOWEST_TEMPERATURE_C = -55.0f;
constexpr float HIGHEST_TEMPERATURE_C = 125.0f;

/// The most drift that a fit takes for a working sensor, as its offsets are bounded: a gyro's bias, which a working
/// gyro keeps within 20 °/s over all its temperatures, and an accelerometer's change from its first value.
constexpr float MAX_GYRO_DRIFT_RADS = radians(20.0f);
constexpr float MAX_ACCEL_DRIFT_MSS = AccelCalibrator::MAX_OFFSET_MSS;

/// A fit spans at least MIN_TOTAL_RISE_C, so some of it lies half that or more from the reference temperature: a term
/// that alone is larger there than the whole drift is not one that a fit of a working sensor gives.
constexpr float NEAREST_SPAN_C = MIN_TOTAL_RISE_C / 2.0f;

// The largest stored coefficient whose term alone stays within the drift at 5 °C from the
// reference. For a gyro, 0.349 rad/s allows about 69,800 in the first power and, divided by 125
// instead of 5, about 2,790 in the third.
constexpr float max_coefficient(float most_drift, int power)
{
    float span = 1.0f;
    for (int i = 0; i < power; i++) {
        span *= NEAREST_SPAN_C;
    }
    return most_drift / span * COEFFICIENT_SCALE;
}

bool disarmed()
{
    return !hal.util->get_soft_armed();
}

bool mode_acceptable(float mode)
{
    return disarmed() && mode >= 0 && mode <= static_cast<float>(ImuTemperatureCal::Mode::LEARNING);
}

// A value that is not a number fails both comparisons and is refused, as it is by the
// coefficients' check.
bool temperature_acceptable(float temperature_c)
{
    return disarmed() && temperature_c >= LOWEST_TEMPERATURE_C && temperature_c <= HIGHEST_TEMPERATURE_C;
}

constexpr float max_drift(ImuSensorType type)
{
    return type == ImuSensorType::GYRO ? MAX_GYRO_DRIFT_RADS : MAX_ACCEL_DRIFT_MSS;
}

// Sensor and power are template arguments because a check is handed nothing but the value.
template <ImuSensorType TYPE, int POWER>
bool coefficient_acceptable(float coefficient)
{
    return disarmed() && std::fabs(coefficient) <= max_coefficient(max_drift(TYPE), POWER);
}

// Index 0 holds the first power, so the checks stand in the same order as the coefficients, one
// for each.
template <ImuSensorType TYPE>
void check_from_outside(const ImuTemperatureCal::Coefficients& coefficients)
{
    const QX_Param::ValueCheck checks[] = {coefficient_acceptable<TYPE, 1>, coefficient_acceptable<TYPE, 2>,
                                           coefficient_acceptable<TYPE, 3>};
    for (size_t power = 0; power < coefficients.size(); power++) {
        for (uint8_t axis = 0; axis < 3; axis++) {
            QX_Param::set_value_check(coefficients[power].element(axis), checks[power]);
        }
    }
}

/// The constant term is dropped: it is the offset calibration's business.
bool save_fit(const PolyFit<>& fit, ImuTemperatureCal::Coefficients& coefficients)
{
    std::array<Vector3f, 4> highest_power_first{};
    if (!fit.get_polynomial(highest_power_first)) {
        return false;
    }
    // The fit gives the cubic term at index 0 and the constant at 3, the reverse of the stored
    // order: power 1 goes from index 2 to coefficient 0, power 3 from index 0 to coefficient 2.
    for (size_t power = 1; power <= coefficients.size(); power++) {
        coefficients[power - 1].set_and_save_ifchanged(highest_power_first[3 - power] * COEFFICIENT_SCALE);
    }
    return true;
}

} // namespace

// TMAX has two uses: the upper end of the range that was fitted, and, when learning starts, the
// temperature to warm up to. With the coefficients at their default of zero the correction is
// zero.
QX_PARAM_TABLE(ImuTemperatureCal) = {
    QX_PARAM(1, "ENABLE", _mode, Mode::DISABLED).enable_switch(),
    QX_PARAM(2, "TMIN", _min_temperature_c, 0),
    QX_PARAM(3, "TMAX", _max_temperature_c, 70),
    QX_PARAM(4, "ACC1", _accel_coefficients[0], 0),
    QX_PARAM(5, "ACC2", _accel_coefficients[1], 0),
    QX_PARAM(6, "ACC3", _accel_coefficients[2], 0),
    QX_PARAM(7, "GYR1", _gyro_coefficients[0], 0),
    QX_PARAM(8, "GYR2", _gyro_coefficients[1], 0),
    QX_PARAM(9, "GYR3", _gyro_coefficients[2], 0),
    QX_PARAM_END,
};

// The checks ask whether the vehicle is disarmed each time they are run, not when they are set
// here.
ImuTemperatureCal::ImuTemperatureCal(uint8_t instance) : _instance(instance)
{
    QX_Param::setup_object_defaults(this, var_info);
    QX_Param::set_value_check(_mode, mode_acceptable);
    QX_Param::set_value_check(_min_temperature_c, temperature_acceptable);
    QX_Param::set_value_check(_max_temperature_c, temperature_acceptable);
    check_from_outside<ImuSensorType::ACCEL>(_accel_coefficients);
    check_from_outside<ImuSensorType::GYRO>(_gyro_coefficients);
}

// The marker for an unknown temperature passes before the range and the arming state are looked
// at.
bool ImuTemperatureCal::is_acceptable_calibration_temperature(float temperature_c)
{
    return is_equal(temperature_c, ImuChannel::NO_TEMPERATURE_C) || temperature_acceptable(temperature_c);
}

// Horner's scheme without a constant term, so the result is zero at t = 0, the reference
// temperature. With coefficients 1000, 100 and 0 at t = 10, the bracket gives 2000, and times 10 /
// 1,000,000 that is 0.02.
Vector3f ImuTemperatureCal::polynomial_eval(float t, const Coefficients& c)
{
    return ((c[2].get() * t + c[1].get()) * t + c[0].get()) * (t / COEFFICIENT_SCALE);
}

void ImuTemperatureCal::correct_accel(float temperature_c, float calibration_temperature_c, Vector3f& accel) const
{
    accel -= accel_correction(temperature_c, calibration_temperature_c);
}

void ImuTemperatureCal::correct_gyro(float temperature_c, float calibration_temperature_c, Vector3f& gyro) const
{
    gyro -= gyro_correction(temperature_c, calibration_temperature_c);
}

// Packs all that the correction of one sensor depends on into words: mode, lower and upper
// temperature, then x, y and z of each power from the first up. Floats go in as their bits, so
// even the smallest change shows, and a value that is not a number still equals itself.
ImuTemperatureCal::Settings ImuTemperatureCal::settings(ImuSensorType type) const
{
    Settings settings{uint32_t(_mode.get()), std::bit_cast<uint32_t>(_min_temperature_c.get()),
                      std::bit_cast<uint32_t>(_max_temperature_c.get())};
    size_t next = 3;
    for (const QX_ParamVector3f& power : type == ImuSensorType::GYRO ? _gyro_coefficients : _accel_coefficients) {
        const Vector3f values = power.get();
        for (const float value : {values.x, values.y, values.z}) {
            settings[next++] = std::bit_cast<uint32_t>(value);
        }
    }
    return settings;
}

Vector3f ImuTemperatureCal::accel_correction(float temperature_c, float calibration_temperature_c) const
{
    return correction(_accel_coefficients, temperature_c, calibration_temperature_c);
}

Vector3f ImuTemperatureCal::gyro_correction(float temperature_c, float calibration_temperature_c) const
{
    return correction(_gyro_coefficients, temperature_c, calibration_temperature_c);
}

// Gives zero at the calibration temperature, since the offsets found there already hold the drift
// of that moment. With a range of 20 to 60 °C, a calibration at 25 °C and a sample at 70 °C, the
// curve is read at 60 - 35 = 25 and 25 - 35 = -10; a first coefficient of 1000 then gives 0.025 +
// 0.010 = 0.035.
Vector3f ImuTemperatureCal::correction(const Coefficients& coefficients, float temperature_c,
                                       float calibration_temperature_c) const
{
    if (_mode.as<Mode>() != Mode::CORRECTING) {
        return {};
    }
    // A range or coefficients that an earlier build stored, beyond what a fit gives, must not take the sample with
    // them: the correction is held to the drift that a working sensor has, and none is made that is not a number.
    const float lowest_c = std::fmin(_min_temperature_c, _max_temperature_c);
    const float highest_c = std::fmax(_min_temperature_c, _max_temperature_c);
    // Outside the fitted range the drift is held at its value at the nearer end, as a cubic runs
    // away quickly beyond its points.
    const auto drift_at = [&](float t_c) {
        const float fitted_c = std::isfinite(lowest_c) ? constrain_value(t_c, lowest_c, highest_c) : t_c;
        return polynomial_eval(fitted_c - REFERENCE_TEMPERATURE_C, coefficients);
    };
    const Vector3f drift = drift_at(temperature_c) - drift_at(calibration_temperature_c);
    if (!drift.is_finite()) {
        return {};
    }
    // The sensor is told by the address of its coefficients, so callers must pass the member
    // itself; a copy of the gyro's would get the accelerometer's limit.
    const float most = max_drift(&coefficients == &_gyro_coefficients ? ImuSensorType::GYRO : ImuSensorType::ACCEL);
    return {constrain_value(drift.x, -most, most), constrain_value(drift.y, -most, most),
            constrain_value(drift.z, -most, most)};
}

// Only this method starts a run, and not before the system is initialized; until then samples are
// dropped.
void ImuTemperatureCal::update_accel_learning(const Vector3f& accel, float temperature_c)
{
    if (!learning()) {
        return;
    }
    if (!_learn) {
        if (!hal.scheduler->is_system_initialized()) {
            return;
        }
        _learn.emplace(*this, temperature_c);
        send_text(MAV_SEVERITY_WARNING, "TCAL[%u]: started calibration t=%.1fC tmax=%.1fC", imu_number(), temperature_c,
                  _max_temperature_c.get());
        QX_Notify::events.set(NotifyEvent::temp_cal_started);
    }
    QX_Notify::flags.temperature_calibrating = true;
    _learn->add_sample(accel, temperature_c, ImuSensorType::ACCEL);
}

// Gyro samples are dropped until the accelerometer has started the run.
void ImuTemperatureCal::update_gyro_learning(const Vector3f& gyro, float temperature_c)
{
    if (learning() && _learn) {
        _learn->add_sample(gyro, temperature_c, ImuSensorType::GYRO);
    }
}

// The target is copied because saves along the way overwrite the owner's maximum with the
// temperature reached so far; read from there, it would end the run at the next point. The owner
// is held by reference and holds this object in turn, so it must stay where it is during a run.
ImuTemperatureCal::Learn::Learn(ImuTemperatureCal& owner, float start_temperature_c)
    : _owner(owner), _start_temperature_c(start_temperature_c), _target_temperature_c(owner._max_temperature_c)
{
    for (State& s : _states) {
        s.temperature_filter.set_cutoff_frequency(FILTER_SAMPLE_RATE_HZ, FILTER_CUTOFF_HZ);
        // Starting the filter at the present temperature keeps its settling from passing for a
        // rise.
        s.temperature_filter.reset(start_temperature_c);
        s.last_temperature_c = start_temperature_c;
    }
}

// Counted from the middle of the first accelerometer point once there is one, as that point moves
// the start.
bool ImuTemperatureCal::Learn::risen_enough(float temperature_c) const
{
    return temperature_c - _start_temperature_c >= MIN_TOTAL_RISE_C;
}

// Each sensor gathers its own points, but either may trigger a save or the end of the run, which
// then covers both.
void ImuTemperatureCal::Learn::add_sample(const Vector3f& sample, float temperature_c, ImuSensorType type)
{
    State& s = state(type);
    const auto filtered_c = static_cast<float>(s.temperature_filter.apply(temperature_c));
    s.sum += sample.to_double();
    s.sum_count++;

    const uint32_t now_ms = QX_HAL::millis();
    if (s.sum_count < MIN_SAMPLES_PER_POINT || filtered_c - s.last_temperature_c < MIN_RISE_PER_POINT_C) {
        // Before a sensor's first point there is no time to count from, so it cannot stall. A
        // stall with too little rise ends nothing, and the run goes on waiting.
        const bool stalled = s.last_point_ms && now_ms - *s.last_point_ms > STALL_TIME_MS;
        if (stalled && risen_enough(filtered_c)) {
            // The range ends at the last fitted point, not at the present temperature: with a last
            // point at 40.0 °C and a standstill at 40.3 °C, TMAX becomes 40.0.
            finish_calibration(s.last_temperature_c);
        }
        return;
    }

    add_point(filtered_c, type);
    if (!risen_enough(filtered_c)) {
        return;
    }
    if (filtered_c >= _target_temperature_c) {
        finish_calibration(filtered_c);
    } else if (now_ms - _last_save_ms > SAVE_INTERVAL_MS) {
        // Stores the fit so far but leaves the mode at learning. The time is noted even if no fit
        // came out, so the next try waits out the interval as well.
        save_calibration(filtered_c);
        _last_save_ms = now_ms;
    }
}

// Turns the gathered samples into one point of the fit, placed midway between the last point's
// temperature and this one: from 40.0 to 40.5 °C it lies at 40.25, or 5.25 from the reference. The
// caller has made sure that there are samples to divide by.
void ImuTemperatureCal::Learn::add_point(float temperature_c, ImuSensorType type)
{
    State& s = state(type);
    Vector3f mean = (s.sum / s.sum_count).to_float();
    const float middle_c = (s.last_temperature_c + temperature_c) / 2.0f;

    if (type == ImuSensorType::ACCEL) {
        // An all-zero start means that none is set yet. The first mean holds gravity as well as
        // offset, so later points are changes from it, which supposes that the IMU keeps its
        // attitude throughout. The gyro needs no such start, as its whole reading at rest is bias.
        if (_accel_start.is_zero()) {
            _accel_start = mean;
            _start_temperature_c = middle_c;
        }
        mean -= _accel_start;
    }
    log_write_named(IMU_TEMPERATURE_POINT_FORMAT, QX_HAL::micros64(), _owner._instance, type, middle_c, mean.x, mean.y,
                    mean.z, s.sum_count);

    // The fit must use the same reference temperature as the correction, or the coefficients would
    // describe a shifted curve.
    s.fit.update(middle_c - REFERENCE_TEMPERATURE_C, mean);
    s.sum = {};
    s.sum_count = 0;
    s.last_point_ms = QX_HAL::millis();
    // The next point's span starts at the end of this one, not at its middle, so spans neither
    // overlap nor leave gaps.
    s.last_temperature_c = temperature_c;
}

// The range is written only after both sensors have given a fit, so it is not moved for a failed
// one.
bool ImuTemperatureCal::Learn::save_calibration(float temperature_c)
{
    if (!save_fit(state(ImuSensorType::ACCEL).fit, _owner._accel_coefficients) ||
        !save_fit(state(ImuSensorType::GYRO).fit, _owner._gyro_coefficients)) {
        return false;
    }
    _owner._min_temperature_c.set_and_save_ifchanged(_start_temperature_c);
    _owner._max_temperature_c.set_and_save_ifchanged(temperature_c);
    return true;
}

void ImuTemperatureCal::Learn::finish_calibration(float temperature_c)
{
    const bool fitted = save_calibration(temperature_c);
    if (fitted) {
        send_text(MAV_SEVERITY_WARNING, "TCAL[%u]: completed calibration tmin=%.1f tmax=%.1f", _owner.imu_number(),
                  _start_temperature_c, temperature_c);
    } else {
        send_text(MAV_SEVERITY_WARNING, "TCAL[%u]: failed fit", _owner.imu_number());
        QX_Notify::events.set(NotifyEvent::temp_cal_failed);
    }
    // The mode is changed last, so that correction begins with the new coefficients and range
    // already in place.
    _owner._mode.set_and_save_ifchanged(static_cast<int8_t>(fitted ? Mode::CORRECTING : Mode::DISABLED));
}
