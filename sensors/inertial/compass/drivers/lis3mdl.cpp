/*
 * Identifies the chip, sets it to free-running measurement and turns its raw counts into
 * milligauss. Set-up declares how many registers are to be checked and then writes them, and the
 * timer afterwards checks the next one on each call. The timer's 12.5 ms period matches the chip's
 * 80 Hz output.
 */
#include "sensors/inertial/compass/drivers/lis3mdl.h"

namespace {

constexpr uint8_t WHO_AM_I = 0x0F;
constexpr uint8_t ID = 0x3D;
constexpr uint8_t CTRL_REG1 = 0x20;
constexpr uint8_t XY_ULTRA_HIGH_PERFORMANCE_80HZ = 0xFC;
constexpr uint8_t CTRL_REG2 = 0x21;
constexpr uint8_t RANGE_4_GAUSS = 0x00;
constexpr uint8_t CTRL_REG3 = 0x22;
constexpr uint8_t CONTINUOUS = 0x00;
constexpr uint8_t CTRL_REG4 = 0x23;
constexpr uint8_t Z_ULTRA_HIGH_PERFORMANCE = 0x0C;
constexpr uint8_t CTRL_REG5 = 0x24;
constexpr uint8_t BLOCK_DATA_UPDATE = 0x40;
constexpr uint8_t STATUS = 0x27;
constexpr uint8_t DATA_READY = 0x08;
constexpr uint8_t DATA = 0x28;

// Must equal the number of registers that `set_up` passes to `write_all` with `true`.
constexpr uint8_t NUM_CHECKED_REGISTERS = 5;
// At the 4 gauss range 6842 counts are one gauss, so a count of 3421 becomes 500 mG.
constexpr float MGAUSS_PER_COUNT = 1000.0f / 6842.0f;

} // namespace

QX_Compass_LIS3MDL::QX_Compass_LIS3MDL()
    : QX_Compass_BusBackend({.device_type = 8, .period_us = 12'500, .retries = 3, .spi_read_flag = 0xC0})
{
}

bool QX_Compass_LIS3MDL::set_up()
{
    return read_register(WHO_AM_I) == ID && _dev->setup_checked_registers(NUM_CHECKED_REGISTERS) &&
           write_all({{CTRL_REG1, XY_ULTRA_HIGH_PERFORMANCE_80HZ},
                      {CTRL_REG2, RANGE_4_GAUSS},
                      {CTRL_REG3, CONTINUOUS},
                      {CTRL_REG4, Z_ULTRA_HIGH_PERFORMANCE},
                      {CTRL_REG5, BLOCK_DATA_UPDATE}},
                     true);
}

void QX_Compass_LIS3MDL::announce() const
{
    print_found_as_compass("LIS3MDL");
}

void QX_Compass_LIS3MDL::timer()
{
    if (const auto counts = any_bit_set(STATUS, DATA_READY) ? read_counts(DATA) : std::nullopt) {
        accumulate_sample(*counts * MGAUSS_PER_COUNT);
    }
    // Runs whether or not a sample was ready, so the checking goes on even when no data comes.
    _dev->check_next_register();
}
