#include "sensors/positioning/battery/drivers/smbus_solo.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t REG_STATUS_BLOCK = 0x23;
constexpr uint8_t BUTTON_PRESSED = 0x08;
constexpr uint8_t PASSES_TO_POWER_OFF = 6;

} // namespace

QX_BattMonitor_SMBus_Solo::QX_BattMonitor_SMBus_Solo(State& state, QX_BattMonitor_Params& params, DevicePtr device)
    : QX_BattMonitor_SMBus(state, params, std::move(device))
{
    _pec_in_use = true;
}

void QX_BattMonitor_SMBus_Solo::timer()
{
    if (const auto sum_mv = read_cell_block(CELLS_IN_BLOCK)) {
        set_voltage(*sum_mv);
    }
    if (!voltage_is_recent()) {
        return;
    }
    read_wide_current();
    read_full_charge_capacity();
    read_remaining_capacity();
    read_button();
    read_temp();
    read_serial_number();
    read_cycle_count();
}

void QX_BattMonitor_SMBus_Solo::read_wide_current()
{
    uint8_t milliamps[4];
    if (read_block(REG_WIDE_CURRENT, milliamps).size() == sizeof(milliamps)) {
        set_current(ByteReader(milliamps).i32_le());
    }
}

void QX_BattMonitor_SMBus_Solo::read_button()
{
    uint8_t status[6];
    if (read_block(REG_STATUS_BLOCK, status).size() != sizeof(status)) {
        return;
    }
    if (_passes_pressed == PASSES_TO_POWER_OFF) {
        _pack.powering_off = true;
    } else if ((status[1] & BUTTON_PRESSED) != 0) {
        _passes_pressed++;
    } else {
        _passes_pressed = 0;
    }
}
