#include "sensors/positioning/battery/drivers/smbus_sui.h"

#include <algorithm>

#include "core/bytes/byte_reader.h"
#include "platform/hal/system.h"

QX_BattMonitor_SMBus_SUI::QX_BattMonitor_SMBus_SUI(State& state, QX_BattMonitor_Params& params, DevicePtr device,
                                                   uint8_t cell_count)
    : QX_BattMonitor_SMBus(state, params, std::move(device)), _cell_count(cell_count)
{
    if (_device) {
        _device->set_retries(2);
    }
}

void QX_BattMonitor_SMBus_SUI::timer()
{
    if (std::exchange(_cell_pass, !_cell_pass)) {
        read_cells();
    } else {
        read_wide_current();
        read_full_charge_capacity();
        read_temp();
        read_serial_number();
        read_remaining_capacity();
    }

    const auto recent = [](std::optional<uint64_t> time_us) {
        return time_us && QX_HAL::micros64() - *time_us < TIMEOUT_US;
    };
    _pack.healthy = recent(_last_cells_us) && recent(_last_current_us);
}

void QX_BattMonitor_SMBus_SUI::read_cells()
{
    if (const auto sum_mv = read_cell_block(std::min(_cell_count, CELLS_IN_BLOCK))) {
        set_voltage(_cell_count > CELLS_IN_BLOCK ? infer_upper_cells(*sum_mv) : *sum_mv);
        _last_cells_us = QX_HAL::micros64();
    }
}

/// The pack reports only four cells. The others share the rest of its voltage, or failing that are taken to be like
/// the four. Gives the voltage of the whole pack in millivolts.
uint32_t QX_BattMonitor_SMBus_SUI::infer_upper_cells(uint32_t lower_sum_mv)
{
    const uint32_t upper_count = _cell_count - CELLS_IN_BLOCK;
    uint32_t pack_mv = lower_sum_mv + upper_count * (lower_sum_mv / CELLS_IN_BLOCK);
    uint8_t reported[2];
    if (read_block(REG_VOLTAGE, reported).size() == sizeof(reported)) {
        pack_mv = std::max<uint32_t>(ByteReader(reported).u16_le(), lower_sum_mv);
    }
    const auto cell_mv = static_cast<uint16_t>((pack_mv - lower_sum_mv) / upper_count);
    std::fill_n(_pack.cell_voltages_mv.begin() + CELLS_IN_BLOCK, upper_count, cell_mv);
    return pack_mv;
}

void QX_BattMonitor_SMBus_SUI::read_wide_current()
{
    uint8_t milliamps[4];
    if (_device->read_registers(REG_WIDE_CURRENT, milliamps, sizeof(milliamps))) {
        set_current(ByteReader(milliamps).i32_le());
        _last_current_us = QX_HAL::micros64();
    }
}
