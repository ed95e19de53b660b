#pragma once

#include "sensors/positioning/battery/drivers/smbus.h"

/// A pack that says how many cells it has, and has a register for each.
class QX_BattMonitor_SMBus_NeoDesign final : public QX_BattMonitor_SMBus {
public:
    QX_BattMonitor_SMBus_NeoDesign(State& state, QX_BattMonitor_Params& params, DevicePtr device);

private:
    void timer() override;
    std::optional<uint32_t> read_cells();

    uint8_t _cell_count = 0; ///< 0 until it is known.
};
