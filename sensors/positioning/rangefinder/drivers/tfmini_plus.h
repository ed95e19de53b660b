#pragma once

#include "sensors/positioning/rangefinder/i2c_backend.h"

/// The Benewake TFmini-Plus laser in its I2C mode.
class QX_RangeFinder_Benewake_TFMiniPlus : public QX_RangeFinder_Backend_I2C {
public:
    using QX_RangeFinder_Backend_I2C::QX_RangeFinder_Backend_I2C;

    void update() override;

private:
    bool init() override;
    void start_sampling() override;
    void sample() override;

    bool check_firmware();
    bool configure();
};
