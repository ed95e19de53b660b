#include "sensors/positioning/battery/drivers/smbus.h"

#include <algorithm>

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"
#include "platform/hal/hal.h"
#include "platform/hal/system.h"

namespace {

constexpr uint8_t ADDRESS = 0x0B;
constexpr uint32_t BUS_CLOCK_HZ = 100'000;
constexpr uint32_t BUS_TIMEOUT_MS = 20;
constexpr int32_t UNKNOWN_SERIAL_NUMBER = -1;
constexpr int ZERO_CELSIUS_DK = 2731;
constexpr uint32_t TEMPERATURE_TIMEOUT_MS = 5000;

/// The packet error code covers the whole transaction: both address bytes, the register and the reply.
uint8_t packet_error_code(uint8_t reg, std::span<const uint8_t> reply)
{
    const uint8_t request[] = {ADDRESS << 1, reg, ADDRESS << 1 | 1};
    return crc8_dvb_update(crc_crc8(request), reply);
}

} // namespace

QX_BattMonitor_SMBus::DevicePtr QX_BattMonitor_SMBus::open(const QX_BattMonitor_Params& params)
{
    return hal.i2c_mgr->get_device(static_cast<uint8_t>(params.i2c_bus), ADDRESS, BUS_CLOCK_HZ, true, BUS_TIMEOUT_MS);
}

QX_BattMonitor_SMBus::QX_BattMonitor_SMBus(State& state, QX_BattMonitor_Params& params, DevicePtr device)
    : QX_BattMonitor_Backend(state, params), _device(std::move(device))
{
    _params.capacity_mah.set(0);
    _params.serial_number.set(UNKNOWN_SERIAL_NUMBER);
}

void QX_BattMonitor_SMBus::init()
{
    if (_device) {
        _device->register_periodic_callback(period_us(), Functor<void>::bind<&QX_BattMonitor_SMBus::poll>(this));
    }
}

void QX_BattMonitor_SMBus::poll()
{
    timer();
    WITH_SEMAPHORE(_semaphore);
    _handed_over = _pack;
}

void QX_BattMonitor_SMBus::read()
{
    {
        WITH_SEMAPHORE(_semaphore);
        _seen = _handed_over;
    }
    _state.cell_voltages_mv = _seen.cell_voltages_mv;
    _state.voltage = _seen.voltage;
    _state.current_amps = _seen.current_amps;
    _state.consumed_mah = _seen.consumed_mah;
    _state.temperature = _seen.temperature;
    _state.temperature_time_ms = _seen.temperature_time_ms;
    _state.last_read_us = _seen.last_read_us;
    _state.healthy = _seen.healthy;
    _state.powering_off = _seen.powering_off;

    _params.serial_number.set_and_notify(_seen.serial_number ? *_seen.serial_number : UNKNOWN_SERIAL_NUMBER);
    _params.capacity_mah.set_and_notify(_seen.full_charge_mah);
}

std::optional<uint16_t> QX_BattMonitor_SMBus::read_word(uint8_t reg)
{
    uint8_t reply[3] = {};
    const std::span word(reply, 2);
    if (!_device->read_registers(reg, reply, _pec_in_use ? 3 : 2) ||
        (_pec_in_use && reply[2] != packet_error_code(reg, word))) {
        return std::nullopt;
    }
    return ByteReader(word).u16_le();
}

std::span<const uint8_t> QX_BattMonitor_SMBus::read_block(uint8_t reg, std::span<uint8_t> buffer, bool with_pec)
{
    // The length, the data, and the packet error code.
    uint8_t reply[1 + MAX_BLOCK_SIZE + 1] = {};
    const size_t capacity = std::min(buffer.size(), MAX_BLOCK_SIZE);
    if (!_device->read_registers(reg, reply, static_cast<uint32_t>(1 + capacity + (with_pec ? 1 : 0)))) {
        return {};
    }
    const size_t length = reply[0];
    if (length > capacity || (with_pec && reply[1 + length] != packet_error_code(reg, {reply, 1 + length}))) {
        return {};
    }
    std::copy_n(reply + 1, length, buffer.begin());
    return buffer.first(length);
}

std::optional<uint32_t> QX_BattMonitor_SMBus::read_cell_block(uint8_t count)
{
    uint8_t buffer[2 * CELLS_IN_BLOCK];
    ByteReader in(read_block(REG_CELL_BLOCK, buffer));
    if (in.remaining() == 0) {
        return std::nullopt;
    }
    uint32_t sum_mv = 0;
    for (uint8_t i = 0; i < count; i++) {
        _pack.cell_voltages_mv[i] = in.u16_le();
        sum_mv += _pack.cell_voltages_mv[i];
    }
    _pack.has_cell_voltages = true;
    return sum_mv;
}

void QX_BattMonitor_SMBus::set_voltage(uint32_t millivolts)
{
    _pack.voltage = static_cast<float>(millivolts) / 1000;
    _pack.healthy = true;
    _pack.last_read_us = QX_HAL::micros();
    _last_voltage_us = QX_HAL::micros64();
}

bool QX_BattMonitor_SMBus::voltage_is_recent()
{
    if (QX_HAL::micros64() - _last_voltage_us > TIMEOUT_US) {
        _pack.healthy = false;
        return false;
    }
    return true;
}

void QX_BattMonitor_SMBus::set_current(int32_t charging_ma)
{
    _pack.current_amps = -static_cast<float>(charging_ma) / 1000;
    _pack.last_read_us = QX_HAL::micros();
}

void QX_BattMonitor_SMBus::set_temperature(float temperature)
{
    const uint32_t now_ms = QX_HAL::millis();
    _pack.has_temperature = now_ms - _pack.temperature_time_ms <= TEMPERATURE_TIMEOUT_MS;
    _pack.temperature = temperature;
    _pack.temperature_time_ms = now_ms;
}

void QX_BattMonitor_SMBus::read_voltage()
{
    if (const auto millivolts = read_word(REG_VOLTAGE)) {
        set_voltage(*millivolts);
    }
}

void QX_BattMonitor_SMBus::read_current()
{
    if (const auto milliamps = read_word(REG_CURRENT)) {
        set_current(static_cast<int16_t>(*milliamps));
    }
}

void QX_BattMonitor_SMBus::read_temp()
{
    if (const auto decikelvin = read_word(REG_TEMPERATURE)) {
        set_temperature(static_cast<float>(*decikelvin - ZERO_CELSIUS_DK) * 0.1f);
    } else {
        _pack.has_temperature = false;
    }
}

void QX_BattMonitor_SMBus::read_full_charge_capacity()
{
    if (_pack.full_charge_mah == 0) {
        _pack.full_charge_mah = read_word(REG_FULL_CHARGE_CAPACITY).value_or(0) * get_capacity_scaler();
    }
}

void QX_BattMonitor_SMBus::read_remaining_capacity()
{
    const int32_t capacity_mah = _params.capacity_mah;
    if (capacity_mah <= 0) {
        return;
    }
    if (const auto remaining = read_word(REG_REMAINING_CAPACITY)) {
        _pack.consumed_mah =
            static_cast<float>(std::max<int32_t>(capacity_mah - *remaining * get_capacity_scaler(), 0));
    }
}

void QX_BattMonitor_SMBus::read_serial_number()
{
    if (!_pack.serial_number) {
        _pack.serial_number = read_word(REG_SERIAL_NUMBER);
    }
}

void QX_BattMonitor_SMBus::read_cycle_count()
{
    if (!_pack.cycle_count) {
        _pack.cycle_count = read_word(REG_CYCLE_COUNT);
    }
}
