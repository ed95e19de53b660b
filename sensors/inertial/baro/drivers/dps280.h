#pragma once

#include "sensors/inertial/baro/drivers/polynomial_backend.h"

/// The DPS280 and DPS310 barometers, which measure continuously.
class QX_Baro_DPS280 final : public QX_Baro_PolynomialBackend {
public:
    using QX_Baro_PolynomialBackend::QX_Baro_PolynomialBackend;

    /// A DPS310 is driven exactly as a DPS280.
    static QX_Baro_Backend* probe(QX_Baro& frontend, DevicePtr device, bool is_dps310);

private:
    std::optional<Sampling> _init() override;
    bool configure();
    void _timer() override;
    bool take_sample();

    uint8_t _temperature_source = 0;
    uint8_t _bad_readings = 0;
    bool _resetting = false;
};
