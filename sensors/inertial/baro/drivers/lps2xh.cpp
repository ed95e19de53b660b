/*
 * Reads either of two related barometer chips, with no calibration data to fetch. The identity
 * register decides at start-up which register set, sample period and temperature scale apply. The
 * timer then polls the status register and takes temperature and pressure independently, each when
 * its own ready bit is set.
 */
#include "sensors/inertial/baro/drivers/lps2xh.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/uart_driver.h"

namespace {

constexpr uint8_t REG_WHO_AM_I = 0x0F;
constexpr uint8_t REG_STATUS = 0x27;
constexpr uint8_t REG_PRESSURE = 0x28;
constexpr uint8_t REG_TEMPERATURE = 0x2B;
constexpr uint8_t AUTO_INCREMENT = 0x80;
constexpr uint8_t SPI_READ = 0x80;
constexpr uint8_t STATUS_PRESSURE_READY = 0x01;
constexpr uint8_t STATUS_TEMPERATURE_READY = 0x02;
constexpr uint8_t POWER_DOWN = 0x00;
constexpr uint32_t COUNTS_PER_HECTOPASCAL = 4096;

namespace lps22h {

constexpr uint8_t CHIP_ID = 0xB1;
constexpr uint8_t REG_CTRL1 = 0x10;
constexpr uint8_t REG_CTRL2 = 0x11;
constexpr uint8_t CTRL1_75HZ_FILTERED = 0x5E;
constexpr uint8_t CTRL2_INCREMENT = 0x10;
constexpr uint8_t CTRL2_NO_I2C = 0x08;
constexpr uint32_t SAMPLE_PERIOD_US = 13333;

} // namespace lps22h

namespace lps25h {

constexpr uint8_t CHIP_ID = 0xBD;
constexpr uint8_t REG_CTRL1 = 0x20;
constexpr uint8_t REG_CTRL2 = 0x21;
constexpr uint8_t REG_FIFO_CTRL = 0x2E;
constexpr uint8_t CTRL1_25HZ = 0xC0;
constexpr uint8_t FIFO_CTRL_BYPASS = 0x01;
constexpr uint32_t SAMPLE_PERIOD_US = 40000;

} // namespace lps25h
} // namespace

QX_Baro_Backend* QX_Baro_LPS2XH::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_LPS2XH>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_LPS2XH::_init()
{
    _device->set_speed(QX_HAL::Device::SPEED_HIGH);
    _device->set_read_flag(on_spi() ? SPI_READ : 0);
    const std::optional<uint8_t> id = read_byte(REG_WHO_AM_I);
    if (!id) {
        return std::nullopt;
    }
    hal.console->printf("LPS2XH whoami 0x%02x\n", *id);
    // Kept for _timer(), which needs it to scale the temperature. An id that matches neither chip
    // falls through to the empty result.
    _is_lps25h = *id == lps25h::CHIP_ID;
    if (_is_lps25h && configure_lps25h()) {
        return Sampling{DeviceType::LPS2XH, lps25h::SAMPLE_PERIOD_US};
    }
    if (*id == lps22h::CHIP_ID && configure_lps22h()) {
        return Sampling{DeviceType::LPS2XH, lps22h::SAMPLE_PERIOD_US};
    }
    return std::nullopt;
}

bool QX_Baro_LPS2XH::configure_lps22h()
{
    using namespace lps22h;
    // The chain stops at the first write that fails, so a half-configured chip is never reported
    // as found.
    return _device->write_register(REG_CTRL1, POWER_DOWN) && _device->write_register(REG_CTRL1, CTRL1_75HZ_FILTERED) &&
           _device->write_register(REG_CTRL2, CTRL2_INCREMENT | (on_spi() ? CTRL2_NO_I2C : 0));
}

bool QX_Baro_LPS2XH::configure_lps25h()
{
    using namespace lps25h;
    // The output rate is written last, so conversions begin with the other settings already in
    // place.
    return _device->write_register(REG_CTRL1, POWER_DOWN) && _device->write_register(REG_CTRL2, 0) &&
           _device->write_register(REG_FIFO_CTRL, FIFO_CTRL_BYPASS) && _device->write_register(REG_CTRL1, CTRL1_25HZ);
}

void QX_Baro_LPS2XH::_timer()
{
    // A failed status read counts as nothing ready, and this round passes without data.
    const uint8_t status = read_byte(REG_STATUS).value_or(0);

    uint8_t temperature[2] = {};
    if ((status & STATUS_TEMPERATURE_READY) && read(REG_TEMPERATURE | AUTO_INCREMENT, temperature)) {
        const float raw = ByteReader(temperature).i16_le();
        // For 25 degrees the LPS25H gives -8400, as 42.5 - 17.5 = 25, and the LPS22H gives 2500.
        set_temperature(_is_lps25h ? 42.5f + raw / 480 : raw * 0.01f);
    }

    uint8_t pressure[3] = {};
    if ((status & STATUS_PRESSURE_READY) && read(REG_PRESSURE | AUTO_INCREMENT, pressure)) {
        // Multiplying first keeps the precision, and the largest 24-bit count times 100 still fits
        // in 32 bits. A count of 4150272 gives 101325 Pa; any fraction of a pascal is dropped.
        const uint32_t whole_pascals = ByteReader(pressure).u24_le() * 100 / COUNTS_PER_HECTOPASCAL;
        add_pressure(static_cast<float>(whole_pascals));
    }
}
