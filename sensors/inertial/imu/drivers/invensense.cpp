/*
 * Drives a family of Invensense IMU chips over SPI or I2C. probe() identifies and resets the chip;
 * start() configures it and registers poll() as a periodic bus callback. From then on poll() reads
 * the FIFO in chunks, tests packets by their temperature, scales them, averages them in fast mode
 * and hands them to the front end, then checks a configuration register. On the main thread
 * update() publishes what has gathered. _user_ctrl mirrors the chip's USER_CTRL register, so that
 * one function can change its bits without losing another's.
 */
#include "sensors/inertial/imu/drivers/invensense.h"

#include "core/bytes/byte_reader.h"
#include "core/internal_error/internal_error.h"
#include "logging/log_record.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/system.h"
#include "platform/hal/uart_driver.h"
#include "platform/hal/util.h"
#include "sensors/inertial/imu/drivers/invensense_auxiliary_bus.h"
#include "sensors/inertial/imu/drivers/invensense_registers.h"

#include <algorithm>
#include <cstdio>
#include <new>

using namespace invensense;
using QX_HAL::Device;

namespace {

constexpr bool CHECKED = true;
// Besides the accelerometer offset registers, up to seven single registers are written with
// CHECKED, so a further checked write counts against this number.
constexpr uint8_t NUM_CHECKED_REGISTERS = 13;
constexpr uint8_t CHECK_INTERVAL_SPI = 20;
constexpr uint8_t CHECK_INTERVAL_I2C = 200;
constexpr uint8_t BOOT_ATTEMPTS = 5;

constexpr uint16_t BASE_RATE_HZ = 1000;
constexpr uint8_t FAST_GYRO_MULTIPLE = 8;
constexpr uint8_t FAST_ACCEL_MULTIPLE = 4;
constexpr float ACCEL_PREFILTER_HZ = 188.0f;
constexpr float TEMPERATURE_FILTER_HZ = 1.0f;
constexpr int16_t ACCEL_RAW_MULTIPLIER = 128;

/// At 8 kHz the auxiliary master must skip all the samples it can, or it would swamp its bus.
constexpr uint8_t SLAVE_SKIP_FAST = 31;
// Nine samples skipped for each one used: 1000 Hz / (9 + 1) = 100 Hz.
constexpr uint8_t SLAVE_SKIP_100HZ = 9;

// Three accelerometer words, one temperature word and three gyro words of two bytes each.
constexpr uint8_t PACKET_SIZE = 14;
constexpr uint8_t PACKETS_PER_READ = 8;
constexpr size_t FIFO_BUFFER_SIZE = size_t{PACKET_SIZE} * PACKETS_PER_READ;

/// The end of a long FIFO cannot be trusted: beyond `max_packets`, only `salvaged` are read before a reset.
struct FifoLimit {
    uint8_t max_packets;
    uint8_t salvaged;
};
// With 40 packets counted over SPI, 24 are read in three chunks of 8 and the FIFO is then reset.
// With 32, all are read and no reset follows.
constexpr FifoLimit SPI_FIFO_LIMIT{32, 24};
constexpr FifoLimit I2C_FIFO_LIMIT{4, 4};

/// In raw counts, about 1.2 and 2.4 °C.
constexpr int SUSPECT_TEMPERATURE_JUMP = 400;
constexpr int CORRUPT_TEMPERATURE_JUMP = 800;
constexpr uint32_t RESET_SERIES_MS = 10'000;
constexpr uint8_t MAX_RESETS_IN_SERIES = 10;

/// Early MPU-6000 silicon has half the accelerometer sensitivity at each setting.
constexpr uint8_t EARLY_SILICON_MASK = 0xBE;
constexpr uint8_t EARLY_SILICON_ID = 0x14;

/// Reads one vector and takes it from the chip's axes to forward, right and down.
Vector3f read_vector(ByteReader& in)
{
    const float x = in.i16_be();
    const float y = in.i16_be();
    const float z = in.i16_be();
    // Swapping two axes and negating the third is a proper rotation, so the same mapping serves
    // accelerations and angular rates.
    return {y, x, -z};
}

/// Trouble is to be expected while the main thread hogs the processor on purpose.
bool trouble_is_news()
{
    return !hal.scheduler->in_expected_delay();
}

} // namespace

