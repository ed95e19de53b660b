#pragma once

#include "platform/hal/pwm_source.h"
#include "sensors/positioning/rangefinder/backend.h"

/// The HC-SR04 sonar: a pulse on STOP_PIN makes it ping, and PIN then stays high until the echo returns.
class QX_RangeFinder_HC_SR04 : public QX_RangeFinder_Backend {
public:
    using QX_RangeFinder_Backend::QX_RangeFinder_Backend;

    static bool detect(const QX_RangeFinder_Params& params)
    {
        return params.pin != QX_RangeFinder_Params::NO_PIN && params.stop_pin != QX_RangeFinder_Params::NO_PIN;
    }

    void update() override;

private:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }

    /// Holds the last distance through a few readings that jump away from it.
    uint16_t without_glitches(uint16_t distance_cm);
    void ping(uint8_t trigger_pin);

    QX_HAL::PWMSource _echo;
    uint16_t _accepted_cm = 0;
    uint8_t _glitches = 0;
    uint32_t _last_ping_ms = 0;
};
