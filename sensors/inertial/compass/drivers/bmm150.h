#pragma once

#include "sensors/inertial/compass/bus_backend.h"

/// The BMM150, whose counts must be compensated with its factory trim and its hall resistance.
class QX_Compass_BMM150 final : public QX_Compass_BusBackend {
public:
    QX_Compass_BMM150();

private:
    bool set_up() override;
    void timer() override;

    struct Trim {
        int8_t x1 = 0, y1 = 0, x2 = 0, y2 = 0, xy2 = 0;
        uint8_t xy1 = 0;
        uint16_t z1 = 0, xyz1 = 0;
        int16_t z2 = 0, z3 = 0, z4 = 0;
    };

    bool boot();
    bool load_trim();
    bool read_sample();
    std::optional<Vector3f> compensate(const Vector3i& counts, int32_t hall) const;

    Trim _trim;
    uint32_t _last_sample_ms = 0;
};
