#pragma once

/// The field model sampled on a grid. generate_tables.py writes the values during the build.
namespace magnetic_tables {

inline constexpr float RESOLUTION_DEG = 10;
inline constexpr float MAX_LATITUDE_DEG = 90;
inline constexpr float MAX_LONGITUDE_DEG = 180;

/// A row for each latitude from the south pole, a column for each longitude from 180 degrees west.
using Table = float[19][37];

extern const Table INTENSITY_GAUSS;
extern const Table DECLINATION_DEG;
extern const Table INCLINATION_DEG;

} // namespace magnetic_tables
