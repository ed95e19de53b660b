/*
 * Turns vectors between sensor and body axes, by the matrix if one was stored and otherwise by the
 * standard rotation.
 */
#include "sensors/inertial/common/mounting.h"

Mounting::Mounting(Rotation rotation, const Matrix3f* custom_matrix) : _rotation(rotation)
{
    if (rotation == Rotation::CUSTOM && custom_matrix != nullptr) {
        _custom_matrix = *custom_matrix;
    }
}

Vector3f Mounting::to_body(Vector3f vector) const
{
    if (_custom_matrix) {
        return *_custom_matrix * vector;
    }
    vector.rotate(_rotation);
    return vector;
}

Vector3f Mounting::from_body(Vector3f vector) const
{
    if (_custom_matrix) {
        // The transpose is the inverse only if the matrix is a pure rotation.
        return _custom_matrix->mul_transpose(vector);
    }
    vector.rotate_inverse(_rotation);
    return vector;
}

void SharedMounting::set(const Mounting& mounting)
{
    WithSemaphore lock(_sem);
    _mounting = mounting;
}

Mounting SharedMounting::get() const
{
    // The copy is made before the lock is released.
    WithSemaphore lock(_sem);
    return _mounting;
}
