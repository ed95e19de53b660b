/*
 * Declares a sonar driver whose samples each collect the ping that an earlier call started.
 */
#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

/// Maxsonar I2C-XL sonars, which ping once for each command.
class QX_RangeFinder_MaxsonarI2CXL : public QX_RangeFinder_Backend_I2C {
public:
    static constexpr uint8_t DEFAULT_ADDRESS = 0x70;

    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override;

private:
    // Serves as both the wait in init() and the sampling interval, so a ping has this long before
    // it is read.
    static constexpr uint16_t PING_MS = 100;

    bool init() override;
    void start_sampling() override { sample_every(PING_MS); }
    void sample() override;
    MAV_DISTANCE_SENSOR _get_mav_distance_sensor_type() const override { return MAV_DISTANCE_SENSOR_ULTRASOUND; }
};
