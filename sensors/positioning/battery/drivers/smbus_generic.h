#pragma once

#include "sensors/positioning/battery/drivers/smbus.h"

/// A pack that keeps to the standard. It does not say how many cells it has, so all twelve registers are tried for a
/// while.
class QX_BattMonitor_SMBus_Generic : public QX_BattMonitor_SMBus {
public:
    using QX_BattMonitor_SMBus::QX_BattMonitor_SMBus;

private:
    static constexpr uint8_t MAX_CELLS = 12;

    void timer() final;
    void decide_pec();
    bool has_faulty_pec();
    void update_cell_detection();
    void read_cells();

    std::array<uint64_t, MAX_CELLS> _last_cell_us{};
    std::optional<uint64_t> _detection_start_us;
    uint8_t _cell_count = 0;
    bool _cell_count_fixed = false;
    bool _pec_decided = false;
};

/// Counts capacity in units of 2 mAh.
class QX_BattMonitor_SMBus_Maxell final : public QX_BattMonitor_SMBus_Generic {
public:
    using QX_BattMonitor_SMBus_Generic::QX_BattMonitor_SMBus_Generic;

private:
    int32_t get_capacity_scaler() const override { return 2; }
};

/// Has a second thermometer, on the cells. The warmer one counts.
class QX_BattMonitor_SMBus_Rotoye final : public QX_BattMonitor_SMBus_Generic {
public:
    using QX_BattMonitor_SMBus_Generic::QX_BattMonitor_SMBus_Generic;

private:
    void read_temp() override;
};
