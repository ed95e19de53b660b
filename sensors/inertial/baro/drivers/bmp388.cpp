/*
 * Polls a continuously measuring chip and converts its raw values in single-precision floats. Each
 * timer call reads the status and both results in one block, takes only the values flagged as
 * ready, and corrects the pressure with the latest temperature. Register reads go through
 * read_block(), which hides the difference between the buses. _init() loads the calibration before
 * it starts the measurements.
 */
#include "sensors/inertial/baro/drivers/bmp388.h"

#include "core/bytes/byte_reader.h"

namespace {

constexpr uint8_t REG_ID = 0x00;
constexpr uint8_t REG_STATUS = 0x03;
constexpr uint8_t REG_PWR_CTRL = 0x1B;
constexpr uint8_t REG_TEMPERATURE_CALIBRATION = 0x31;
constexpr uint8_t REG_PRESSURE_CALIBRATION = 0x36;
constexpr uint8_t SPI_READ = 0x80;

constexpr uint8_t CHIP_ID = 0x50;
constexpr uint8_t STATUS_PRESSURE_READY = 0x20;
constexpr uint8_t STATUS_TEMPERATURE_READY = 0x40;
constexpr uint8_t PWR_CTRL_CONTINUOUS = 0x33;

constexpr size_t LONGEST_READ = 16;
constexpr uint8_t CHECKED_REGISTERS = 4;
constexpr uint8_t SAMPLES_PER_CHECK = 10;
constexpr uint32_t SAMPLE_PERIOD_US = 20000;

} // namespace

QX_Baro_Backend* QX_Baro_BMP388::probe(QX_Baro& frontend, DevicePtr device)
{
    return probe_as<QX_Baro_BMP388>(frontend, std::move(device));
}

std::optional<QX_Baro_BusBackend::Sampling> QX_Baro_BMP388::_init()
{
    _device->set_speed(QX_HAL::Device::SPEED_HIGH);
    _device->set_read_flag(on_spi() ? SPI_READ : 0);
    uint8_t id = 0;
    if (!read_block(REG_ID, {&id, 1}) || id != CHIP_ID || !read_calibration()) {
        return std::nullopt;
    }
    _device->setup_checked_registers(CHECKED_REGISTERS, SAMPLES_PER_CHECK);
    if (!_device->write_register(REG_PWR_CTRL, PWR_CTRL_CONTINUOUS, true)) {
        return std::nullopt;
    }
    return Sampling{DeviceType::BMP388, SAMPLE_PERIOD_US};
}

/// On SPI the chip sends a dummy byte before the first register.
bool QX_Baro_BMP388::read_block(uint8_t first_reg, std::span<uint8_t> bytes)
{
    // The caller may ask for at most LONGEST_READ bytes, or first() would reach past reply. The
    // pressure calibration uses all 16, which makes 17 on SPI.
    const size_t dummy_bytes = on_spi() ? 1 : 0;
    uint8_t reply[1 + LONGEST_READ] = {};
    if (!read(first_reg, std::span(reply).first(dummy_bytes + bytes.size()))) {
        return false;
    }
    ByteReader(reply).skip(dummy_bytes).copy_to(bytes);
    return true;
}

bool QX_Baro_BMP388::read_calibration()
{
    uint8_t pressure_bytes[LONGEST_READ] = {};
    uint8_t temperature_bytes[5] = {};
    if (!read_block(REG_PRESSURE_CALIBRATION, pressure_bytes) ||
        !read_block(REG_TEMPERATURE_CALIBRATION, temperature_bytes)) {
        return false;
    }
    ByteReader t(temperature_bytes);
    ByteReader p(pressure_bytes);
    // The initialisers run in member order, so the reads follow the chip's layout. The stored
    // integers are scaled by powers of two once, here. p1 and p2 are taken relative to 2^14, so a
    // stored 16384 means 0.
    _calibration = {.t1 = t.u16_le() * 0x1p8f,
                    .t2 = t.u16_le() * 0x1p-30f,
                    .t3 = t.i8() * 0x1p-48f,
                    .p1 = (p.i16_le() - 0x1p14f) * 0x1p-20f,
                    .p2 = (p.i16_le() - 0x1p14f) * 0x1p-29f,
                    .p3 = p.i8() * 0x1p-32f,
                    .p4 = p.i8() * 0x1p-37f,
                    .p5 = p.i16_le() * 0x1p3f,
                    .p6 = p.i16_le() * 0x1p-6f,
                    .p7 = p.i8() * 0x1p-8f,
                    .p8 = p.i8() * 0x1p-15f,
                    .p9 = p.i16_le() * 0x1p-48f,
                    .p10 = p.i8() * 0x1p-48f,
                    .p11 = p.i8() * 0x1p-65f};
    return true;
}

void QX_Baro_BMP388::_timer()
{
    uint8_t bytes[7] = {};
    if (read_block(REG_STATUS, bytes)) {
        ByteReader in(bytes);
        const uint8_t status = in.u8();
        const auto raw_pressure = static_cast<float>(in.u24_le());
        const auto raw_temperature = static_cast<float>(in.u24_le());
        // Temperature goes first so that a pressure from the same block is corrected with it. If
        // only the pressure is ready, the temperature of an earlier call serves; before there is
        // one, the pressure is dropped.
        if (status & STATUS_TEMPERATURE_READY) {
            _chip_temperature = _calibration.temperature(raw_temperature);
            set_temperature(*_chip_temperature);
        }
        if ((status & STATUS_PRESSURE_READY) && _chip_temperature) {
            add_pressure(_calibration.pressure_pa(raw_pressure, *_chip_temperature));
        }
    }
    _device->check_next_register();
}

float QX_Baro_BMP388::Calibration::temperature(float raw) const
{
    // A stored t1 word of 27000 becomes 6912000, and a raw value equal to that gives 0 degrees.
    const float d = raw - t1;
    return d * t2 + d * d * t3;
}

float QX_Baro_BMP388::Calibration::pressure_pa(float u, float T) const
{
    const float offset = p5 + T * (p6 + T * (p7 + T * p8));
    const float sensitivity = p1 + T * (p2 + T * (p3 + T * p4));
    // A cubic in u: offset is the constant term, sensitivity the linear factor, p9 + p10 * T the
    // square one and p11 the cubic one.
    return offset + u * (sensitivity + u * (p9 + p10 * T + u * p11));
}
