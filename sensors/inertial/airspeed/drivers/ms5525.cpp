/*
 * Drives an MS5525 by alternating conversions: one of temperature, then four of pressure, each
 * started at the end of one timer tick and read on a later one. start_chip() must load the PROM
 * first, because convert() takes its compensation coefficients from it, and it starts the first
 * conversion for timer() to collect. Each pressure is compensated with the latest accepted
 * temperature.
 */
#include "sensors/inertial/airspeed/drivers/ms5525.h"

#include <cstdio>

#include "core/bytes/byte_reader.h"
#include "core/math/crc.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"

namespace {

constexpr struct {
    uint8_t address;
    QX_Airspeed::Type only_here;
} PLACES[] = {{0x76, QX_Airspeed::Type::MS5525_AT_0X76}, {0x77, QX_Airspeed::Type::MS5525_AT_0X77}};

constexpr uint8_t RETRIES = 5;
constexpr uint32_t PERIOD_US = 12'500;
constexpr uint32_t CONVERSION_US = 10'000;
constexpr uint16_t RESET_MS = 5;
constexpr uint8_t STEPS = 5;

constexpr uint8_t CMD_READ_CONVERSION = 0x00;
constexpr uint8_t CMD_RESET = 0x1E;
constexpr uint8_t CMD_CONVERT_PRESSURE = 0x44;
constexpr uint8_t CMD_CONVERT_TEMPERATURE = 0x54;
constexpr uint8_t CMD_READ_PROM = 0xA0;

/// A count is 0.0001 psi.
constexpr float PA_PER_COUNT = 0.68947568359375f;

} // namespace

bool QX_Airspeed_MS5525::init()
{
    const auto type = _settings.type.as<QX_Airspeed::Type>();
    for (const auto& place : PLACES) {
        // MS5525 tries both addresses; the two fixed types skip the other one, so MS5525_AT_0X77
        // never probes 0x76.
        if ((type == QX_Airspeed::Type::MS5525 || type == place.only_here) &&
            probe(get_bus(), place.address, RETRIES, PERIOD_US)) {
            std::printf("MS5525: Found sensor on bus %u address 0x%02x\n", unsigned{get_bus()},
                        unsigned{place.address});
            return true;
        }
    }
    std::puts("MS5525: no sensor found");
    return false;
}

bool QX_Airspeed_MS5525::start_chip()
{
    if (!send(CMD_RESET)) {
        return false;
    }
    hal.scheduler->delay(RESET_MS);
    if (!read_prom()) {
        return false;
    }
    start_conversion();
    return true;
}

bool QX_Airspeed_MS5525::read_prom()
{
    for (size_t i = 0; i < _prom.size(); i++) {
        uint8_t word[2];
        if (!_device->read_registers(static_cast<uint8_t>(CMD_READ_PROM + 2 * i), word, sizeof(word))) {
            return false;
        }
        _prom[i] = ByteReader(word).u16_be();
    }
    // A PROM of zeros also holds a CRC of 0 and could pass the check below.
    if (_prom == decltype(_prom){}) {
        return false;
    }
    const unsigned expected = _prom.back() & 0x0F;
    // The CRC is computed with this whole low byte cleared: 0x12A7 expects 7 and is hashed as
    // 0x1200.
    _prom.back() &= 0xFF00;
    const unsigned computed = crc_crc4(_prom);
    if (computed != expected) {
        std::printf("MS5525: CRC mismatch 0x%04x 0x%04x\n", expected, computed);
    }
    return computed == expected;
}

void QX_Airspeed_MS5525::timer()
{
    if (QX_HAL::micros() - _command_time_us < CONVERSION_US) {
        return;
    }
    // A read that interrupts a conversion gives 0 and spoils the next result too.
    const uint32_t result = read_conversion();
    // Fetches the last tick's flag while storing this one's. After results 0, A, B only B is used.
    const bool trusted = !std::exchange(_command_repeated, result == 0);
    if (result != 0) {
        if (trusted && _step == 0) {
            _raw_temperature = result;
        } else if (trusted && _raw_temperature != 0) {
            // Without an accepted temperature the pressure cannot be compensated and is dropped.
            convert(result);
        }
        // A distrusted result still advances the step; only a 0 repeats it.
        _step = static_cast<uint8_t>((_step + 1) % STEPS);
    }
    start_conversion();
}

void QX_Airspeed_MS5525::start_conversion()
{
    send(_step == 0 ? CMD_CONVERT_TEMPERATURE : CMD_CONVERT_PRESSURE);
    _command_time_us = QX_HAL::micros();
}

/// 0 when there is no result.
uint32_t QX_Airspeed_MS5525::read_conversion()
{
    uint8_t result[3];
    return _device->read_registers(CMD_READ_CONVERSION, result, sizeof(result)) ? ByteReader(result).u24_be() : 0;
}

/// The data sheet's compensation for the 1 psi part.
void QX_Airspeed_MS5525::convert(uint32_t raw_pressure)
{
    const auto c = [this](size_t index) { return int64_t{_prom[index]}; };
    // The arithmetic needs 64 bits: a 24-bit result times the sensitivity far exceeds 32.
    const int64_t dt = _raw_temperature - (c(5) << 7);
    // In hundredths of a degree: dt of 65536 with a coefficient of 32768 adds 1024, giving 30.24
    // degrees.
    const int64_t temperature_cdeg = 2000 + ((dt * c(6)) >> 21);
    const int64_t offset = (c(2) << 17) + ((c(4) * dt) >> 5);
    const int64_t sensitivity = (c(1) << 15) + ((c(3) * dt) >> 7);
    const int64_t pressure = (((raw_pressure * sensitivity) >> 21) - offset) >> 15;
    add_sample(static_cast<float>(pressure) * PA_PER_COUNT, static_cast<float>(temperature_cdeg) * 0.01f);
}
