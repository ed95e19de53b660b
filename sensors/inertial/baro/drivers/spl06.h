#pragma once

#include "sensors/inertial/baro/drivers/polynomial_backend.h"

/// The SPL06 barometer, which is told to measure one temperature and then 48 pressures each second.
class QX_Baro_SPL06 final : public QX_Baro_PolynomialBackend {
public:
    using QX_Baro_PolynomialBackend::QX_Baro_PolynomialBackend;

    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device);

private:
    std::optional<Sampling> _init() override;
    void _timer() override;
    void read_temperature();
    void read_pressure();

    uint8_t _step = 0;
    std::optional<float> _scaled_temperature;
};
