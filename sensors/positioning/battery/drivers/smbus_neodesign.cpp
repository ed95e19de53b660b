#include "sensors/positioning/battery/drivers/smbus_neodesign.h"

#include <algorithm>

namespace {

constexpr uint8_t REG_FIRST_CELL = 0x30;
constexpr uint8_t REG_CELL_COUNT = 0x5C;
constexpr uint16_t MAX_CELLS = 10;

} // namespace

QX_BattMonitor_SMBus_NeoDesign::QX_BattMonitor_SMBus_NeoDesign(State& state, QX_BattMonitor_Params& params,
                                                               DevicePtr device)
    : QX_BattMonitor_SMBus(state, params, std::move(device))
{
    _pec_in_use = true;
}

void QX_BattMonitor_SMBus_NeoDesign::timer()
{
    if (_cell_count == 0) {
        _cell_count = static_cast<uint8_t>(std::min(read_word(REG_CELL_COUNT).value_or(0), MAX_CELLS));
    }
    if (const auto sum_mv = read_cells()) {
        set_voltage(*sum_mv);
    } else {
        read_voltage();
    }
    if (!voltage_is_recent()) {
        return;
    }
    read_current();
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
}

/// Their sum in millivolts, when there are cells and all of them answered.
std::optional<uint32_t> QX_BattMonitor_SMBus_NeoDesign::read_cells()
{
    uint32_t sum_mv = 0;
    bool complete = _cell_count > 0;
    for (uint8_t i = 0; i < _cell_count; i++) {
        if (const auto cell_mv = read_word(static_cast<uint8_t>(REG_FIRST_CELL + i))) {
            _pack.cell_voltages_mv[i] = *cell_mv;
            _pack.has_cell_voltages = true;
            sum_mv += *cell_mv;
        } else {
            complete = false;
        }
    }
    return complete ? std::optional(sum_mv) : std::nullopt;
}