struct QX_InertialSensor_Invensense::Model {
    Type type;
    uint8_t who_am_i;
    uint8_t gyro_device_type;
    uint8_t accel_device_type;
    float counts_per_degree;
    float zero_count_c;
};

struct QX_InertialSensor_Invensense::Packet {
    Vector3f accel; ///< Counts.
    int16_t temperature;
    Vector3f gyro;
};

QX_InertialSensor_Backend* QX_InertialSensor_Invensense::probe(QX_InertialSensor& imu, QX_HAL::OwnPtr<Device> device,
                                                               Rotation rotation)
{
    if (!device) {
        return nullptr;
    }
    device->set_read_flag(READ_FLAG);
    // The driver takes over the device here, so each failure below destroys both. On success the
    // caller receives ownership of the driver through the raw pointer.
    QX_HAL::OwnPtr driver(new (std::nothrow) QX_InertialSensor_Invensense(imu, std::move(device), rotation));
    return driver && driver->init_hardware() ? driver.release() : nullptr;
}

QX_InertialSensor_Invensense::QX_InertialSensor_Invensense(QX_InertialSensor& imu, QX_HAL::OwnPtr<Device> device,
                                                           Rotation rotation)
    : QX_InertialSensor_Backend(imu), _dev(std::move(device)), _rotation(rotation),
      _temperature_filter(BASE_RATE_HZ, TEMPERATURE_FILTER_HZ)
{
}

QX_InertialSensor_Invensense::~QX_InertialSensor_Invensense()
{
    if (_fifo_buffer != nullptr) {
        hal.util->free_type(_fifo_buffer, FIFO_BUFFER_SIZE, QX_HAL::Util::MEM_DMA_SAFE);
    }
}

bool QX_InertialSensor_Invensense::is(Type type) const
{
    // Valid only after identify() has found a model, since _model is null before that.
    return _model->type == type;
}

/// 0 when the transfer fails.
uint8_t QX_InertialSensor_Invensense::read_register(uint8_t reg)
{
    uint8_t value = 0;
    return _dev->read_registers(reg, &value, 1) ? value : 0;
}

void QX_InertialSensor_Invensense::write_and_settle(uint8_t reg, uint8_t value, bool checked)
{
    _dev->write_register(reg, value, checked);
    hal.scheduler->delay(1);
}

/// The chips take their configuration only at the low bus speed.
bool QX_InertialSensor_Invensense::init_hardware()
{
    WithSemaphore lock(_dev->get_semaphore());
    // Has to come before the first write that is marked CHECKED. Over the slower I2C bus the
    // checks are spaced ten times further apart.
    _dev->setup_checked_registers(NUM_CHECKED_REGISTERS, on_spi() ? CHECK_INTERVAL_SPI : CHECK_INTERVAL_I2C);
    _dev->set_speed(Device::SPEED_LOW);
    if (!identify()) {
        return false;
    }

    bool booted = false;
    for (uint8_t attempt = 0; attempt < BOOT_ATTEMPTS && !booted; attempt++) {
        booted = try_reset();
    }
    // Comes before the result is tested, so the bus is back at high speed whether the chip booted
    // or not.
    _dev->set_speed(Device::SPEED_HIGH);
    if (!booted) {
        hal.console->printf("Failed to boot Invensense 5 times\n");
        return false;
    }
    write_undocumented_register();
    return true;
}

bool QX_InertialSensor_Invensense::identify()
{
    // clang-format off
    static constexpr Model MODELS[] = {
        {Type::MPU6000,  0x68, 0x21, 0x13, 340.0f,     36.53f},
        {Type::MPU6500,  0x70, 0x21, 0x13, 340.0f,     36.53f},
        {Type::MPU9250,  0x71, 0x24, 0x16, 340.0f,     21.0f},
        {Type::MPU9250,  0x73, 0x24, 0x16, 340.0f,     21.0f},
        {Type::ICM20608, 0xAE, 0x21, 0x13, 326.8f,     25.0f},
        {Type::ICM20608, 0xAF, 0x21, 0x13, 326.8f,     25.0f},
        {Type::ICM20602, 0x12, 0x2F, 0x2F, 326.8f,     25.0f},
        {Type::ICM20601, 0xAC, 0x30, 0x30, 326.8f,     25.0f},
        {Type::ICM20789, 0x02, 0x27, 0x27, 1 / 0.003f, 25.0f},
        {Type::ICM20789, 0x03, 0x27, 0x27, 1 / 0.003f, 25.0f},
        {Type::ICM20689, 0x98, 0x28, 0x28, 1 / 0.003f, 25.0f},
    };
    // clang-format on

    const Model* model = std::ranges::find(MODELS, read_register(WHO_AM_I), &Model::who_am_i);
    // A failed read gives 0, which is no model's identity, so it ends here as an unknown chip too.
    _model = model != std::end(MODELS) ? model : nullptr;
    return _model != nullptr;
}

