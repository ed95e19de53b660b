/*
 * Turns the average pulse width into a distance, unless the sensor is stopped to save power.
 * follow_stop_pin() has to run before save_power(), which writes to the pin that it records and
 * configures.
 */
#include "sensors/positioning/rangefinder/drivers/pwm.h"

#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"

void QX_RangeFinder_PWM::update()
{
    constexpr uint16_t US_PER_CM = 10;
    constexpr uint32_t TIMEOUT_MS = 200;

    follow_stop_pin();
    if (!_pulses.set_pin(_params.pin, "RangeFinder_PWM") || save_power()) {
        return;
    }
    if (const uint16_t width_us = _pulses.get_pwm_avg_us(); width_us != 0) {
        // Whole centimetres are taken before the offset is added: 1234 us gives 123 cm.
        const int measured_cm = width_us / US_PER_CM;
        report(limited_cm(static_cast<float>(measured_cm) + _params.offset));
    } else {
        lapse_after(TIMEOUT_MS);
    }
}

void QX_RangeFinder_PWM::follow_stop_pin()
{
    const int8_t pin = _params.stop_pin;
    if (std::exchange(_stop_pin, pin) != pin && pin >= 0) {
        hal.gpio->pinMode(pin, HAL_GPIO_OUTPUT);
    }
}

bool QX_RangeFinder_PWM::save_power()
{
    if (_stop_pin < 0) {
        return false;
    }
    const bool stop =
        _params.power_save_height_m > 0 && _terrain_height_m > static_cast<float>(_params.power_save_height_m);
    // The pin is written only on a change. As _stopped starts out true, the first pass that wants
    // the sensor running drives the pin high.
    if (std::exchange(_stopped, stop) == stop) {
        return stop;
    }
    hal.gpio->write(_stop_pin, stop ? 0 : 1);
    if (stop) {
        set_status(Status::NoData);
        _state.distance_cm = 0;
        _state.voltage_mv = 0;
    }
    return stop;
}
