/*
 * Drives the HMC5843 and HMC5883 in single-measurement mode. set_up() checks the id, measures the
 * chip's built-in test field to get a correction for each axis, and then requests the first
 * measurement. From there timer() collects one result and requests the next. The corrections are
 * not applied in timer() but when read() drains the samples.
 */
#include "sensors/inertial/compass/drivers/hmc5843.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t CONFIG_A = 0x00;
constexpr uint8_t NO_BIAS = 0x10;
constexpr uint8_t POSITIVE_BIAS = 0x11;
constexpr uint8_t TEMPERATURE_COMPENSATED_75HZ = 0x98;
constexpr uint8_t CONFIG_B = 0x01;
constexpr uint8_t GAIN_1090 = 0x20;
constexpr uint8_t GAIN_660 = 0x60;
constexpr uint8_t MODE = 0x02;
constexpr uint8_t SINGLE_MEASUREMENT = 0x01;
constexpr uint8_t DATA = 0x03;
constexpr uint8_t IDENTITY = 0x0A;
constexpr std::array<uint8_t, 3> ID{'H', '4', '3'};

constexpr int16_t OVERFLOW_COUNT = -4096;
constexpr float MGAUSS_PER_COUNT = 1000.0f / 1090.0f;
constexpr uint32_t MAX_SAMPLES = 14;

// These counts hold for GAIN_660, which measure_test_field() sets; a change of gain there needs
// new values here.
constexpr Vector3f TEST_FIELD_COUNTS{696.0f, 648.0f, 696.0f};
constexpr uint8_t MAX_TEST_ROUNDS = 25;
constexpr uint8_t GOOD_TEST_ROUNDS = 5;
constexpr uint16_t TEST_SETTLING_MS = 50;

/// A change of gain takes effect only after a further measurement.
constexpr uint8_t DISCARDED_TEST_ROUNDS = 2;

/// What each axis must be multiplied by, if that is believable.
std::optional<Vector3f> gain_correction(const Vector3f& test_reading)
{
    Vector3f ratios;
    for (unsigned axis = 0; axis < 3; axis++) {
        // The sign is dropped because read_sample() turns x and z round. On x, a reading of 580
        // gives 1.2 and is accepted, while 1000 gives 0.696 and is refused. A reading of zero
        // gives infinity and is refused too.
        ratios[axis] = std::fabs(TEST_FIELD_COUNTS[axis] / test_reading[axis]);
        if (ratios[axis] <= 0.7f || ratios[axis] >= 1.35f) {
            return std::nullopt;
        }
    }
    return ratios;
}

} // namespace

QX_Compass_HMC5843::QX_Compass_HMC5843()
    : QX_Compass_BusBackend({.device_type = 7, .period_us = 13'333, .retries = 3, .spi_read_flag = 0xC0})
{
}

bool QX_Compass_HMC5843::set_up()
{
    std::array<uint8_t, 3> id{};
    if (!read_block(IDENTITY, id) || id != ID) {
        return false;
    }
    if (!calibrate()) {
        hal.console->printf("HMC5843: Could not calibrate sensor\n");
        return false;
    }
    return write_all({{CONFIG_A, TEMPERATURE_COMPENSATED_75HZ}, {CONFIG_B, GAIN_1090}, {MODE, SINGLE_MEASUREMENT}});
}

void QX_Compass_HMC5843::announce() const
{
    hal.console->printf("HMC5843 found on bus 0x%x\n", static_cast<unsigned>(_dev->get_bus_id()));
}

/// A chip that measures but misses the test field, as near a magnet, is used with its nominal gains.
bool QX_Compass_HMC5843::calibrate()
{
    Vector3f sum;
    uint8_t readings = 0;
    uint8_t good_rounds = 0;
    // Each complete round waits 100 ms. The first two never count as good, so success takes at
    // least seven rounds, or 0.7 s, and 25 rounds take about 2.5 s.
    for (uint8_t round = 0; round < MAX_TEST_ROUNDS && good_rounds < GOOD_TEST_ROUNDS; round++) {
        const auto reading = measure_test_field();
        if (!reading) {
            continue;
        }
        readings++;
        if (const auto ratios = gain_correction(*reading); ratios && round >= DISCARDED_TEST_ROUNDS) {
            sum += *ratios;
            good_rounds++;
        }
    }
    // Needed on success and failure alike, or the test field would stay on.
    _dev->write_register(CONFIG_A, NO_BIAS);

    if (good_rounds < GOOD_TEST_ROUNDS) {
        // At least six readings must have come through; _scaling then keeps its factors of one.
        return readings > GOOD_TEST_ROUNDS;
    }
    _scaling = sum / GOOD_TEST_ROUNDS;
    return true;
}

std::optional<Vector3f> QX_Compass_HMC5843::measure_test_field()
{
    if (!_dev->write_register(CONFIG_A, POSITIVE_BIAS)) {
        return std::nullopt;
    }
    hal.scheduler->delay(TEST_SETTLING_MS);
    if (!write_all({{CONFIG_B, GAIN_660}, {MODE, SINGLE_MEASUREMENT}})) {
        return std::nullopt;
    }
    hal.scheduler->delay(TEST_SETTLING_MS);
    return read_sample();
}

/// In counts; nothing after an overflow.
std::optional<Vector3f> QX_Compass_HMC5843::read_sample()
{
    std::array<uint8_t, 6> bytes{};
    if (!read_block(DATA, bytes)) {
        return std::nullopt;
    }
    ByteReader in(bytes);
    // The chip sends x, z, y, so these reads must stay separate and in this order.
    const int32_t x = in.i16_be();
    const int32_t z = in.i16_be();
    const int32_t y = in.i16_be();
    // Compared before the signs change, as the marker is negative.
    if (x == OVERFLOW_COUNT || y == OVERFLOW_COUNT || z == OVERFLOW_COUNT) {
        return std::nullopt;
    }
    return Vector3i(-x, y, -z).to_float();
}

void QX_Compass_HMC5843::timer()
{
    const auto counts = read_sample();
    // Requested even after a failed read or an overflow, since without it the next call would find
    // no new measurement. It comes after the read, so that the finished result is fetched first.
    _dev->write_register(MODE, SINGLE_MEASUREMENT);
    if (!counts) {
        return;
    }
    // At 1090 counts per gauss, 545 counts are 500 mG.
    Vector3f field = *counts * MGAUSS_PER_COUNT;
    if (is_external()) {
        field.rotate(Rotation::YAW_90); // as the chip sits on the usual modules
    }
    accumulate_sample(field, MAX_SAMPLES);
}