bool QX_InertialSensor_Invensense::try_reset()
{
    // A reset in the middle of a transfer would leave a slave holding the auxiliary bus.
    _user_ctrl = read_register(USER_CTRL);
    if ((_user_ctrl & USER_CTRL_I2C_MASTER) != 0) {
        _user_ctrl &= ~USER_CTRL_I2C_MASTER;
        _dev->write_register(USER_CTRL, _user_ctrl);
        hal.scheduler->delay(10);
    }

    // The reset returns the chip's registers to their defaults, so whatever must hold afterwards
    // is written again below.
    _dev->write_register(PWR_MGMT_1, PWR_MGMT_1_RESET);
    hal.scheduler->delay(100);
    if (on_spi()) {
        // Keeps the chip from taking SPI traffic for I2C. The bit stays in _user_ctrl, so later
        // writes of that register repeat it.
        _user_ctrl |= USER_CTRL_I2C_DISABLE;
        _dev->write_register(USER_CTRL, _user_ctrl);
    } else if (is(Type::MPU9250) || is(Type::ICM20789)) {
        // Lets the host reach the second chip in the package.
        _dev->write_register(INT_PIN_CFG, INT_PIN_CFG_BYPASS);
    }

    _dev->write_register(PWR_MGMT_1, PWR_MGMT_1_CLOCK_Z_GYRO);
    hal.scheduler->delay(5);
    // Reading the value back shows that the chip is awake and answering. If it differs, a
    // data-ready flag 10 ms later still counts as a successful boot; otherwise init_hardware()
    // tries again.
    if (read_register(PWR_MGMT_1) == PWR_MGMT_1_CLOCK_Z_GYRO) {
        return true;
    }
    hal.scheduler->delay(10);
    return (read_register(INT_STATUS) & INT_DATA_READY) != 0;
}

void QX_InertialSensor_Invensense::write_undocumented_register()
{
    if (is(Type::ICM20608) || is(Type::ICM20602) || is(Type::ICM20601)) {
        _dev->write_register(UNDOCUMENTED, UNDOCUMENTED_VALUE, CHECKED);
    }
}

void QX_InertialSensor_Invensense::start()
{
    WithSemaphore lock(_dev->get_semaphore());
    _dev->set_speed(Device::SPEED_LOW);
    write_and_settle(PWR_MGMT_2, 0, !CHECKED);
    // Without both instances no callback is registered and _started stays false, so update() keeps
    // returning false.
    if (!register_sensors()) {
        _dev->set_speed(Device::SPEED_HIGH);
        return;
    }

    configure_sampling();
    configure_ranges();
    write_undocumented_register();
    configure_interrupts();
    watch_offset_registers();
    restart_fifo(); // last, because a sample taken at the power-on ranges would be scaled eight times too large

    // Must exist before the callback is registered, because poll() reads into it without a null
    // test.
    _fifo_buffer = static_cast<uint8_t*>(hal.util->malloc_type(FIFO_BUFFER_SIZE, QX_HAL::Util::MEM_DMA_SAFE));
    if (_fifo_buffer == nullptr) {
        QX_HAL::panic("Invensense: Unable to allocate FIFO buffer");
    }
    _started = true;
    // The period follows the delivered gyro rate: 1000 Hz gives 1000 us, 8000 Hz gives 125 us.
    // Each call drains whatever the FIFO holds, so a late call loses nothing while the FIFO stays
    // within its limit.
    _dev->register_periodic_callback(1'000'000 / _sampling.gyro_rate_hz,
                                     Device::PeriodicCb::bind<&QX_InertialSensor_Invensense::poll>(this));
}

