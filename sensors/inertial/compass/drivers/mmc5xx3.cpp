/*
 * Takes the chip through SET, RESET and a long run of single readings, one step per 1 ms timer
 * call. `step` sends the pending command or lets `collect` poll for a finished measurement, and
 * each path returns the state for the next call. The SET reading is kept until the RESET reading
 * arrives; `take_pair` then refines the offset, and `take_single` removes it from the readings
 * that follow.
 */
#include "sensors/inertial/compass/drivers/mmc5xx3.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"

#include <cstdio>

namespace {

constexpr uint8_t DATA = 0x00;
constexpr uint8_t STATUS = 0x08;
constexpr uint8_t MEASUREMENT_DONE = 0x01;
constexpr uint8_t CONTROL_0 = 0x09;
constexpr uint8_t TAKE_MEASUREMENT = 0x01;
constexpr uint8_t PULSE_SET = 0x08;
constexpr uint8_t PULSE_RESET = 0x10;
constexpr uint8_t CONTROL_1 = 0x0A;
constexpr uint8_t SOFT_RESET = 0x80;
constexpr uint8_t SHORTEST_MEASUREMENT = 0x03;
constexpr uint8_t PRODUCT_ID = 0x2F;
constexpr uint8_t ID = 0x30;

constexpr uint8_t ID_ATTEMPTS = 10;
constexpr int32_t ZERO_FIELD_COUNT = 32768;
constexpr float MGAUSS_PER_COUNT = 1000.0f / 4096.0f;
// With at most one reading per 1 ms call, 5001 of them take about five seconds or more.
constexpr uint16_t READINGS_BETWEEN_PAIRS = 5001;

} // namespace

QX_Compass_MMC5XX3::QX_Compass_MMC5XX3()
    : QX_Compass_BusBackend({.device_type = 19, .period_us = 1000, .retries = 1, .spi_read_flag = 0x80})
{
}

bool QX_Compass_MMC5XX3::set_up()
{
    // On SPI the chip often answers its first reads with zero.
    uint8_t id = 0;
    for (uint8_t attempt = 0; attempt < ID_ATTEMPTS && id == 0; attempt++) {
        id = read_register(PRODUCT_ID).value_or(0);
        hal.scheduler->delay(5);
    }
    if (id != ID) {
        std::printf("MMC5983 got unexpected product id: %d, expected: %d\n", id, ID);
        return false;
    }
    _dev->write_register(CONTROL_1, SOFT_RESET);
    hal.scheduler->delay(15);
    return _dev->write_register(CONTROL_1, SHORTEST_MEASUREMENT);
}

void QX_Compass_MMC5XX3::announce() const
{
    print_found_as_compass("MMC5983");
}

void QX_Compass_MMC5XX3::timer()
{
    _state = step();
}

/// Each step returns the next state. After a failed transfer the magnetisation is unknown, so all begins again.
QX_Compass_MMC5XX3::State QX_Compass_MMC5XX3::step()
{
    switch (_state) {
    // Pulse and measurement are separate states, so that a timer call lies between the two
    // commands.
    case State::SET:
        return command(PULSE_SET, State::MEASURE_SET);
    case State::MEASURE_SET:
        return command(TAKE_MEASUREMENT, State::READ_SET);
    case State::MEASURE_RESET:
        return command(TAKE_MEASUREMENT, State::READ_RESET);
    default:
        return collect();
    }
}

QX_Compass_MMC5XX3::State QX_Compass_MMC5XX3::command(uint8_t bits, State next)
{
    return _dev->write_register(CONTROL_0, bits) ? next : State::SET;
}

QX_Compass_MMC5XX3::State QX_Compass_MMC5XX3::collect()
{
    const auto status = read_register(STATUS);
    if (!status) {
        return State::SET;
    }
    if ((*status & MEASUREMENT_DONE) == 0) {
        return _state;
    }
    std::array<uint8_t, 6> bytes{};
    if (!read_block(DATA, bytes)) {
        if (_state == State::READ) {
            std::printf("cant read data\n");
        }
        return State::SET;
    }

    ByteReader in(bytes);
    // Subtracting a signed zero count lets readings below it become negative: a raw 28672 is 4096
    // below and gives -1000 mG.
    const auto axis = [&in] { return static_cast<float>(in.u16_be() - ZERO_FIELD_COUNT) * MGAUSS_PER_COUNT; };
    const Vector3f reading{axis(), axis(), axis()};
    if (_state == State::READ_SET) {
        _set_reading = reading;
        return command(PULSE_RESET, State::MEASURE_RESET);
    }
    return _state == State::READ_RESET ? take_pair(reading) : take_single(reading);
}

QX_Compass_MMC5XX3::State QX_Compass_MMC5XX3::take_pair(const Vector3f& reset_reading)
{
    // Here the RESET reading is offset plus field and the SET reading offset minus field. SET at
    // -100 and RESET at 300 give an offset of 100 and a field of 200.
    const Vector3f offset = (_set_reading + reset_reading) * 0.5f;
    // The first pair is taken as it is. After that old and new count half each, so an offset of
    // 100 followed by 120 becomes 110.
    _offset = (_offset.value_or(offset) + offset) * 0.5f;
    accumulate_sample((reset_reading - _set_reading) * 0.5f);

    const State next = command(TAKE_MEASUREMENT, State::READ);
    if (next != State::READ) {
        std::printf("failed to initiate measurement\n");
    }
    return next;
}

QX_Compass_MMC5XX3::State QX_Compass_MMC5XX3::take_single(const Vector3f& reading)
{
    // The chip is still magnetised by RESET, so the offset is subtracted with no change of sign.
    // READ follows only from `take_pair` or an earlier single reading, so `_offset` holds a value
    // here.
    accumulate_sample(reading - *_offset);
    if (++_single_readings < READINGS_BETWEEN_PAIRS) {
        return command(TAKE_MEASUREMENT, State::READ);
    }
    _single_readings = 0;
    return State::SET;
}
