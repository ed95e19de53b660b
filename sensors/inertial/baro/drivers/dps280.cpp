/*
 * Polls a continuously measuring chip and resets it when too many polls in a row bring no usable
 * sample. _init() identifies the chip, reads its calibration and picks the matching temperature
 * sensor before configure() starts the measurements. After a reset the timer only retries
 * configure() until it succeeds; calibration and sensor choice stay as first read.
 */
#include "sensors/inertial/baro/drivers/dps280.h"

#include <cmath>

namespace {

constexpr uint8_t REG_RESET = 0x0C;
constexpr uint8_t REG_COEFFICIENT_SOURCE = 0x28;

constexpr uint8_t SOFT_RESET = 0x09;
constexpr uint8_t EXTERNAL_TEMPERATURE_SENSOR = 0x80;
constexpr uint8_t CONFIG_SHIFT_RESULTS = 0x0C;
constexpr uint8_t RATE_32HZ_OVERSAMPLE_16 = 0x54;
constexpr uint8_t MEASUREMENT_CONTINUOUS = 0x07;
constexpr uint8_t MEASUREMENT_PRESSURE_READY = 0x10;

constexpr float SCALE = 253952;
constexpr float MAX_TEMPERATURE_MAGNITUDE = 120;
constexpr uint8_t MAX_BAD_READINGS = 16;
constexpr uint8_t CHECKED_REGISTERS = 4;
constexpr uint32_t SAMPLE_PERIOD_US = 15000;

} // namespace

QX_Baro_Backend* QX_Baro_DPS280::probe(QX_Baro& frontend, DevicePtr device, bool /*is_dps310*/)
{
    return probe_as<QX_Baro_DPS280>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_DPS280::_init()
{
    if (!identify(1) || !read_calibration()) {
        return std::nullopt;
    }
    // The calibration holds only for the temperature sensor that it was made with.
    const std::optional<uint8_t> source = read_byte(REG_COEFFICIENT_SOURCE);
    if (!source) {
        return std::nullopt;
    }
    // Kept as a member because configure() needs it again after a reset. With the bit set, the
    // temperature setting 0x54 becomes 0xD4.
    _temperature_source = *source & EXTERNAL_TEMPERATURE_SENSOR;
    _device->setup_checked_registers(CHECKED_REGISTERS, SAMPLES_PER_CHECK);
    return configure() ? std::optional(Sampling{DeviceType::DPS280, SAMPLE_PERIOD_US}) : std::nullopt;
}

/// The measurement register also holds status bits, so it cannot be checked by reading it back.
bool QX_Baro_DPS280::configure()
{
    // The chain stops at the first failed write, so measuring starts only once the settings are
    // in.
    return _device->write_register(REG_CONFIG, CONFIG_SHIFT_RESULTS, true) &&
           _device->write_register(REG_PRESSURE_CONFIG, RATE_32HZ_OVERSAMPLE_16, true) &&
           _device->write_register(REG_TEMPERATURE_CONFIG, RATE_32HZ_OVERSAMPLE_16 | _temperature_source, true) &&
           _device->write_register(REG_MEASUREMENT, MEASUREMENT_CONTINUOUS);
}

void QX_Baro_DPS280::_timer()
{
    if (_resetting) {
        _resetting = !configure();
        return;
    }
    // Failures are counted in a row: 16 are borne, and the 17th, after about 255 ms of 15 ms
    // polls, resets the chip. A poll that comes before the next result counts too, but one good
    // sample clears the count.
    if (take_sample()) {
        _bad_readings = 0;
    } else if (++_bad_readings > MAX_BAD_READINGS) {
        // The chip takes a period to come out of its reset.
        _device->write_register(REG_RESET, SOFT_RESET);
        _bad_readings = 0;
        _resetting = true;
        return;
    }
    _device->check_next_register();
}

bool QX_Baro_DPS280::take_sample()
{
    if (!(read_byte(REG_MEASUREMENT).value_or(0) & MEASUREMENT_PRESSURE_READY)) {
        return false;
    }
    const std::optional<float> p = read_scaled(REG_PRESSURE, SCALE);
    const std::optional<float> t = read_scaled(REG_TEMPERATURE, SCALE);
    // An implausible temperature throws away the pressure as well, since the pressure is corrected
    // with it.
    if (!p || !t || std::fabs(temperature(*t)) > MAX_TEMPERATURE_MAGNITUDE) {
        return false;
    }
    set_temperature(temperature(*t));
    add_pressure(pressure_pa(*p, *t));
    return true;
}
