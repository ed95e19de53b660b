/*
 * Drives a chip that converts one quantity at a time: a timer call collects the finished
 * conversion and starts the next, one temperature followed by 24 pressures. The temperature yields
 * _b5, which the pressure calculation needs, so pressures are dropped until it exists. _init()
 * reads the calibration and starts the first conversion. The timer fills a filter under the
 * semaphore, and update() publishes from it under the same lock.
 */
#include "sensors/inertial/baro/drivers/bmp085.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/system.h"

namespace {

constexpr uint8_t REG_CALIBRATION = 0xAA;
constexpr uint8_t REG_ID = 0xD0;
constexpr uint8_t REG_VERSION = 0xD1;
constexpr uint8_t REG_CONTROL = 0xF4;
constexpr uint8_t REG_RESULT = 0xF6;

constexpr uint8_t CHIP_ID = 0x55;
constexpr uint8_t CONVERT_TEMPERATURE = 0x2E;
constexpr uint8_t CONVERT_PRESSURE = 0xF4;
constexpr int OVERSAMPLING = 3;

constexpr size_t CALIBRATION_WORDS = 11;
constexpr size_t CHECKED_WORDS = 6;
constexpr uint32_t TEMPERATURE_CONVERSION_MS = 5;
constexpr uint32_t PRESSURE_CONVERSION_MS = 26;
constexpr uint8_t CONVERSIONS_PER_CYCLE = 25;
constexpr uint32_t SAMPLE_PERIOD_US = 20000;

} // namespace

QX_Baro_Backend* QX_Baro_BMP085::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_BMP085>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_BMP085::_init()
{
    // An empty optional differs from CHIP_ID, so a failed id read is refused as well. The version
    // register only has to answer; its value is not used.
    if (read_byte(REG_ID) != CHIP_ID || !read_byte(REG_VERSION) || !read_calibration() || !start_conversion()) {
        return std::nullopt;
    }
    return Sampling{DeviceType::BMP085, SAMPLE_PERIOD_US};
}

bool QX_Baro_BMP085::read_calibration()
{
    uint8_t bytes[2 * CALIBRATION_WORDS] = {};
    if (!read(REG_CALIBRATION, bytes)) {
        // Some of these chips cannot do a long read.
        for (size_t offset = 0; offset < sizeof(bytes); offset += 2) {
            if (!read(REG_CALIBRATION + offset, std::span(bytes).subspan(offset, 2))) {
                // Clears what the long read may have left. A zero in one of the first six words is
                // then refused below.
                bytes[offset] = bytes[offset + 1] = 0;
            }
        }
    }

    ByteReader in(bytes);
    for (size_t i = 0; i < CHECKED_WORDS; i++) {
        if (const uint16_t word = in.u16_be(); word == 0 || word == UINT16_MAX) {
            return false;
        }
    }
    in.seek(0);
    // Braced initialisers are evaluated left to right, so the words are read in this order, which
    // must match both the chip's layout and the member order. The fourth to sixth are unsigned.
    _calibration = {in.i16_be(), in.i16_be(), in.i16_be(), in.u16_be(), in.u16_be(), in.u16_be(),
                    in.i16_be(), in.i16_be(), in.i16_be(), in.i16_be(), in.i16_be()};
    return true;
}

bool QX_Baro_BMP085::start_conversion()
{
    const bool started = _device->write_register(REG_CONTROL, _state == 0 ? CONVERT_TEMPERATURE : CONVERT_PRESSURE);
    _conversion_start_ms = started ? std::optional(QX_HAL::millis()) : std::nullopt;
    return started;
}

void QX_Baro_BMP085::_timer()
{
    // After a failed command the result register still holds the conversion before, which may be of the other kind.
    if (_conversion_start_ms) {
        // With calls 20 ms apart, a pressure is still short of its 26 ms at the next call and is
        // read at the one after, about 40 ms from its start.
        const uint32_t conversion_ms = _state == 0 ? TEMPERATURE_CONVERSION_MS : PRESSURE_CONVERSION_MS;
        if (QX_HAL::millis() - *_conversion_start_ms < conversion_ms) {
            return;
        }
        if (_state == 0) {
            read_temperature();
        } else {
            read_pressure();
        }
        // Moves on even if the read failed, so a lost temperature leaves the old _b5 in use for
        // the next 24 pressures.
        _state = (_state + 1) % CONVERSIONS_PER_CYCLE;
    }
    start_conversion();
}

void QX_Baro_BMP085::read_temperature()
{
    if (const std::optional<uint32_t> raw = read_big_endian(REG_RESULT, 2)) {
        _b5 = _calibration.b5(static_cast<int32_t>(*raw));
    }
}

void QX_Baro_BMP085::read_pressure()
{
    const std::optional<uint32_t> raw = read_big_endian(REG_RESULT, 3);
    if (!raw || !_b5) {
        return;
    }
    // The reply has 24 bits, and the shift by 8 - 3 = 5 leaves the upper 19.
    const std::optional<int32_t> pressure_pa =
        _calibration.pressure_pa(static_cast<int32_t>(*raw >> (8 - OVERSAMPLING)), *_b5);
    if (pressure_pa && pressure_ok(static_cast<float>(*pressure_pa))) {
        WITH_SEMAPHORE(_semaphore);
        _pressure_filter.apply(*pressure_pa);
        // A _b5 of 2400 gives 2408 >> 4 = 150 tenths, or 15 degrees.
        _latest_temperature = static_cast<float>(((*_b5 + 8) >> 4).value()) * 0.1f;
    }
}

void QX_Baro_BMP085::update()
{
    WITH_SEMAPHORE(_semaphore);
    if (_latest_temperature) {
        _copy_to_frontend(_instance, _pressure_filter.getf(), *_latest_temperature);
    }
}

std::optional<Wrapping32> QX_Baro_BMP085::Calibration::b5(Wrapping32 UT) const
{
    const Wrapping32 X1 = (UT - AC6) * AC5 >> 15;
    if ((X1 + MD).value() == 0) {
        return std::nullopt;
    }
    return X1 + (MC << 11) / (X1 + MD);
}

std::optional<int32_t> QX_Baro_BMP085::Calibration::pressure_pa(Wrapping32 UP, Wrapping32 B5) const
{
    const Wrapping32 B6 = B5 - 4000;
    const Wrapping32 B6_squared = B6 * B6 >> 12;
    const Wrapping32 B3 = (((AC1 * 4 + (B2 * B6_squared >> 11) + (AC2 * B6 >> 11)) << OVERSAMPLING) + 2) / 4;
    const Wrapping32 X3 = ((AC3 * B6 >> 13) + (B1 * B6_squared >> 16) + 2) >> 2;
    const uint32_t B4 = static_cast<uint32_t>((AC4 * (X3 + 32768)).value()) >> 15;
    const auto B7 = static_cast<uint32_t>(((UP - B3) * (50000 >> OVERSAMPLING)).value());
    if (B4 == 0) {
        return std::nullopt;
    }
    // Doubling first keeps more precision but fits 32 bits only while B7 is below 2^31. From there
    // on the division has to come first.
    const Wrapping32 p = static_cast<int32_t>(B7 < 0x80000000 ? B7 * 2 / B4 : B7 / B4 * 2);
    return (p + ((((p >> 8) * (p >> 8) * 3038 >> 16) + (-7357 * p >> 16) + 3791) >> 4)).value();
}
