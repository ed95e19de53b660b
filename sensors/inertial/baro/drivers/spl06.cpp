/*
 * Steps a barometer through a cycle of fifty timer calls, giving one measurement command in each.
 * A result is read one call after its command, before the next command goes out. The last scaled
 * temperature is kept between calls because every pressure is compensated with it.
 */
#include "sensors/inertial/baro/drivers/spl06.h"

namespace {

constexpr uint8_t OVERSAMPLE_8 = 0x03;
constexpr uint8_t EXTERNAL_TEMPERATURE_SENSOR = 0x80;
constexpr uint8_t MEASURE_PRESSURE = 0x01;
constexpr uint8_t MEASURE_TEMPERATURE = 0x02;

// Belongs to OVERSAMPLE_8, which both measurements use, so the two have to change together.
constexpr float SCALE = 7864320;
constexpr uint8_t IDENTIFY_TRIES = 5;
constexpr uint8_t CHECKED_REGISTERS = 3;
constexpr uint8_t STEPS_PER_CYCLE = 50;
constexpr uint32_t SAMPLE_PERIOD_US = 20000;

} // namespace

QX_Baro_Backend* QX_Baro_SPL06::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_SPL06>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_SPL06::_init()
{
    if (!identify(IDENTIFY_TRIES) || !read_calibration()) {
        return std::nullopt;
    }
    _device->setup_checked_registers(CHECKED_REGISTERS, SAMPLES_PER_CHECK);
    const bool configured =
        _device->write_register(REG_TEMPERATURE_CONFIG, EXTERNAL_TEMPERATURE_SENSOR | OVERSAMPLE_8, true) &&
        _device->write_register(REG_PRESSURE_CONFIG, OVERSAMPLE_8, true) &&
        _device->write_register(REG_CONFIG, 0, true);
    return configured ? std::optional(Sampling{DeviceType::SPL06, SAMPLE_PERIOD_US}) : std::nullopt;
}

void QX_Baro_SPL06::_timer()
{
    // Step 0 reads nothing and asks for the temperature; step 1 collects it and asks for the first
    // pressure, which step 2 collects.
    if (_step == 1) {
        read_temperature();
    } else if (_step > 1) {
        read_pressure();
    }
    _device->write_register(REG_MEASUREMENT, _step == 0 ? MEASURE_TEMPERATURE : MEASURE_PRESSURE);
    _step = (_step + 1) % STEPS_PER_CYCLE;
    _device->check_next_register();
}

void QX_Baro_SPL06::read_temperature()
{
    if (const std::optional<float> t = read_scaled(REG_TEMPERATURE, SCALE)) {
        _scaled_temperature = t;
        set_temperature(temperature(*t));
    }
}

void QX_Baro_SPL06::read_pressure()
{
    const std::optional<float> p = read_scaled(REG_PRESSURE, SCALE);
    // Pressures are dropped until a first temperature has been read; after that, a failed
    // temperature read leaves the older value in use.
    if (p && _scaled_temperature) {
        add_pressure(pressure_pa(*p, *_scaled_temperature));
    }
}
