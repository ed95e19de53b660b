/*
 * Simulates two water sensors that share a command protocol: one command converts, another reads
 * the result, and others read the calibration words. PromSensor handles the commands and leaves
 * the conversion to the sensor, which searches its own count-to-reading formula for the raw count
 * that matches the world's water. A driver that applies the same formula to the same words gets
 * the reading back.
 */
#include "sim/chips/water_sensors.h"

#include "sim/chips/converter.h"

#include <utility>

namespace sim {
namespace {

constexpr uint8_t READ_RESULT = 0x00;
constexpr uint8_t RESET = 0x1E;
constexpr uint8_t CONVERT = 0x40;
constexpr uint8_t CONVERT_D2 = 0x10;
constexpr uint8_t CONVERT_OPTIONS = 0x1F;
constexpr uint8_t READ_PROM = 0xA0;
constexpr uint8_t PROM_ADDRESS = 0x0F;

// Both 0 and all ones mean that a conversion failed.
constexpr uint32_t MIN_COUNT = 1;
constexpr uint32_t MAX_COUNT = 0xFFFFFE;

constexpr double NOISE_C = 0.01;

namespace ms5837 {

constexpr uint16_t CRC_AND_VERSION = 0x9340;
constexpr uint16_t C1 = 34982, C2 = 36352, C3 = 20328, C4 = 22354, C5 = 26646, C6 = 26146;
constexpr double NOISE_PA = 20.0;
constexpr double BIAS_PA = 50.0;

double temperature_difference(uint32_t d2)
{
    // Zero at the reference point of 20 degrees C, which is a count of 26646 * 256 = 6821376.
    return d2 - C5 * 256.0;
}

/// Hundredths of a degree above 20 degrees, before the correction for cold.
double warmth(uint32_t d2)
{
    return temperature_difference(d2) * C6 / 0x1p23;
}

double temperature_c(uint32_t d2)
{
    // The clamp limits the correction to readings below 20 degrees. As it is squared, it sets in
    // without a step.
    const double cold_dt = std::min(temperature_difference(d2), 0.0);
    return 20 + (warmth(d2) - 3 * cold_dt * cold_dt / 0x1p33) / 100;
}

double pressure_pa(uint32_t d1, uint32_t d2)
{
    const double dt = temperature_difference(d2);
    const double cold = std::min(warmth(d2), 0.0);
    const double offset = C2 * 0x1p16 + C4 * dt / 0x1p7 - 3 * cold * cold / 2;
    const double sensitivity = C1 * 0x1p15 + C3 * dt / 0x1p8 - 5 * cold * cold / 8;
    // The division yields tenths of a millibar, and the 10 turns them into pascals.
    return (d1 * sensitivity / 0x1p21 - offset) / 0x1p13 * 10;
}

} // namespace ms5837

namespace tsys01 {

constexpr uint16_t K0 = 40781, K1 = 32791, K2 = 36016, K3 = 24926, K4 = 28446;

double temperature_c(uint32_t count)
{
    const double x = count / 256.0;
    return (((-2e-21 * K4 * x + 4e-16 * K3) * x - 2e-11 * K2) * x + 1e-6 * K1) * x - 1.5e-2 * K0;
}

} // namespace tsys01
} // namespace

bool PromSensor::transfer(std::span<const uint8_t> send, std::span<uint8_t> receive)
{
    if (!send.empty()) {
        // Kept between transfers, so the read may come in a transfer of its own after the command.
        _command = send.front();
        if (_command == RESET) {
            _result = 0;
        } else if ((_command & ~CONVERT_OPTIONS) == CONVERT) {
            // The low five bits are options, so 0x4A and 0x5A both convert, and only the second
            // asks for D2.
            _result = convert(_command);
        }
    }
    if (receive.empty()) {
        return true;
    }
    if (_command == READ_RESULT) {
        // Reading takes the result away: a second read without a new conversion gives 0, which
        // counts as a failed one.
        store_big_endian(receive, std::exchange(_result, 0));
        return true;
    }
    if ((_command & ~PROM_ADDRESS) == READ_PROM) {
        // Words lie two addresses apart, so 0xA6 reads word 3.
        store_big_endian(receive, _prom[(_command & PROM_ADDRESS) / 2]);
        return true;
    }
    // Reading after any other command, such as a reset or a conversion, fails the transfer.
    return false;
}

MS5837::MS5837(const World& world, Noise noise)
    : PromSensor(world, noise,
                 {ms5837::CRC_AND_VERSION, ms5837::C1, ms5837::C2, ms5837::C3, ms5837::C4, ms5837::C5, ms5837::C6}),
      _bias_pa(_noise.sample(ms5837::BIAS_PA))
{
}

uint32_t MS5837::convert(uint8_t command)
{
    // While frozen, the counts of the last conversion keep being returned. Otherwise either
    // command renews both counts, so a pressure and a temperature asked for in turn come from
    // separate measurements.
    if (!_frozen) {
        // The pressure follows the true temperature, not the noise of its reading.
        const auto d2_for = [](double temperature_c) {
            return count_for(temperature_c, MIN_COUNT, MAX_COUNT, ms5837::temperature_c);
        };
        const uint32_t true_d2 = d2_for(_world.water_temperature_c);
        const double sensed_pa = _world.water_pressure_pa() + _bias_pa + _noise.sample(ms5837::NOISE_PA);
        _temperature_count = d2_for(_world.water_temperature_c + _noise.sample(NOISE_C));
        _pressure_count = count_for(sensed_pa, MIN_COUNT, MAX_COUNT,
                                    [true_d2](uint32_t d1) { return ms5837::pressure_pa(d1, true_d2); });
    }
    // A forced count replaces only the pressure, and does so even while frozen.
    return command & CONVERT_D2 ? _temperature_count : _forced_pressure_count.value_or(_pressure_count);
}

// The words run from K4 down to K0, after one that is 0: 0xA2 reads K4 and 0xAA reads K0.
TSYS01::TSYS01(const World& world, Noise noise)
    : PromSensor(world, noise, {0, tsys01::K4, tsys01::K3, tsys01::K2, tsys01::K1, tsys01::K0})
{
}

uint32_t TSYS01::convert(uint8_t)
{
    if (_forced_count) {
        return *_forced_count;
    }
    return count_for(_world.water_temperature_c + _noise.sample(NOISE_C), MIN_COUNT, MAX_COUNT, tsys01::temperature_c);
}

} // namespace sim
