// Finding the pressure at which each sensor's altitude is zero.

#include "core/board_config/board_config.h"
#include "gcs/status_text.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/util.h"
#include "sensors/inertial/baro/baro.h"

namespace {

constexpr uint8_t SETTLING_PASSES = 10;
constexpr uint8_t AVERAGING_PASSES = 5;
constexpr uint16_t PASS_INTERVAL_MS = 100;
constexpr uint16_t RETRY_INTERVAL_MS = 10;
constexpr uint32_t PASS_TIMEOUT_MS = 500;
constexpr uint32_t ANNOUNCEMENT_INTERVAL_MS = 10000;

} // namespace

void QX_Baro::calibrate(bool save)
{
    for (uint8_t i = 0; i < _num_sensors; i++) {
        _sensors[i].calibrated = true;
        _sensors[i].alt_ok = true;
    }
    if (hal.util->was_watchdog_reset()) {
        // The vehicle may be under water.
        send_text(MAV_SEVERITY_INFO, "Baro: skipping calibration after WDG reset");
        return;
    }
    send_text(MAV_SEVERITY_INFO, "Calibrating barometer");
    _altitude_offset_m.set_and_save(0);

    for (uint8_t pass = 0; pass < SETTLING_PASSES; pass++) {
        update_until_healthy();
        hal.scheduler->delay(RETRY_INTERVAL_MS + PASS_INTERVAL_MS);
    }
    average_ground_pressures(save);
    _guessed_ground_temperature = get_external_temperature();

    bool any_calibrated = false;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (_sensors[i].calibrated) {
            send_text(MAV_SEVERITY_INFO, "Barometer %u calibration complete", i + 1U);
            any_calibrated = true;
        }
    }
    if (!any_calibrated) {
        QX_BoardConfig::config_error("Baro: all sensors uncalibrated");
    }
}

void QX_Baro::update_until_healthy()
{
    const uint32_t start_ms = QX_HAL::millis();
    while (true) {
        update();
        if (QX_HAL::millis() - start_ms > PASS_TIMEOUT_MS) {
            QX_BoardConfig::config_error("Baro: unable to calibrate");
        }
        if (healthy()) {
            return;
        }
        // The bus threads have this thread's priority, and on a shared core run only while it sleeps.
        hal.scheduler->delay(RETRY_INTERVAL_MS);
    }
}

void QX_Baro::average_ground_pressures(bool save)
{
    std::array<double, MAX_INSTANCES> sums_pa{};
    std::array<uint8_t, MAX_INSTANCES> counts{};
    for (uint8_t pass = 0; pass < AVERAGING_PASSES; pass++) {
        update_until_healthy();
        for (uint8_t i = 0; i < _num_sensors; i++) {
            if (healthy(i)) {
                sums_pa[i] += get_pressure(i);
                counts[i]++;
            }
        }
        hal.scheduler->delay(PASS_INTERVAL_MS);
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (counts[i] == 0) {
            _sensors[i].calibrated = false;
        } else if (save && _sensors[i].surface_seen && under_water(i)) {
            // Its reference is known to be the surface's: at depth the calibration would move the surface down to it.
            send_text(MAV_SEVERITY_WARNING, "Barometer %u under water: reference kept", i + 1U);
        } else if (save) {
            _sensors[i].ground_pressure.set_and_save(static_cast<float>(sums_pa[i] / counts[i]));
        }
    }
}

void QX_Baro::update_calibration()
{
    WITH_SEMAPHORE(_semaphore);

    // At the surface this runs ten times a second, which would flood the link.
    const uint32_t now_ms = QX_HAL::millis();
    const bool announce = now_ms - _last_announcement_ms > ANNOUNCEMENT_INTERVAL_MS;
    if (announce) {
        _last_announcement_ms = now_ms;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        // The primary may be a sensor in the air, or a calibration may be asked for at depth: a depth sensor under
        // water keeps its reference whatever makes this run.
        if (healthy(i) && !under_water(i)) {
            _sensors[i].ground_pressure.set(get_pressure(i));
        }
        if (announce) {
            _sensors[i].ground_pressure.notify();
        }
    }
    _guessed_ground_temperature = get_external_temperature();
    _eas2tas = 0;
}
