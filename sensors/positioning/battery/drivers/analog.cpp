#include "sensors/positioning/battery/drivers/analog.h"

#include "platform/hal/hal.h"
#include "platform/hal/system.h"

namespace {

/// Nothing is known of the current during a longer gap between readings.
constexpr uint32_t MAX_INTEGRATED_GAP_US = 2'000'000;
constexpr float MAH_PER_AMP_US = 0.0000002778f;

/// The pin is chosen anew each time, so that the operator sees a changed setting at once.
float read_volts(QX_HAL::AnalogSource& source, int8_t pin)
{
    source.set_pin(static_cast<uint8_t>(pin));
    return source.voltage_average();
}

} // namespace

QX_BattMonitor_Analog::QX_BattMonitor_Analog(State& state, QX_BattMonitor_Params& params)
    : QX_BattMonitor_Backend(state, params), _voltage_source(hal.analogin->channel(params.voltage_pin)),
      _current_source(hal.analogin->channel(params.current_pin))
{
    _state.healthy = has_sources();
}

bool QX_BattMonitor_Analog::has_current() const
{
    return _params.type() == QX_BattMonitor::Type::ANALOG_VOLTAGE_AND_CURRENT;
}

bool QX_BattMonitor_Analog::has_sources() const
{
    return _voltage_source != nullptr && (_current_source != nullptr || !has_current());
}

void QX_BattMonitor_Analog::read()
{
    _state.healthy = has_sources();
    if (!_state.healthy) {
        return;
    }
    _state.voltage = read_volts(*_voltage_source, _params.voltage_pin) * _params.voltage_multiplier;
    if (_current_source != nullptr && has_current()) {
        read_current();
    }
}

void QX_BattMonitor_Analog::read_current()
{
    const float sensor_v = read_volts(*_current_source, _params.current_pin);
    _state.current_amps = (sensor_v - _params.current_offset_v) * _params.amps_per_volt;

    const uint32_t now_us = QX_HAL::micros();
    const uint32_t elapsed_us = now_us - _state.last_read_us;
    if (_state.last_read_us != 0 && elapsed_us < MAX_INTEGRATED_GAP_US) {
        const float mah = _state.current_amps * static_cast<float>(elapsed_us) * MAH_PER_AMP_US;
        _state.consumed_mah += mah;
        _state.consumed_wh += mah * 0.001f * _state.voltage;
    }
    _state.last_read_us = now_us;
}
