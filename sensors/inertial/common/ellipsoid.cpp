/*
 * Applies the error model as a symmetric matrix and supplies the derivatives and parameter steps
 * with which a fit can refine it.
 */
#include "sensors/inertial/common/ellipsoid.h"

#include <algorithm>

Matrix3f Ellipsoid::matrix() const
{
    return Matrix3f(Vector3f(diag.x, offdiag.x, offdiag.y), Vector3f(offdiag.x, diag.y, offdiag.z),
                    Vector3f(offdiag.y, offdiag.z, diag.z));
}

Ellipsoid::Gradient Ellipsoid::residual_gradient(const Vector3f& reading) const
{
    const Matrix3f M = matrix();
    const Vector3f v = reading + offset;
    const Vector3f w = M * v;
    const Vector3f Mw = M * w;
    const float length = w.length();

    // The radius is constant and drops out. Each off-diagonal term sits in the matrix twice, hence
    // two products. The corrected reading must not be zero.
    return {
        -Mw.x / length,
        -Mw.y / length,
        -Mw.z / length,
        -w.x * v.x / length,
        -w.y * v.y / length,
        -w.z * v.z / length,
        -(v.x * w.y + v.y * w.x) / length,
        -(v.x * w.z + v.z * w.x) / length,
        -(v.y * w.z + v.z * w.y) / length,
    };
}

Ellipsoid Ellipsoid::stepped(std::span<const float> step) const
{
    // Zeros stand in for missing entries: a step of six leaves `offdiag` alone.
    Gradient s{};
    std::copy_n(step.begin(), std::min(step.size(), s.size()), s.begin());
    return {
        .offset = offset - Vector3f(s[0], s[1], s[2]),
        .diag = diag - Vector3f(s[3], s[4], s[5]),
        .offdiag = offdiag - Vector3f(s[6], s[7], s[8]),
    };
}
