#pragma once

#include "sim/hull.h"

#include <algorithm>

namespace sim {

constexpr double HOME_LATITUDE_DEG = 50.0;
constexpr double HOME_LONGITUDE_DEG = 0.0;
constexpr double ATMOSPHERE_PA = 101325.0;

/// The truth that every simulated sensor reads.
struct World {
    Hull hull;
    uint64_t time_us = 0;

    bool leak = false;
    double battery_volts = 16.0;
    double battery_amps = 1.0;
    double water_temperature_c = 12.0;
    double water_density_kgm3 = 1000.0;
    double enclosure_pressure_pa = ATMOSPHERE_PA;
    double enclosure_temperature_c = 25.0;

    /// The field of magnets aboard, in the body frame: what a compass calibration has to find.
    Vector hard_iron_gauss;

    double water_pressure_pa() const
    {
        return ATMOSPHERE_PA + water_density_kgm3 * GRAVITY_MSS * std::max(hull.depth_m(), 0.0);
    }

    /// In the body frame.
    Vector magnetic_field_gauss() const
    {
        // At home: 0.48371 gauss, 0.07849 degrees east of north and 65.14402 degrees below the horizon.
        constexpr Vector EARTH_FIELD_GAUSS{0.203322, 0.000279, 0.438903};
        return hull.attitude().to_body(EARTH_FIELD_GAUSS) + hard_iron_gauss;
    }
};

} // namespace sim
