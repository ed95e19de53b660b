#include "accessories/telemetry/rc_telemetry.h"

#include "accessories/telemetry/readings.h"
#include "core/bytes/text.h"
#include "core/common/firmware_version.h"
#include "estimation/ahrs/ahrs.h"
#include "gcs/gcs.h"
#include "mavlink/enums/mav_sys_status_sensor.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"

namespace {

constexpr uint32_t RATE_WINDOW_MS = 1000;
constexpr uint32_t SENSOR_WARNING_PERIOD_MS = 5000;
constexpr uint32_t ESTIMATOR_WARNING_PERIOD_MS = 10000;

struct SensorWarning {
    uint32_t sensor = 0;
    const char* text = nullptr;
};

/// The most urgent first: only one is sent at a time.
constexpr SensorWarning SENSOR_WARNINGS[] = {
    {MAV_SYS_STATUS_SENSOR_GPS, "Bad GPS Health"},
    {MAV_SYS_STATUS_SENSOR_3D_GYRO, "Bad Gyro Health"},
    {MAV_SYS_STATUS_SENSOR_3D_ACCEL, "Bad Accel Health"},
    {MAV_SYS_STATUS_SENSOR_3D_MAG, "Bad Compass Health"},
    {MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE, "Bad Baro Health"},
    {MAV_SYS_STATUS_SENSOR_LASER_POSITION, "Bad LiDAR Health"},
    {MAV_SYS_STATUS_SENSOR_OPTICAL_FLOW, "Bad OptFlow Health"},
    {MAV_SYS_STATUS_TERRAIN, "Bad or No Terrain Data"},
    {MAV_SYS_STATUS_GEOFENCE, "Geofence Breach"},
    {MAV_SYS_STATUS_AHRS, "Bad AHRS"},
    {MAV_SYS_STATUS_SENSOR_RC_RECEIVER, "No RC Receiver"},
    {MAV_SYS_STATUS_LOGGING, "Bad Logging"},
};

uint32_t unhealthy_sensors()
{
    const telemetry::MainLoopLock for_front_ends;
    SensorStatusFlags sensors;
    gcs().get_sensor_status_flags(sensors.present, sensors.enabled, sensors.health);
    return sensors.present & sensors.enabled & ~sensors.health;
}

} // namespace

bool QX_RCTelemetry::init()
{
    const char* const firmware = QX::fwversion().fw_string;
    const GCS* const link = GCS::get_singleton();
    if (const char* const frame = link != nullptr ? link->frame_string() : nullptr) {
        char text[Text::MAX_LENGTH + 1];
        QX_HAL::Util::snprintf(text, sizeof text, "%s %s", firmware, frame);
        queue_message(MAV_SEVERITY_INFO, text);
    } else {
        queue_message(MAV_SEVERITY_INFO, firmware);
    }
    _num_entries = 0;
    setup_wfq_scheduler();
    return true;
}

void QX_RCTelemetry::append_wfq_entry(uint32_t weight, uint32_t min_period_ms)
{
    if (_num_entries < MAX_ENTRIES) {
        set_entry(_num_entries++, weight, min_period_ms);
    }
}

void QX_RCTelemetry::set_entry(uint8_t index, uint32_t weight, uint32_t min_period_ms)
{
    _entries[index].weight = weight;
    _entries[index].min_period_ms = min_period_ms;
}

void QX_RCTelemetry::queue_message(MAV_SEVERITY severity, const char* text)
{
    Text record{.severity = severity};
    strncpy_noterm(record.characters.data(), text, Text::MAX_LENGTH);

    WITH_SEMAPHORE(_text_semaphore);
    if (_texts.space() == 0 && !make_way_for(record)) {
        return;
    }
    _texts.push(record);
}

// A full queue gives up its least severe text, and of equals the oldest, so that no flood of chatter can push out a
// warning before the radio has shown it. The new text is the youngest: it is the one that goes only when it is less
// severe than every text that waits. False when it goes.
bool QX_RCTelemetry::make_way_for(const Text& text)
{
    std::array<Text, MAX_TEXTS> waiting;
    size_t count = 0;
    while (count < waiting.size() && _texts.pop(waiting[count])) {
        count++;
    }
    // EMERGENCY is 0: the number grows as the severity falls.
    std::optional<size_t> victim;
    for (size_t i = 0; i < count; i++) {
        if (!victim || waiting[i].severity > waiting[*victim].severity) {
            victim = i;
        }
    }
    const bool new_goes = !victim || text.severity > waiting[*victim].severity;
    for (size_t i = 0; i < count; i++) {
        if (new_goes || i != *victim) {
            _texts.push(waiting[i]);
        }
    }
    return !new_goes;
}

