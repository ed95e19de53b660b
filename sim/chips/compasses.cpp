/*
 * Simulates two compasses that turn the world's magnetic field, with a bias fixed at construction
 * and fresh noise, into counts in their data registers. The AK09916 measures when its status is
 * read in a new 10 ms period, while the MMC5983 measures as soon as a write asks for it. Each
 * turns the body axes into its own mounting and sets its status register after the data.
 */
#include "sim/chips/compasses.h"

#include "sim/chips/converter.h"

namespace sim {
namespace {

constexpr double BIAS_GAUSS = 0.0005;

namespace ak09916 {

constexpr uint8_t COMPANY_ID = 0x00;
constexpr uint8_t DEVICE_ID = 0x01;
constexpr uint8_t STATUS1 = 0x10;
constexpr uint8_t DATA = 0x11;
constexpr uint8_t STATUS2 = 0x18;
constexpr uint8_t CONTROL2 = 0x31;
constexpr uint8_t CONTROL3 = 0x32;

constexpr uint8_t COMPANY = 0x48;
constexpr uint8_t IDENTITY = 0x09;
constexpr uint8_t STATUS1_DATA_READY = 0x01;
constexpr uint8_t CONTROL2_CONTINUOUS_100HZ = 0x08;
constexpr uint8_t CONTROL3_RESET = 0x01;

constexpr uint64_t PERIOD_US = 10000;
constexpr double COUNTS_PER_GAUSS = 1 / 0.0015;
constexpr double NOISE_GAUSS = 0.002;

} // namespace ak09916

namespace mmc5983 {

constexpr uint8_t DATA = 0x00;
constexpr uint8_t STATUS = 0x08;
constexpr uint8_t CONTROL0 = 0x09;
constexpr uint8_t CONTROL1 = 0x0A;
constexpr uint8_t PRODUCT_ID = 0x2F;

constexpr uint8_t IDENTITY = 0x30;
constexpr uint8_t STATUS_MEASURED = 0x01;
constexpr uint8_t CONTROL0_MEASURE = 0x01;
constexpr uint8_t CONTROL0_SET = 0x08;
constexpr uint8_t CONTROL0_RESET = 0x10;
constexpr uint8_t CONTROL1_SOFTWARE_RESET = 0x80;

constexpr int ZERO_FIELD_COUNT = 32768;
constexpr double COUNTS_PER_GAUSS = 4096;
constexpr double NOISE_GAUSS = 0.0006;
constexpr double BRIDGE_OFFSET_GAUSS = 0.2;

} // namespace mmc5983
} // namespace

AK09916::AK09916(const World& world, Noise noise)
    : RegisterChip(Bus::I2C), _world(world), _noise(noise), _bias_gauss(_noise.vector(BIAS_GAUSS))
{
    reset();
}

// Clears the mode as well, so measuring stops until CONTROL2 is written again. The bias survives.
void AK09916::reset()
{
    _registers = {};
    _registers[ak09916::COMPANY_ID] = ak09916::COMPANY;
    _registers[ak09916::DEVICE_ID] = ak09916::IDENTITY;
}

// Only CONTROL2 keeps what is written. The reset bit acts without being stored, and other writes
// are dropped.
void AK09916::write(uint8_t reg, uint8_t value)
{
    using namespace ak09916;
    if (reg == CONTROL3 && (value & CONTROL3_RESET)) {
        reset();
    } else if (reg == CONTROL2) {
        _registers[reg] = value;
        // Makes the first data wait for the next period boundary: a mode written at 12345 us gives
        // data from 20000 us on.
        _last_period = _world.time_us / PERIOD_US;
    }
}

uint8_t AK09916::read(uint8_t reg)
{
    using namespace ak09916;
    const uint64_t period = _world.time_us / PERIOD_US;
    if (reg == STATUS1 && _registers[CONTROL2] == CONTROL2_CONTINUOUS_100HZ && period != _last_period) {
        _last_period = period;
        measure();
    } else if (reg == STATUS2) {
        // Reading STATUS2 ends a readout, so STATUS1 then shows no data until a new period. A
        // nine-byte burst from STATUS1 passes through the data and ends here.
        _registers[STATUS1] = 0;
    }
    return _registers[reg];
}

void AK09916::measure()
{
    using namespace ak09916;
    const Vector body = (_world.magnetic_field_gauss() + _bias_gauss + _noise.vector(NOISE_GAUSS)) * COUNTS_PER_GAUSS;

    // The chip's X axis points to port, and its Y axis ahead.
    uint8_t reg = DATA;
    // Before bias and noise, a field of 0.3 gauss straight ahead gives 200 in the second word and
    // 0 in the others.
    for (const double value : {-body.y, body.x, body.z}) {
        store_little_endian(registers(reg, 2), uint16_t(to_count(value)));
        reg += 2;
    }
    _registers[STATUS1] = STATUS1_DATA_READY;
}

MMC5983::MMC5983(const World& world, Noise noise)
    : RegisterChip(Bus::SPI), _world(world), _noise(noise), _bias_gauss(_noise.vector(BIAS_GAUSS)),
      _bridge_offset_gauss(_noise.vector(mmc5983::BRIDGE_OFFSET_GAUSS))
{
    _registers[mmc5983::PRODUCT_ID] = mmc5983::IDENTITY;
}

void MMC5983::write(uint8_t reg, uint8_t value)
{
    using namespace mmc5983;
    if (reg == CONTROL1 && (value & CONTROL1_SOFTWARE_RESET)) {
        _registers[STATUS] = 0;
    }
    if (reg != CONTROL0) {
        return;
    }
    // The pulse comes before the measurement, so one write can ask for both and measure with the
    // new polarity. SET wins if both pulse bits are given.
    if (value & (CONTROL0_SET | CONTROL0_RESET)) {
        _polarity = value & CONTROL0_SET ? -1 : 1;
    }
    if (value & CONTROL0_MEASURE) {
        measure();
    }
}

void MMC5983::measure()
{
    using namespace mmc5983;
    // The polarity must not touch the bridge offset, or the pulses could not separate the two.
    // With a field of 0.5 and an offset of 0.2, SET reads -0.3 and RESET reads 0.7: half the
    // difference is the field, and half the sum is the offset.
    const Vector field_gauss = (_world.magnetic_field_gauss() + _bias_gauss) * _polarity;
    const Vector body = (field_gauss + _bridge_offset_gauss + _noise.vector(NOISE_GAUSS)) * COUNTS_PER_GAUSS;

    // The chip's X axis points astern, and its Y axis to port.
    uint8_t reg = DATA;
    for (const double value : {-body.x, -body.y, body.z}) {
        // to_count saturates at -32768 and 32767, so the sum stays within 0 to 65535 and fits the
        // two bytes.
        store_big_endian(registers(reg, 2), uint32_t(to_count(value) + ZERO_FIELD_COUNT));
        reg += 2;
    }
    _registers[STATUS] = STATUS_MEASURED;
}

} // namespace sim
