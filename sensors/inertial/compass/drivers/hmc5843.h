#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The HMC5843 and HMC5883, one measurement at a time, with the gain of each axis taken from the self-test.
class QX_Compass_HMC5843 final : public QX_Compass_BusBackend {
public:
    QX_Compass_HMC5843();

    void read() override { drain_accumulated_samples(_scaling); }

private:
    bool set_up() override;
    void announce() const override;
    void timer() override;

    std::optional<Vector3f> read_sample();
    std::optional<Vector3f> measure_test_field();
    bool calibrate();

    Vector3f _scaling{1.0f, 1.0f, 1.0f};
};
