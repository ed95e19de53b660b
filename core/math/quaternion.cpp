/*
 * Converts attitudes between quaternions, matrices, rotation vectors and Euler angles, and turns
 * them by fixed or free rotations. A turn is first built as a quaternion of its own and then
 * multiplied on the right, so it acts about the body axes. The conversions do not rescale their
 * results; normalize is a separate step for the caller.
 */
#include "core/math/quaternion.h"

template <typename T>
void QuaternionT<T>::normalize()
{
    const T magnitude = length();
    if (!is_zero(magnitude)) {
        const T scale = 1 / magnitude;
        *this = {q1 * scale, q2 * scale, q3 * scale, q4 * scale};
    }
}

/// Solves for the largest component first, so that nothing is divided by a small number.
template <typename T>
void QuaternionT<T>::from_rotation_matrix(const Matrix3<T>& m)
{
    const auto& [a, b, c] = m;
    const T trace = a.x + b.y + c.z;
    if (trace > 0) {
        // For a unit quaternion trace + 1 is 4 * q1 * q1, so s is 4 * q1, and the differences of
        // mirrored elements are s times the other components. A quarter turn in yaw has trace 1,
        // which gives s = 2.83 and q1 = q4 = 0.71.
        const T s = 2 * std::sqrt(trace + 1);
        *this = {s / 4, (c.y - b.z) / s, (a.z - c.x) / s, (b.x - a.y) / s};
    } else if (a.x > b.y && a.x > c.z) {
        const T s = 2 * std::sqrt(1 + a.x - b.y - c.z);
        *this = {(c.y - b.z) / s, s / 4, (a.y + b.x) / s, (a.z + c.x) / s};
    } else if (b.y > c.z) {
        const T s = 2 * std::sqrt(1 + b.y - a.x - c.z);
        *this = {(a.z - c.x) / s, (a.y + b.x) / s, s / 4, (b.z + c.y) / s};
    } else {
        const T s = 2 * std::sqrt(1 + c.z - a.x - b.y);
        *this = {(b.x - a.y) / s, (a.z + c.x) / s, (b.z + c.y) / s, s / 4};
    }
}

template <typename T>
void QuaternionT<T>::rotate(Rotation rotation)
{
    QuaternionT turn;
    // An orientation that cannot be used leaves `turn` at its default identity, so the attitude
    // then stays as it was.
    turn.from_rotation(rotation);
    *this *= turn;
}

template <typename T>
void QuaternionT<T>::rotate(const Vector3<T>& rotation_vector)
{
    QuaternionT turn;
    turn.from_axis_angle(rotation_vector);
    *this *= turn;
}

template <typename T>
void QuaternionT<T>::from_axis_angle(const Vector3<T>& unit_axis, T angle)
{
    if (is_zero(angle)) {
        *this = {};
        return;
    }
    const double half_angle = 0.5 * angle;
    const Vector3<T> vector = unit_axis * T(std::sin(half_angle));
    *this = {T(std::cos(half_angle)), vector.x, vector.y, vector.z};
}

template <typename T>
void QuaternionT<T>::from_axis_angle(const Vector3<T>& rotation_vector)
{
    const T angle = rotation_vector.length();
    // Returns before the division below, which would make NaN of a zero vector.
    if (is_zero(angle)) {
        *this = {};
        return;
    }
    from_axis_angle(rotation_vector / angle, angle);
}

template <typename T>
void QuaternionT<T>::to_axis_angle(Vector3<T>& rotation_vector) const
{
    rotation_vector = {q2, q3, q4};
    const T sin_half_angle = rotation_vector.length();
    if (!is_zero(sin_half_angle)) {
        // With q1 = -0.71 and q4 = 0.71 the doubled angle is 3 pi / 2. It wraps to -pi / 2, and
        // the negative factor reverses the axis.
        rotation_vector = rotation_vector / sin_half_angle * wrap_PI(2 * std::atan2(sin_half_angle, q1));
    }
}

template <typename T>
void QuaternionT<T>::from_euler(T roll, T pitch, T yaw)
{
    const T sr = T(std::sin(0.5 * roll)), cr = T(std::cos(0.5 * roll));
    const T sp = T(std::sin(0.5 * pitch)), cp = T(std::cos(0.5 * pitch));
    const T sy = T(std::sin(0.5 * yaw)), cy = T(std::cos(0.5 * yaw));
    q1 = cr * cp * cy + sr * sp * sy;
    q2 = sr * cp * cy - cr * sp * sy;
    q3 = cr * sp * cy + sr * cp * sy;
    q4 = cr * cp * sy - sr * sp * cy;
}

template <typename T>
T QuaternionT<T>::get_euler_roll() const
{
    return std::atan2(2 * (q1 * q2 + q3 * q4), 1 - 2 * (q2 * q2 + q3 * q3));
}

template <typename T>
T QuaternionT<T>::get_euler_pitch() const
{
    // Rounding can push the argument just past 1 when the nose points straight up or down, where a
    // plain arc sine would give NaN. The result has single precision even for T = double.
    return safe_asin(2 * (q1 * q3 - q4 * q2));
}

template <typename T>
T QuaternionT<T>::get_euler_yaw() const
{
    return std::atan2(2 * (q1 * q4 + q2 * q3), 1 - 2 * (q3 * q3 + q4 * q4));
}

template <typename T>
void QuaternionT<T>::from_vector312(T roll, T pitch, T yaw)
{
    Matrix3<T> m;
    m.from_euler312(roll, pitch, yaw);
    from_rotation_matrix(m);
}

template <typename T>
T QuaternionT<T>::roll_pitch_difference(const QuaternionT& v) const
{
    // The last row of an attitude matrix is the earth's down axis in the body frame.
    const T chord = (rotation_matrix().c - v.rotation_matrix().c).length();
    // Unit vectors at an angle have a chord of 2 * sin(angle / 2): 90 degrees of tilt gives 1.414,
    // and twice the arc sine of 0.707 gives pi / 2 back. The clamp catches a half chord rounded
    // above 1.
    return 2 * std::asin(constrain_value(chord / 2, 0, 1));
}

template struct QuaternionT<float>;
template struct QuaternionT<double>;
