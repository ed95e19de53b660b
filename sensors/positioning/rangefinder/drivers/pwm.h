#pragma once

#include "platform/hal/pwm_source.h"
#include "sensors/positioning/rangefinder/backend.h"

/// A sensor that gives a pulse of one microsecond for each millimetre, and that STOP_PIN can put to sleep.
class QX_RangeFinder_PWM : public QX_RangeFinder_Backend {
public:
    QX_RangeFinder_PWM(State& state, const QX_RangeFinder_Params& params, const float& terrain_height_m)
        : QX_RangeFinder_Backend(state, params), _terrain_height_m(terrain_height_m)
    {
    }

    void update() override;

private:
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_UNKNOWN; }

    void follow_stop_pin();

    /// Stops the sensor while the bottom is known to be beyond PWRRNG. True while it is stopped.
    bool save_power();

    const float& _terrain_height_m;
    QX_HAL::PWMSource _pulses;
    int8_t _stop_pin = QX_RangeFinder_Params::NO_PIN;
    bool _stopped = true;
};
