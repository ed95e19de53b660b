#include "sensors/inertial/baro/baro.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/backend.h"
#include "sensors/inertial/baro/log_records.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr uint16_t SUBMERSIBLE_FRAMES = 0x08;
constexpr uint8_t MAX_MSP_INSTANCE = 7;

constexpr float PASCALS_PER_METRE_OF_FRESH_WATER = 9800;
constexpr float OFFSET_APPROACH_GAIN = 0.05f;
constexpr float OFFSET_REACHED_M = 0.01f;

/// The offset carries the depth from where the sensor's port sits to the point whose depth is meant. Both lie on a hull
/// that is a metre or so tall; 3 m is more than any mounting, and as much as depth hold should ever be asked to move.
constexpr float MAX_ALTITUDE_OFFSET_M = 3;

/// From fresh water to the densest brine.
constexpr float MIN_SPECIFIC_GRAVITY = 0.9f;
constexpr float MAX_SPECIFIC_GRAVITY = 1.3f;

/// Deeper than waves or the weather move the surface in a day.
constexpr float UNDER_WATER_M = 0.5f;

bool is_plausible_altitude_offset(float offset_m)
{
    return std::fabs(offset_m) <= MAX_ALTITUDE_OFFSET_M;
}

/// One found in storage beyond what any sensor needs is held to that.
float usable_altitude_offset_m(float stored_m)
{
    return std::isfinite(stored_m) ? std::clamp(stored_m, -MAX_ALTITUDE_OFFSET_M, MAX_ALTITUDE_OFFSET_M) : 0.0f;
}

bool is_plausible_specific_gravity(float specific_gravity)
{
    return specific_gravity >= MIN_SPECIFIC_GRAVITY && specific_gravity <= MAX_SPECIFIC_GRAVITY;
}

// Taken only while disarmed, as the depth that depth hold keeps would move with it at once.
bool altitude_offset_acceptable(float offset_m)
{
    return !hal.util->get_soft_armed() && is_plausible_altitude_offset(offset_m);
}

// Taken only while disarmed, as the offset is: the depth read at 10 m moves by a metre with each tenth of it.
bool specific_gravity_acceptable(float specific_gravity)
{
    return !hal.util->get_soft_armed() && is_plausible_specific_gravity(specific_gravity);
}

bool primary_acceptable(float instance)
{
    const QX_Baro* const baro = QX_Baro::get_singleton();
    return baro == nullptr || baro->may_be_primary(instance);
}

} // namespace

QX_PARAM_TABLE(QX_Baro::WindCoefficients) = {
    QX_PARAM(1, "ENABLE", enable, 0).enable_switch(),
    QX_PARAM(2, "FWD", forward, 0),
    QX_PARAM(3, "BCK", backward, 0),
    QX_PARAM(4, "RGT", right, 0),
    QX_PARAM(5, "LFT", left, 0),
    QX_PARAM_END,
};

QX_PARAM_TABLE(QX_Baro) = {
    QX_PARAM(2, "1_GND_PRESS", _sensors[0].ground_pressure, 0).guarded(),
    QX_PARAM(3, "_GND_TEMP", _user_ground_temperature, 0),
    QX_PARAM(5, "_ALT_OFFSET", _altitude_offset_m, 0),
    QX_PARAM(6, "_PRIMARY", _preferred_primary, 0),
    QX_PARAM(7, "_EXT_BUS", _external_bus, 6),
    QX_PARAM(8, "_SPEC_GRAV", _specific_gravity, 1.0).frames(SUBMERSIBLE_FRAMES),
    QX_PARAM(9, "2_GND_PRESS", _sensors[1].ground_pressure, 0).guarded(),
    QX_PARAM(11, "3_GND_PRESS", _sensors[2].ground_pressure, 0).guarded(),
    QX_PARAM(13, "_FLTR_RNG", _outlier_range_percent, 0),
    QX_PARAM(14, "_PROBE_EXT", _probe_external, 0),
    QX_PARAM(15, "1_DEVID", _sensors[0].bus_id, 0).guarded(),
    QX_PARAM(16, "2_DEVID", _sensors[1].bus_id, 0).guarded(),
    QX_PARAM(17, "3_DEVID", _sensors[2].bus_id, 0).guarded(),
    QX_PARAM_GROUP(18, "1_WCF_", _sensors[0].wind_coeff),
    QX_PARAM_GROUP(19, "2_WCF_", _sensors[1].wind_coeff),
    QX_PARAM_GROUP(20, "3_WCF_", _sensors[2].wind_coeff),
    QX_PARAM_END,
};

