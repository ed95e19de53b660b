/*
 * Answers I2C transfers as a converter with two registers. Writing three bytes to the config
 * register with the start bit set converts at once from the world's battery state, and the count
 * stays in _conversion until the next such write.
 */
#include "sim/chips/ads1115.h"

#include "sim/chips/converter.h"

namespace sim {
namespace {

constexpr uint8_t CONVERSION = 0;
constexpr uint8_t CONFIG = 1;
constexpr uint16_t CONFIG_START = 0x8000; // reads as 1 while no conversion runs

constexpr double FULL_SCALE_VOLTS[] = {6.144, 4.096, 2.048, 1.024, 0.512, 0.256, 0.256, 0.256};

enum Input { AIN0, AIN1, AIN2, AIN3, GROUND };
constexpr struct {
    Input positive;
    Input negative;
} SELECTIONS[] = {{AIN0, AIN1},   {AIN0, AIN3},   {AIN1, AIN3},   {AIN2, AIN3},
                  {AIN0, GROUND}, {AIN1, GROUND}, {AIN2, GROUND}, {AIN3, GROUND}};

constexpr double VOLTAGE_DIVIDER = 11.0;
constexpr double CURRENT_SENSOR_AMPS_PER_VOLT = 37.8788;
constexpr double CURRENT_SENSOR_OFFSET_VOLTS = 0.33;
constexpr double NOISE_VOLTS = 0.0002;

} // namespace

bool ADS1115::transfer(std::span<const uint8_t> send, std::span<uint8_t> receive)
{
    if (!send.empty()) {
        _selected = send[0];
    }
    if (send.size() == 3 && _selected == CONFIG) {
        _config = uint16_t(send[1] << 8 | send[2]);
        if (_config & CONFIG_START) {
            convert();
        }
    }
    // A conversion ends within the write that starts it, so the start bit can be forced to 1 on
    // each read of the config.
    store_big_endian(receive, _selected == CONVERSION ? uint16_t(_conversion) : _config | CONFIG_START);
    return true;
}

void ADS1115::convert()
{
    double volts[GROUND + 1] = {};
    volts[AIN2] = CURRENT_SENSOR_OFFSET_VOLTS + _world.battery_amps / CURRENT_SENSOR_AMPS_PER_VOLT;
    volts[AIN3] = _world.battery_volts / VOLTAGE_DIVIDER;

    // Bits 12 to 14 pick the pair: 0x8583 gives 0, which is AIN0 less AIN1.
    const auto [positive, negative] = SELECTIONS[_config >> 12 & 7];
    const double input_volts = volts[positive] - volts[negative] + _noise.sample(NOISE_VOLTS);
    // Bits 9 to 11 pick the range: 0x8583 gives 2, so 1.024 V of 2.048 V reads 16384.
    _conversion = to_count(input_volts / FULL_SCALE_VOLTS[_config >> 9 & 7] * 32768);
}

} // namespace sim
