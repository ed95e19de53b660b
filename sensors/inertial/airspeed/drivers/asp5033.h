/*
 * Drives an ASP5033 over I2C, using optional register reads so that bus errors stay distinct from
 * zero.
 */
#pragma once

#include "sensors/inertial/airspeed/bus_backend.h"

class QX_Airspeed_ASP5033 final : public QX_Airspeed_BusBackend {
public:
    using QX_Airspeed_BusBackend::QX_Airspeed_BusBackend;

    bool init() override;

private:
    bool start_chip() override;
    void timer() override;
    std::optional<uint8_t> read_byte(uint8_t reg);
};
