/*
 * Runs a state machine, one step per 10 ms timer call, that measures with the sensor magnetised
 * first one way and then the other. A cycle goes through RECHARGE, SET, READ_SET, RESET and
 * READ_RESET, then stays in READ for a run of single readings. Each action returns the next state,
 * or the same one while it has to wait. The pair of readings gives the offset, which the single
 * readings then need.
 */
#include "sensors/inertial/compass/drivers/mmc3416.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

namespace {

constexpr uint8_t DATA = 0x00;
constexpr uint8_t STATUS = 0x06;
constexpr uint8_t MEASUREMENT_DONE = 0x01;
constexpr uint8_t CHARGING = 0x02;
constexpr uint8_t CONTROL_0 = 0x07;
constexpr uint8_t TAKE_MEASUREMENT = 0x01;
constexpr uint8_t PULSE_SET = 0x20;
constexpr uint8_t PULSE_RESET = 0x40;
constexpr uint8_t RECHARGE_CAPACITOR = 0x80;
constexpr uint8_t CONTROL_1 = 0x08;
constexpr uint8_t SOFT_RESET = 0x80;
constexpr uint8_t PRODUCT_ID = 0x20;
constexpr uint8_t ID = 0x06;

constexpr uint32_t RECHARGE_TIME_MS = 50;
constexpr uint32_t SILENCE_LIMIT_MS = 500;
constexpr int32_t ZERO_FIELD_COUNT = 32768;
// 2048 counts are one gauss: a raw 34816 is 2048 above zero field and gives 1000 mG.
constexpr float MGAUSS_PER_COUNT = 1000.0f / 2048.0f;
constexpr float NEW_OFFSET_WEIGHT = 0.05f;
constexpr uint16_t READINGS_BETWEEN_PAIRS = 51;

} // namespace

QX_Compass_MMC3416::QX_Compass_MMC3416() : QX_Compass_BusBackend({.device_type = 12, .period_us = 10'000, .retries = 1})
{
}

bool QX_Compass_MMC3416::set_up()
{
    if (read_register(PRODUCT_ID) != ID) {
        return false;
    }
    _dev->write_register(CONTROL_1, SOFT_RESET);
    hal.scheduler->delay(10);
    _dev->write_register(CONTROL_0, 0);
    _dev->write_register(CONTROL_1, 0);
    _last_sample_ms = QX_HAL::millis();
    return true;
}

void QX_Compass_MMC3416::announce() const
{
    print_found_as_compass("MMC3416");
}

void QX_Compass_MMC3416::timer()
{
    // After more than 500 ms without a sample the cycle restarts, wherever it was stuck. Moving
    // the time forward gives the new cycle as long again; otherwise each later call would restart
    // it before it could finish.
    if (const uint32_t now_ms = QX_HAL::millis(); now_ms - _last_sample_ms > SILENCE_LIMIT_MS) {
        _state = State::RECHARGE;
        _last_sample_ms = now_ms;
    }
    _state = step();
}

/// Each step returns the next state; a failed transfer starts the cycle again.
QX_Compass_MMC3416::State QX_Compass_MMC3416::step()
{
    switch (_state) {
    case State::RECHARGE:
        return recharge(State::SET);
    case State::SET:
        return magnetise(PULSE_SET, State::READ_SET);
    case State::RESET:
        return magnetise(PULSE_RESET, State::READ_RESET);
    default:
        return collect();
    }
}

QX_Compass_MMC3416::State QX_Compass_MMC3416::recharge(State next)
{
    _recharge_start_ms = QX_HAL::millis();
    return _dev->write_register(CONTROL_0, RECHARGE_CAPACITOR) ? next : State::RECHARGE;
}

QX_Compass_MMC3416::State QX_Compass_MMC3416::magnetise(uint8_t direction, State next)
{
    // The pulse needs a charged capacitor, so both the wait and the chip's own flag must allow it.
    // Returning `_state` tries again at the next call.
    if (QX_HAL::millis() - _recharge_start_ms <= RECHARGE_TIME_MS) {
        return _state;
    }
    const auto status = read_register(STATUS);
    if (status && (*status & CHARGING) != 0) {
        return _state;
    }
    return status && write_all({{CONTROL_0, direction}, {CONTROL_0, TAKE_MEASUREMENT}}) ? next : State::RECHARGE;
}

QX_Compass_MMC3416::State QX_Compass_MMC3416::collect()
{
    const auto status = read_register(STATUS);
    if (status && (*status & MEASUREMENT_DONE) == 0) {
        return _state;
    }
    std::array<uint8_t, 6> bytes{};
    if (!status || !read_block(DATA, bytes)) {
        return State::RECHARGE;
    }
    ByteReader in(bytes);
    const auto axis = [&in] { return static_cast<float>(in.u16_le() - ZERO_FIELD_COUNT) * MGAUSS_PER_COUNT; };
    const Vector3f reading{axis(), axis(), axis()};

    if (_state == State::READ_SET) {
        _set_reading = reading;
        return recharge(State::RESET);
    }
    if (_state == State::READ_RESET) {
        // The SET reading is offset plus field and the RESET reading offset minus field. With 300
        // and -100 the offset is 100 and the field 200.
        const Vector3f offset = (_set_reading + reading) * 0.5f;
        _offset = _offset.value_or(offset) * (1.0f - NEW_OFFSET_WEIGHT) + offset * NEW_OFFSET_WEIGHT;
        return deliver((_set_reading - reading) * 0.5f, true);
    }
    _single_readings = (_single_readings + 1) % READINGS_BETWEEN_PAIRS;
    // The sensor is still magnetised by RESET, so the field has its sign reversed and the reading
    // is subtracted from the offset. READ is entered only through `deliver`, which is first called
    // after `_offset` has been set.
    return deliver(*_offset - reading, _single_readings != 0);
}

QX_Compass_MMC3416::State QX_Compass_MMC3416::deliver(const Vector3f& field, bool measure_again)
{
    _last_sample_ms = QX_HAL::millis();
    accumulate_sample(field);
    return measure_again && _dev->write_register(CONTROL_0, TAKE_MEASUREMENT) ? State::READ : State::RECHARGE;
}
