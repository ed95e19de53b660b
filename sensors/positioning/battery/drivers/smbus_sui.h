#pragma once

#include "sensors/positioning/battery/drivers/smbus.h"

/// A pack of three or six cells. It is read in two alternating passes, so that neither holds the bus for long.
class QX_BattMonitor_SMBus_SUI final : public QX_BattMonitor_SMBus {
public:
    QX_BattMonitor_SMBus_SUI(State& state, QX_BattMonitor_Params& params, DevicePtr device, uint8_t cell_count);

private:
    void timer() override;
    uint32_t period_us() const override { return 50'000; }
    void read_cells();
    uint32_t infer_upper_cells(uint32_t lower_sum_mv);
    void read_wide_current();

    const uint8_t _cell_count;
    std::optional<uint64_t> _last_cells_us;
    std::optional<uint64_t> _last_current_us;
    bool _cell_pass = true;
};
