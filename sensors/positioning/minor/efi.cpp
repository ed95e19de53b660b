/*
 * Copies a fuel-injected engine's latest state into an EFI_STATUS message and sends it on the
 * given channel, or does nothing when there is no engine.
 */
#include "sensors/positioning/minor/efi.h"

#include "gcs/channel.h"
#include "mavlink/messages/efi_status.h"
#include "platform/hal/system.h"

void QX_EFI::send_mavlink_status(mavlink_channel_t chan) const
{
    constexpr uint32_t TIMEOUT_MS = 3000;
    constexpr float ZERO_CELSIUS_K = 273.15f;
    if (_engine == nullptr) {
        return;
    }
    mavlink_efi_status_t status;
    // Stale data is still sent, only marked 0, once it is 3000 ms old. The unsigned difference
    // survives a wrap of the clock.
    status.health = QX_HAL::millis() - _engine->last_update_ms < TIMEOUT_MS ? 1 : 0;
    status.ecu_index = _engine->ecu_index;
    status.rpm = _engine->speed_rpm;
    status.fuel_consumed = _engine->fuel_consumed_cm3;
    status.fuel_flow = _engine->fuel_flow_cm3_per_min;
    status.engine_load = _engine->load_pct;
    status.throttle_position = _engine->throttle_position_pct;
    status.spark_dwell_time = _engine->spark_dwell_time_ms;
    status.barometric_pressure = _engine->barometric_pressure_kpa;
    status.intake_manifold_pressure = _engine->intake_manifold_pressure_kpa;
    // The engine state is in kelvin and the message in degrees Celsius, so 373.15 is sent as 100.
    status.intake_manifold_temperature = _engine->intake_manifold_temperature_k - ZERO_CELSIUS_K;
    status.cylinder_head_temperature = _engine->cylinder_head_temperature_k - ZERO_CELSIUS_K;
    status.ignition_timing = _engine->ignition_timing_deg;
    status.injection_time = _engine->injection_time_ms;
    send_mavlink(chan, status);
}
