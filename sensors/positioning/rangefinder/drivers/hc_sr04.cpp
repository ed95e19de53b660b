/*
 * Reads the echo of an earlier ping and then, when it is time, sends the next, so no poll waits
 * for sound to return. Echo widths become centimetres, pass a glitch filter and are judged against
 * the limits.
 */
#include "sensors/positioning/rangefinder/drivers/hc_sr04.h"

#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

#include <cstdlib>

namespace {

// Sound's way out and back: an echo of 5800 us is 100 cm.
constexpr uint16_t ECHO_US_PER_CM = 58;
constexpr uint32_t ECHO_TIMEOUT_MS = 1000;
constexpr uint32_t PING_INTERVAL_MS = 67;
constexpr uint16_t TRIGGER_US = 10;

constexpr int LARGEST_STEP_CM = 50;
constexpr uint8_t MAX_GLITCHES = 5;

} // namespace

void QX_RangeFinder_HC_SR04::update()
{
    const int8_t trigger_pin = _params.stop_pin;
    if (!_echo.set_pin(_params.pin, "HC_SR04") || trigger_pin <= 0) {
        _state.distance_cm = 0;
        return;
    }

    const uint32_t now_ms = QX_HAL::millis();
    if (const uint16_t width_us = _echo.get_pwm_us(); width_us != 0) {
        _state.distance_cm = without_glitches(width_us / ECHO_US_PER_CM);
        _state.last_reading_ms = now_ms;
    } else if (now_ms - last_reading_ms() > ECHO_TIMEOUT_MS) {
        _state.distance_cm = 0;
    }
    update_status();

    // Polled every 50 ms, this pings at every second poll, as 50 is too short and 100 is enough.
    if (now_ms - _last_ping_ms > PING_INTERVAL_MS) {
        _last_ping_ms = now_ms;
        ping(trigger_pin);
    }
}

uint16_t QX_RangeFinder_HC_SR04::without_glitches(uint16_t distance_cm)
{
    if (std::abs(distance_cm - _accepted_cm) <= LARGEST_STEP_CM) {
        _glitches = 0;
    } else if (_glitches < MAX_GLITCHES) {
        // With 100 cm accepted and 300 cm arriving steadily, five readings are answered with 100
        // and the sixth is believed.
        _glitches++;
        return _accepted_cm;
    }
    _accepted_cm = distance_cm;
    return _accepted_cm;
}

void QX_RangeFinder_HC_SR04::ping(uint8_t trigger_pin)
{
    hal.gpio->pinMode(trigger_pin, HAL_GPIO_OUTPUT);
    hal.gpio->write(trigger_pin, 1);
    hal.scheduler->delay_microseconds(TRIGGER_US);
    hal.gpio->write(trigger_pin, 0);
}
