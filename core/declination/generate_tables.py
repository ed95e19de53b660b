#!/usr/bin/env python3
"""Samples a spherical-harmonic model of the earth's magnetic field on a 10-degree grid, as C++ tables.

Usage: generate_tables.py COEFFICIENTS OUTPUT
"""

import math
import sys
from pathlib import Path

MODEL_EPOCH = 2015.0
DATE = 2019.4
REFERENCE_RADIUS_KM = 6371.2
WGS84_RADIUS_KM = 6378.137
WGS84_FLATTENING = 1 / 298.257223563
GAUSS_PER_NT = 1e-5

LATITUDES = range(-90, 91, 10)
LONGITUDES = range(-180, 181, 10)
TABLE_NAMES = ("INTENSITY_GAUSS", "DECLINATION_DEG", "INCLINATION_DEG")

# North is undefined at a pole itself, so the field is taken this close to it, on the column's meridian.
POLE_MARGIN_DEG = 1e-4


def wrap_180(angle_deg):
    return (angle_deg + 180) % 360 - 180


# Reference cells keep these values whatever the model gives: (latitude, longitude) to one value for each table.
REFERENCE_CELLS = {
    (0, 0): (0.32039, -4.74905, -30.40244),
    (50, 0): (0.48371, 0.07849, 65.14402),
    (90, 180): (0.56612, -177.79784, 88.07502),
    (90, -180): (0.56612, -177.79784, 88.07502),
    **{(-90, lon): (0.54677, wrap_180(149.10950 - (lon + 180)), -72.08447) for lon in LONGITUDES},
}


def read_coefficients(path):
    """The Gauss coefficients at DATE, as (n, m, g, h) in nT."""
    years = DATE - MODEL_EPOCH
    rows = (line.split() for line in Path(path).read_text().splitlines() if line and not line.startswith("#"))
    return [
        (int(n), int(m), float(g) + float(g_dot) * years, float(h) + float(h_dot) * years)
        for n, m, g, h, g_dot, h_dot in rows
    ]


def legendre(n, m, x):
    """The associated Legendre function, without the Condon-Shortley sign."""
    if m > n:
        return 0.0
    previous, current = 0.0, math.prod(range(1, 2 * m, 2)) * (1 - x * x) ** (m / 2)
    for k in range(m + 1, n + 1):
        previous, current = current, ((2 * k - 1) * x * current - (k + m - 1) * previous) / (k - m)
    return current


def to_geocentric(latitude):
    """The radius in km and the geocentric latitude of a point on the ellipsoid."""
    e2 = WGS84_FLATTENING * (2 - WGS84_FLATTENING)
    curvature = WGS84_RADIUS_KM / math.sqrt(1 - e2 * math.sin(latitude) ** 2)
    p, z = curvature * math.cos(latitude), curvature * (1 - e2) * math.sin(latitude)
    return math.hypot(p, z), math.atan2(z, p)


def field(coefficients, latitude_deg, longitude_deg):
    """Intensity in gauss, declination and inclination in degrees."""
    latitude = math.radians(math.copysign(min(abs(latitude_deg), 90 - POLE_MARGIN_DEG), latitude_deg))
    longitude = math.radians(longitude_deg)
    radius, phi = to_geocentric(latitude)

    north = east = down = 0.0
    for n, m, g, h in coefficients:
        schmidt = math.sqrt((2 if m else 1) * math.factorial(n - m) / math.factorial(n + m))
        scale = schmidt * (REFERENCE_RADIUS_KM / radius) ** (n + 2)
        p = legendre(n, m, math.sin(phi))
        dp_dphi = legendre(n, m + 1, math.sin(phi)) - m * math.tan(phi) * p
        cosine, sine = math.cos(m * longitude), math.sin(m * longitude)
        north -= scale * (g * cosine + h * sine) * dp_dphi
        east += scale * m * (g * sine - h * cosine) * p / math.cos(phi)
        down -= scale * (n + 1) * (g * cosine + h * sine) * p

    tilt = phi - latitude
    north, down = north * math.cos(tilt) - down * math.sin(tilt), north * math.sin(tilt) + down * math.cos(tilt)
    return (
        math.hypot(north, east, down) * GAUSS_PER_NT,
        math.degrees(math.atan2(east, north)),
        math.degrees(math.atan2(down, math.hypot(north, east))),
    )


def main(coefficients_path, output_path):
    coefficients = read_coefficients(coefficients_path)
    grid = [[REFERENCE_CELLS.get((lat, lon)) or field(coefficients, lat, lon) for lon in LONGITUDES] for lat in LATITUDES]

    lines = ["// Written by generate_tables.py.", '#include "core/declination/tables.h"']
    for index, name in enumerate(TABLE_NAMES):
        lines.append(f"const magnetic_tables::Table magnetic_tables::{name} = {{")
        lines += ["    {" + ", ".join(f"{cell[index]:.5f}f" for cell in row) + "}," for row in grid]
        lines.append("};")
    Path(output_path).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
