/*
 * Turns the readings of the airspeed drivers into speeds, decides which sensor is primary, and
 * reports and logs the results. init() makes a driver for each sensor slot whose type is set;
 * after that update() does the regular work: it reads both slots, then chooses the primary by
 * their health, then checks for failure and logs. A pressure reading loses its offset, is
 * filtered, given its sign by the tube order and made a speed, while a driver that measures speed
 * itself skips all this. calibrate() only starts a calibration, which then advances with the reads
 * made by update(). The getters take an index and return what the last read stored.
 */
#include "sensors/inertial/airspeed/airspeed.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "core/math/scalar.h"
#include "gcs/gcs.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/airspeed/drivers/analog.h"
#include "sensors/inertial/airspeed/drivers/asp5033.h"
#include "sensors/inertial/airspeed/drivers/dlvr.h"
#include "sensors/inertial/airspeed/drivers/ms4525.h"
#include "sensors/inertial/airspeed/drivers/ms5525.h"
#include "sensors/inertial/airspeed/drivers/msp.h"
#include "sensors/inertial/airspeed/drivers/nmea.h"
#include "sensors/inertial/airspeed/drivers/sdp3x.h"
#include "sensors/inertial/airspeed/log_records.h"
#include "vehicle/servo/servo.h"

namespace {

using Type = QX_Airspeed::Type;
using TubeOrder = QX_Airspeed::TubeOrder;

/// ARSPD_USE for a sensor in the propeller's wash.
constexpr int8_t USE_WITHOUT_THROTTLE = 2;
/// Before there was ARSPD_TYPE, this pin stood for a sensor on the I2C bus.
constexpr int8_t OLD_I2C_PIN = 65;

// The weight of the newest reading: with 100 Pa in the filter and a reading of 200 Pa the result
// is 0.7 * 100 + 0.3 * 200 = 130 Pa.
constexpr float FILTER_ALPHA = 0.3f;
/// So much suction means that the tubes are swapped or blocked.
constexpr float MIN_PLAUSIBLE_PRESSURE_PA = -32;

// A calibration lasts until both this time and CALIBRATION_READS are reached, so a slow loop still
// yields enough readings.
constexpr uint32_t CALIBRATION_MS = 1000;
constexpr uint16_t CALIBRATION_READS = 16;
// The first reads are left out of the average. Of 16 reads at most 10 count.
constexpr uint16_t SETTLING_READS = 6;

// The caller owns the new driver. Null means that the type is NONE or a number outside the list,
// which a parameter can hold.
QX_Airspeed_Backend* create_backend(QX_Airspeed::Settings& settings)
{
    switch (settings.type.as<Type>()) {
    case Type::MS4525:
        return new QX_Airspeed_MS4525(settings);
    case Type::ANALOG:
        return new QX_Airspeed_Analog(settings);
    case Type::MS5525:
    case Type::MS5525_AT_0X76:
    case Type::MS5525_AT_0X77:
        return new QX_Airspeed_MS5525(settings);
    case Type::SDP3X:
        return new QX_Airspeed_SDP3X(settings);
    case Type::DLVR_5IN:
        return new QX_Airspeed_DLVR(settings, 5);
    case Type::DLVR_10IN:
        return new QX_Airspeed_DLVR(settings, 10);
    case Type::DLVR_20IN:
        return new QX_Airspeed_DLVR(settings, 20);
    case Type::DLVR_30IN:
        return new QX_Airspeed_DLVR(settings, 30);
    case Type::DLVR_60IN:
        return new QX_Airspeed_DLVR(settings, 60);
    case Type::NMEA:
        return new QX_Airspeed_NMEA(settings);
    case Type::MSP:
        return new QX_Airspeed_MSP(settings, 0);
    case Type::ASP5033:
        return new QX_Airspeed_ASP5033(settings);
    case Type::NONE:
        break;
    }
    return nullptr;
}

// For -50 Pa the result is -50 with POSITIVE, 50 with NEGATIVE and 50 with any other order. That
// last case never gives a negative value, so the check for suction can fail a sensor only when its
// order is fixed.
float forward_pressure(TubeOrder order, float pressure_pa)
{
    if (order == TubeOrder::POSITIVE) {
        return pressure_pa;
    }
    return order == TubeOrder::NEGATIVE ? -pressure_pa : std::fabs(pressure_pa);
}

float speed_from(float forward_pressure_pa, float ratio)
{
    return safe_sqrt(std::fmax(forward_pressure_pa, 0.0f) * ratio);
}

} // namespace

