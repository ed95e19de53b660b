/*
 * Gathers pressures and temperatures that arrive in messages and publishes their mean. The two
 * handlers accept one sensor instance each and pass its values to add_sample(), which sums them
 * under the semaphore until update() takes them. When nothing has come since the last update(),
 * nothing is published.
 */
#include "sensors/inertial/baro/drivers/message_fed.h"

#include "accessories/telemetry/msp/sensor_data.h"
#include "platform/hal/device.h"
#include "sensors/positioning/external_ahrs/sensor_data.h"

using QX_HAL::Device;

QX_Baro_MessageFed::QX_Baro_MessageFed(QX_Baro& frontend, uint32_t bus_id) : QX_Baro_Backend(frontend)
{
    register_instance(bus_id);
}

void QX_Baro_MessageFed::add_sample(float pressure_pa, float temperature)
{
    WITH_SEMAPHORE(_semaphore);
    _sums.pressure_pa += pressure_pa;
    _sums.temperature += temperature;
    _sums.count++;
}

void QX_Baro_MessageFed::update()
{
    WITH_SEMAPHORE(_semaphore);
    if (_sums.count > 0) {
        _copy_to_frontend(_instance, static_cast<float>(_sums.pressure_pa / _sums.count),
                          static_cast<float>(_sums.temperature / _sums.count));
        // Cleared under the same lock as the division, so a sample that arrives meanwhile waits
        // and counts towards the next mean.
        _sums = {};
    }
}

QX_Baro_MSP::QX_Baro_MSP(QX_Baro& frontend, uint8_t msp_instance)
    : QX_Baro_MessageFed(frontend, Device::make_bus_id(Device::BUS_TYPE_MSP, 0, msp_instance, 0)),
      _msp_instance(msp_instance)
{
}

void QX_Baro_MSP::handle_msp(const MSP::msp_baro_data_message_t& message)
{
    if (message.instance == _msp_instance) {
        // The message counts hundredths of a degree: -550 becomes -5.5.
        add_sample(message.pressure_pa, message.temperature_cdeg * 0.01f);
    }
}

QX_Baro_ExternalAHRS::QX_Baro_ExternalAHRS(QX_Baro& frontend, uint8_t serial_port)
    : QX_Baro_MessageFed(frontend, Device::make_bus_id(Device::BUS_TYPE_SERIAL, serial_port, 0, 0))
{
}

void QX_Baro_ExternalAHRS::handle_external(const ExternalAHRS::baro_data_message_t& message)
{
    if (message.instance == 0) {
        add_sample(message.pressure_pa, message.temperature);
    }
}