bool QX_InertialSensor_Invensense::register_sensors()
{
    const auto device_id = [this](uint8_t device_type) {
        return Device::make_bus_id(_dev->bus_type(), _dev->bus_num(), _dev->get_bus_address(), device_type);
    };
    if (!_imu.register_gyro(_gyro_instance, BASE_RATE_HZ, device_id(_model->gyro_device_type)) ||
        !_imu.register_accel(_accel_instance, BASE_RATE_HZ, device_id(_model->accel_device_type))) {
        return false;
    }
    // Set while no callback runs yet, since samples are rotated by it from the first one on.
    gyro_channel(_gyro_instance).orientation = _rotation;
    accel_channel(_accel_instance).orientation = _rotation;
    accel_channel(_accel_instance).raw_multiplier = ACCEL_RAW_MULTIPLIER;
    return true;
}

/// Fast sampling needs SPI's bandwidth, and delivers at least one raw sample for each loop.
QX_InertialSensor_Invensense::Sampling QX_InertialSensor_Invensense::choose_sampling() const
{
    if (!fast_sampling_wanted(_accel_instance) || !on_spi()) {
        return {};
    }
    const int exponent = fast_sampling_exponent();
    // An exponent outside 0 to 7 becomes 0, which avoids an invalid shift and is then raised to
    // loop_multiple below.
    const int wanted_multiple = exponent >= 0 && exponent < 8 ? 1 << exponent : 0;
    const int loop_multiple = get_loop_rate_hz() > 2 * BASE_RATE_HZ ? 4 : get_loop_rate_hz() > BASE_RATE_HZ ? 2 : 1;
    const int gyro_multiple = constrain_value(wanted_multiple, loop_multiple, FAST_GYRO_MULTIPLE);

    const int accel_sensor_multiple = is(Type::MPU6000) || is(Type::MPU6500) ? 1 : FAST_ACCEL_MULTIPLE;
    const int accel_multiple = std::min(gyro_multiple, accel_sensor_multiple);
    // For an ICM-20602 with exponent 1 and a 400 Hz loop, gyro_multiple is 2: 8 kHz readings are
    // averaged by 4 into 2 kHz. accel_multiple is also 2, so 4 kHz readings are averaged by 2, and
    // a new one comes in every second packet. All the multiples are powers of two with the larger
    // on top, so the divisions are exact.
    return {
        .fast = true,
        .gyro_rate_hz = static_cast<uint16_t>(BASE_RATE_HZ * gyro_multiple),
        .accel_rate_hz = static_cast<uint16_t>(BASE_RATE_HZ * accel_multiple),
        .gyro_downsampling = static_cast<uint8_t>(FAST_GYRO_MULTIPLE / gyro_multiple),
        .accel_downsampling = static_cast<uint8_t>(accel_sensor_multiple / accel_multiple),
        .packets_per_accel = static_cast<uint8_t>(FAST_GYRO_MULTIPLE / accel_sensor_multiple),
    };
}

void QX_InertialSensor_Invensense::configure_sampling()
{
    _sampling = choose_sampling();
    // The clocks need a nominal rate to start from, because each measurement only moves the
    // estimate within a ratio of its old value.
    gyro_channel(_gyro_instance).clock.set_rate_hz(_sampling.gyro_rate_hz);
    accel_channel(_accel_instance).clock.set_rate_hz(_sampling.accel_rate_hz);

    uint8_t config = CONFIG_FIFO_STOPS_WHEN_FULL;
    uint8_t accel_config = ACCEL_CONFIG2_NO_DLPF;
    if (_sampling.fast) {
        _set_gyro_oversampling(_gyro_instance, _sampling.gyro_downsampling);
        _set_accel_oversampling(_accel_instance, _sampling.accel_downsampling);
        // sensor_rate_hz() multiplies the clock's rate by the oversampling, so both are set first:
        // 2000 Hz averaged by 2 means a prefilter that runs at 4000 Hz.
        _accel_prefilter.set_cutoff_frequency(accel_channel(_accel_instance).sensor_rate_hz(), ACCEL_PREFILTER_HZ);
        _dev->write_register(I2C_SLV4_CTRL, SLAVE_SKIP_FAST);
    } else {
        // In plain mode nothing is averaged in software, so the chip's own low-pass filters have
        // to limit the bandwidth.
        config |= CONFIG_DLPF_188HZ;
        const bool has_fifo_size = is(Type::ICM20789) || is(Type::ICM20689);
        accel_config = ACCEL_CONFIG2_DLPF_218HZ | (has_fifo_size ? ACCEL_CONFIG2_FIFO_1KB : 0);
    }

    _dev->write_register(CONFIG, config, CHECKED);
    // The MPU-6000 has no such register; its CONFIG filter setting covers the accelerometer as
    // well.
    if (!is(Type::MPU6000)) {
        _dev->write_register(ACCEL_CONFIG2, accel_config, CHECKED);
    }
    write_and_settle(SMPLRT_DIV, 0, CHECKED);
}

