/*
 * Keeps the PWM settings as registers and works out pulse lengths and the period from them on
 * demand, so a write shows in the next query. Writes enforce which settings may change only during
 * sleep.
 */
#include "sim/chips/pca9685.h"

#include <algorithm>

namespace sim {
namespace {

constexpr uint8_t MODE1 = 0x00;
constexpr uint8_t LED0_ON_L = 0x06;
constexpr uint8_t ALL_LED_ON_L = 0xFA;
constexpr uint8_t ALL_LED_OFF_H = 0xFD;
constexpr uint8_t PRE_SCALE = 0xFE;
constexpr size_t REGISTERS_PER_CHANNEL = 4;

constexpr uint8_t MODE1_SLEEP = 0x10;
constexpr uint8_t MODE1_AUTO_INCREMENT = 0x20;
constexpr uint8_t MODE1_EXTCLK = 0x40;
constexpr uint8_t MODE1_RESTART = 0x80;

constexpr unsigned FULLY = 0x1000;
constexpr unsigned COUNTS_PER_PERIOD = 4096;
constexpr uint8_t MIN_PRESCALE = 3;
constexpr uint8_t POWER_ON_PRESCALE = 0x1E;
constexpr double INTERNAL_CLOCK_MHZ = 25.0;
constexpr double EXTERNAL_CLOCK_MHZ = 24.576;

} // namespace

PCA9685::PCA9685() : RegisterChip(Bus::I2C)
{
    _registers[MODE1] = MODE1_SLEEP;
    _registers[PRE_SCALE] = POWER_ON_PRESCALE;
    // Sets the fully-off bit of all channels through the broadcast registers. The class name makes
    // plain that no override is called during construction.
    PCA9685::write(ALL_LED_OFF_H, FULLY >> 8);
}

void PCA9685::write(uint8_t reg, uint8_t value)
{
    // Taken before the write, so a write that starts sleep cannot also choose the external clock.
    const bool asleep = _registers[MODE1] & MODE1_SLEEP;
    if (reg == MODE1) {
        // The external clock can be chosen only during sleep, and then stays chosen.
        const uint8_t clock = (_registers[MODE1] | (asleep ? value : 0)) & MODE1_EXTCLK;
        _registers[MODE1] = (value & ~(MODE1_EXTCLK | MODE1_RESTART)) | clock;
    } else if (reg == PRE_SCALE) {
        // Ignored while awake, and values below 3 become 3.
        _registers[PRE_SCALE] = asleep ? std::max(value, MIN_PRESCALE) : _registers[PRE_SCALE];
    } else if (reg >= ALL_LED_ON_L && reg <= ALL_LED_OFF_H) {
        for (size_t channel = 0; channel < CHANNELS; channel++) {
            // A broadcast goes to the same byte of each channel: 0xFD reaches 0x09, 0x0D and so
            // on.
            _registers[LED0_ON_L + channel * REGISTERS_PER_CHANNEL + (reg - ALL_LED_ON_L)] = value;
        }
    } else {
        _registers[reg] = value;
    }
}

uint8_t PCA9685::register_after(uint8_t reg) const
{
    return _registers[MODE1] & MODE1_AUTO_INCREMENT ? uint8_t(reg + 1) : reg;
}

double PCA9685::period_us() const
{
    const double clock_mhz = _registers[MODE1] & MODE1_EXTCLK ? EXTERNAL_CLOCK_MHZ : INTERNAL_CLOCK_MHZ;
    // A prescale of 121 at 25 MHz gives 4096 * 122 / 25, about 19988 us.
    return COUNTS_PER_PERIOD * (_registers[PRE_SCALE] + 1) / clock_mhz;
}

double PCA9685::programmed_pulse_us(size_t channel) const
{
    const uint8_t* const counts = &_registers.at(LED0_ON_L + channel * REGISTERS_PER_CHANNEL);
    const unsigned on = counts[0] | counts[1] << 8;
    const unsigned off = counts[2] | counts[3] << 8;
    // Fully off is tested first, so it wins over fully on.
    if ((_registers[MODE1] & MODE1_SLEEP) || (off & FULLY)) {
        return 0;
    }
    // The unsigned difference wraps for a pulse that spans the period's end: on at 4000 and off at
    // 300 gives 396 counts.
    return on & FULLY ? period_us() : period_us() * ((off - on) % COUNTS_PER_PERIOD) / COUNTS_PER_PERIOD;
}

} // namespace sim
