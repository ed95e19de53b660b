/*
 * Drives the BMM150, whose raw counts mean little until they are combined with trim values read
 * from the chip. set_up() powers the chip, loads the trim and starts periodic measurement. timer()
 * then polls for data, which read_sample() unpacks and compensate() turns into a field. If the
 * chip stays silent for too long, timer() resets it and leaves the other settings to the register
 * checks.
 */
#include "sensors/inertial/compass/drivers/bmm150.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t CHIP_ID = 0x40;
constexpr uint8_t ID = 0x32;
constexpr uint8_t DATA = 0x42;
constexpr uint8_t DATA_READY = 0x01;
constexpr uint8_t POWER = 0x4B;
constexpr uint8_t POWER_ON = 0x01;
constexpr uint8_t SOFT_RESET = 0x82;
constexpr uint8_t OPERATION_MODE = 0x4C;
constexpr uint8_t NORMAL_30HZ = 0x38;
constexpr uint8_t XY_REPETITIONS = 0x51;
constexpr uint8_t XY_HIGH_ACCURACY = 0x17;
constexpr uint8_t Z_REPETITIONS = 0x52;
constexpr uint8_t Z_HIGH_ACCURACY = 0x52;
constexpr uint8_t TRIM = 0x5D;
// Covers 0x5D up to and including 0x71, so 0x14 + 1 = 21 bytes.
constexpr size_t TRIM_SIZE = 21;

constexpr uint8_t ATTEMPTS = 4;
constexpr uint8_t NUM_CHECKED_REGISTERS = 4;
constexpr uint32_t SILENCE_LIMIT_MS = 250;
// compensate() gives sixteenths of a microtesla, and one microtesla is 10 mG.
constexpr float MGAUSS_PER_COUNT = 10.0f / 16.0f;

} // namespace

