#pragma once

#include "sensors/inertial/imu/backend.h"

/// The IMU of an external AHRS, whose samples arrive as messages.
class QX_InertialSensor_ExternalAHRS final : public QX_InertialSensor_Backend {
public:
    QX_InertialSensor_ExternalAHRS(QX_InertialSensor& imu, uint8_t serial_port, uint16_t sample_rate_hz);

    void start() override;
    void accumulate() override;
    bool update() override;
    void handle_external(const ExternalAHRS::ins_data_message_t& message) override;

private:
    const uint8_t _serial_port;
    const uint16_t _sample_rate_hz;
    uint8_t _gyro_instance = 0;
    uint8_t _accel_instance = 0;
    std::atomic<bool> _started{false};

    /// Both the unit's own thread and the main thread run its reader, and the sample path is for one at a time.
    QX_HAL::Semaphore _sample_sem;
};
