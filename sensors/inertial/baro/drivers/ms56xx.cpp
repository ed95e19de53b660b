#include "sensors/inertial/baro/drivers/ms56xx.h"

#include "core/math/crc.h"
#include "core/math/scalar.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

#include <limits>

namespace {

constexpr uint8_t CMD_MS56XX_RESET = 0x1E;
constexpr uint8_t CMD_MS56XX_READ_ADC = 0x00;
constexpr uint8_t CMD_MS56XX_READ_PROM = 0xA0;

// Both with 1024-fold oversampling.
constexpr uint8_t ADDR_CMD_CONVERT_TEMPERATURE = 0x54;
constexpr uint8_t ADDR_CMD_CONVERT_PRESSURE = 0x44;

constexpr uint8_t PROBING_RETRIES = 10;
constexpr uint8_t SAMPLING_RETRIES = 3;
constexpr uint16_t RESET_MS = 4;
constexpr uint32_t SAMPLE_PERIOD_US = 10000;
constexpr uint8_t CONVERSIONS_PER_CYCLE = 5;
constexpr uint32_t ALL_ONES = 0xFFFFFF;

// The compensation is the maker's, in the maker's names. TEMP counts hundredths of a degree.
constexpr int32_t COLD = 2000;
constexpr int32_t VERY_COLD = -1500;

using Coefficients = std::span<const uint16_t, 8>; // C1 to C6 are words 1 to 6

struct Reading {
    float pressure_pa = 0;
    float temperature = 0;
};

/// What the second-order correction takes from OFF and SENS, as factors of the square of the distance below COLD and
/// VERY_COLD. All are sixteenths, so they are exact.
struct ColdTerms {
    double off = 0;
    double sens = 0;
    double very_cold_off = 0;
    double very_cold_sens = 0;
};

/// `gain` is 2 for the chips whose OFF and SENS have one bit more.
Reading compensate_in_float(Coefficients C, float D1, float D2, float gain, const ColdTerms& cold)
{
    const float dT = D2 - C[5] * 0x1p8f;
    float TEMP = COLD + dT * C[6] / 0x1p23f;
    float OFF = gain * (C[2] * 0x1p16f + C[4] * dT / 0x1p7f);
    float SENS = gain * (C[1] * 0x1p15f + C[3] * dT / 0x1p8f);
    if (TEMP < COLD) {
        const double very_cold_squared = TEMP < VERY_COLD ? sq(TEMP - VERY_COLD) : 0;
        OFF -= static_cast<float>(cold.off * sq(TEMP - COLD) + cold.very_cold_off * very_cold_squared);
        SENS -= static_cast<float>(cold.sens * sq(TEMP - COLD) + cold.very_cold_sens * very_cold_squared);
        TEMP -= dT * dT / 0x1p31f;
    }
    return {(D1 * SENS / 0x1p21f - OFF) / 0x1p15f, TEMP * 0.01f};
}

/// The chip's unit of pressure is `unit_pa`, and is 2 to the power `fraction_bits` of the unit of OFF.
Reading compensate_in_integers(Coefficients C, float raw_pressure, float raw_temperature, int64_t gain,
                               const ColdTerms& cold, int fraction_bits, int32_t unit_pa)
{
    const int64_t D1 = static_cast<int32_t>(raw_pressure);
    const int64_t dT = static_cast<int32_t>(raw_temperature) - C[5] * 256;
    int64_t TEMP = COLD + dT * C[6] / (1 << 23);
    int64_t OFF = gain * C[2] * (1 << 16) + gain * C[4] * dT / (1 << 7);
    int64_t SENS = gain * C[1] * (1 << 15) + gain * C[3] * dT / (1 << 8);
    if (TEMP < COLD) {
        const double cold_squared = sq(static_cast<double>(TEMP - COLD));
        const double very_cold_squared = TEMP < VERY_COLD ? sq(static_cast<double>(TEMP - VERY_COLD)) : 0;
        OFF -= static_cast<int64_t>(cold.off * cold_squared + cold.very_cold_off * very_cold_squared);
        SENS -= static_cast<int64_t>(cold.sens * cold_squared + cold.very_cold_sens * very_cold_squared);
        TEMP -= 3 * dT * dT / (int64_t{1} << 33);
    }
    const int64_t pressure = (D1 * SENS / (1 << 21) - OFF) / (1 << fraction_bits);
    return {static_cast<float>(pressure * unit_pa), static_cast<float>(TEMP) * 0.01f};
}

Reading _calculate_5611(Coefficients C, float D1, float D2)
{
    return compensate_in_float(C, D1, D2, 1, {.off = 2.5, .sens = 1.25, .very_cold_off = 7, .very_cold_sens = 5.5});
}

Reading _calculate_5607(Coefficients C, float D1, float D2)
{
    return compensate_in_float(C, D1, D2, 2, {.off = 61.0 / 16, .sens = 2, .very_cold_off = 15, .very_cold_sens = 8});
}

Reading _calculate_5637(Coefficients C, float D1, float D2)
{
    constexpr ColdTerms TERMS{.off = 61.0 / 16, .sens = 29.0 / 16, .very_cold_off = 17, .very_cold_sens = 9};
    return compensate_in_integers(C, D1, D2, 2, TERMS, 15, 1);
}

Reading _calculate_5837(Coefficients C, float D1, float D2)
{
    return compensate_in_integers(C, D1, D2, 1, {.off = 3.0 / 2, .sens = 5.0 / 8}, 13, 10);
}

constexpr float UNLIMITED_PA = std::numeric_limits<float>::infinity();
constexpr float MS5837_FULL_SCALE_PA = 30e5; // the 30 bar part, whose arithmetic this is

/// In the order of MS56XX_TYPE.
constexpr struct {
    const char* name;
    Reading (*calculate)(Coefficients, float, float);
    float full_scale_pa;
} VARIANTS[] = {
    {"MS5611", _calculate_5611, UNLIMITED_PA},
    {"MS5607", _calculate_5607, UNLIMITED_PA},
    {"MS5637", _calculate_5637, UNLIMITED_PA},
    {"MS5837", _calculate_5837, MS5837_FULL_SCALE_PA},
};

} // namespace

