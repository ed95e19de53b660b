/*
 * Recognises the chip by its power-on cycle counts, starts continuous measurement on all axes and
 * converts the 24-bit results to milligauss. `set_up` writes eight registers as checked ones, and
 * `timer` then checks the next one at each call, with or without a new sample.
 */
#include "sensors/inertial/compass/drivers/rm3100.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t CONTINUOUS_MODE = 0x01;
constexpr uint8_t CONTINUOUS_ALL_AXES = 0x71;
constexpr uint8_t CYCLE_COUNTS = 0x04;
constexpr uint8_t UPDATE_RATE = 0x0B;
constexpr uint8_t RATE_150HZ = 0x94;
constexpr uint8_t DATA = 0x24;
constexpr uint8_t STATUS = 0x34;
constexpr uint8_t DATA_READY = 0x80;

/// A big-endian 200 for each axis, as at power-on. The chip has no identity register, so this must do for one.
constexpr std::array<uint8_t, 6> DEFAULT_CYCLE_COUNTS{0x00, 0xC8, 0x00, 0xC8, 0x00, 0xC8};

constexpr uint8_t NUM_CHECKED_REGISTERS = 8;
// At 200 cycles the chip gives 75 counts per microtesla, and a microtesla is 10 mG, so 750 counts
// are 100 mG.
constexpr float MGAUSS_PER_COUNT = 10.0f / 75.0f;

} // namespace

QX_Compass_RM3100::QX_Compass_RM3100()
    : QX_Compass_BusBackend({.device_type = 17, .period_us = 12'500, .retries = 3, .spi_read_flag = 0x80})
{
}

bool QX_Compass_RM3100::set_up()
{
    std::array<uint8_t, 6> cycle_counts{};
    // The order matters: no register is written until the cycle counts have matched.
    bool ok = read_block(CYCLE_COUNTS, cycle_counts) && cycle_counts == DEFAULT_CYCLE_COUNTS &&
              _dev->setup_checked_registers(NUM_CHECKED_REGISTERS) &&
              write_all({{UPDATE_RATE, RATE_150HZ}, {CONTINUOUS_MODE, CONTINUOUS_ALL_AXES}}, true);
    for (uint8_t i = 0; ok && i < cycle_counts.size(); i++) {
        // The chip already holds these values. Writing them back puts all six under the register
        // check, which with the two above makes NUM_CHECKED_REGISTERS.
        ok = _dev->write_register(CYCLE_COUNTS + i, cycle_counts[i], true);
    }
    return ok;
}

void QX_Compass_RM3100::announce() const
{
    hal.console->printf("RM3100: Found at address 0x%x as compass %u\n", unsigned{_dev->get_bus_address()},
                        unsigned{instance()});
}

void QX_Compass_RM3100::timer()
{
    std::array<uint8_t, 9> bytes{};
    if (any_bit_set(STATUS, DATA_READY) && read_block(DATA, bytes)) {
        ByteReader in(bytes);
        accumulate_sample(Vector3i{in.i24_be(), in.i24_be(), in.i24_be()}.to_float() * MGAUSS_PER_COUNT);
    }
    _dev->check_next_register();
}
