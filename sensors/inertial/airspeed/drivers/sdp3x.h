#pragma once

#include "sensors/inertial/airspeed/bus_backend.h"

/// The SDP3x sensors, which measure a small flow through themselves. They have no offset, but the flow loses pressure
/// in the tubes.
class QX_Airspeed_SDP3X final : public QX_Airspeed_BusBackend {
public:
    using QX_Airspeed_BusBackend::QX_Airspeed_BusBackend;

    bool init() override;
    bool needs_offset() const override { return false; }
    std::optional<float> get_differential_pressure() override;

private:
    bool start_chip() override;
    void timer() override;
    float correct_for_tubes(float pressure_pa);

    uint16_t _counts_per_pa = 0;
};
