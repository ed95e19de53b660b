/*
 * Runs the chip in continuous mode and, at each timer call, reads pressure and temperature in one
 * block and converts them with integer arithmetic. The temperature step comes first, because its
 * fine result also corrects the pressure. _init() accepts the chip by its id, loads the
 * calibration and then writes the two registers that the timer goes on checking.
 */
#include "sensors/inertial/baro/drivers/bmp280.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t REG_CALIBRATION = 0x88;
constexpr uint8_t REG_ID = 0xD0;
constexpr uint8_t REG_CTRL_MEAS = 0xF4;
constexpr uint8_t REG_CONFIG = 0xF5;
constexpr uint8_t REG_DATA = 0xF7;
constexpr uint8_t SPI_READ = 0x80;

constexpr uint8_t BMP280_ID = 0x58;
constexpr uint8_t BME280_ID = 0x60;
constexpr uint8_t CTRL_MEAS_CONTINUOUS = 0x57; // oversampling 2-fold for temperature and 16-fold for pressure
constexpr uint8_t CONFIG_FILTER_2 = 0x08;

constexpr uint8_t CHECKED_REGISTERS = 2;
constexpr uint8_t SAMPLES_PER_CHECK = 20;
constexpr uint32_t SAMPLE_PERIOD_US = 20000;

} // namespace

QX_Baro_Backend* QX_Baro_BMP280::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_BMP280>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_BMP280::_init()
{
    _device->set_speed(QX_HAL::Device::SPEED_HIGH);
    _device->set_read_flag(on_spi() ? SPI_READ : 0);
    const std::optional<uint8_t> id = read_byte(REG_ID);
    if ((id != BMP280_ID && id != BME280_ID) || !read_calibration()) {
        return std::nullopt;
    }
    // Must come before the configure() calls, whose two writes are the checked registers that this
    // makes room for.
    _device->setup_checked_registers(CHECKED_REGISTERS, SAMPLES_PER_CHECK);
    if (!configure(REG_CTRL_MEAS, CTRL_MEAS_CONTINUOUS) || !configure(REG_CONFIG, CONFIG_FILTER_2)) {
        return std::nullopt;
    }
    return Sampling{DeviceType::BMP280, SAMPLE_PERIOD_US};
}

bool QX_Baro_BMP280::read_calibration()
{
    uint8_t bytes[24] = {};
    if (!read(REG_CALIBRATION, bytes)) {
        return false;
    }
    ByteReader in(bytes);
    _calibration = {in.u16_le(), in.i16_le(), in.i16_le(), in.u16_le(), in.i16_le(), in.i16_le(),
                    in.i16_le(), in.i16_le(), in.i16_le(), in.i16_le(), in.i16_le(), in.i16_le()};
    return true;
}

bool QX_Baro_BMP280::configure(uint8_t reg, uint8_t value)
{
    // On SPI the top address bit marks a read, so it is cleared for a write: 0xF4 goes out as
    // 0x74. On I2C the flag is 0 and the address is unchanged.
    return _device->write_register(reg & ~_device->get_read_flag(), value, true);
}

void QX_Baro_BMP280::_timer()
{
    uint8_t bytes[6] = {};
    if (read(REG_DATA, bytes)) {
        ByteReader in(bytes);
        const auto raw_pressure = static_cast<int32_t>(in.u24_be() >> 4);
        const auto raw_temperature = static_cast<int32_t>(in.u24_be() >> 4);

        const Wrapping32 fine = _calibration.fine_temperature(raw_temperature);
        // A fine value of 128000 gives 640128 >> 8 = 2500 hundredths, or 25 degrees, the point at
        // which t in pressure_pa() is zero.
        set_temperature(static_cast<float>(((fine * 5 + 128) >> 8).value()) / 100);
        if (const std::optional<float> pressure_pa = _calibration.pressure_pa(raw_pressure, fine.value())) {
            add_pressure(*pressure_pa);
        }
    }
    _device->check_next_register();
}

// A raw reading of 16 * T1 makes both terms zero and so means 0 degrees.
Wrapping32 QX_Baro_BMP280::Calibration::fine_temperature(Wrapping32 raw) const
{
    const Wrapping32 offset = (raw >> 4) - T1;
    return (((raw >> 3) - 2 * T1) * T2 >> 11) + ((offset * offset >> 12) * T3 >> 14);
}

std::optional<float> QX_Baro_BMP280::Calibration::pressure_pa(Wrapping64 raw, Wrapping64 fine_temperature) const
{
    const Wrapping64 t = fine_temperature - 128000;
    const Wrapping64 offset = t * t * P6 + (t * P5 << 17) + (P4 << 35);
    const Wrapping64 sensitivity = ((int64_t{1} << 47) + (t * t * P3 >> 8) + (t * P2 << 12)) * P1 >> 33;
    // P1 is a factor of the divisor, so a calibration with P1 at zero ends here and not in a
    // division by zero.
    if (sensitivity.value() == 0) {
        return std::nullopt;
    }
    const Wrapping64 p = (((1048576 - raw) << 31) - offset) * 3125 / sensitivity;
    const Wrapping64 corrected = ((p + (P9 * (p >> 13) * (p >> 13) >> 25) + (P8 * p >> 19)) >> 8) + (P7 << 4);
    // The sum is in 1/256 Pa: 25600000 stands for 100000 Pa.
    return static_cast<float>(corrected.value()) / 256;
}