void QX_InertialSensor_Invensense::configure_ranges()
{
    // The ICM-20601 has twice the others' range at every setting.
    const bool wide_range = is(Type::ICM20601);
    write_and_settle(GYRO_CONFIG, FULL_SCALE_3, CHECKED);
    // The divisor is in counts per degree per second: at 16.4, a reading of 1640 counts is 100
    // deg/s, or 1.745 rad/s.
    _gyro_scale = radians(1.0f / (wide_range ? 8.2f : 16.4f));

    const uint8_t product_id = read_register(PRODUCT_ID);
    // The mask ignores two bits, so 0x14, 0x15, 0x54 and 0x55 all count as early silicon.
    const bool early_silicon = is(Type::MPU6000) && (product_id & EARLY_SILICON_MASK) == EARLY_SILICON_ID;
    const bool second_setting = wide_range || early_silicon;
    write_and_settle(ACCEL_CONFIG, second_setting ? FULL_SCALE_1 : FULL_SCALE_3, CHECKED);
    _accel_scale = GRAVITY_MSS / (second_setting ? 4096.0f : 2048.0f);
    if (wide_range) {
        _clip_limit_mss = 29.5f * GRAVITY_MSS;
    }
}

void QX_InertialSensor_Invensense::configure_interrupts()
{
    write_and_settle(INT_ENABLE, INT_DATA_READY, !CHECKED);
    if (!is(Type::ICM20789)) {
        // Keeps the bypass that try_reset() may have switched on and clears the other bits.
        _dev->write_register(INT_PIN_CFG, read_register(INT_PIN_CFG) & INT_PIN_CFG_BYPASS);
    }
}

/// The factory trim can be corrupted in service, which shifts the accelerometer without any other sign.
void QX_InertialSensor_Invensense::watch_offset_registers()
{
    if (is(Type::MPU6000) || is(Type::MPU6500)) {
        return;
    }
    for (const uint8_t reg : ACCEL_OFFSET_REGISTERS) {
        // Writing back the value just read changes nothing in the chip, but enters it in the
        // checked list as the value to hold.
        _dev->write_register(reg, read_register(reg), CHECKED);
    }
    if (is(Type::ICM20602)) {
        _saved_y_offset_high = read_register(YA_OFFSET_H);
    }
}

void QX_InertialSensor_Invensense::restart_fifo()
{
    _last_reset_ms = QX_HAL::millis();
    // Keeps the bits that belong to others, such as the I2C master and I2C disable bits.
    const uint8_t stopped = _user_ctrl & ~(USER_CTRL_FIFO_RESET | USER_CTRL_FIFO_ENABLE);
    _user_ctrl = stopped | USER_CTRL_FIFO_ENABLE;

    _dev->set_speed(Device::SPEED_LOW);
    // The sources are switched off first and on again last, so nothing enters the FIFO during its
    // reset and the new contents begin at a packet boundary. A FIFO that began inside a packet
    // would shift all later readings.
    _dev->write_register(FIFO_EN, 0);
    _dev->write_register(USER_CTRL, stopped);
    _dev->write_register(USER_CTRL, stopped | USER_CTRL_FIFO_RESET);
    _dev->write_register(USER_CTRL, _user_ctrl);
    _dev->write_register(FIFO_EN, FIFO_EN_TEMP_GYRO_ACCEL, CHECKED);
    hal.scheduler->delay_microseconds(1);
    _dev->set_speed(Device::SPEED_HIGH);
}

