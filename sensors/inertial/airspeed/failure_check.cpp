// Takes a sensor out of use while its speed disagrees with the ground speed. The changes to ARSPD_USE are announced
// but not saved, so a restart gives every sensor a new chance.

#include "core/math/scalar.h"
#include "gcs/status_text.h"
#include "platform/hal/system.h"
#include "sensors/inertial/airspeed/airspeed.h"
#include "sensors/positioning/gnss/gnss.h"

namespace {

/// The bits of ARSPD_OPTIONS.
enum class Option : uint8_t { DISABLE_ON_FAILURE = 0, REENABLE_ON_RECOVERY = 1 };

constexpr uint32_t CHECK_INTERVAL_MS = 200;
constexpr uint32_t WARNING_INTERVAL_MS = 15000;

// Trust is lost five times as fast as it is regained.
constexpr float DISAGREEMENT_WEIGHT = 0.1f;
constexpr float AGREEMENT_WEIGHT = 0.02f;
// Starting from 1, disagreement needs 22 checks to get below 0.1, about 4.4 s. From there
// agreement needs 144 checks to pass 0.95, about 29 s. The gap between the two limits keeps a
// sensor from flickering in and out of use.
constexpr float FAILED_PROBABILITY = 0.1f;
constexpr float RECOVERED_PROBABILITY = 0.95f;

} // namespace

void QX_Airspeed::check_for_failure(uint8_t i)
{
    Sensor& sensor = _sensors[i];
    const uint32_t now_ms = QX_HAL::millis();
    // A limit of 0 switches the check off, and a sensor showing no speed is not judged. These
    // returns leave the time stamp alone, so the first check after them can come at once.
    if (!is_positive(_wind_max_ms) || sensor.speed_ms <= 0 ||
        now_ms - sensor.agreement.last_check_ms < CHECK_INTERVAL_MS) {
        return;
    }
    sensor.agreement.last_check_ms = now_ms;

    const QX_GPS* gps = QX_GPS::get_singleton();
    if (gps != nullptr && gps->status() >= GPS_OK_FIX_3D) {
        judge(i, std::fabs(sensor.speed_ms - gps->ground_speed()));
    } else if (sensor.settings.use == 0 && sensor.agreement.suspended_use == 1) {
        // A doubtful speed is better than none.
        send_text(MAV_SEVERITY_NOTICE, "Airspeed sensor %d, Re-enabled as GPS fall-back", i + 1);
        restore_use(i);
    }
}

void QX_Airspeed::judge(uint8_t i, float difference_ms)
{
    Sensor& sensor = _sensors[i];
    Agreement& agreement = sensor.agreement;
    float& probability = agreement.health_probability;
    // Moves a fraction of the way towards 0 or 1, and so stays between them.
    probability +=
        difference_ms > _wind_max_ms ? -DISAGREEMENT_WEIGHT * probability : AGREEMENT_WEIGHT * (1 - probability);

    const int8_t use_setting = sensor.settings.use;
    if (use_setting > 0) {
        if (_options.bit(Option::DISABLE_ON_FAILURE) && probability < FAILED_PROBABILITY) {
            send_text(MAV_SEVERITY_ERROR, "Airspeed sensor %d failure. Disabling", i + 1);
            // Saved before the setting is cleared, as restore_use() has nothing else to go by.
            agreement.suspended_use = use_setting;
            sensor.settings.use.set_and_notify(0);
            sensor.healthy = false;
        }
        warn_of_difference(i, difference_ms);
    } else if (use_setting == 0 && agreement.suspended_use > 0 && _options.bit(Option::REENABLE_ON_RECOVERY) &&
               probability > RECOVERED_PROBABILITY) {
        send_text(MAV_SEVERITY_NOTICE, "Airspeed sensor %d now OK. Re-enabled", i + 1);
        restore_use(i);
    }
}

void QX_Airspeed::warn_of_difference(uint8_t i, float difference_ms)
{
    const float limit_ms = _wind_max_ms;
    // Capped at the failure limit: with a warning level of 8 and a limit of 5, warnings start
    // above 5.
    const float threshold_ms = is_positive(_wind_warn_ms) ? std::fmin(_wind_warn_ms.get(), limit_ms) : limit_ms;
    uint32_t& last_warning_ms = _sensors[i].agreement.last_warning_ms;
    const uint32_t now_ms = QX_HAL::millis();
    if (difference_ms > threshold_ms && now_ms - last_warning_ms > WARNING_INTERVAL_MS) {
        last_warning_ms = now_ms;
        send_text(MAV_SEVERITY_WARNING, "Airspeed %d warning %0.1fm/s air to gnd speed diff", i + 1,
                  static_cast<double>(difference_ms));
    }
}

void QX_Airspeed::restore_use(uint8_t i)
{
    // Clearing the saved value keeps a later 0 set by the user from being taken for a suspension.
    _sensors[i].settings.use.set_and_notify(std::exchange(_sensors[i].agreement.suspended_use, 0));
}
