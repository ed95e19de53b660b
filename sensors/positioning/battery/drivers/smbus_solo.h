#pragma once

#include "sensors/positioning/battery/drivers/smbus.h"

/// A pack with a power button, which warns before it switches itself off.
class QX_BattMonitor_SMBus_Solo final : public QX_BattMonitor_SMBus {
public:
    QX_BattMonitor_SMBus_Solo(State& state, QX_BattMonitor_Params& params, DevicePtr device);

private:
    void timer() override;
    void read_wide_current();
    void read_button();

    uint8_t _passes_pressed = 0;
};
