/*
 * Creates compass drivers that have no hardware to poll and passes the readings in incoming
 * messages on as samples. Each `probe` builds a bus id from its port or instance and registers the
 * new driver as external, with no rotation. After that the handlers do all the work, and they
 * apply no scaling.
 */
#include "sensors/inertial/compass/drivers/message_fed.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "platform/hal/device.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"

#include <new>

using QX_HAL::Device;

QX_Compass_Backend* QX_Compass_ExternalAHRS::probe(uint8_t serial_port)
{
    const uint32_t id = Device::make_bus_id(Device::BUS_TYPE_SERIAL, serial_port, 0, 0);
    QX_HAL::OwnPtr driver(new (std::nothrow) QX_Compass_ExternalAHRS);
    // The OwnPtr deletes the driver when registration fails; only after success does `release`
    // pass ownership to the caller.
    return driver && driver->register_compass(id, Rotation::NONE, true) ? driver.release() : nullptr;
}

void QX_Compass_ExternalAHRS::handle_external(const ExternalAHRS::mag_data_message_t& message)
{
    accumulate_sample(message.field);
}

QX_Compass_Backend* QX_Compass_MSP::probe(uint8_t msp_instance)
{
    const uint32_t id = Device::make_bus_id(Device::BUS_TYPE_MSP, 0, msp_instance, 0);
    QX_HAL::OwnPtr driver(new (std::nothrow) QX_Compass_MSP(msp_instance));
    return driver && driver->register_compass(id, Rotation::NONE, true) ? driver.release() : nullptr;
}

void QX_Compass_MSP::handle_msp(const MSP::msp_compass_data_message_t& message)
{
    // Several instances may send this message type, so a driver takes only its own.
    if (message.instance == _msp_instance) {
        accumulate_sample(Vector3f(message.field_x_mgauss, message.field_y_mgauss, message.field_z_mgauss));
    }
}
