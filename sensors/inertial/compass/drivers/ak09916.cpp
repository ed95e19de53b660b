/*
 * Drives the AK09916 family, either directly on a bus or inside an ICM20948. In the second case
 * the larger chip is first woken and told to pass the bus through, and then the ordinary probe
 * runs. set_up() resets the compass, finds its model by id and starts continuous measurement;
 * timer() fetches the data and hands good samples on in milligauss.
 */
#include "sensors/inertial/compass/drivers/ak09916.h"

#include "core/bytes/byte_reader.h"
#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"

#include <algorithm>

using QX_HAL::Device;

namespace {

constexpr uint8_t DEVICE_ID = 0x01;
constexpr uint8_t STATUS_1 = 0x10;
constexpr uint8_t DATA_READY = 0x01;
constexpr uint8_t SENSOR_OVERFLOW = 0x08;
constexpr uint8_t CONTROL_2 = 0x31;
constexpr uint8_t CONTROL_3 = 0x32;
constexpr uint8_t SOFT_RESET = 0x01;

constexpr uint8_t ID_ATTEMPTS = 5;
constexpr float MGAUSS_PER_COUNT = 1.5f;

struct Model {
    uint8_t id;
    uint8_t device_type;
    uint8_t continuous_mode;
};
constexpr Model MODELS[] = {
    {0x09, 9, 0x08},  // AK09916
    {0x0C, 20, 0x08}, // AK09918
    {0x10, 21, 0x0A}, // AK09915
};

namespace icm20948 {

constexpr uint8_t WHO_AM_I = 0x00;
constexpr uint8_t ID = 0xEA;
constexpr uint8_t PWR_MGMT_1 = 0x06;
constexpr uint8_t RESET = 0x80;
constexpr uint8_t SLEEP = 0x40;
constexpr uint8_t INT_PIN_CFG = 0x0F;
constexpr uint8_t BYPASS = 0x02;
constexpr uint8_t WAKE_ATTEMPTS = 6;

bool wake(Device& imu)
{
    for (uint8_t attempt = 0; attempt < WAKE_ATTEMPTS; attempt++) {
        // The reset leaves the chip asleep, so it is the zero written after the pause that wakes
        // it, and the read confirms that the sleep bit is gone. Six failed tries take at least 120
        // ms.
        imu.write_register(PWR_MGMT_1, RESET);
        hal.scheduler->delay(10);
        imu.write_register(PWR_MGMT_1, 0);
        hal.scheduler->delay(10);
        uint8_t power = 0;
        if (imu.read_registers(PWR_MGMT_1, &power, 1) && (power & SLEEP) == 0) {
            return true;
        }
    }
    return false;
}

bool expose_compass(Device& imu, Device& compass)
{
    WithSemaphore lock(compass.get_semaphore());
    uint8_t id = 0;
    if (!imu.read_registers(WHO_AM_I, &id, 1) || id != ID || !wake(imu)) {
        return false;
    }

    // With the bypass off our compass is hidden, so an answer at its address comes from another chip.
    imu.write_register(INT_PIN_CFG, 0);
    hal.scheduler->delay(1);
    std::array<uint8_t, 2> answer{};
    // A failed read is the good outcome here.
    if (compass.read_registers(WHO_AM_I, answer.data(), answer.size())) {
        hal.console->printf("ICM20948: AK09916 bus conflict\n");
        return false;
    }
    imu.write_register(INT_PIN_CFG, BYPASS);
    hal.scheduler->delay(1);
    return true;
}

} // namespace icm20948

} // namespace

QX_Compass_AK09916::QX_Compass_AK09916() : QX_Compass_BusBackend({.period_us = 10'000}) {}

QX_Compass_Backend* QX_Compass_AK09916::probe_ICM20948(QX_HAL::OwnPtr<Device> compass, QX_HAL::OwnPtr<Device> icm20948,
                                                       bool force_external, Rotation rotation)
{
    // Null pointers are turned away before they are dereferenced. The driver gets just the compass
    // device, as the ICM20948 has done its part once the bypass is on.
    if (!compass || !icm20948 || !icm20948::expose_compass(*icm20948, *compass)) {
        return nullptr;
    }
    return probe_compass<QX_Compass_AK09916>(std::move(compass), force_external, rotation);
}

bool QX_Compass_AK09916::set_up()
{
    if (!_dev->write_register(CONTROL_3, SOFT_RESET)) {
        return false;
    }
    const Model* model = std::end(MODELS);
    for (uint8_t attempt = 0; attempt < ID_ATTEMPTS && model == std::end(MODELS); attempt++) {
        // A failed read counts as id 0, which is in no row, so it is retried just like an unknown
        // id.
        model = std::ranges::find(MODELS, read_register(DEVICE_ID).value_or(0), &Model::id);
    }
    if (model == std::end(MODELS)) {
        hal.console->printf("AK09916: Wrong id\n");
        return false;
    }
    if (!_dev->write_register(CONTROL_2, model->continuous_mode)) {
        hal.console->printf("AK09916: Could not setup mode\n");
        return false;
    }
    // The models differ in this, so it can be filled in only after the id is known.
    _chip.device_type = model->device_type;
    return true;
}

/// The read must run on to the second status register, which releases the data for the next measurement.
void QX_Compass_AK09916::timer()
{
    std::array<uint8_t, 9> bytes{};
    if (!read_block(STATUS_1, bytes)) {
        return;
    }
    ByteReader in(bytes);
    const bool ready = (in.u8() & DATA_READY) != 0;
    // The braces guarantee evaluation from left to right, so the three reads give x, y and z;
    // parentheses would not. One unused byte follows, and the overflow flag is in the ninth. A
    // count of 200 becomes 300 mG.
    const Vector3f counts = Vector3i{in.i16_le(), in.i16_le(), in.i16_le()}.to_float();
    const bool overflow = (in.skip(1).u8() & SENSOR_OVERFLOW) != 0;
    if (ready && !overflow && !counts.is_zero()) {
        accumulate_sample(counts * MGAUSS_PER_COUNT);
    }
}
