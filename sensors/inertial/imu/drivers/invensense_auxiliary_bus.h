#pragma once

#include "sensors/inertial/imu/auxiliary_bus.h"

class QX_InertialSensor_Invensense;

class QX_Invensense_AuxiliaryBusSlave final : public AuxiliaryBusSlave {
public:
    QX_Invensense_AuxiliaryBusSlave(QX_HAL::Device& imu_device, uint8_t address, uint8_t number);

    int passthrough_read(uint8_t reg, uint8_t* buffer, uint8_t size) override;
    int passthrough_write(uint8_t reg, uint8_t value) override;
    int read(uint8_t* buffer) override;

    /// The data will appear at `data_offset` in the IMU's external-sensor registers.
    void start_periodic_read(uint8_t reg, uint8_t size, uint8_t data_offset);

private:
    bool may_pass_through() const;
    void write_own_register(uint8_t slave_0_register, uint8_t value);
    void start_transfers(uint8_t reg, uint8_t size, const uint8_t* value_to_write);
    void stop_transfers();
    int fetch(uint8_t* buffer, uint8_t size);

    QX_HAL::Device& _dev;
    uint8_t _data_offset = 0;
    uint8_t _sample_size = 0;
};

class QX_Invensense_AuxiliaryBus final : public AuxiliaryBus {
public:
    explicit QX_Invensense_AuxiliaryBus(QX_InertialSensor_Invensense& imu);

    QX_HAL::Semaphore* get_semaphore() override;
    QX_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_us,
                                                              QX_HAL::Device::PeriodicCb callback) override;

private:
    AuxiliaryBusSlave* _instantiate_slave(uint8_t address, uint8_t number) override;
    int _configure_periodic_read(AuxiliaryBusSlave& slave, uint8_t reg, uint8_t size) override;

    QX_InertialSensor_Invensense& _imu;
    uint8_t _data_bytes_used = 0;
};