QX_Baro* QX_Baro::_singleton = nullptr;

QX_Baro::QX_Baro()
{
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
    QX_Param::set_value_check(_altitude_offset_m, altitude_offset_acceptable);
    QX_Param::set_value_check(_specific_gravity, specific_gravity_acceptable);
    QX_Param::set_value_check(_preferred_primary, primary_acceptable);
}

bool QX_Baro::may_be_primary(float instance) const
{
    bool has_depth_sensor = false;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        const bool water = _sensors[i].type == BARO_TYPE_WATER;
        if (water && is_equal(instance, static_cast<float>(i))) {
            return true;
        }
        has_depth_sensor |= water;
    }
    return !has_depth_sensor;
}

QX_Baro::~QX_Baro()
{
    _singleton = nullptr;
    for (QX_Baro_Backend* driver : _drivers) {
        delete driver;
    }
}

uint8_t QX_Baro::register_sensor()
{
    if (_num_sensors == MAX_INSTANCES) {
        QX_HAL::panic("Too many barometers");
    }
    return _num_sensors++;
}

void QX_Baro::set_type(uint8_t instance, baro_type_t type)
{
    if (instance < MAX_INSTANCES) {
        _sensors[instance].type = type;
    }
}

bool QX_Baro::healthy(uint8_t instance) const
{
    const Sensor& state = sensor(instance);
    return state.healthy && state.alt_ok && state.calibrated;
}

bool QX_Baro::all_healthy() const
{
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (!healthy(i)) {
            return false;
        }
    }
    return _num_sensors > 0;
}

void QX_Baro::update()
{
    WITH_SEMAPHORE(_semaphore);
    approach_altitude_offset();
    for (uint8_t i = 0; i < _num_drivers; i++) {
        _drivers[i]->backend_update(i);
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (_sensors[i].healthy) {
            update_altitude(i);
        }
    }
    if (healthy()) {
        _climb_rate_filter.update(get_altitude(), get_last_update());
        _climb_rate_ms = _climb_rate_filter.slope() * 1000;
    }
    _primary = choose_primary();
    if (_log_bit != NEVER_LOG && should_log(_log_bit)) {
        Write_Baro();
    }
}

void QX_Baro::accumulate()
{
    for (uint8_t i = 0; i < _num_drivers; i++) {
        _drivers[i]->accumulate();
    }
}

void QX_Baro::approach_altitude_offset()
{
    // A step would look to the estimator like a fault in the sensor. One stored beyond the bound is held to it: an
    // altitude far beyond it would take its time to come back.
    if (!std::exchange(_stored_offset_judged, true)) {
        report_stored_altitude_offset();
    }
    const float wanted_m = usable_altitude_offset_m(_altitude_offset_m);
    const float gap_m = wanted_m - _active_offset_m;
    _active_offset_m = std::fabs(gap_m) > OFFSET_REACHED_M ? _active_offset_m + OFFSET_APPROACH_GAIN * gap_m : wanted_m;
}

