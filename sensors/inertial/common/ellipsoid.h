#pragma once

#include "core/math/matrix3.h"
#include "core/math/vector3.h"

#include <array>
#include <span>

/// The error model of a three-axis sensor: in a constant field its readings lie on this ellipsoid, and `correct` takes
/// them back to a sphere about the origin. The accelerometer and compass calibrations both fit it.
struct Ellipsoid {
    /// The parameters in the order of the fits: offset, diag, offdiag. A fit of fewer takes the leading ones.
    static constexpr size_t NUM_PARAMETERS = 9;
    using Gradient = std::array<float, NUM_PARAMETERS>;

    Vector3f offset{};               ///< Added to a reading.
    Vector3f diag{1.0f, 1.0f, 1.0f}; ///< Diagonal of the symmetric matrix that is applied after the offset.
    Vector3f offdiag{};              ///< Its xy, xz and yz terms.

    Matrix3f matrix() const;
    Vector3f correct(const Vector3f& reading) const { return matrix() * (reading + offset); }

    /// How far the corrected reading lies inside a sphere of this radius.
    float residual(const Vector3f& reading, float radius) const { return radius - correct(reading).length(); }

    /// Derivatives of the residual by each parameter.
    Gradient residual_gradient(const Vector3f& reading) const;

    /// This model with `step` subtracted from its leading parameters.
    Ellipsoid stepped(std::span<const float> step) const;
};