void QX_InertialSensor_Invensense::reset_fifo(bool after_corruption)
{
    if (after_corruption && trouble_is_news()) {
        // Must come before restart_fifo(), which overwrites the _last_reset_ms that the series is
        // judged by.
        count_corruption(QX_HAL::millis());
    }
    restart_fifo();
    // Samples were lost with the FIFO's contents, which start() need not report when it calls
    // restart_fifo() directly.
    notify_accel_fifo_reset(_accel_instance);
    notify_gyro_fifo_reset(_gyro_instance);
}

void QX_InertialSensor_Invensense::count_corruption(uint32_t now_ms)
{
    // Corruptions 3 s apart count 1, 2, 3 and so on; the tenth raises the internal error and the
    // count starts anew. One that comes 10 s or more after the last restart begins a new series at
    // 1.
    _reset_count = now_ms - _last_reset_ms < RESET_SERIES_MS ? _reset_count + 1 : 1;
    if (_reset_count == MAX_RESETS_IN_SERIES) {
        QX_INTERNAL_ERROR(imu_reset);
        _reset_count = 0;
    }
}

void QX_InertialSensor_Invensense::poll()
{
    read_fifo();
    repair_registers();
}

void QX_InertialSensor_Invensense::read_fifo()
{
    std::array<uint8_t, 2> count_bytes{};
    if (!_dev->read_registers(FIFO_COUNTH, count_bytes.data(), count_bytes.size())) {
        return;
    }
    // The division drops a packet that is still being written: 30 bytes count as 2 packets, and
    // the other 2 bytes stay for the next poll.
    const unsigned counted = ByteReader(count_bytes).u16_be() / PACKET_SIZE;
    const FifoLimit& limit = on_spi() ? SPI_FIFO_LIMIT : I2C_FIFO_LIMIT;
    const bool overfull = counted > limit.max_packets;

    for (unsigned remaining = overfull ? limit.salvaged : counted; remaining > 0;) {
        // 20 packets are read as 8, 8 and 4, so no chunk outgrows _fifo_buffer.
        const auto chunk = static_cast<uint8_t>(std::min<unsigned>(remaining, PACKETS_PER_READ));
        if (!read_packets(chunk)) {
            return;
        }
        if (!process_packets(chunk)) {
            if (_sampling.fast && trouble_is_news()) {
                std::printf("MPU: IMU[%u] stop at %u of %u\n", unsigned{_accel_instance}, remaining, counted);
            }
            // process_packets() has already reset the FIFO, so the packets counted before are
            // gone.
            break;
        }
        remaining -= chunk;
    }
    if (overfull) {
        // Falling behind is not corruption, so this reset does not add to the series that
        // count_corruption() keeps.
        reset_fifo(false);
    }
}

/// With the chip select in our hands the data can be read in place, which spares the bus driver a copy.
bool QX_InertialSensor_Invensense::read_packets(uint8_t count)
{
    const unsigned size = count * PACKET_SIZE;
    // Where the bus offers no direct chip select, the ordinary register read does the job.
    if (!_dev->set_chip_select(true)) {
        return _dev->read_registers(FIFO_R_W, _fifo_buffer, size);
    }

    const uint8_t command = FIFO_R_W | READ_FLAG;
    bool ok = _dev->transfer(&command, 1, nullptr, 0);
    if (ok) {
        // The same buffer is sent while it is being filled, so without this the bytes of the
        // previous read would go out to the chip.
        std::fill_n(_fifo_buffer, size, 0);
        ok = _dev->transfer(_fifo_buffer, size, _fifo_buffer, size);
        if (!ok && trouble_is_news()) {
            std::printf("MPU: MPU60x0: error in fifo read %u bytes\n\n", size);
        }
    }
    // Reached after a failed transfer too, because a chip left selected would disturb the next
    // traffic on the bus.
    _dev->set_chip_select(false);
    return ok;
}

