#include "sensors/positioning/battery/drivers/fuel_level_pwm.h"

#include "core/math/scalar.h"
#include "platform/hal/system.h"

namespace {

constexpr int EMPTY_US = 1100;
constexpr int FULL_US = 1900;
constexpr int TOLERANCE_US = 19;
constexpr uint32_t TIMEOUT_US = 250'000;

} // namespace

QX_BattMonitor_FuelLevel_PWM::QX_BattMonitor_FuelLevel_PWM(State& state, QX_BattMonitor_Params& params)
    : QX_BattMonitor_Backend(state, params)
{
    _state.voltage = FUEL_VOLTAGE;
}

void QX_BattMonitor_FuelLevel_PWM::read()
{
    if (!_source.set_pin(_params.current_pin, "FuelLevelPWM")) {
        _state.healthy = false;
        return;
    }
    const int width_us = _source.get_pwm_us();
    const uint32_t now_us = QX_HAL::micros();
    if (width_us < EMPTY_US - TOLERANCE_US || width_us > FULL_US + TOLERANCE_US) {
        _state.healthy = _state.healthy && now_us - _state.last_read_us < TIMEOUT_US;
        return;
    }
    const float level =
        static_cast<float>(constrain_value(width_us, EMPTY_US, FULL_US) - EMPTY_US) / (FULL_US - EMPTY_US);
    set_fuel_used((1 - level) * static_cast<float>(_params.capacity_mah));
    _state.last_read_us = now_us;
    _state.healthy = true;
}
