/*
 * Recognises the chip and unpacks its signed calibration fields and results. The coefficients
 * start at zero, so read_calibration() has to succeed before the polynomial means anything.
 */
#include "sensors/inertial/baro/drivers/polynomial_backend.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t REG_ID = 0x0D;
constexpr uint8_t REG_CALIBRATION = 0x10;
constexpr uint8_t SPI_READ = 0x80;
constexpr uint8_t CHIP_ID = 0x10;

/// The signed number in the lowest `width` bits.
float signed_field(uint64_t bits, unsigned width)
{
    // Shifting left discards the bits above the field, so callers need not mask, and shifting back
    // copies its sign down: 0xFFF with a width of 12 becomes -1.
    const unsigned unused = 64 - width;
    return static_cast<float>(static_cast<int64_t>(bits << unused) >> unused);
}

} // namespace

bool QX_Baro_PolynomialBackend::identify(uint8_t tries)
{
    _device->set_speed(QX_HAL::Device::SPEED_HIGH);
    _device->set_read_flag(on_spi() ? SPI_READ : 0);
    for (uint8_t attempt = 0; attempt < tries; attempt++) {
        // A failed read is an empty optional, which equals no id and just uses up a try.
        if (read_byte(REG_ID) == CHIP_ID) {
            return true;
        }
    }
    return false;
}

bool QX_Baro_PolynomialBackend::read_calibration()
{
    uint8_t bytes[18] = {};
    if (!read(REG_CALIBRATION, bytes)) {
        return false;
    }
    ByteReader in(bytes);
    // The first eight bytes hold four fields of 12, 12, 20 and 20 bits.
    const uint64_t packed = in.u64_be();
    _c0 = signed_field(packed >> 52, 12);
    _c1 = signed_field(packed >> 40, 12);
    _c00 = signed_field(packed >> 20, 20);
    _c10 = signed_field(packed, 20);
    for (float* coefficient : {&_c01, &_c11, &_c20, &_c21, &_c30}) {
        *coefficient = in.i16_be();
    }
    return true;
}

std::optional<float> QX_Baro_PolynomialBackend::read_scaled(uint8_t first_reg, float scale)
{
    const std::optional<uint32_t> raw = read_big_endian(first_reg, 3);
    return raw ? std::optional(signed_field(*raw, 24) / scale) : std::nullopt;
}
