#include "sensors/positioning/battery/drivers/generator.h"

#include <algorithm>

#include "platform/hal/system.h"

void QX_BattMonitor_Generator_Elec::read()
{
    const QX_Generator* generator = QX::generator();
    if (generator == nullptr) {
        return;
    }
    _capabilities = generator->capabilities();
    _generator_level = generator->update_failsafes();
    _state.healthy = generator->healthy();
    if (!_state.healthy) {
        return;
    }
    const QX_Generator::Readings& readings = generator->readings();
    _state.voltage = readings.voltage;
    _state.current_amps = readings.current_amps;
    _state.consumed_mah = readings.consumed_mah;
    _state.consumed_wh = readings.consumed_mah * 0.001f * readings.voltage;
    _state.last_read_us = QX_HAL::micros();
}

BattFailsafeLevel QX_BattMonitor_Generator_Elec::update_failsafes()
{
    return std::max(_generator_level, QX_BattMonitor_Backend::update_failsafes());
}

void QX_BattMonitor_Generator_FuelLevel::init()
{
    // The stand-in voltage is below any threshold that was meant for a battery.
    _params.low_voltage.set(0);
    _params.critical_voltage.set(0);
    _params.capacity_mah.set(100);
}

void QX_BattMonitor_Generator_FuelLevel::read()
{
    const QX_Generator* generator = QX::generator();
    if (generator == nullptr) {
        return;
    }
    _has_fuel_level = generator->capabilities().has_fuel_remaining;
    _state.healthy = generator->healthy();
    if (!_state.healthy) {
        return;
    }
    _state.voltage = FUEL_VOLTAGE;
    set_fuel_used(static_cast<float>(_params.capacity_mah) * (1 - generator->readings().fuel_remaining));
    _state.last_read_us = QX_HAL::micros();
}
