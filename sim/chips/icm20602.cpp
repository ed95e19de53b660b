/*
 * Simulates an inertial sensor that samples on a clock of its own and is read through registers.
 * Each call of run_one_millisecond turns the hull's motion into 14-byte samples, queues them if
 * the FIFO is on, and copies the last one to the data registers. The host's reads then drain the
 * queue byte by byte. The range, filter and FIFO settings are looked up in the registers for each
 * step, so a write takes effect from the next sample on.
 */
#include "sim/chips/icm20602.h"

#include "sim/chips/converter.h"

namespace sim {
namespace {

constexpr uint8_t CONFIG = 0x1A;
constexpr uint8_t GYRO_CONFIG = 0x1B;
constexpr uint8_t ACCEL_CONFIG = 0x1C;
constexpr uint8_t FIFO_EN = 0x23;
constexpr uint8_t INT_STATUS = 0x3A;
constexpr uint8_t ACCEL_XOUT_H = 0x3B;
constexpr uint8_t USER_CTRL = 0x6A;
constexpr uint8_t PWR_MGMT_1 = 0x6B;
constexpr uint8_t FIFO_COUNTH = 0x72;
constexpr uint8_t FIFO_R_W = 0x74;
constexpr uint8_t WHO_AM_I = 0x75;

constexpr uint8_t IDENTITY = 0x12;
constexpr uint8_t CONFIG_LOW_PASS = 0x07;
constexpr uint8_t INT_STATUS_DATA_READY = 0x01;
constexpr uint8_t USER_CTRL_FIFO_RESET = 0x04;
constexpr uint8_t USER_CTRL_FIFO_ENABLE = 0x40;
constexpr uint8_t PWR_MGMT_1_SLEEP = 0x40;
constexpr uint8_t PWR_MGMT_1_RESET = 0x80;

constexpr size_t UNFILTERED_SAMPLES_PER_MS = 8;
constexpr size_t VISIBLE_SAMPLES = 32;
constexpr size_t WAITING_SAMPLES = 4000;

// At the narrowest range; each step of the range setting halves them.
constexpr double COUNTS_PER_RADS = 131.2 / RADIANS_PER_DEGREE;
constexpr double COUNTS_PER_MSS = 16384 / GRAVITY_MSS;

constexpr double COUNTS_PER_DEGREE_C = 326.8;
constexpr double ZERO_COUNT_TEMPERATURE_C = 25.0;

constexpr double GYRO_NOISE_RADS = 0.004;
constexpr double ACCEL_NOISE_MSS = 0.05;
constexpr double GYRO_BIAS_RADS = 0.0005;
constexpr double ACCEL_BIAS_MSS = 0.01;

/// The chip lies face down, with its X axis toward the stern.
Vector to_chip_axes(const Vector& body)
{
    return {-body.x, -body.y, body.z};
}

double range_divisor(uint8_t config)
{
    // Bits 3 and 4 hold the range setting: 0x18 gives 3, so the counts per unit are divided by 8.
    return 1 << (config >> 3 & 3);
}

} // namespace

ICM20602::ICM20602(const World& world, Noise noise) : RegisterChip(Bus::SPI), _world(world), _noise(noise)
{
    gyro_bias_rads = _noise.vector(GYRO_BIAS_RADS);
    accel_bias_mss = _noise.vector(ACCEL_BIAS_MSS);
    reset();
}

void ICM20602::reset()
{
    _registers = {};
    _registers[WHO_AM_I] = IDENTITY;
    // The chip starts asleep, and takes no samples until the host clears this bit.
    _registers[PWR_MGMT_1] = PWR_MGMT_1_SLEEP;
    clear_fifo();
}

void ICM20602::clear_fifo()
{
    _fifo.clear();
    // The offset belongs to the sample at the front, so it must go back to 0 with the queue.
    // Otherwise the byte count in read would wrap below zero.
    _bytes_read_of_first = 0;
}

void ICM20602::run_one_millisecond()
{
    if (_registers[PWR_MGMT_1] & PWR_MGMT_1_SLEEP) {
        return;
    }
    const bool filling = (_registers[USER_CTRL] & USER_CTRL_FIFO_ENABLE) && _registers[FIFO_EN] != 0;
    const size_t samples = _registers[CONFIG] & CONFIG_LOW_PASS ? 1 : UNFILTERED_SAMPLES_PER_MS;
    const Vector specific_force_mss = _world.hull.specific_force_mss();
    Sample sample{};
    for (size_t i = 0; i < samples; i++) {
        sample = measure(specific_force_mss);
        if (filling) {
            _fifo.push_back(sample);
        }
    }
    // Bounds the queue when the host stops reading, and drops the oldest samples first. At 8
    // samples per millisecond, 4000 are half a second.
    while (_fifo.size() > WAITING_SAMPLES) {
        _fifo.pop_front();
    }
    std::copy(sample.begin(), sample.end(), &_registers[ACCEL_XOUT_H]);
    _registers[INT_STATUS] |= INT_STATUS_DATA_READY;
}

ICM20602::Sample ICM20602::measure(const Vector& specific_force_mss)
{
    const Vector accel = to_chip_axes(specific_force_mss + accel_bias_mss + _noise.vector(ACCEL_NOISE_MSS)) *
                         (COUNTS_PER_MSS / range_divisor(_registers[ACCEL_CONFIG]));
    const Vector gyro = to_chip_axes(_world.hull.rate_rads() + gyro_bias_rads + _noise.vector(GYRO_NOISE_RADS)) *
                        (COUNTS_PER_RADS / range_divisor(_registers[GYRO_CONFIG]));
    // 35 degrees C gives 3268 counts.
    const double temperature = (_world.enclosure_temperature_c - ZERO_COUNT_TEMPERATURE_C) * COUNTS_PER_DEGREE_C;

    Sample sample{};
    size_t offset = 0;
    // This order is the register layout from ACCEL_XOUT_H on, so the same 14 bytes serve both the
    // FIFO and the registers.
    for (const double value : {accel.x, accel.y, accel.z, temperature, gyro.x, gyro.y, gyro.z}) {
        store_big_endian(std::span(sample).subspan(offset, 2), uint16_t(to_count(value)));
        offset += 2;
    }
    return sample;
}

uint8_t ICM20602::read(uint8_t reg)
{
    if (reg == FIFO_R_W) {
        return pop_fifo_byte();
    }
    if (reg == FIFO_COUNTH) {
        // Counts only the bytes still unread: 40 waiting samples show as 32, so 448 bytes, or 443
        // once 5 bytes of the first are read.
        const size_t bytes = std::min(_fifo.size(), VISIBLE_SAMPLES) * sizeof(Sample) - _bytes_read_of_first;
        // Both bytes are stored when the high one is read, so the low byte that follows belongs to
        // the same count.
        store_big_endian(registers(FIFO_COUNTH, 2), uint32_t(bytes));
    }
    return _registers[reg];
}

uint8_t ICM20602::pop_fifo_byte()
{
    if (_fifo.empty()) {
        // An empty FIFO gives a filler byte and leaves the offset at 0.
        return 0xFF;
    }
    const uint8_t byte = _fifo.front()[_bytes_read_of_first++];
    // A sample leaves the queue only after its last byte, so a host may split it over several
    // transfers.
    if (_bytes_read_of_first == sizeof(Sample)) {
        _fifo.pop_front();
        _bytes_read_of_first = 0;
    }
    return byte;
}

void ICM20602::write(uint8_t reg, uint8_t value)
{
    if (reg == PWR_MGMT_1 && (value & PWR_MGMT_1_RESET)) {
        reset();
    } else if (reg == USER_CTRL && (value & USER_CTRL_FIFO_RESET)) {
        clear_fifo();
        // The reset bit clears itself, while the other bits are kept, so one write can empty the
        // FIFO and enable it.
        _registers[reg] = value & ~USER_CTRL_FIFO_RESET;
    } else if (reg != WHO_AM_I) {
        _registers[reg] = value;
    }
}

uint8_t ICM20602::register_after(uint8_t reg) const
{
    // The FIFO register stays selected, so a burst read drains the queue instead of running on
    // into WHO_AM_I.
    return reg == FIFO_R_W ? reg : uint8_t(reg + 1);
}

} // namespace sim
