#pragma once

#include "sensors/inertial/baro/bus_backend.h"
#include "sensors/inertial/baro/wrapping.h"

/// The BMP280, and the BME280 without its humidity. One is on the board, where it watches the air inside the hull.
class QX_Baro_BMP280 final : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

private:
    struct Calibration {
        Wrapping32 T1, T2, T3;
        Wrapping64 P1, P2, P3, P4, P5, P6, P7, P8, P9;

        Wrapping32 fine_temperature(Wrapping32 raw) const;
        std::optional<float> pressure_pa(Wrapping64 raw, Wrapping64 fine_temperature) const;
    };

    std::optional<Sampling> _init() override;
    bool read_calibration();
    bool configure(uint8_t reg, uint8_t value);
    void _timer() override;

    Calibration _calibration;
};
