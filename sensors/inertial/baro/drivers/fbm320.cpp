/*
 * Cycles through one temperature and five pressures, each timer call reading the conversion begun
 * by the call before and starting the next. Nothing here waits for a conversion, so the sample
 * period must outlast the longest one. The temperature result is kept as _coolness, which corrects
 * the pressures after it. The conversion is 32-bit integer arithmetic, with shifts placed between
 * the products to keep them small.
 */
#include "sensors/inertial/baro/drivers/fbm320.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t REG_ID = 0x6B;
constexpr uint8_t REG_R9 = 0xA4;
constexpr uint8_t REG_R0 = 0xAA;
constexpr uint8_t REG_R10 = 0xF1;
constexpr uint8_t REG_COMMAND = 0xF4;
constexpr uint8_t REG_RESULT = 0xF6;

constexpr uint8_t CHIP_ID = 0x42;
constexpr uint8_t CONVERT_TEMPERATURE = 0x2E;
constexpr uint8_t CONVERT_PRESSURE = 0xF4;

constexpr int32_t MID_SCALE = 8388608;
constexpr uint8_t CONVERSIONS_PER_CYCLE = 6;
constexpr uint32_t SAMPLE_PERIOD_US = 20000;

/// a * b >> 11, in two halves so that the product stays within 32 bits.
Wrapping32 multiply_q11(Wrapping32 a, Wrapping32 b)
{
    // For a = 5000 and b = 3 this is 2 * 3 + (904 * 3 >> 11) = 6 + 1 = 7, the same as 15000 >> 11.
    return (a >> 11) * b + ((a & 0x7FF) * b >> 11);
}

} // namespace

QX_Baro_Backend* QX_Baro_FBM320::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_FBM320>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_FBM320::_init()
{
    if (read_byte(REG_ID) != CHIP_ID) {
        return std::nullopt;
    }
    hal.console->printf("FBM320 ID 0x%x\n", CHIP_ID);
    if (!read_calibration()) {
        return std::nullopt;
    }
    start_conversion();
    return _converting ? std::optional(Sampling{DeviceType::FBM320, SAMPLE_PERIOD_US}) : std::nullopt;
}

bool QX_Baro_FBM320::read_calibration()
{
    uint8_t words[18] = {};
    uint8_t R9 = 0;
    uint8_t R10 = 0;
    if (!read(REG_R0, words) || !read(REG_R9, {&R9, 1}) || !read(REG_R10, {&R10, 1})) {
        return false;
    }
    ByteReader in(words);
    int32_t R[9] = {};
    for (int32_t& word : R) {
        word = in.u16_be();
    }
    // The coefficients are packed across the words, so several are joined from two. With R[1] =
    // 0x1234 and the low three bits of R[2] at 5, C1 is 0x90 | 5 = 0x95, while the low byte of
    // R[1] goes to C2 as 0x68, joined with the last bit of R[4].
    _calibration = {.C0 = R[0] >> 4,
                    .C1 = (R[1] >> 5 & 0x7F8) | (R[2] & 7),
                    .C2 = (R[1] << 1 & 0x1FE) | (R[4] & 1),
                    .C3 = R[2] >> 3,
                    .C4 = (R[0] & 3) | R[3] << 2,
                    .C5 = R[4] >> 1,
                    .C6 = R[5] >> 3,
                    .C7 = (R[5] & 7) | R[6] << 3,
                    .C8 = R[7] >> 3,
                    .C9 = R[8] >> 2,
                    .C10 = (R[8] & 3) | R9 << 2,
                    .C11 = R10,
                    .C12 = (R[0] << 1 & 0x18) | (R[7] & 7)};
    return true;
}

void QX_Baro_FBM320::start_conversion()
{
    _converting = _device->write_register(REG_COMMAND, _state == 0 ? CONVERT_TEMPERATURE : CONVERT_PRESSURE);
}

void QX_Baro_FBM320::_timer()
{
    // After a failed command the result register still holds the conversion before, which may be of the other kind.
    if (_converting) {
        if (const std::optional<uint32_t> raw = read_big_endian(REG_RESULT, 3)) {
            take_result(static_cast<int32_t>(*raw));
            // Advances only after a successful read, so a failed one repeats the same kind of
            // conversion and a cycle's pressures wait for its temperature.
            _state = (_state + 1) % CONVERSIONS_PER_CYCLE;
        }
    }
    start_conversion();
}

void QX_Baro_FBM320::take_result(Wrapping32 raw)
{
    if (_state == 0) {
        _coolness = _calibration.coolness(raw);
        // A coolness of 0 is 25 degrees, and a larger one is colder: 500 << 15 leaves 2000
        // hundredths, or 20 degrees.
        set_temperature(static_cast<float>((((2500 << 15) - _coolness) >> 15).value()) * 0.01f);
    } else {
        add_pressure(static_cast<float>(_calibration.pressure_pa(raw, _coolness).value()));
    }
}

Wrapping32 QX_Baro_FBM320::Calibration::coolness(Wrapping32 UT) const
{
    const Wrapping32 DT = C0 * 16 + ((UT - MID_SCALE) >> 4);
    const Wrapping32 X01 = DT * (C1 + 4459) >> 1;
    const Wrapping32 X02 = DT * (DT * (C2 - 256) >> 14) >> 4;
    const Wrapping32 X03 = DT * (DT * (C3 * DT >> 18) >> 18);
    return X01 + X02 + X03;
}

Wrapping32 QX_Baro_FBM320::Calibration::pressure_pa(Wrapping32 UP, Wrapping32 coolness) const
{
    const Wrapping32 DT2 = coolness >> 12;
    const Wrapping32 X13 = C4 * 16 + ((DT2 * (C5 - 4443) + (DT2 * (C6 * DT2 >> 16) >> 2)) >> 10) + 1929376;

    const Wrapping32 X21 = DT2 * (C8 + 7180) >> 10;
    const Wrapping32 X22 = DT2 * (C9 * DT2 >> 17) >> 12;
    const Wrapping32 K = C7 + 166426;
    // Scales K by about 1 - (X21 - X22) / 2^22. The two branches keep the difference given to
    // multiply_q11() at zero or above.
    const Wrapping32 gain =
        X21.value() >= X22.value() ? K - (multiply_q11(X21 - X22, K) >> 11) : K + (multiply_q11(X22 - X21, K) >> 11);
    const Wrapping32 PP = multiply_q11(gain, (UP - X13 - MID_SCALE) >> 3) >> 10;

    const Wrapping32 CF = (DT2 * C12 + 2097152) >> 3;
    const Wrapping32 X31 = PP * (C10 * CF >> 17) >> 2;
    const Wrapping32 X32 = PP * (PP * (C11 * CF >> 15) >> 18);
    // X31 corrects in proportion to PP and X32 to its square, so with PP at 0 the result is 99880
    // Pa whatever the temperature.
    return PP + ((X31 + X32) >> 15) + 99880;
}
