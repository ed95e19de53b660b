#pragma once

#include "platform/hal/device.h"

#include <array>
#include <cstdint>

class AuxiliaryBus;

/// A chip on an IMU's own I2C bus. Hold the bus's semaphore for these calls; each returns the number of bytes moved, or
/// -1.
class AuxiliaryBusSlave {
public:
    virtual ~AuxiliaryBusSlave() = default;

    /// Single transfers, for setting the chip up. They block, and are refused once a periodic read is registered.
    virtual int passthrough_read(uint8_t reg, uint8_t* buffer, uint8_t size) = 0;
    virtual int passthrough_write(uint8_t reg, uint8_t value) = 0;

    /// Fetches what the periodic read brought in last.
    virtual int read(uint8_t* buffer) = 0;

protected:
    friend class AuxiliaryBus;

    AuxiliaryBusSlave(uint8_t address, uint8_t number) : _address(address), _number(number) {}

    const uint8_t _address;
    const uint8_t _number;
    bool _registered = false;
};

/// The I2C master inside an IMU, which reads other chips in step with its own samples.
class AuxiliaryBus {
public:
    AuxiliaryBus(const AuxiliaryBus&) = delete;
    AuxiliaryBus& operator=(const AuxiliaryBus&) = delete;
    virtual ~AuxiliaryBus();

    /// The bus owns the slave. Null when there is no room for another.
    AuxiliaryBusSlave* request_next_slave(uint8_t address);

    /// Has the master read these registers of the slave with every sample. 0, or -1 when it has no room for them.
    int register_periodic_read(AuxiliaryBusSlave& slave, uint8_t reg, uint8_t size);

    virtual QX_HAL::Semaphore* get_semaphore() = 0;
    virtual QX_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_us,
                                                                      QX_HAL::Device::PeriodicCb callback) = 0;

    uint32_t get_bus_id() const { return _bus_id; }

protected:
    explicit AuxiliaryBus(uint32_t bus_id) : _bus_id(bus_id) {}

    virtual AuxiliaryBusSlave* _instantiate_slave(uint8_t address, uint8_t number) = 0;
    virtual int _configure_periodic_read(AuxiliaryBusSlave& slave, uint8_t reg, uint8_t size) = 0;

private:
    static constexpr uint8_t MAX_SLAVES = 4;

    std::array<AuxiliaryBusSlave*, MAX_SLAVES> _slaves{};
    uint8_t _num_slaves = 0;
    const uint32_t _bus_id;
};