// An offset of 0, the default, means "not calibrated yet" to healthy(). The two sensors have the
// same settings but not the same defaults: ratio and pin differ.
QX_PARAM_TABLE(QX_Airspeed) = {
    QX_PARAM(0, "_TYPE", _sensors[0].settings.type, Type::NONE).enable_switch(),
    QX_PARAM(1, "_USE", _sensors[0].settings.use, 0),
    QX_PARAM(2, "_OFFSET", _sensors[0].settings.offset_pa, 0),
    QX_PARAM(3, "_RATIO", _sensors[0].settings.ratio, 1.9936),
    QX_PARAM(4, "_PIN", _sensors[0].settings.pin, 15),
    QX_PARAM(5, "_AUTOCAL", _sensors[0].settings.autocal, 0),
    QX_PARAM(6, "_TUBE_ORDER", _sensors[0].settings.tube_order, TubeOrder::EITHER),
    QX_PARAM(7, "_SKIP_CAL", _sensors[0].settings.skip_cal, 0),
    QX_PARAM(8, "_PSI_RANGE", _sensors[0].settings.psi_range, 1),
    QX_PARAM(9, "_BUS", _sensors[0].settings.bus, 1),
    QX_PARAM(10, "_PRIMARY", _preferred_primary, 0),
    QX_PARAM(11, "2_TYPE", _sensors[1].settings.type, Type::NONE),
    QX_PARAM(12, "2_USE", _sensors[1].settings.use, 0),
    QX_PARAM(13, "2_OFFSET", _sensors[1].settings.offset_pa, 0),
    QX_PARAM(14, "2_RATIO", _sensors[1].settings.ratio, 2),
    QX_PARAM(15, "2_PIN", _sensors[1].settings.pin, 0),
    QX_PARAM(16, "2_AUTOCAL", _sensors[1].settings.autocal, 0),
    QX_PARAM(17, "2_TUBE_ORDR", _sensors[1].settings.tube_order, TubeOrder::EITHER),
    QX_PARAM(18, "2_SKIP_CAL", _sensors[1].settings.skip_cal, 0),
    QX_PARAM(19, "2_PSI_RANGE", _sensors[1].settings.psi_range, 1),
    QX_PARAM(20, "2_BUS", _sensors[1].settings.bus, 1),
    QX_PARAM(21, "_OPTIONS", _options, 3),
    QX_PARAM(22, "_WIND_MAX", _wind_max_ms, 0),
    QX_PARAM(23, "_WIND_WARN", _wind_warn_ms, 0),
    QX_PARAM_END,
};

QX_Airspeed::QX_Airspeed()
{
    if (_singleton != nullptr) {
        QX_HAL::panic("QX_Airspeed must be singleton");
    }
    _singleton = this;
    QX_Param::setup_object_defaults(this, var_info);
}

QX_Airspeed::~QX_Airspeed()
{
    // Clearing the pointer lets another object be constructed later without a panic.
    _singleton = nullptr;
}

