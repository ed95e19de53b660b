#pragma once

#include "core/math/vector3.h"

/// Divides the sphere into 80 sections: the 20 triangles of an icosahedron, each split in four at its edge midpoints.
/// The compass calibrator uses it to judge how much of the sphere its samples cover.
class QX_GeodesicGrid {
public:
    static constexpr int NUM_SECTIONS = 80;
    static constexpr int NO_SECTION = -1;

    /// The section that `direction` points into: 4 x triangle + quarter, where quarter 0 is the middle one. The zero
    /// vector has none, nor has a direction on a boundary unless `inclusive` gives it to one of the neighbours.
    static int section(const Vector3f& direction, bool inclusive = false);
};
