#pragma once

#include "core/math/matrix3.h"

/// The line between the two antennas of a moving-baseline pair, as the rover measured it.
struct MeasuredBaseline {
    float distance_m = 0;
    float down_m = 0; ///< From the base's antenna to the rover's.

    /// `expected_m` leads from the rover's antenna to the base's, in the body frame. Only a measurement that is too
    /// short fails.
    bool fits_length(const Vector3f& expected_m) const
    {
        return expected_m.length() >= SHORTEST_M && distance_m >= SHORTEST_M &&
               expected_m.length() - distance_m <= tolerance_m(expected_m);
    }

    /// The measurement is `age_s` old, so the attitude is first turned back to that moment.
    bool fits_tilt(const Vector3f& expected_m, Matrix3f body_to_earth, const Vector3f& rates_rads, float age_s) const
    {
        body_to_earth.rotate(rates_rads * -age_s);
        return std::fabs(down_m + (body_to_earth * expected_m).z) <= tolerance_m(expected_m);
    }

private:
    static constexpr float SHORTEST_M = 0.05f;
    static constexpr float TOLERATED_FRACTION = 0.2f;

    float tolerance_m(const Vector3f& expected_m) const
    {
        return TOLERATED_FRACTION * std::fmin(expected_m.length(), distance_m);
    }
};
