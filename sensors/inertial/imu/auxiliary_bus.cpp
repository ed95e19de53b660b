/*
 * Holds the slaves of an IMU's internal bus and numbers them in the order of request, while the
 * derived class does the work on the chip.
 */
#include "sensors/inertial/imu/auxiliary_bus.h"

AuxiliaryBus::~AuxiliaryBus()
{
    while (_num_slaves > 0) {
        delete _slaves[--_num_slaves];
    }
}

AuxiliaryBusSlave* AuxiliaryBus::request_next_slave(uint8_t address)
{
    if (_num_slaves == MAX_SLAVES) {
        return nullptr;
    }
    AuxiliaryBusSlave* slave = _instantiate_slave(address, _num_slaves);
    if (slave != nullptr) {
        _slaves[_num_slaves++] = slave;
    }
    return slave;
}

int AuxiliaryBus::register_periodic_read(AuxiliaryBusSlave& slave, uint8_t reg, uint8_t size)
{
    const int result = _configure_periodic_read(slave, reg, size);
    if (result == 0) {
        // Set after success alone, so a refusal leaves the flag clear.
        slave._registered = true;
    }
    return result;
}
