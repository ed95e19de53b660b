#pragma once

#include "sensors/inertial/airspeed/bus_backend.h"

/// The MS4525 has no checksum, so each conversion is read twice and the two must agree.
class QX_Airspeed_MS4525 final : public QX_Airspeed_BusBackend {
public:
    using QX_Airspeed_BusBackend::QX_Airspeed_BusBackend;

    bool init() override;

private:
    struct Reading {
        int pressure_count = 0;
        int temperature_count = 0;
        bool stale = false;
    };

    bool start_chip() override;
    void timer() override;
    void start_conversion();
    bool collect();
    std::optional<Reading> read_counts();
    void convert(const Reading& reading);

    std::optional<uint32_t> _conversion_start_ms;
};
