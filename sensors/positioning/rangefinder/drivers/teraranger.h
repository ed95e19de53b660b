#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

/// TeraRanger infrared sensors, which measure once for each command.
class QX_RangeFinder_TeraRangerI2C : public QX_RangeFinder_Backend_I2C {
public:
    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override;

private:
    bool init() override;
    void start_sampling() override;
    void sample() override;

    /// Millimetres, or a code for no echo.
    std::optional<uint16_t> collect_raw();
};
