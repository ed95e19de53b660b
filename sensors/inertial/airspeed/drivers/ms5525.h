#pragma once

#include "sensors/inertial/airspeed/bus_backend.h"

/// The MS5525, which converts pressure or temperature on command and leaves the compensation to the driver.
class QX_Airspeed_MS5525 final : public QX_Airspeed_BusBackend {
public:
    using QX_Airspeed_BusBackend::QX_Airspeed_BusBackend;

    bool init() override;

private:
    bool start_chip() override;
    void timer() override;
    bool read_prom();
    void start_conversion();
    uint32_t read_conversion();
    void convert(uint32_t raw_pressure);

    std::array<uint16_t, 8> _prom{};
    uint32_t _raw_temperature = 0; ///< 0 until the first.
    uint32_t _command_time_us = 0;
    uint8_t _step = 0; ///< Of the conversion in progress: 0 is the temperature, the others are pressures.
    bool _command_repeated = false;
};
