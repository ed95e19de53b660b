#include "sensors/inertial/baro/backend.h"

#include "core/math/scalar.h"
#include "platform/hal/system.h"

namespace {

constexpr uint32_t SAMPLE_TIMEOUT_MS = 500;
constexpr uint32_t CHANGE_TIMEOUT_MS = 2000; // a live sensor is never this quiet
constexpr float MAX_TEMPERATURE_MAGNITUDE = 200;
constexpr float MEAN_PRESSURE_GAIN = 0.1f;

} // namespace

void QX_Baro_Backend::register_instance(uint32_t bus_id, QX_Baro::baro_type_t type)
{
    _instance = _frontend.register_sensor();
    _frontend._sensors[_instance].bus_id.set(static_cast<int32_t>(bus_id));
    _frontend.set_type(_instance, type);
}

void QX_Baro_Backend::backend_update(uint8_t instance)
{
    update();
    update_healthy_flag(instance);
}

void QX_Baro_Backend::update_healthy_flag(uint8_t instance)
{
    if (instance >= _frontend.num_instances()) {
        return;
    }
    QX_Baro::Sensor& sensor = _frontend._sensors[instance];
    const uint32_t now_ms = QX_HAL::millis();
    // An absolute pressure of zero or less is no reading; taken as one, it moves the reference and the depth with it.
    sensor.healthy = now_ms - sensor.last_update_ms < SAMPLE_TIMEOUT_MS &&
                     now_ms - sensor.last_change_ms < CHANGE_TIMEOUT_MS && is_positive(sensor.pressure.load()) &&
                     std::fabs(sensor.temperature) <= MAX_TEMPERATURE_MAGNITUDE;
}

void QX_Baro_Backend::_copy_to_frontend(uint8_t instance, float pressure_pa, float temperature)
{
    if (instance >= _frontend.num_instances()) {
        return;
    }
    QX_Baro::Sensor& sensor = _frontend._sensors[instance];
    const uint32_t now_ms = QX_HAL::millis();
    if (!is_equal(pressure_pa, sensor.pressure.load()) || !is_equal(temperature, sensor.temperature.load())) {
        sensor.last_change_ms = now_ms;
    }
    sensor.pressure = pressure_pa;
    sensor.temperature = temperature;
    sensor.last_update_ms = now_ms;
}

bool QX_Baro_Backend::pressure_ok(float pressure)
{
    if (!std::isfinite(pressure)) {
        return false;
    }
    const auto range_percent = static_cast<uint8_t>(_frontend._outlier_range_percent);
    if (range_percent == 0) {
        return true;
    }
    if (is_zero(_mean_pressure)) {
        _mean_pressure = pressure;
        return true;
    }

    // An outlier still moves the mean a little, so that a real step is accepted in the end.
    const float deviation = std::fabs(_mean_pressure - pressure) / (_mean_pressure + pressure);
    const bool outlier = deviation * 200 > range_percent;
    const float gain = outlier ? MEAN_PRESSURE_GAIN / (deviation * 10) : MEAN_PRESSURE_GAIN;
    _mean_pressure = gain * pressure + (1 - gain) * _mean_pressure;
    _rejected_samples += outlier;
    return !outlier;
}