/// On the console and to the station, as any stored setting that is not used as it stands. The start's calibration
/// clears the offset, so one from storage is used only after a watchdog reset, where the vehicle may be under water.
void QX_Baro::report_stored_altitude_offset() const
{
    const float stored_m = _altitude_offset_m;
    if (is_plausible_altitude_offset(stored_m)) {
        return;
    }
    const double used_m = usable_altitude_offset_m(stored_m);
    hal.console->printf("BARO_ALT_OFFSET stored %g set aside, %g used\n", double(stored_m), used_m);
    send_text(MAV_SEVERITY_WARNING, "BARO_ALT_OFFSET stored %g set aside, %g used", double(stored_m), used_m);
}

void QX_Baro::update_altitude(uint8_t instance)
{
    Sensor& state = _sensors[instance];
    if (!is_positive(state.ground_pressure) || std::isinf(state.ground_pressure.get())) {
        state.ground_pressure.set(state.pressure);
    }
    const bool water = state.type == BARO_TYPE_WATER;
    const float altitude_m =
        water ? -depth_below_reference_m(instance)
              : get_altitude_difference(state.ground_pressure, state.pressure - wind_pressure_correction(instance));
    state.alt_ok = std::isfinite(altitude_m);
    if (state.alt_ok) {
        state.altitude = altitude_m + _active_offset_m;
        if (water && -altitude_m <= UNDER_WATER_M) {
            state.surface_seen = true;
        }
    }
}

/// A specific gravity that no water has, stored before it was refused, gives no depth, as 0 does: the vehicle then
/// knows that it has none.
float QX_Baro::depth_below_reference_m(uint8_t instance) const
{
    const Sensor& state = _sensors[instance];
    const float specific_gravity = _specific_gravity;
    return is_plausible_specific_gravity(specific_gravity)
               ? (state.pressure - state.ground_pressure) / PASCALS_PER_METRE_OF_FRESH_WATER / specific_gravity
               : NAN;
}

bool QX_Baro::under_water(uint8_t instance) const
{
    return _sensors[instance].type == BARO_TYPE_WATER && depth_below_reference_m(instance) > UNDER_WATER_M;
}

bool QX_Baro::depth_sensor_under_water() const
{
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (_sensors[i].surface_seen && under_water(i)) {
            return true;
        }
    }
    return false;
}

uint8_t QX_Baro::choose_primary() const
{
    const auto preferred = static_cast<uint8_t>(_preferred_primary);
    if (healthy(preferred)) {
        return preferred;
    }
    // Once a depth sensor is primary only another one takes its place: the air inside the hull says nothing of depth.
    const uint8_t current = _primary;
    const bool holds_depth = current < _num_sensors && _sensors[current].type == BARO_TYPE_WATER;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (healthy(i) && (!holds_depth || _sensors[i].type == BARO_TYPE_WATER)) {
            return i;
        }
    }
    return holds_depth ? current : 0;
}

void QX_Baro::Write_Baro() const
{
    const uint64_t time_us = QX_HAL::micros64();
    for (uint8_t i = 0; i < _num_sensors; i++) {
        log_write(BaroRecord{.time_us = time_us,
                             .instance = i,
                             .altitude_m = get_altitude(i),
                             .pressure_pa = get_pressure(i),
                             .temperature_cdeg = saturate_cast<int16_t>(get_temperature(i) * 100 + 0.5f),
                             .climb_rate_ms = get_climb_rate(),
                             .sample_time_ms = get_last_update(i),
                             .altitude_offset_m = _active_offset_m,
                             .ground_temperature = get_ground_temperature(),
                             .healthy = healthy(i)});
    }
}

void QX_Baro::handle_msp(const MSP::msp_baro_data_message_t& message)
{
    if (message.instance > MAX_MSP_INSTANCE) {
        return;
    }
    if (!_init_done) {
        _msp_instance_mask |= 1U << message.instance;
        return;
    }
    for (uint8_t i = 0; i < _num_drivers; i++) {
        _drivers[i]->handle_msp(message);
    }
}

void QX_Baro::handle_external(const ExternalAHRS::baro_data_message_t& message)
{
    for (uint8_t i = 0; i < _num_drivers; i++) {
        _drivers[i]->handle_external(message);
    }
}