void QX_Airspeed::init()
{
    // Once a sensor works, further calls do nothing. If none has come up, a later call tries them
    // all again.
    if (_num_sensors > 0) {
        return;
    }
    // Comes before the loop because it may change the first sensor's type, from which the driver
    // is chosen.
    convert_old_parameters();
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        Sensor& sensor = _sensors[i];
        QX_HAL::OwnPtr backend(create_backend(sensor.settings));
        if (!backend) {
            continue;
        }
        if (!backend->init()) {
            send_text(MAV_SEVERITY_INFO, "Airspeed %u init failed", i + 1U);
            // The driver that failed is deleted here with its owner, and the slot stays empty.
            continue;
        }
        // The driver is asked before the move, after which the local pointer is empty.
        sensor.needs_no_offset = !backend->needs_offset();
        sensor.backend = std::move(backend);
        // This is the last working slot plus one, not a count: if the first sensor fails and the
        // second works it is 2, and backend(0) is null.
        _num_sensors = static_cast<uint8_t>(i + 1);
    }
}

void QX_Airspeed::convert_old_parameters()
{
    Settings& first = _sensors[0].settings;
    // A stored pin without a stored type comes from the time before ARSPD_TYPE. A stored pin 15
    // thus makes the type ANALOG, while 65 leaves it alone. The type is set without being saved,
    // so this is decided anew at each start.
    if (first.pin.configured_in_storage() && first.pin != OLD_I2C_PIN && !first.type.configured_in_storage()) {
        first.type.set(static_cast<int8_t>(Type::ANALOG));
    }

    // The limit was once the AHRS's alone, and then never took a sensor out of use.
    float ahrs_wind_max_ms = 0;
    // The old limit is copied only when it isn't 0 and no new one is stored. Saving it makes it
    // stored, so the copy happens once.
    if (QX_Param::get("AHRS_WIND_MAX", ahrs_wind_max_ms) && !is_zero(ahrs_wind_max_ms) &&
        !_wind_max_ms.configured_in_storage()) {
        _wind_max_ms.set_and_save(ahrs_wind_max_ms);
        // A user who had the old limit keeps its old effect: the options become 0 instead of the
        // default 3, unless options were already stored.
        if (!_options.configured_in_storage()) {
            _options.set_and_save(0);
        }
    }
}

// Null stands for an index out of range as well as for a slot whose driver didn't start, so
// callers must check the result.
QX_Airspeed_Backend* QX_Airspeed::backend(uint8_t i) const
{
    return i < _num_sensors ? _sensors[i].backend.get() : nullptr;
}

// Both slots are read before the primary is chosen, since the choice depends on the health that
// the reads set. Logging comes last, so that a record shows the primary of this pass.
void QX_Airspeed::update(bool log)
{
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        read(i);
    }
    // The second sensor's speed goes out under a name of its own whenever its type is set, healthy
    // or not.
    if (const GCS* link = GCS::get_singleton(); link != nullptr && enabled(1)) {
        link->send_named_float("AS2", get_airspeed(1));
    }
    select_primary();
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        check_for_failure(i);
        if (log && enabled(i)) {
            write_log(i);
        }
    }
}

void QX_Airspeed::read(uint8_t i)
{
    QX_Airspeed_Backend* driver = backend(i);
    // A sensor whose type is set to NONE while running is no longer read and keeps its last
    // values; enabled() keeps it from being used.
    if (driver == nullptr || !enabled(i)) {
        return;
    }
    Sensor& sensor = _sensors[i];
    sensor.last_update_ms = QX_HAL::millis();
    if (!driver->has_airspeed()) {
        read_pressure(i);
        return;
    }
    // The driver writes to a copy that starts with the last speed, so if it reports failure
    // without writing, the old speed stays.
    float speed_ms = sensor.speed_ms;
    sensor.healthy = driver->get_airspeed(speed_ms);
    sensor.speed_ms = speed_ms;
    sensor.raw_speed_ms = speed_ms;
}

