#include "sensors/inertial/imu/drivers/invensense_auxiliary_bus.h"

#include "platform/hal/hal.h"
#include "platform/hal/scheduler.h"
#include "platform/hal/uart_driver.h"
#include "sensors/inertial/imu/drivers/invensense.h"
#include "sensors/inertial/imu/drivers/invensense_registers.h"

#include <new>

using namespace invensense;

namespace {

/// The master serves its slaves at 100 Hz, so by then one transfer has taken place.
constexpr uint16_t PASSTHROUGH_TIME_MS = 10;

} // namespace

QX_Invensense_AuxiliaryBusSlave::QX_Invensense_AuxiliaryBusSlave(QX_HAL::Device& imu_device, uint8_t address,
                                                                 uint8_t number)
    : AuxiliaryBusSlave(address, number), _dev(imu_device)
{
}

int QX_Invensense_AuxiliaryBusSlave::passthrough_read(uint8_t reg, uint8_t* buffer, uint8_t size)
{
    if (!may_pass_through()) {
        return -1;
    }
    start_transfers(reg, size, nullptr);
    hal.scheduler->delay(PASSTHROUGH_TIME_MS);
    const int result = fetch(buffer, size);
    stop_transfers();
    return result;
}

int QX_Invensense_AuxiliaryBusSlave::passthrough_write(uint8_t reg, uint8_t value)
{
    if (!may_pass_through()) {
        return -1;
    }
    start_transfers(reg, 1, &value);
    hal.scheduler->delay(PASSTHROUGH_TIME_MS);
    stop_transfers();
    return 1;
}

int QX_Invensense_AuxiliaryBusSlave::read(uint8_t* buffer)
{
    if (!_registered) {
        hal.console->printf("Error: can't read before configuring slave\n");
        return -1;
    }
    return fetch(buffer, _sample_size);
}

void QX_Invensense_AuxiliaryBusSlave::start_periodic_read(uint8_t reg, uint8_t size, uint8_t data_offset)
{
    _data_offset = data_offset;
    _sample_size = size;
    start_transfers(reg, size, nullptr);
}

bool QX_Invensense_AuxiliaryBusSlave::may_pass_through() const
{
    if (_registered) {
        hal.console->printf("Error: can't passthrough when slave is already configured\n");
    }
    return !_registered;
}

void QX_Invensense_AuxiliaryBusSlave::write_own_register(uint8_t slave_0_register, uint8_t value)
{
    _dev.write_register(slave_0_register + I2C_SLV_STRIDE * _number, value);
}

/// The master repeats the transfer until it is stopped. Without a value to write, it is a read.
void QX_Invensense_AuxiliaryBusSlave::start_transfers(uint8_t reg, uint8_t size, const uint8_t* value_to_write)
{
    stop_transfers();
    if (value_to_write != nullptr) {
        _dev.write_register(I2C_SLV0_DO + _number, *value_to_write);
    }
    write_own_register(I2C_SLV0_ADDR, value_to_write != nullptr ? _address : _address | READ_FLAG);
    write_own_register(I2C_SLV0_REG, reg);
    write_own_register(I2C_SLV0_CTRL, I2C_SLV_ENABLE | size);
}

void QX_Invensense_AuxiliaryBusSlave::stop_transfers()
{
    write_own_register(I2C_SLV0_CTRL, 0);
}

int QX_Invensense_AuxiliaryBusSlave::fetch(uint8_t* buffer, uint8_t size)
{
    return _dev.read_registers(EXT_SENS_DATA_00 + _data_offset, buffer, size) ? size : -1;
}

QX_Invensense_AuxiliaryBus::QX_Invensense_AuxiliaryBus(QX_InertialSensor_Invensense& imu)
    : AuxiliaryBus(imu._dev->get_bus_id()), _imu(imu)
{
}

QX_HAL::Semaphore* QX_Invensense_AuxiliaryBus::get_semaphore()
{
    return _imu._dev->get_semaphore();
}

QX_HAL::Device::PeriodicHandle
QX_Invensense_AuxiliaryBus::register_periodic_callback(uint32_t period_us, QX_HAL::Device::PeriodicCb callback)
{
    return _imu._dev->register_periodic_callback(period_us, callback);
}

AuxiliaryBusSlave* QX_Invensense_AuxiliaryBus::_instantiate_slave(uint8_t address, uint8_t number)
{
    if (number == 0) {
        _imu.start_auxiliary_master();
    }
    return new (std::nothrow) QX_Invensense_AuxiliaryBusSlave(*_imu._dev, address, number);
}

int QX_Invensense_AuxiliaryBus::_configure_periodic_read(AuxiliaryBusSlave& slave, uint8_t reg, uint8_t size)
{
    if (_data_bytes_used + size > EXT_SENS_DATA_SIZE) {
        return -1;
    }
    static_cast<QX_Invensense_AuxiliaryBusSlave&>(slave).start_periodic_read(reg, size, _data_bytes_used);
    _data_bytes_used += size;
    return 0;
}
