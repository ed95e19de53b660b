#pragma once

#include "platform/hal/pwm_source.h"
#include "sensors/positioning/battery/backend.h"

/// A tank sender whose pulse width gives the level. What is consumed is in millilitres.
class QX_BattMonitor_FuelLevel_PWM final : public QX_BattMonitor_Backend {
public:
    QX_BattMonitor_FuelLevel_PWM(State& state, QX_BattMonitor_Params& params);

    void read() override;
    bool has_current() const override { return true; }
    bool has_consumed_energy() const override { return true; }

private:
    QX_HAL::PWMSource _source;
};
