#pragma once

#include "sensors/inertial/baro/bus_backend.h"

/// What the DPS280 and the SPL06 share: their register map, and the polynomial that their calibration describes.
class QX_Baro_PolynomialBackend : public QX_Baro_BusBackend {
public:
    using QX_Baro_BusBackend::QX_Baro_BusBackend;

protected:
    static constexpr uint8_t REG_PRESSURE = 0x00;
    static constexpr uint8_t REG_TEMPERATURE = 0x03;
    static constexpr uint8_t REG_PRESSURE_CONFIG = 0x06;
    static constexpr uint8_t REG_TEMPERATURE_CONFIG = 0x07;
    static constexpr uint8_t REG_MEASUREMENT = 0x08;
    static constexpr uint8_t REG_CONFIG = 0x09;
    static constexpr uint8_t SAMPLES_PER_CHECK = 20;

    bool identify(uint8_t tries);
    bool read_calibration();

    /// A result register over the scale that belongs to the oversampling in use.
    std::optional<float> read_scaled(uint8_t first_reg, float scale);

    float temperature(float t) const { return _c0 / 2 + _c1 * t; }
    float pressure_pa(float p, float t) const
    {
        return _c00 + p * (_c10 + p * (_c20 + p * _c30)) + t * _c01 + t * p * (_c11 + p * _c21);
    }

private:
    float _c0 = 0, _c1 = 0, _c00 = 0, _c10 = 0, _c01 = 0, _c11 = 0, _c20 = 0, _c21 = 0, _c30 = 0;
};
