#pragma once

#include "platform/hal/analog_in.h"
#include "sensors/positioning/battery/backend.h"

/// A power module that gives the voltage, and perhaps the current, on analogue inputs.
class QX_BattMonitor_Analog final : public QX_BattMonitor_Backend {
public:
    QX_BattMonitor_Analog(State& state, QX_BattMonitor_Params& params);

    void read() override;
    bool has_current() const override;
    bool has_consumed_energy() const override { return has_current(); }

private:
    bool has_sources() const;
    void read_current();

    /// Null when the platform had none left.
    QX_HAL::AnalogSource* const _voltage_source;
    QX_HAL::AnalogSource* const _current_source;
};