// Polls at 60 Hz while the chip measures at 30 Hz, so about half of the polls find nothing new.
QX_Compass_BMM150::QX_Compass_BMM150() : QX_Compass_BusBackend({.device_type = 5, .period_us = 16'667, .retries = 2}) {}

bool QX_Compass_BMM150::set_up()
{
    if (!boot()) {
        return false;
    }
    if (!load_trim()) {
        hal.console->printf("BMM150: Failed to load trim registers\n");
        return false;
    }
    _last_sample_ms = QX_HAL::millis();
    // Room is made for as many checked registers as are written here, so one more write needs a
    // higher number. The mode comes last, so that measuring starts with the repetitions already
    // set.
    return _dev->setup_checked_registers(NUM_CHECKED_REGISTERS) && write_all({{POWER, POWER_ON},
                                                                              {XY_REPETITIONS, XY_HIGH_ACCURACY},
                                                                              {Z_REPETITIONS, Z_HIGH_ACCURACY},
                                                                              {OPERATION_MODE, NORMAL_30HZ}},
                                                                             true);
}

/// The chip tells its id only once it is powered.
bool QX_Compass_BMM150::boot()
{
    const auto set_power = [this](uint8_t value) {
        const bool written = _dev->write_register(POWER, value);
        hal.scheduler->delay(2);
        return written;
    };
    for (uint8_t attempt = 0; attempt < ATTEMPTS; attempt++) {
        const auto id = set_power(SOFT_RESET) && set_power(POWER_ON) ? read_register(CHIP_ID) : std::nullopt;
        if (id == ID) {
            return true;
        }
        // Reported once, after the last try, and only if something answered, so an address without
        // a chip causes no message.
        if (id && attempt == ATTEMPTS - 1) {
            hal.console->printf("BMM150: Wrong chip ID 0x%02x should be 0x%02x\n", unsigned{*id}, unsigned{ID});
        }
    }
    return false;
}

/// The trim has no checksum, so it is read twice.
bool QX_Compass_BMM150::load_trim()
{
    for (uint8_t attempt = 0; attempt < ATTEMPTS; attempt++) {
        std::array<uint8_t, TRIM_SIZE> bytes{};
        std::array<uint8_t, TRIM_SIZE> again{};
        // A mismatch or a failed read costs one of the four tries.
        if (!read_block(TRIM, bytes) || !read_block(TRIM, again) || bytes != again) {
            continue;
        }
        const auto at = [&](uint8_t reg) { return ByteReader(bytes).seek(reg - TRIM); };
        _trim = {.x1 = at(0x5D).i8(),
                 .y1 = at(0x5E).i8(),
                 .x2 = at(0x64).i8(),
                 .y2 = at(0x65).i8(),
                 .xy2 = at(0x70).i8(),
                 .xy1 = at(0x71).u8(),
                 .z1 = at(0x6A).u16_le(),
                 .xyz1 = at(0x6C).u16_le(),
                 .z2 = at(0x68).i16_le(),
                 .z3 = at(0x6E).i16_le(),
                 .z4 = at(0x62).i16_le()};
        return true;
    }
    return false;
}

void QX_Compass_BMM150::timer()
{
    const uint32_t now_ms = QX_HAL::millis();
    if (read_sample()) {
        _last_sample_ms = now_ms;
    } else if (now_ms - _last_sample_ms > SILENCE_LIMIT_MS) {
        // The register checks restore the rest of the configuration.
        write_all({{POWER, SOFT_RESET}, {POWER, POWER_ON}});
        // Starts the wait afresh, which gives the chip another 250 ms before the next reset.
        _last_sample_ms = now_ms;
    }
    _dev->check_next_register();
}

/// False when the chip had no new measurement.
bool QX_Compass_BMM150::read_sample()
{
    std::array<uint8_t, 8> bytes{};
    if (!read_block(DATA, bytes)) {
        return false;
    }
    ByteReader in(bytes);
    // The low bits of each word are not part of the value: x and y have 13 bits, z has 15 and the
    // hall reading 14. A word of 80 is thus an x of 10. The signed shift keeps negative values
    // negative.
    const Vector3i counts{in.i16_le() >> 3, in.i16_le() >> 3, in.i16_le() >> 1};
    const int16_t hall_word = in.i16_le();
    if ((hall_word & DATA_READY) == 0) {
        return false;
    }
    if (const auto compensated = compensate(counts, hall_word >> 2)) {
        accumulate_sample(*compensated * MGAUSS_PER_COUNT);
    }
    // True even if compensate() gave nothing, because the chip did measure and needs no reset.
    return true;
}

/// The maker's fixed-point formulas, to sixteenths of a microtesla. Sound data fit 32 bits; corrupt data need the 64.
std::optional<Vector3f> QX_Compass_BMM150::compensate(const Vector3i& counts, int32_t hall) const
{
    const int64_t h = hall;
    // Adding 32768, half of 65536, rounds the shift to the nearest: a product of 100000 gives 2,
    // not 1. Both this and the hall value are divisors further down, so a zero in either drops the
    // sample.
    const int64_t z_divisor = _trim.z2 + ((h * 2 * _trim.z1 + 32768) >> 16);
    if (h == 0 || z_divisor == 0) {
        return std::nullopt;
    }

    // With the hall value equal to xyz1, c is 0 and r is 1048576. With zero offset and gain trims
    // a count of 100 then becomes 100 * 40960 >> 13 = 500, which is 31.25 µT or 312.5 mG.
    const int64_t c = int64_t{_trim.xyz1} * 16384 / h - 16384;
    const int64_t r = ((_trim.xy2 * ((c * c) >> 7) + c * (int64_t{_trim.xy1} * 128)) >> 9) + 1048576;
    const auto horizontal = [r](int32_t count, int8_t offset_trim, int8_t gain_trim) {
        return static_cast<int16_t>(int64_t{offset_trim} * 8 + ((count * ((r * (gain_trim + 160)) >> 12)) >> 13));
    };
    const int64_t z = (int64_t{counts.z - _trim.z4} * 32768 - (((h - _trim.xyz1) * _trim.z3) >> 2)) / z_divisor;

    return Vector3f(horizontal(counts.x, _trim.x1, _trim.x2), horizontal(counts.y, _trim.y1, _trim.y2),
                    saturate_cast<int16_t>(z));
}