void QX_Airspeed::read_pressure(uint8_t i)
{
    Sensor& sensor = _sensors[i];
    std::optional<float> raw_pa = sensor.backend->get_differential_pressure();
    if (raw_pa && !std::isfinite(*raw_pa)) {
        raw_pa.reset(); // it would stay in the filter for good
    }
    // Called even without a reading, so that the calibration of a silent sensor also comes to an
    // end. When it ends in this call, the new offset already applies to the subtraction below.
    if (sensor.calibration.running) {
        update_calibration(i, raw_pa);
    }
    if (!raw_pa) {
        // Speed and pressure keep their last values; only the health tells that they are old.
        sensor.healthy = false;
        return;
    }

    // The offset is taken off before the tube order is applied, because the order may drop the
    // sign.
    const float pressure_pa = *raw_pa - sensor.settings.offset_pa;
    sensor.corrected_pressure_pa = pressure_pa;
    // The health is still that of the previous read, so it has to be used before it is set at the
    // end. After an outage the filter starts from the new reading instead of blending it with old
    // pressure.
    sensor.filtered_pressure_pa =
        sensor.healthy ? (1 - FILTER_ALPHA) * sensor.filtered_pressure_pa + FILTER_ALPHA * pressure_pa : pressure_pa;

    const auto order = sensor.settings.tube_order.as<TubeOrder>();
    const float forward_pa = forward_pressure(order, pressure_pa);
    sensor.last_pressure_pa = forward_pa;
    sensor.raw_speed_ms = speed_from(forward_pa, sensor.settings.ratio);
    // The sign is dropped after filtering, not before. Noise of +10 and -10 Pa around zero then
    // averages out near 0, where the filtered absolute values would stay at 10.
    sensor.speed_ms = speed_from(forward_pressure(order, sensor.filtered_pressure_pa), sensor.settings.ratio);
    // This also decides whether the next read continues the filter or starts it again.
    sensor.healthy = forward_pa >= MIN_PLAUSIBLE_PRESSURE_PA;
}

// Starts calibrations and returns at once; the averaging is done by later updates. ARSPD_SKIP_CAL
// matters at startup only, so a calibration asked for later is carried out regardless.
void QX_Airspeed::calibrate(bool in_startup)
{
    // The vehicle may well be moving.
    if (hal.util->was_watchdog_reset()) {
        send_text(MAV_SEVERITY_INFO, "Airspeed: skipping cal");
        return;
    }
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        Sensor& sensor = _sensors[i];
        if (!enabled(i)) {
            continue;
        }
        if (sensor.needs_no_offset) {
            // Set without saving, which leaves a stored offset as it is.
            sensor.settings.offset_pa.set(0);
        } else if (!in_startup || sensor.settings.skip_cal == 0) {
            // Assigning a whole new record also clears the sum and the counters, so a second
            // request starts a running calibration over.
            sensor.calibration = {.start_ms = QX_HAL::millis(), .running = true};
            send_text(MAV_SEVERITY_INFO, "Airspeed %u calibration started", i + 1U);
        }
    }
}

// Gets the pressure before the offset is taken off, so the average is itself the new offset and
// the old one plays no part.
void QX_Airspeed::update_calibration(uint8_t i, std::optional<float> raw_pressure_pa)
{
    Calibration& calibration = _sensors[i].calibration;
    // The unsigned difference stays right when the millisecond counter wraps. Reads without a
    // value are counted too, or a silent sensor would never finish.
    if (QX_HAL::millis() - calibration.start_ms < CALIBRATION_MS || calibration.reads < CALIBRATION_READS) {
        if (raw_pressure_pa && calibration.reads >= SETTLING_READS) {
            calibration.sum_pa += *raw_pressure_pa;
            calibration.samples++;
        }
        calibration.reads++;
        return;
    }

    calibration.running = false;
    // Without a single sample there is nothing to divide by, and the previous offset is kept.
    if (calibration.samples == 0) {
        send_text(MAV_SEVERITY_INFO, "Airspeed %u unhealthy", i + 1U);
        return;
    }
    _sensors[i].settings.offset_pa.set_and_save(calibration.sum_pa / calibration.samples);
    send_text(MAV_SEVERITY_INFO, "Airspeed %u calibrated", i + 1U);
}

