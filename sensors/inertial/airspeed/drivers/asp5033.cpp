/*
 * Starts an ASP5033 at the first of two addresses that passes the identity check, then collects
 * pressure and temperature from the bus timer. A tick without the ready bit or with a failed read
 * adds nothing, so the averages hold complete readings only.
 */
#include "sensors/inertial/airspeed/drivers/asp5033.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t ADDRESSES[] = {0x6C, 0x6D};
constexpr uint8_t RETRIES = 2;
constexpr uint32_t PERIOD_US = 12'500;

constexpr uint8_t REG_ID = 0x01;
constexpr uint8_t REG_DATA = 0x06;
constexpr uint8_t REG_COMMAND = 0x30;
constexpr uint8_t REG_SET_ID = 0xA4;

constexpr uint8_t TEST_ID = 0x66;
constexpr uint8_t START_MEASUREMENT = 0x0A;
constexpr uint8_t DATA_READY = 0x08;
constexpr float COUNTS_PER_PA = 128;
constexpr float COUNTS_PER_DEGREE = 256;

} // namespace

bool QX_Airspeed_ASP5033::init()
{
    for (const uint8_t address : ADDRESSES) {
        if (probe(get_bus(), address, RETRIES, PERIOD_US)) {
            return true;
        }
    }
    return false;
}

/// The chip has no identity of its own, but shows the one that it is given.
bool QX_Airspeed_ASP5033::start_chip()
{
    // A failed read is an empty optional, which equals neither 0 nor TEST_ID, so a bus error ends
    // the check with false.
    return read_byte(REG_SET_ID) == 0 && _device->write_register(REG_SET_ID, TEST_ID) && read_byte(REG_ID) == TEST_ID;
}

void QX_Airspeed_ASP5033::timer()
{
    _device->write_register(REG_COMMAND, START_MEASUREMENT);
    uint8_t data[5];
    if ((read_byte(REG_COMMAND).value_or(0) & DATA_READY) == 0 ||
        !_device->read_registers(REG_DATA, data, sizeof(data))) {
        return;
    }
    ByteReader in(data);
    // Signed: bytes FF FF 80 are -128 counts, or -1 Pa.
    const float pressure_pa = static_cast<float>(in.i24_be()) / COUNTS_PER_PA;
    add_sample(pressure_pa, in.i16_be() / COUNTS_PER_DEGREE);
}

std::optional<uint8_t> QX_Airspeed_ASP5033::read_byte(uint8_t reg)
{
    uint8_t value = 0;
    return _device->read_registers(reg, &value, 1) ? std::optional(value) : std::nullopt;
}