/// False when the FIFO turned out corrupt and has been reset.
bool QX_InertialSensor_Invensense::process_packets(uint8_t count)
{
    ByteReader in(_fifo_buffer, size_t{count} * PACKET_SIZE);
    bool sane = true;
    bool clipped = false;
    int32_t temperature_sum = 0;

    // Stops at the first bad packet: what follows it in the buffer is shifted as well and is
    // thrown away.
    while (sane && in.remaining() > 0) {
        // Braces evaluate their arguments from left to right, so the members of Packet must stay
        // in the order in which the chip sends them.
        const Packet packet{read_vector(in), in.i16_be(), read_vector(in)};
        sane = packet_is_sane(packet);
        if (!sane) {
            reset_fifo(true);
        } else if (_sampling.fast) {
            clipped |= process_fast(packet);
            temperature_sum += packet.temperature;
        } else {
            process_plain(packet);
        }
    }

    // Adds one for a chunk, however many of its packets clipped.
    if (clipped) {
        accel_channel(_accel_instance).clip_count++;
    }
    if (sane && _sampling.fast) {
        // One mean stands for the whole chunk. At 8 kHz a full chunk of 8 packets spans 1 ms,
        // which suits a filter set up for 1000 Hz. count is at least 1, as read_fifo() asks for no
        // empty chunk.
        filter_temperature(static_cast<float>(temperature_sum) / count);
    }
    return sane;
}

/// The FIFO has no framing, so a lost byte shifts everything after it. The temperature, which cannot jump, shows that.
bool QX_InertialSensor_Invensense::packet_is_sane(const Packet& packet)
{
    // The reference is the last value read from the register, not the last packet. With 1000 as
    // reference, 1300 passes without bus traffic, while 1500 causes a fresh read.
    if (std::abs(packet.temperature - _raw_temperature) < SUSPECT_TEMPERATURE_JUMP) {
        return true;
    }
    std::array<uint8_t, 2> bytes{};
    if (_dev->read_registers(TEMP_OUT_H, bytes.data(), bytes.size())) {
        _raw_temperature = ByteReader(bytes).i16_be();
    }
    // The wider limit allows for packets that waited in the FIFO while the temperature moved. If
    // the read failed, the old reference is used: against 1000, a packet of 1500 passes and one of
    // 2000 is corrupt.
    if (std::abs(packet.temperature - _raw_temperature) < CORRUPT_TEMPERATURE_JUMP) {
        return true;
    }
    if (trouble_is_news()) {
        std::printf("MPU: temp reset IMU[%u] %d %d\n", unsigned{_accel_instance}, _raw_temperature, packet.temperature);
    }
    return false;
}

void QX_InertialSensor_Invensense::process_plain(const Packet& packet)
{
    deliver_accel(packet.accel * _accel_scale);
    deliver_gyro(packet.gyro * _gyro_scale);
    filter_temperature(packet.temperature);
}

/// Returns whether the accelerometer clipped, which the averaging would hide.
bool QX_InertialSensor_Invensense::process_fast(const Packet& packet)
{
    bool clipped = false;
    // The accelerometer is slower than the 8 kHz packet rate, so its reading repeats. With
    // packets_per_accel at 2, every other packet is used; the count carries over between chunks.
    if (_packets_since_accel == 0) {
        const Vector3f accel = packet.accel * _accel_scale;
        clipped = is_clipped(accel);
        _notify_new_accel_sensor_rate_sample(_accel_instance, accel);
        // The prefilter sees each new reading, not just the averages, so that fast vibration is
        // weakened before the rate drops and cannot fold down into the signal.
        if (const auto average = _accel_decimator.add(_accel_prefilter.apply(accel), _sampling.accel_downsampling)) {
            deliver_accel(*average);
        }
    }
    _packets_since_accel = (_packets_since_accel + 1) % _sampling.packets_per_accel;

    const Vector3f gyro = packet.gyro * _gyro_scale;
    _notify_new_gyro_sensor_rate_sample(_gyro_instance, gyro);
    if (const auto average = _gyro_decimator.add(gyro, _sampling.gyro_downsampling)) {
        deliver_gyro(*average);
    }
    return clipped;
}

std::optional<Vector3f> QX_InertialSensor_Invensense::Decimator::add(const Vector3f& reading, uint8_t factor)
{
    sum += reading;
    // With a factor of 4, three calls return nothing and the fourth returns the mean of all four.
    // A group may span two chunks or polls, since sum and count are members.
    if (++count < factor) {
        return std::nullopt;
    }
    count = 0;
    return std::exchange(sum, {}) / factor;
}

void QX_InertialSensor_Invensense::deliver_accel(Vector3f accel)
{
    _rotate_and_correct_accel(_accel_instance, accel);
    // No time is passed, because samples leave the FIFO in bursts and the moment of reading does
    // not tell when each was taken.
    _notify_new_accel_raw_sample(_accel_instance, accel);
}

