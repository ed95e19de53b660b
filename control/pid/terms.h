#pragma once

#include "core/math/vector2.h"

#include <cmath>

// A gain or limit may be given any finite value from outside, and the blocks must not turn one into a NaN. Gains and
// limits are used as magnitudes: no working loop has a negative one, which would push the vehicle away from its
// target. Terms and state are held within TERM_LIMIT, so that their sums, their change over a pass and their squares
// stay finite, and a block recovers at once when its gains are set back.
namespace control_terms {

inline constexpr float TERM_LIMIT = 1e15f;

inline float magnitude(float gain)
{
    return std::fabs(gain);
}

/// A term that is not a number, from a target or a measurement lost to NaN, asks for nothing: held at a limit, it
/// would drive the vehicle one way at its full rate.
inline float bounded(float term)
{
    return std::isnan(term) ? 0.0f : std::fmax(-TERM_LIMIT, std::fmin(term, TERM_LIMIT));
}

inline Vector2f bounded(const Vector2f& terms)
{
    return {bounded(terms.x), bounded(terms.y)};
}

} // namespace control_terms
