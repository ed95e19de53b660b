#include "sensors/inertial/imu/temperature_cal.h"

#include "accessories/notify/flags.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "sensors/inertial/imu/log_records.h"

namespace {

/// The polynomials are about this temperature, which keeps their powers small over the working range.
constexpr float REFERENCE_TEMPERATURE_C = 35.0f;

/// Makes the stored coefficients large enough for a ground station to show.
constexpr float COEFFICIENT_SCALE = 1.0e6f;

constexpr float FILTER_SAMPLE_RATE_HZ = 1000.0f;
constexpr float FILTER_CUTOFF_HZ = 0.5f;
constexpr uint32_t MIN_SAMPLES_PER_POINT = 100;
constexpr float MIN_RISE_PER_POINT_C = 0.5f;
constexpr float MIN_TOTAL_RISE_C = 10.0f;
constexpr uint32_t STALL_TIME_MS = 10 * 60 * 1000;
constexpr uint32_t SAVE_INTERVAL_MS = 15'000;

/// The constant term is dropped: it is the offset calibration's business.
bool save_fit(const PolyFit<>& fit, ImuTemperatureCal::Coefficients& coefficients)
{
    std::array<Vector3f, 4> highest_power_first{};
    if (!fit.get_polynomial(highest_power_first)) {
        return false;
    }
    for (size_t power = 1; power <= coefficients.size(); power++) {
        coefficients[power - 1].set_and_save_ifchanged(highest_power_first[3 - power] * COEFFICIENT_SCALE);
    }
    return true;
}

} // namespace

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

ImuTemperatureCal::ImuTemperatureCal(uint8_t instance) : _instance(instance)
{
    QX_Param::setup_object_defaults(this, var_info);
}

Vector3f ImuTemperatureCal::polynomial_eval(float t, const Coefficients& c)
{
    return ((c[2].get() * t + c[1].get()) * t + c[0].get()) * (t / COEFFICIENT_SCALE);
}

void ImuTemperatureCal::correct_accel(float temperature_c, float calibration_temperature_c, Vector3f& accel) const
{
    correct(_accel_coefficients, temperature_c, calibration_temperature_c, accel);
}

void ImuTemperatureCal::correct_gyro(float temperature_c, float calibration_temperature_c, Vector3f& gyro) const
{
    correct(_gyro_coefficients, temperature_c, calibration_temperature_c, gyro);
}

void ImuTemperatureCal::correct(const Coefficients& coefficients, float temperature_c, float calibration_temperature_c,
                                Vector3f& sample) const
{
    if (_mode.as<Mode>() != Mode::CORRECTING) {
        return;
    }
    const auto drift_at = [&](float t_c) {
        const float fitted_c = constrain_value(t_c, _min_temperature_c, _max_temperature_c);
        return polynomial_eval(fitted_c - REFERENCE_TEMPERATURE_C, coefficients);
    };
    sample -= drift_at(temperature_c) - drift_at(calibration_temperature_c);
}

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

void ImuTemperatureCal::update_gyro_learning(const Vector3f& gyro, float temperature_c)
{
    if (learning() && _learn) {
        _learn->add_sample(gyro, temperature_c, ImuSensorType::GYRO);
    }
}

ImuTemperatureCal::Learn::Learn(ImuTemperatureCal& owner, float start_temperature_c)
    : _owner(owner), _start_temperature_c(start_temperature_c), _target_temperature_c(owner._max_temperature_c)
{
    for (State& s : _states) {
        s.temperature_filter.set_cutoff_frequency(FILTER_SAMPLE_RATE_HZ, FILTER_CUTOFF_HZ);
        s.temperature_filter.reset(start_temperature_c);
        s.last_temperature_c = start_temperature_c;
    }
}

bool ImuTemperatureCal::Learn::risen_enough(float temperature_c) const
{
    return temperature_c - _start_temperature_c >= MIN_TOTAL_RISE_C;
}

void ImuTemperatureCal::Learn::add_sample(const Vector3f& sample, float temperature_c, ImuSensorType type)
{
    State& s = state(type);
    const auto filtered_c = static_cast<float>(s.temperature_filter.apply(temperature_c));
    s.sum += sample.to_double();
    s.sum_count++;

    const uint32_t now_ms = QX_HAL::millis();
    if (s.sum_count < MIN_SAMPLES_PER_POINT || filtered_c - s.last_temperature_c < MIN_RISE_PER_POINT_C) {
        const bool stalled = s.last_point_ms && now_ms - *s.last_point_ms > STALL_TIME_MS;
        if (stalled && risen_enough(filtered_c)) {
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
        save_calibration(filtered_c);
        _last_save_ms = now_ms;
    }
}

void ImuTemperatureCal::Learn::add_point(float temperature_c, ImuSensorType type)
{
    State& s = state(type);
    Vector3f mean = (s.sum / s.sum_count).to_float();
    const float middle_c = (s.last_temperature_c + temperature_c) / 2.0f;

    if (type == ImuSensorType::ACCEL) {
        if (_accel_start.is_zero()) {
            _accel_start = mean;
            _start_temperature_c = middle_c;
        }
        mean -= _accel_start;
    }
    log_write_named(IMU_TEMPERATURE_POINT_FORMAT, QX_HAL::micros64(), _owner._instance, type, middle_c, mean.x, mean.y,
                    mean.z, s.sum_count);

    s.fit.update(middle_c - REFERENCE_TEMPERATURE_C, mean);
    s.sum = {};
    s.sum_count = 0;
    s.last_point_ms = QX_HAL::millis();
    s.last_temperature_c = temperature_c;
}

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
    _owner._mode.set_and_save_ifchanged(static_cast<int8_t>(fitted ? Mode::CORRECTING : Mode::DISABLED));
}
