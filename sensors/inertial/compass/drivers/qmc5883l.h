#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The QMC5883L, measuring continuously at 100 Hz.
class QX_Compass_QMC5883L final : public QX_Compass_BusBackend {
public:
    QX_Compass_QMC5883L();

private:
    bool set_up() override;
    void announce() const override;
    void timer() override;
};
