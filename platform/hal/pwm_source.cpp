/*
 * Times the pulses on one pin from its edge interrupts. Setting a pin detaches the old one and
 * routes both edges of the new one to the handler, which turns each rise and fall into a width and
 * adds it to a sum and a count. The getters take these results and zero them with interrupts
 * disabled.
 */
#include "platform/hal/pwm_source.h"

#include "gcs/status_text.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/rc_output.h"
#include "platform/hal/scheduler.h"

#include <utility>

namespace QX_HAL {

PWMSource::~PWMSource()
{
    if (_attached) {
        hal.gpio->detach_interrupt(_pin);
    }
}

bool PWMSource::set_pin(int16_t pin, const char* user)
{
    // The pin is remembered even when attaching fails, so a repeated call ends here without a
    // second try or warning.
    if (pin == _pin) {
        return _attached;
    }
    if (_attached && !hal.gpio->detach_interrupt(_pin)) {
        send_text(MAV_SEVERITY_WARNING, "%s: Failed to detach interrupt from %d", user, _pin);
    }
    _attached = false;
    _pin = pin;
    if (pin < 1) {
        return false;
    }
    // A larger number would wrap around to some other pin, and make an input of that. The outputs' enable line, as an
    // input, would let the board's pull-up silence every thruster.
    if (pin <= UINT8_MAX && !gates_outputs(static_cast<uint8_t>(pin))) {
        hal.gpio->pinMode(pin, HAL_GPIO_INPUT);
        _attached = hal.gpio->attach_interrupt(pin, GPIO::InterruptHandler::bind<&PWMSource::on_edge>(this),
                                               GPIO::INTERRUPT_BOTH);
    }
    if (!_attached) {
        send_text(MAV_SEVERITY_WARNING, "%s: Failed to attach interrupt to %d", user, pin);
    }
    return _attached;
}

void PWMSource::on_edge(uint8_t /*pin*/, bool high, uint32_t time_us)
{
    if (high) {
        _rise_time_us = time_us;
    } else if (_rise_time_us != 0) {
        // Unsigned subtraction survives a wrap of the clock: a rise at 4294967000 and a fall at
        // 1204 give 1500. Zeroing the rise time makes a further fall without a rise count for
        // nothing.
        _last_width_us = static_cast<uint16_t>(time_us - std::exchange(_rise_time_us, 0));
        _width_sum_us += _last_width_us;
        _pulse_count++;
    }
}

uint16_t PWMSource::get_pwm_us()
{
    void* const interrupts = hal.scheduler->disable_interrupts_save();
    const uint16_t width_us = std::exchange(_last_width_us, 0);
    hal.scheduler->restore_interrupts(interrupts);
    return width_us;
}

uint16_t PWMSource::get_pwm_avg_us()
{
    void* const interrupts = hal.scheduler->disable_interrupts_save();
    // Sum and count must come from the same pulses, or the mean is off: 1400 and 1600 give 3000 /
    // 2 = 1500.
    const uint32_t sum_us = std::exchange(_width_sum_us, 0);
    const uint32_t count = std::exchange(_pulse_count, 0);
    hal.scheduler->restore_interrupts(interrupts);
    return count == 0 ? 0 : static_cast<uint16_t>(sum_us / count);
}

} // namespace QX_HAL
