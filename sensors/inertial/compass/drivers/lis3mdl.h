#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The LIS3MDL, measuring continuously at 80 Hz.
class QX_Compass_LIS3MDL final : public QX_Compass_BusBackend {
public:
    QX_Compass_LIS3MDL();

private:
    bool set_up() override;
    void announce() const override;
    void timer() override;
};
