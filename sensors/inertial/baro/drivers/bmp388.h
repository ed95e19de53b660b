/*
 * Declares the BMP388 barometer driver, whose timer turns raw readings into degrees and pascals
 * with a calibration read once at start-up.
 */
#pragma once

#include "sensors/inertial/baro/bus_backend.h"

class QX_Baro_BMP388 final : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

private:
    // Holds the chip's integers already scaled to floats. temperature() must run first, as
    // pressure_pa() takes its result.
    struct Calibration {
        float t1 = 0, t2 = 0, t3 = 0;
        float p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0, p9 = 0, p10 = 0, p11 = 0;

        float temperature(float raw) const;
        float pressure_pa(float raw, float temperature) const;
    };

    std::optional<Sampling> _init() override;
    bool read_calibration();
    bool read_block(uint8_t first_reg, std::span<uint8_t> bytes);
    void _timer() override;

    Calibration _calibration;
    std::optional<float> _chip_temperature; ///< bus thread
};
