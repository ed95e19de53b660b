#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The RM3100, a magneto-inductive sensor, measuring continuously.
class QX_Compass_RM3100 final : public QX_Compass_BusBackend {
public:
    QX_Compass_RM3100();

private:
    bool set_up() override;
    void announce() const override;
    void timer() override;
};
