#pragma once

#include "core/math/matrix3.h"

/// An attitude as a unit quaternion, scalar part first, that turns body vectors into the earth frame. The identity by
/// default. All angles are in radians.
template <typename T>
struct QuaternionT {
    T q1 = 1;
    T q2 = 0;
    T q3 = 0;
    T q4 = 0;

    constexpr QuaternionT() = default;
    constexpr QuaternionT(T w, T x, T y, T z) : q1(w), q2(x), q3(y), q4(z) {}
    template <typename U>
    constexpr explicit QuaternionT(const QuaternionT<U>& q) : q1(T(q.q1)), q2(T(q.q2)), q3(T(q.q3)), q4(T(q.q4))
    {
    }

    constexpr QuaternionT<float> to_float() const { return QuaternionT<float>(*this); }
    constexpr QuaternionT<double> to_double() const { return QuaternionT<double>(*this); }

    constexpr T& operator[](unsigned i) { return i == 0 ? q1 : i == 1 ? q2 : i == 2 ? q3 : q4; }
    constexpr const T& operator[](unsigned i) const { return i == 0 ? q1 : i == 1 ? q2 : i == 2 ? q3 : q4; }

    /// Hamilton product: this rotation, then `v` about the turned body axes.
    constexpr QuaternionT operator*(const QuaternionT& v) const
    {
        return {q1 * v.q1 - q2 * v.q2 - q3 * v.q3 - q4 * v.q4, q1 * v.q2 + q2 * v.q1 + q3 * v.q4 - q4 * v.q3,
                q1 * v.q3 - q2 * v.q4 + q3 * v.q1 + q4 * v.q2, q1 * v.q4 + q2 * v.q3 - q3 * v.q2 + q4 * v.q1};
    }
    constexpr QuaternionT& operator*=(const QuaternionT& v) { return *this = *this * v; }

    /// The rotation from attitude `v` to this one, in the body frame of `v`.
    constexpr QuaternionT angular_difference(const QuaternionT& v) const { return v.inverse() * *this; }
    constexpr QuaternionT operator/(const QuaternionT& v) const { return angular_difference(v); }

    /// A body vector in the earth frame.
    constexpr Vector3<T> operator*(const Vector3<T>& v) const
    {
        const Vector3<T> u(q2, q3, q4);
        const Vector3<T> t = (u % v) * 2;
        return v + t * q1 + u % t;
    }

    constexpr QuaternionT inverse() const { return {q1, -q2, -q3, -q4}; }
    constexpr void invert() { *this = inverse(); }
    bool is_nan() const { return std::isnan(q1) || std::isnan(q2) || std::isnan(q3) || std::isnan(q4); }
    T length() const { return norm(q1, q2, q3, q4); }

    /// Leaves a quaternion of zero length as it is.
    void normalize();

    /// The body-to-earth matrix, computed in T and stored in either precision.
    constexpr Matrix3<T> rotation_matrix() const
    {
        return {{1 - 2 * (q3 * q3 + q4 * q4), 2 * (q2 * q3 - q1 * q4), 2 * (q2 * q4 + q1 * q3)},
                {2 * (q2 * q3 + q1 * q4), 1 - 2 * (q2 * q2 + q4 * q4), 2 * (q3 * q4 - q1 * q2)},
                {2 * (q2 * q4 - q1 * q3), 2 * (q3 * q4 + q1 * q2), 1 - 2 * (q2 * q2 + q3 * q3)}};
    }
    template <typename U>
    constexpr void rotation_matrix(Matrix3<U>& m) const
    {
        m = Matrix3<U>(rotation_matrix());
    }

    /// Does not normalise the result.
    void from_rotation_matrix(const Matrix3<T>& m);

    /// CUSTOM and unknown orientations raise an internal error and change nothing.
    void from_rotation(Rotation rotation);
    void rotate(Rotation rotation);

    /// Turns about the body axes by a rotation vector (unit axis times angle).
    void rotate(const Vector3<T>& rotation_vector);

    /// A negligible angle gives the identity.
    void from_axis_angle(const Vector3<T>& unit_axis, T angle);
    void from_axis_angle(const Vector3<T>& rotation_vector);

    /// The shorter way round: the angle is at most pi.
    void to_axis_angle(Vector3<T>& rotation_vector) const;

    /// Euler angles in 3-2-1 order.
    void from_euler(T roll, T pitch, T yaw);
    T get_euler_roll() const;
    T get_euler_pitch() const;
    T get_euler_yaw() const;
    template <typename U>
    void to_euler(U& roll, U& pitch, U& yaw) const
    {
        roll = U(get_euler_roll());
        pitch = U(get_euler_pitch());
        yaw = U(get_euler_yaw());
    }

    /// Euler angles in 3-1-2 order. The vector holds roll, pitch and yaw.
    void from_vector312(T roll, T pitch, T yaw);
    Vector3<T> to_vector312() const { return rotation_matrix().to_euler312(); }

    /// The tilt between two attitudes, whatever their headings.
    T roll_pitch_difference(const QuaternionT& v) const;
};

using Quaternion = QuaternionT<float>;
using QuaternionD = QuaternionT<double>;
