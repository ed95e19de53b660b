#include "core/internal_error/internal_error.h"
#include "core/math/scalar.h"
#include "core/scheduler/scheduler.h"
#include "gcs/gcs.h"
#include "gcs/gcs_mavlink.h"
#include "gcs/reports.h"
#include "gcs/telemetry.h"
#include "mavlink/messages/battery2.h"
#include "mavlink/messages/battery_status.h"
#include "mavlink/messages/hwstatus.h"
#include "mavlink/messages/power_status.h"
#include "mavlink/messages/sys_status.h"
#include "platform/hal/analog_in.h"
#include "platform/hal/hal.h"
#include "sensors/positioning/battery/battery.h"

#include <algorithm>
#include <optional>

namespace {

constexpr int8_t UNKNOWN = -1;
constexpr int16_t UNKNOWN_TEMPERATURE = INT16_MAX;
constexpr uint16_t UNUSED_CELL = UINT16_MAX;
constexpr float HECTOJOULES_PER_WH = 36;

uint16_t millivolts(float volts)
{
    return saturate_cast<uint16_t>(volts * 1000);
}

std::optional<int16_t> current_ca(uint8_t instance)
{
    float amps = 0;
    if (!QX::battery().current_amps(amps, instance)) {
        return std::nullopt;
    }
    return std::max<int16_t>(saturate_cast<int16_t>(amps * 100), -INT16_MAX);
}

int8_t remaining_pct(uint8_t instance)
{
    uint8_t percent = 0;
    return QX::battery().capacity_remaining_pct(percent, instance) ? saturate_cast<int8_t>(percent) : UNKNOWN;
}

void fill_cell_voltages(mavlink_battery_status_t& status, const QX_BattMonitor::Cells& cells)
{
    std::copy_n(cells.begin(), status.voltages.size(), status.voltages.begin());
    std::copy_n(cells.begin() + status.voltages.size(), status.voltages_ext.size(), status.voltages_ext.begin());
    // In the extension fields it is 0 that means "no such cell".
    std::replace(status.voltages_ext.begin(), status.voltages_ext.end(), UNUSED_CELL, uint16_t{0});
}

/// A ground station adds the fields up, which is how they tell of a pack above 65 V.
void fill_pack_voltage(mavlink_battery_status_t& status, float volts)
{
    constexpr float MAX_FIELD_MV = UNUSED_CELL - 1;
    constexpr float NEGLIGIBLE_MV = 0.001f;
    float rest_mv = volts * 1000;
    for (uint16_t& field : status.voltages) {
        field = rest_mv >= NEGLIGIBLE_MV ? static_cast<uint16_t>(std::min(rest_mv, MAX_FIELD_MV)) : UNUSED_CELL;
        rest_mv -= MAX_FIELD_MV;
    }
}

mavlink_battery_status_t battery_status(uint8_t instance)
{
    const QX_BattMonitor& battery = QX::battery();
    mavlink_battery_status_t status{.id = instance,
                                    .temperature = UNKNOWN_TEMPERATURE,
                                    .current_battery = current_ca(instance).value_or(UNKNOWN),
                                    .current_consumed = UNKNOWN,
                                    .energy_consumed = UNKNOWN,
                                    .battery_remaining = remaining_pct(instance),
                                    .charge_state = static_cast<uint8_t>(battery.get_mavlink_charge_state(instance))};
    if (float celsius = 0; battery.get_temperature(celsius, instance)) {
        status.temperature = saturate_cast<int16_t>(celsius * 100);
    }
    if (float mah = 0; battery.consumed_mah(mah, instance)) {
        status.current_consumed = saturate_cast<int32_t>(mah);
    }
    if (float wh = 0; battery.consumed_wh(wh, instance)) {
        status.energy_consumed = saturate_cast<int32_t>(wh * HECTOJOULES_PER_WH);
    }
    if (battery.has_cell_voltages(instance)) {
        fill_cell_voltages(status, battery.get_cell_voltages(instance));
    } else {
        fill_pack_voltage(status, battery.voltage(instance));
    }
    return status;
}

} // namespace

void send_sys_status(const GCS_MAVLINK& link)
{
    if (!gcs().vehicle_initialised()) {
        return;
    }
    const SensorStatusFlags sensors = gcs().update_sensor_status_flags();
    const std::optional<int16_t> current = QX::battery().healthy(0) ? current_ca(0) : std::nullopt;
    const QX_InternalError& faults = QX::internalerror();
    link.send(mavlink_sys_status_t{.onboard_control_sensors_present = sensors.present,
                                   .onboard_control_sensors_enabled = sensors.enabled,
                                   .onboard_control_sensors_health = sensors.health,
                                   .load = saturate_cast<uint16_t>(QX::scheduler().load_average() * 1000),
                                   .voltage_battery = millivolts(QX::battery().voltage(0)),
                                   .current_battery = current.value_or(UNKNOWN),
                                   .battery_remaining = current ? remaining_pct(0) : UNKNOWN,
                                   .errors_count1 = static_cast<uint16_t>(faults.errors()),
                                   .errors_count2 = static_cast<uint16_t>(faults.errors() >> 16),
                                   .errors_count4 = static_cast<uint16_t>(faults.count())});
}

void send_hwstatus(const GCS_MAVLINK& link)
{
    link.send(mavlink_hwstatus_t{.Vcc = millivolts(hal.analogin->board_voltage())});
}

void send_power_status(const GCS_MAVLINK& link)
{
    if (gcs().vehicle_initialised()) {
        link.send(mavlink_power_status_t{.Vcc = millivolts(hal.analogin->board_voltage()),
                                         .Vservo = millivolts(hal.analogin->servorail_voltage()),
                                         .flags = hal.analogin->power_status_flags()});
    }
}

void send_battery2(const GCS_MAVLINK& link)
{
    if (QX::battery().num_instances() > 1) {
        link.send(mavlink_battery2_t{.voltage = millivolts(QX::battery().voltage(1)),
                                     .current_battery = current_ca(1).value_or(UNKNOWN)});
    }
}

// One battery a turn, in rotation.
void Telemetry::send_battery_status()
{
    constexpr uint8_t SLOTS = QX_BattMonitor::MAX_INSTANCES;
    for (uint8_t step = 0; step < SLOTS; step++) {
        const uint8_t instance = (_next_battery + step) % SLOTS;
        if (QX::battery().get_type(instance) != QX_BattMonitor::Type::NONE) {
            if (_link.send(battery_status(instance))) {
                _next_battery = (instance + 1) % SLOTS;
            }
            return;
        }
    }
}
