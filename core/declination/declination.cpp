/*
 * Looks up the earth's magnetic field by interpolating three tables over latitude and longitude.
 * An angle on each axis becomes a cell and a fraction, and the same pair of coordinates then
 * serves all three tables. The other two functions build on that lookup and drop its flag for
 * positions on or beyond the border, so their callers cannot tell an extrapolated value.
 */
#include "core/declination/declination.h"

#include "core/declination/tables.h"
#include "core/location/location.h"

using namespace magnetic_tables;

namespace {

/// A position along one axis of the grid. Beyond the border the cell stays at it and the fraction leaves [0, 1].
struct GridCoordinate {
    GridCoordinate(float angle_deg, float max_deg)
    {
        // floor, unlike truncation, also rounds down below zero: -7.5 gives -10, cell 17 for
        // longitude and fraction 0.25. The upper limit is one step short of the border because
        // interpolation reads the next cell too. Clamping also keeps a huge angle from overflowing
        // the conversion to int.
        const float lower_deg = constrain_value(std::floor(angle_deg / RESOLUTION_DEG) * RESOLUTION_DEG, -max_deg,
                                                max_deg - RESOLUTION_DEG);
        cell = int((lower_deg + max_deg) / RESOLUTION_DEG);
        fraction = (angle_deg - lower_deg) / RESOLUTION_DEG;
    }

    int cell = 0;
    float fraction = 0;
};

// Interpolates by longitude along the two neighbouring rows, then by latitude between the results.
float interpolate(const Table& table, const GridCoordinate& latitude, const GridCoordinate& longitude)
{
    const auto along_row = [&longitude](const float* row) {
        return row[longitude.cell] + (row[longitude.cell + 1] - row[longitude.cell]) * longitude.fraction;
    };
    const float south = along_row(table[latitude.cell]);
    const float north = along_row(table[latitude.cell + 1]);
    return south + (north - south) * latitude.fraction;
}

} // namespace

bool QX_Declination::get_mag_field_ef(float latitude_deg, float longitude_deg, float& intensity_gauss,
                                      float& declination_deg, float& inclination_deg)
{
    // Has to come before the grid coordinates, since converting NaN to int is undefined.
    if (!std::isfinite(latitude_deg) || !std::isfinite(longitude_deg)) {
        intensity_gauss = declination_deg = inclination_deg = 0;
        return false;
    }
    const GridCoordinate latitude(latitude_deg, MAX_LATITUDE_DEG);
    const GridCoordinate longitude(longitude_deg, MAX_LONGITUDE_DEG);
    intensity_gauss = interpolate(INTENSITY_GAUSS, latitude, longitude);
    declination_deg = interpolate(DECLINATION_DEG, latitude, longitude);
    inclination_deg = interpolate(INCLINATION_DEG, latitude, longitude);
    return std::fabs(latitude_deg) < MAX_LATITUDE_DEG && std::fabs(longitude_deg) < MAX_LONGITUDE_DEG;
}

float QX_Declination::get_declination(float latitude_deg, float longitude_deg)
{
    float intensity_gauss = 0, declination_deg = 0, inclination_deg = 0;
    get_mag_field_ef(latitude_deg, longitude_deg, intensity_gauss, declination_deg, inclination_deg);
    return declination_deg;
}

Vector3f QX_Declination::get_earth_field_ga(const Location& location)
{
    float intensity_gauss = 0, declination_deg = 0, inclination_deg = 0;
    // The location holds integers in units of 1e-7 degrees.
    get_mag_field_ef(float(location.lat) * 1e-7f, float(location.lng) * 1e-7f, intensity_gauss, declination_deg,
                     inclination_deg);
    // Inclination splits the strength into a horizontal and a vertical part, and declination
    // splits the horizontal one into north and east. A negative inclination gives a negative down
    // part, a field pointing up.
    const float horizontal_gauss = intensity_gauss * std::cos(radians(inclination_deg));
    return {horizontal_gauss * std::cos(radians(declination_deg)),
            horizontal_gauss * std::sin(radians(declination_deg)),
            intensity_gauss * std::sin(radians(inclination_deg))};
}
