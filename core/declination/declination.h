#pragma once

#include "core/math/vector3.h"

class Location;

/// The earth's magnetic field at sea level, interpolated from tables on a 10-degree grid.
class QX_Declination {
public:
    /// Declination is east of true north and inclination below the horizontal. On or beyond the border of the grid
    /// the values are extrapolated and the result is false; for a position that is not finite they are zero.
    static bool get_mag_field_ef(float latitude_deg, float longitude_deg, float& intensity_gauss,
                                 float& declination_deg, float& inclination_deg);

    /// Degrees east of true north.
    static float get_declination(float latitude_deg, float longitude_deg);

    /// North, east and down, in gauss.
    static Vector3f get_earth_field_ga(const Location& location);
};
