#pragma once

#include "sensors/inertial/airspeed/bus_backend.h"

/// The DLVR sensors, which differ only in their range and cannot be identified.
class QX_Airspeed_DLVR final : public QX_Airspeed_BusBackend {
public:
    QX_Airspeed_DLVR(QX_Airspeed::Settings& settings, float range_inches_of_water)
        : QX_Airspeed_BusBackend(settings), _range_inches_of_water(range_inches_of_water)
    {
    }

    bool init() override;

private:
    bool start_chip() override { return true; }
    void timer() override;

    const float _range_inches_of_water;
};