const QX_RCTelemetry::Text* QX_RCTelemetry::current_text()
{
    WITH_SEMAPHORE(_text_semaphore);
    if (Text next; !_current_text && _texts.pop(next)) {
        _current_text = next;
    }
    return _current_text ? &*_current_text : nullptr;
}

bool QX_RCTelemetry::has_no_text()
{
    WITH_SEMAPHORE(_text_semaphore);
    return !_current_text && _texts.is_empty();
}

uint8_t QX_RCTelemetry::run_wfq_scheduler(bool enforce_min_periods)
{
    const uint32_t now_ms = QX_HAL::millis();
    measure_packet_rate(now_ms);
    check_sensor_status_flags();
    check_ekf_status();

    const bool no_text = has_no_text();
    adjust_packet_weight(no_text);
    const uint8_t choice = choose_entry(now_ms, enforce_min_periods, no_text);
    if (choice != NO_ENTRY) {
        _entries[choice].last_sent_ms = QX_HAL::millis();
        process_packet(choice);
    }
    return choice;
}

uint8_t QX_RCTelemetry::choose_entry(uint32_t now_ms, bool enforce_min_periods, bool no_text)
{
    uint8_t choice = NO_ENTRY;
    float best_ratio = 0;
    for (uint8_t index = 0; index < _num_entries; index++) {
        const Entry& candidate = _entries[index];
        const uint32_t delay_ms = now_ms - candidate.last_sent_ms;
        const float ratio = float(delay_ms) / float(candidate.weight);
        const bool rested = !enforce_min_periods || delay_ms >= candidate.min_period_ms;
        if (ratio >= best_ratio && rested && candidate.enabled && is_packet_ready(index, no_text)) {
            choice = index;
            best_ratio = ratio;
        }
    }
    return choice;
}

bool QX_RCTelemetry::process_scheduler_entry(uint8_t index)
{
    if (index >= _num_entries || !_entries[index].enabled || !is_packet_ready(index, has_no_text())) {
        return false;
    }
    process_packet(index);
    return true;
}

void QX_RCTelemetry::measure_packet_rate(uint32_t now_ms)
{
    _runs_in_window++;
    if (now_ms - _window_start_ms <= RATE_WINDOW_MS) {
        return;
    }
    const float runs = float(_runs_in_window);
    _rate_hz = saturate_cast<uint16_t>(0.25f * runs + 0.75f * (_rate_hz == 0 ? runs : _rate_hz));
    if (_rate_hz > _peak_rate_hz) {
        _peak_rate_hz = _rate_hz;
    }
    _window_start_ms = now_ms;
    _runs_in_window = 0;
}

void QX_RCTelemetry::check_sensor_status_flags()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _last_sensor_warning_ms < SENSOR_WARNING_PERIOD_MS || !gcs().vehicle_initialised()) {
        return;
    }
    const uint32_t unhealthy = unhealthy_sensors();
    for (const SensorWarning& warning : SENSOR_WARNINGS) {
        if (unhealthy & warning.sensor) {
            queue_message(MAV_SEVERITY_CRITICAL, warning.text);
            _last_sensor_warning_ms = now_ms;
            return;
        }
    }
}

void QX_RCTelemetry::check_ekf_status()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (now_ms - _last_estimator_warning_ms < ESTIMATOR_WARNING_PERIOD_MS) {
        return;
    }
    float velocity = 0, position = 0, height = 0, airspeed = 0;
    Vector3f compass;
    {
        WITH_SEMAPHORE(QX::ahrs().get_semaphore());
        if (!QX::ahrs().get_variances(velocity, position, height, compass, airspeed)) {
            return;
        }
    }
    const auto warn_of = [&](float variance, const char* text) {
        if (variance >= 1) {
            queue_message(MAV_SEVERITY_CRITICAL, text);
            _last_estimator_warning_ms = now_ms;
        }
    };
    warn_of(velocity, "Error velocity variance");
    warn_of(position, "Error pos horiz variance");
    warn_of(height, "Error pos vert variance");
    warn_of(compass.length(), "Error compass variance");
    warn_of(airspeed, "Error terrain alt variance");
}