// The preferred sensor comes first, then the two in order. With none healthy the primary stays as
// it was. A preference out of range, such as -1, which becomes 255, is harmless because healthy()
// is false for it.
void QX_Airspeed::select_primary()
{
    const uint8_t candidates[] = {static_cast<uint8_t>(_preferred_primary), 0, 1};
    for (const uint8_t i : candidates) {
        if (healthy(i)) {
            _primary = i;
            return;
        }
    }
}

void QX_Airspeed::handle_msp(const MSP::msp_airspeed_data_message_t& message)
{
    if (message.instance >= MAX_SENSORS) {
        return;
    }
    // Each driver present gets the message, whatever its type, and deals with it itself.
    for (uint8_t i = 0; i < MAX_SENSORS; i++) {
        if (QX_Airspeed_Backend* driver = backend(i)) {
            driver->handle_msp(message);
        }
    }
}

void QX_Airspeed::write_log(uint8_t i) const
{
    const Sensor& sensor = _sensors[i];
    // get_temperature() leaves this alone when there is no measurement, so the record then shows
    // 0. A measured 25.5 is logged as 2550, limited to what 16 bits hold.
    float temperature = 0;
    get_temperature(i, temperature);
    log_write(AirspeedRecord{
        .time_us = QX_HAL::micros64(),
        .instance = i,
        .raw_speed_ms = sensor.raw_speed_ms,
        .pressure_pa = sensor.last_pressure_pa,
        .temperature_cdeg = saturate_cast<int16_t>(temperature * 100),
        .corrected_pressure_pa = sensor.corrected_pressure_pa,
        .offset_pa = sensor.settings.offset_pa,
        .in_use = use(i),
        .healthy = healthy(i),
        .health_probability = sensor.agreement.health_probability,
        .primary = _primary,
    });
}

// Tells only that a type is set; the driver may still have failed to start. The range check here
// also guards healthy() and use(), which index the array after it.
bool QX_Airspeed::enabled(uint8_t i) const
{
    return i < MAX_SENSORS && _sensors[i].settings.type.as<Type>() != Type::NONE;
}

bool QX_Airspeed::healthy(uint8_t i) const
{
    // An offset of exactly 0 counts as never calibrated, so such a sensor isn't healthy however
    // good its readings, unless its driver needs no offset.
    return enabled(i) && _sensors[i].healthy && (_sensors[i].settings.offset_pa != 0 || _sensors[i].needs_no_offset);
}

bool QX_Airspeed::use(uint8_t i) const
{
    if (_use_disabled || !enabled(i)) {
        return false;
    }
    // 0 means never, 2 only while the throttle output is exactly 0, and any other value means yes.
    const int8_t setting = _sensors[i].settings.use;
    return setting == USE_WITHOUT_THROTTLE ? SRV_Channels::get_output_scaled(SRV_Channel::k_throttle) == 0
                                           : setting != 0;
}

float QX_Airspeed::get_airspeed(uint8_t i) const
{
    // An index out of range gives 0, which can't be told from a real 0; healthy() can tell them
    // apart.
    return i < MAX_SENSORS ? _sensors[i].speed_ms.load() : 0;
}

float QX_Airspeed::get_raw_airspeed(uint8_t i) const
{
    return i < MAX_SENSORS ? _sensors[i].raw_speed_ms.load() : 0;
}

float QX_Airspeed::get_differential_pressure(uint8_t i) const
{
    return i < MAX_SENSORS ? _sensors[i].last_pressure_pa.load() : 0;
}

uint32_t QX_Airspeed::last_update_ms(uint8_t i) const
{
    return i < MAX_SENSORS ? _sensors[i].last_update_ms.load() : 0;
}

// Unlike the getters above, this asks the driver at the time of the call. Without a measurement it
// returns false and doesn't touch the argument.
bool QX_Airspeed::get_temperature(uint8_t i, float& temperature) const
{
    QX_Airspeed_Backend* driver = backend(i);
    const std::optional<float> measured = driver != nullptr && enabled(i) ? driver->get_temperature() : std::nullopt;
    if (measured) {
        temperature = *measured;
    }
    return measured.has_value();
}
