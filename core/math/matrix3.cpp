/*
 * Inverts matrices, converts them to and from Euler angles in two rotation orders, and works out
 * the velocity that turning gives an offset sensor. Each conversion back to angles reads the
 * elements where its from_ counterpart left a lone sine or a sine and cosine with a common factor,
 * so the two must change together.
 */
#include "core/math/matrix3.h"

template <typename T>
bool Matrix3<T>::inverse(Matrix3& result) const
{
    const T determinant = det();
    if (is_zero(determinant)) {
        return false;
    }
    // The cross products are the inverse's columns times the determinant. They are complete before
    // the assignment, so result may be this matrix, as in invert().
    result = Matrix3(b % c, c % a, a % b).transposed() / determinant;
    return true;
}

template <typename T>
void Matrix3<T>::from_euler(T roll, T pitch, T yaw)
{
    const T sr = std::sin(roll), cr = std::cos(roll);
    const T sp = std::sin(pitch), cp = std::cos(pitch);
    const T sy = std::sin(yaw), cy = std::cos(yaw);
    a = {cp * cy, sr * sp * cy - cr * sy, cr * sp * cy + sr * sy};
    b = {cp * sy, sr * sp * sy + cr * cy, cr * sp * sy - sr * cy};
    c = {-sp, sr * cp, cr * cp};
}

template <typename T>
void Matrix3<T>::to_euler(T* roll, T* pitch, T* yaw) const
{
    // c.y and c.z share the factor cos(pitch), which cancels in atan2. It vanishes at a pitch of
    // 90 degrees, where roll and yaw cannot be told apart.
    if (roll != nullptr) {
        *roll = std::atan2(c.y, c.z);
    }
    if (pitch != nullptr) {
        *pitch = -safe_asin(c.x);
    }
    if (yaw != nullptr) {
        *yaw = std::atan2(b.x, a.x);
    }
}

template <typename T>
void Matrix3<T>::from_euler312(T roll, T pitch, T yaw)
{
    const T sr = std::sin(roll), cr = std::cos(roll);
    const T sp = std::sin(pitch), cp = std::cos(pitch);
    const T sy = std::sin(yaw), cy = std::cos(yaw);
    a = {cp * cy - sr * sp * sy, -cr * sy, sp * cy + sr * cp * sy};
    b = {cp * sy + sr * sp * cy, cr * cy, sp * sy - sr * cp * cy};
    c = {-cr * sp, sr, cr * cp};
}

template <typename T>
Vector3<T> Matrix3<T>::to_euler312() const
{
    // At a roll of 90 degrees, rounding can carry the sine just past 1.
    const T sin_roll = std::fabs(c.y) > 1 ? std::copysign(T(1), c.y) : c.y;
    // Here roll is the middle rotation, so it comes from the lone sine and stays within 90 degrees
    // either way.
    return {std::asin(sin_roll), std::atan2(-c.x, c.z), std::atan2(-a.y, b.y)};
}

template struct Matrix3<float>;
template struct Matrix3<double>;

Vector3d get_vel_correction_for_sensor_offset(const Vector3d& sensor_offset_body_m, const Matrix3d& earth_to_body,
                                              const Vector3d& angular_rate_rads)
{
    if (sensor_offset_body_m.is_zero()) {
        return {};
    }
    // The transpose brings the body-frame velocity to the earth frame. With the identity, 1 rad/s
    // about z and an offset of 1 m along x, the sensor moves at (0, 1, 0), so the correction is
    // (0, -1, 0).
    return -earth_to_body.mul_transpose(angular_rate_rads % sensor_offset_body_m);
}
