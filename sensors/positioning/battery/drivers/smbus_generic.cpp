#include "sensors/positioning/battery/drivers/smbus_generic.h"

#include <algorithm>
#include <cstring>

#include "platform/hal/system.h"

namespace {

constexpr uint8_t REG_EXTERNAL_TEMPERATURE = 0x07;
/// The further cells count down from here.
constexpr uint8_t REG_FIRST_CELL = 0x3F;
constexpr unsigned FIRST_VERSION_WITH_PEC = 3;
constexpr uint32_t CELL_DETECTION_US = 15'000'000;
constexpr float ZERO_CELSIUS_K = 273.15f;

} // namespace

void QX_BattMonitor_SMBus_Generic::timer()
{
    decide_pec();
    read_voltage();
    update_cell_detection();
    read_cells();
    if (!voltage_is_recent()) {
        return;
    }
    read_current();
    read_full_charge_capacity();
    read_remaining_capacity();
    read_temp();
    read_serial_number();
    read_cycle_count();
}

void QX_BattMonitor_SMBus_Generic::decide_pec()
{
    if (_pec_decided) {
        return;
    }
    if (const auto info = read_word(REG_SPECIFICATION_INFO)) {
        const unsigned version = (*info >> 4) & 0x0F;
        _pec_in_use = version >= FIRST_VERSION_WITH_PEC && !has_faulty_pec();
        _pec_decided = true;
    }
}

/// One maker's packs claim a version with packet error codes, and send none.
bool QX_BattMonitor_SMBus_Generic::has_faulty_pec()
{
    uint8_t length = 0;
    if (!_device->read_registers(REG_MANUFACTURER_NAME, &length, 1) || length == 0 || length > MAX_BLOCK_SIZE) {
        return false;
    }
    uint8_t name[MAX_BLOCK_SIZE + 1] = {};
    read_block(REG_MANUFACTURER_NAME, {name, length}, _pec_in_use);
    return std::strcmp(reinterpret_cast<const char*>(name), "Hitachi maxell") == 0;
}

void QX_BattMonitor_SMBus_Generic::update_cell_detection()
{
    if (_cell_count_fixed) {
        return;
    }
    const uint64_t now_us = QX_HAL::micros64();
    if (!_pack.healthy) {
        _detection_start_us.reset();
    } else if (!_detection_start_us) {
        _detection_start_us = now_us;
    } else {
        _cell_count_fixed = now_us - *_detection_start_us > CELL_DETECTION_US;
    }
}

void QX_BattMonitor_SMBus_Generic::read_cells()
{
    const uint64_t now_us = QX_HAL::micros64();
    const uint8_t count = _cell_count_fixed ? _cell_count : MAX_CELLS;
    for (uint8_t i = 0; i < count; i++) {
        const uint16_t cell_mv = read_word(static_cast<uint8_t>(REG_FIRST_CELL - i)).value_or(0);
        if (cell_mv != 0 && cell_mv != QX_BattMonitor::INVALID_CELL) {
            _pack.cell_voltages_mv[i] = cell_mv;
            _pack.has_cell_voltages = true;
            _last_cell_us[i] = now_us;
            _cell_count = std::max(_cell_count, static_cast<uint8_t>(i + 1));
        } else if (now_us - _last_cell_us[i] > TIMEOUT_US) {
            _pack.cell_voltages_mv[i] = QX_BattMonitor::INVALID_CELL;
        }
    }
}

void QX_BattMonitor_SMBus_Rotoye::read_temp()
{
    const auto internal_dk = read_word(REG_TEMPERATURE);
    const auto external_dk = read_word(REG_EXTERNAL_TEMPERATURE);
    if (internal_dk && external_dk) {
        set_temperature(static_cast<float>(std::max(*internal_dk, *external_dk)) * 0.1f - ZERO_CELSIUS_K);
    } else {
        _pack.has_temperature = false;
    }
}
