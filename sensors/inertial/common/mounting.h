#pragma once

#include "core/math/matrix3.h"
#include "core/math/rotation.h"
#include "core/math/vector3.h"
#include "platform/hal/semaphore.h"

#include <optional>

/// How a board or a sensor sits in the hull: one of the standard rotations, or the custom one with its matrix.
class Mounting {
public:
    Mounting() = default;

    /// The matrix is copied, and only for the custom rotation. Using the custom rotation without one is an internal
    /// error.
    Mounting(Rotation rotation, const Matrix3f* custom_matrix);

    Vector3f to_body(Vector3f vector) const;
    Vector3f from_body(Vector3f vector) const;

private:
    Rotation _rotation = Rotation::NONE;
    std::optional<Matrix3f> _custom_matrix;
};

/// The board's mounting, which the main thread sets while the bus threads apply it.
class SharedMounting {
public:
    void set(const Mounting& mounting);
    Mounting get() const;

private:
    mutable QX_HAL::Semaphore _sem;
    Mounting _mounting;
};