QX_Baro_Backend* QX_Baro_MS56XX::probe(QX_Baro& frontend, DevicePtr device, MS56XX_TYPE variant)
{
    return probe_as<QX_Baro_MS56XX>(frontend, std::move(device), variant);
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_MS56XX::_init()
{
    _device->set_retries(PROBING_RETRIES);
    send(CMD_MS56XX_RESET);
    hal.scheduler->delay(RESET_MS);

    const bool has_eight_words = _variant == MS56XX_TYPE::MS5611 || _variant == MS56XX_TYPE::MS5607;
    if (!(has_eight_words ? _read_prom_5611(_prom) : _read_prom_5637(_prom))) {
        return std::nullopt;
    }
    hal.console->printf("%s found on bus %u address 0x%02x\n", VARIANTS[static_cast<size_t>(_variant)].name,
                        _device->bus_num(), _device->get_bus_address());

    send(ADDR_CMD_CONVERT_TEMPERATURE);
    _device->set_retries(SAMPLING_RETRIES);
    return Sampling{DeviceType::MS56XX, SAMPLE_PERIOD_US,
                    _variant == MS56XX_TYPE::MS5837 ? QX_Baro::BARO_TYPE_WATER : QX_Baro::BARO_TYPE_AIR};
}

/// False when all are zero, which would pass the CRC.
bool QX_Baro_MS56XX::read_prom_words(std::span<uint16_t> words)
{
    bool any_set = false;
    uint8_t command = CMD_MS56XX_READ_PROM;
    for (uint16_t& word : words) {
        word = static_cast<uint16_t>(read_big_endian(command, sizeof(word)).value_or(0));
        any_set = any_set || word != 0;
        command += sizeof(word);
    }
    return any_set;
}

bool QX_Baro_MS56XX::_read_prom_5611(Prom& prom)
{
    if (!read_prom_words(prom)) {
        return false;
    }
    const uint16_t stored_crc = prom[7] & 0x000F;
    prom[7] &= 0xFF00;
    return crc_crc4(prom) == stored_crc;
}

bool QX_Baro_MS56XX::_read_prom_5637(Prom& prom)
{
    prom[7] = 0;
    if (!read_prom_words(std::span(prom).first(7))) {
        return false;
    }
    const uint16_t stored_crc = prom[0] >> 12;
    prom[0] &= 0x0FFF;
    return crc_crc4(prom) == stored_crc;
}

void QX_Baro_MS56XX::_timer()
{
    const uint32_t raw = read_big_endian(CMD_MS56XX_READ_ADC, 3).value_or(0);
    const uint8_t next_state = raw != 0 ? (_state + 1) % CONVERSIONS_PER_CYCLE : _state;

    // A command that is reported as failed may still have been taken, so the next result could be of either kind.
    const bool started = send(next_state == 0 ? ADDR_CMD_CONVERT_TEMPERATURE : ADDR_CMD_CONVERT_PRESSURE);

    // A failed read can corrupt the result after it.
    if (!started || raw == 0 || raw == ALL_ONES) {
        _discard_next = true;
        return;
    }
    if (!std::exchange(_discard_next, false)) {
        add_reading(raw);
    }
    _state = next_state;
}

void QX_Baro_MS56XX::add_reading(uint32_t raw)
{
    WITH_SEMAPHORE(_semaphore);
    if (_state == 0) {
        _temperatures.add(raw);
    } else if (pressure_ok(static_cast<float>(raw))) {
        _pressures.add(raw);
    }
}

void QX_Baro_MS56XX::update()
{
    float d1 = 0;
    {
        WITH_SEMAPHORE(_semaphore);
        if (_pressures.empty()) {
            return;
        }
        d1 = _pressures.take();
        if (!_temperatures.empty()) {
            _d2 = _temperatures.take();
        }
    }
    // Without a temperature the pressure would be far out, and the first one may become the reference for depth.
    if (_d2) {
        const auto& variant = VARIANTS[static_cast<size_t>(_variant)];
        const Reading reading = variant.calculate(_prom, d1, *_d2);
        // Depth beyond the chip's scale is no measurement; published, it would drive the vehicle up to meet it.
        if (reading.pressure_pa <= variant.full_scale_pa) {
            _copy_to_frontend(_instance, reading.pressure_pa, reading.temperature);
        }
    }
}
