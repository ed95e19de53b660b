/*
 * Feeds the samples of an external AHRS, which arrive as messages, into the IMU front end. start()
 * registers one gyro and one accelerometer, handle_external() corrects a message's readings and
 * hands them on, and update() publishes for the main loop. Until both sensors are registered, the
 * last two do nothing.
 */
#include "sensors/inertial/imu/drivers/external_ahrs.h"

#include "platform/hal/system.h"
#include "sensors/positioning/external_ahrs/external_ahrs.h"

namespace {

constexpr uint8_t DEVICE_TYPE = 0x32;
constexpr uint8_t GYRO_ADDRESS = 1;
constexpr uint8_t ACCEL_ADDRESS = 2;

// Both sensors share the port and the device type, so the address alone keeps their ids apart.
constexpr uint32_t device_id(uint8_t serial_port, uint8_t address)
{
    return QX_HAL::Device::make_bus_id(QX_HAL::Device::BUS_TYPE_SERIAL, serial_port, address, DEVICE_TYPE);
}

} // namespace

QX_InertialSensor_ExternalAHRS::QX_InertialSensor_ExternalAHRS(QX_InertialSensor& imu, uint8_t serial_port,
                                                               uint16_t sample_rate_hz)
    : QX_InertialSensor_Backend(imu), _serial_port(serial_port), _sample_rate_hz(sample_rate_hz)
{
}

void QX_InertialSensor_ExternalAHRS::start()
{
    _started = _imu.register_gyro(_gyro_instance, _sample_rate_hz, device_id(_serial_port, GYRO_ADDRESS)) &&
               _imu.register_accel(_accel_instance, _sample_rate_hz, device_id(_serial_port, ACCEL_ADDRESS));
}

/// The loop is waiting for this very sample, so it reads the port itself.
void QX_InertialSensor_ExternalAHRS::accumulate()
{
    if (QX_ExternalAHRS* unit = QX_ExternalAHRS::get_singleton()) {
        unit->update();
    }
}

bool QX_InertialSensor_ExternalAHRS::update()
{
    if (!_started) {
        return false;
    }
    update_accel(_accel_instance);
    update_gyro(_gyro_instance);
    return true;
}

void QX_InertialSensor_ExternalAHRS::handle_external(const ExternalAHRS::ins_data_message_t& message)
{
    if (!_started) {
        return;
    }
    WithSemaphore lock(_sample_sem);

    Vector3f accel = message.accel;
    _rotate_and_correct_accel(_accel_instance, accel);
    // No FIFO stands in between, so the time of arrival serves as the sample's time.
    _notify_new_accel_raw_sample(_accel_instance, accel, QX_HAL::micros64());
    _publish_temperature(_accel_instance, message.temperature);

    Vector3f gyro = message.gyro;
    // Comes before the rotation, so this sample is still in the unit's own axes.
    _notify_new_gyro_sensor_rate_sample(_gyro_instance, gyro);
    _rotate_and_correct_gyro(_gyro_instance, gyro);
    _notify_new_gyro_raw_sample(_gyro_instance, gyro, QX_HAL::micros64());
}
