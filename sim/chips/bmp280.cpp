/*
 * Simulates a barometer by running its compensation formulas backwards: it searches for the raw
 * counts that a driver, using the same calibration words, will turn back into the world's
 * enclosure temperature and pressure. The constructor publishes those words, and a read of the
 * first pressure register in normal mode takes a new measurement.
 */
#include "sim/chips/bmp280.h"

#include "sim/chips/converter.h"

namespace sim {
namespace {

constexpr uint8_t CALIBRATION = 0x88;
constexpr uint8_t CHIP_ID = 0xD0;
constexpr uint8_t CTRL_MEAS = 0xF4;
constexpr uint8_t PRESS_MSB = 0xF7;
constexpr uint8_t TEMP_MSB = 0xFA;

constexpr uint8_t IDENTITY = 0x58;
constexpr uint8_t NORMAL_MODE = 0x03;
constexpr uint32_t MAX_COUNT = 0xFFFFF;

constexpr int T1 = 27504, T2 = 26435, T3 = -1000;
constexpr int P1 = 36477, P2 = -10685, P3 = 3024, P4 = 2855, P5 = 140, P6 = -7, P7 = 15500, P8 = -14600, P9 = 6000;
constexpr double FINE_PER_DEGREE_C = 5120;

constexpr double NOISE_PA = 1.5;
constexpr double BIAS_PA = 10.0;
constexpr double NOISE_C = 0.01;

// Dividing the result by 5120 gives degrees: count 519888 gives about 128422, or 25.08 degrees C.
double fine_temperature(uint32_t count)
{
    const double offset = count / 16.0 - T1;
    return offset * T2 / 0x1p10 + offset * offset * T3 / 0x1p26;
}

double pressure_pa(uint32_t count, double fine)
{
    const double t = fine / 2 - 64000;
    const double offset = t * t * P6 / 0x1p29 + t * P5 / 0x1p13 + P4 * 16.0;
    const double sensitivity = (1 + (P3 * t * t / 0x1p19 + P2 * t) / 0x1p34) * P1;
    const double p = (0x1p20 - count - offset) * 6250 / sensitivity;
    return p + (P9 * p * p / 0x1p31 + P8 * p / 0x1p15 + P7) / 16;
}

} // namespace

BMP280::BMP280(const World& world, Noise noise)
    : RegisterChip(Bus::I2C), _world(world), _noise(noise), _bias_pa(_noise.sample(BIAS_PA))
{
    _registers[CHIP_ID] = IDENTITY;
    uint8_t reg = CALIBRATION;
    for (const int word : {T1, T2, T3, P1, P2, P3, P4, P5, P6, P7, P8, P9}) {
        // Negative words keep their low 16 bits in two's complement: -1000 is stored as 18 FC.
        store_little_endian(registers(reg, 2), uint32_t(word));
        reg += 2;
    }
}

uint8_t BMP280::read(uint8_t reg)
{
    // Measuring only here lets a burst of six registers return pressure and temperature from one
    // measurement.
    if (reg == PRESS_MSB && (_registers[CTRL_MEAS] & NORMAL_MODE) == NORMAL_MODE) {
        measure();
    }
    return _registers[reg];
}

void BMP280::measure()
{
    const double temperature_c = _world.enclosure_temperature_c + _noise.sample(NOISE_C);
    const uint32_t temperature_count = count_for(temperature_c * FINE_PER_DEGREE_C, 0, MAX_COUNT, fine_temperature);
    // The pressure search needs the temperature as the driver will decode it, so this uses the
    // rounded count.
    const double fine = fine_temperature(temperature_count);

    // The count falls as the pressure rises.
    const double sensed_pa = _world.enclosure_pressure_pa + _bias_pa + _noise.sample(NOISE_PA);
    // Negating both target and reading gives count_for the rising function that its binary search
    // needs.
    const uint32_t pressure_count =
        count_for(-sensed_pa, 0, MAX_COUNT, [fine](uint32_t count) { return -pressure_pa(count, fine); });

    // The 20-bit count fills the three bytes from the top: 0x7EED0 becomes 7E ED 00.
    store_big_endian(registers(PRESS_MSB, 3), pressure_count << 4);
    store_big_endian(registers(TEMP_MSB, 3), temperature_count << 4);
}

} // namespace sim
