#include "sensors/inertial/compass/drivers/qmc5883l.h"

namespace {

constexpr uint8_t DATA = 0x00;
constexpr uint8_t STATUS = 0x06;
constexpr uint8_t NEW_DATA = 0x04;
constexpr uint8_t CONTROL_1 = 0x09;
constexpr uint8_t CONTINUOUS_100HZ_8_GAUSS = 0x19;
constexpr uint8_t SET_RESET_PERIOD = 0x0B;
constexpr uint8_t ID_1 = 0x0C;
constexpr uint8_t ID_2 = 0x0D;

/// The maker prescribes values for these without saying what they do.
constexpr uint8_t TUNING_1 = 0x20;
constexpr uint8_t TUNING_2 = 0x21;

constexpr float MGAUSS_PER_COUNT = 1000.0f / 3000.0f;
constexpr uint32_t MAX_SAMPLES = 20;

} // namespace

QX_Compass_QMC5883L::QX_Compass_QMC5883L()
    : QX_Compass_BusBackend({.device_type = 13, .period_us = 10'000, .retries = 3})
{
}

bool QX_Compass_QMC5883L::set_up()
{
    // Some of these chips answer for their identity only after some other read.
    read_register(DATA);
    return read_register(ID_1) == 0x01 && read_register(ID_2) == 0xFF &&
           write_all(
               {{SET_RESET_PERIOD, 0x01}, {TUNING_1, 0x40}, {TUNING_2, 0x01}, {CONTROL_1, CONTINUOUS_100HZ_8_GAUSS}});
}

void QX_Compass_QMC5883L::announce() const
{
    print_found_on_bus("QMC5883L");
}

void QX_Compass_QMC5883L::timer()
{
    const auto counts = any_bit_set(STATUS, NEW_DATA) ? read_counts(DATA) : std::nullopt;
    if (!counts) {
        return;
    }
    Vector3f field = Vector3f(-counts->x, counts->y, -counts->z) * MGAUSS_PER_COUNT;
    if (is_external()) {
        field.rotate(Rotation::YAW_90); // as the chip sits on the usual modules
    }
    accumulate_sample(field, MAX_SAMPLES);
}
