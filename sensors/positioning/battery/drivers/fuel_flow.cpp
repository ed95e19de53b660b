#include "sensors/positioning/battery/drivers/fuel_flow.h"

#include "gcs/status_text.h"
#include "platform/hal/gpio.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

namespace {

constexpr uint32_t BOUNCE_US = 10;
/// The flow counts as stopped after this long without a pulse.
constexpr uint32_t STOPPED_US = 1'000'000;
constexpr float US_PER_HOUR = 3600e6f;

} // namespace

QX_BattMonitor_FuelFlow::QX_BattMonitor_FuelFlow(State& state, QX_BattMonitor_Params& params)
    : QX_BattMonitor_Backend(state, params)
{
    _state.voltage = FUEL_VOLTAGE;
    _state.healthy = true;
}

void QX_BattMonitor_FuelFlow::read()
{
    follow_pin_setting();

    const uint32_t now_us = QX_HAL::micros();
    if (_state.last_read_us == 0) {
        _state.last_read_us = now_us;
        return;
    }
    const Pulses pulses = take_pulses();
    if (pulses.count > 0) {
        const float millilitres = static_cast<float>(pulses.count) * _params.amps_per_volt;
        _state.current_amps = millilitres * 0.001f * US_PER_HOUR / static_cast<float>(pulses.duration_us);
        set_fuel_used(_state.consumed_mah + millilitres);
        _state.last_read_us = now_us;
    } else if (now_us - _state.last_read_us >= STOPPED_US) {
        _state.current_amps = 0;
        _state.last_read_us = now_us;
    }
}

void QX_BattMonitor_FuelFlow::follow_pin_setting()
{
    if (_params.current_pin == _pin) {
        return;
    }
    detach();
    _pin = _params.current_pin;
    if (_pin <= 0) {
        return;
    }
    const auto pin = static_cast<uint8_t>(_pin);
    const auto handler = QX_HAL::GPIO::InterruptHandler::bind<&QX_BattMonitor_FuelFlow::on_pulse>(this);
    hal.gpio->pinMode(pin, HAL_GPIO_INPUT);
    if (!hal.gpio->attach_interrupt(pin, handler, QX_HAL::GPIO::INTERRUPT_RISING)) {
        send_text(MAV_SEVERITY_WARNING, "FuelFlow: Failed to attach to pin %u", unsigned{pin});
    }
}

void QX_BattMonitor_FuelFlow::detach()
{
    if (_pin > 0) {
        hal.gpio->detach_interrupt(static_cast<uint8_t>(_pin));
    }
}

void QX_BattMonitor_FuelFlow::on_pulse(uint8_t /*pin*/, bool /*high*/, uint32_t time_us)
{
    if (_last_pulse_us) {
        const uint32_t interval_us = time_us - *_last_pulse_us;
        if (interval_us < BOUNCE_US) {
            return;
        }
        _pulses.count++;
        _pulses.duration_us += interval_us;
    }
    _last_pulse_us = time_us;
}

QX_BattMonitor_FuelFlow::Pulses QX_BattMonitor_FuelFlow::take_pulses()
{
    void* const interrupts = hal.scheduler->disable_interrupts_save();
    const Pulses pulses = std::exchange(_pulses, {});
    hal.scheduler->restore_interrupts(interrupts);
    return pulses;
}