void QX_InertialSensor_Invensense::deliver_gyro(Vector3f gyro)
{
    _rotate_and_correct_gyro(_gyro_instance, gyro);
    _notify_new_gyro_raw_sample(_gyro_instance, gyro);
}

void QX_InertialSensor_Invensense::filter_temperature(float raw_temperature)
{
    // With 340 counts per degree and a zero at 36.53, a raw value of 3400 is 46.53 °C.
    const float temperature_c = _model->zero_count_c + raw_temperature / _model->counts_per_degree;
    // An atomic carries the result to update() on the main thread; the filter itself is touched
    // only while packets are processed.
    _temperature_c.store(static_cast<float>(_temperature_filter.apply(temperature_c)), std::memory_order_relaxed);
}

void QX_InertialSensor_Invensense::repair_registers()
{
    // This one register of the ICM-20602 goes wrong too often to wait for its turn among the checked ones.
    uint8_t y_offset_high = 0;
    // The comparison runs only after a successful read, so a bus error is not mistaken for a
    // changed register.
    if (is(Type::ICM20602) && _dev->read_registers(YA_OFFSET_H, &y_offset_high, 1) &&
        y_offset_high != _saved_y_offset_high) {
        log_message("ICM20602 yofs fix: %x %x", unsigned{y_offset_high}, unsigned{_saved_y_offset_high});
        _dev->write_register(YA_OFFSET_H, _saved_y_offset_high);
    }

    _dev->set_speed(Device::SPEED_LOW);
    Device::checkreg changed;
    if (!_dev->check_next_register(changed)) {
        log_register_change(_dev->get_bus_id(), changed);
        // The register may affect either sensor, so both error counts rise.
        _inc_gyro_error_count(_gyro_instance);
        _inc_accel_error_count(_accel_instance);
    }
    // The next FIFO read relies on the high speed, so it is restored whatever the check found.
    _dev->set_speed(Device::SPEED_HIGH);
}

bool QX_InertialSensor_Invensense::update()
{
    if (!_started) {
        return false;
    }
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);

    const float temperature_c = _temperature_c.load(std::memory_order_relaxed);
    // NaN stands for no usable temperature and is kept from the accelerometer's published value.
    if (!std::isnan(temperature_c)) {
        _publish_temperature(_accel_instance, temperature_c);
    }
    return true;
}

bool QX_InertialSensor_Invensense::get_output_banner(char* text, uint8_t size)
{
    if (!_sampling.fast) {
        return false;
    }
    const float raw_rate_khz = _sampling.gyro_rate_hz / 1000.0f;
    // The first figure is the sensor's own rate, the second the rate after averaging: 2 kHz with a
    // downsampling of 4 prints 8.0kHz/2.0kHz.
    QX_HAL::Util::snprintf(text, size, "IMU%u: fast sampling enabled %.1fkHz/%.1fkHz", unsigned{_gyro_instance},
                           raw_rate_khz * _sampling.gyro_downsampling, raw_rate_khz);
    return true;
}

AuxiliaryBus* QX_InertialSensor_Invensense::get_auxiliary_bus()
{
    // Created on the first call and owned by the driver, so callers must not delete it. The result
    // is null on I2C or when the allocation fails, in which case a later call tries again.
    if (!_auxiliary_bus && on_spi()) {
        _auxiliary_bus.reset(new (std::nothrow) QX_Invensense_AuxiliaryBus(*this));
    }
    return _auxiliary_bus.get();
}

void QX_InertialSensor_Invensense::start_auxiliary_master()
{
    if (is(Type::ICM20789)) {
        return;
    }
    WithSemaphore lock(_dev->get_semaphore());
    if ((_user_ctrl & USER_CTRL_I2C_MASTER) == 0) {
        // Goes through _user_ctrl so that a later restart_fifo() writes the master bit back
        // instead of switching the auxiliary bus off.
        _user_ctrl |= USER_CTRL_I2C_MASTER;
        _dev->write_register(USER_CTRL, _user_ctrl);
    }
    _dev->write_register(I2C_MST_CTRL, I2C_MST_STOP_BETWEEN_READS | I2C_MST_CLOCK_400KHZ);
    _dev->write_register(I2C_SLV4_CTRL, SLAVE_SKIP_100HZ);
    _dev->write_register(I2C_MST_DELAY_CTRL, I2C_MST_DELAY_ALL_SLAVES);
}
