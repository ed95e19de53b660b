#pragma once

#include "core/math/vector3.h"

/// A 3 x 3 matrix of rows a, b and c; zero by default. As an attitude it maps body vectors to the earth frame.
template <typename T>
struct Matrix3 {
    Vector3<T> a;
    Vector3<T> b;
    Vector3<T> c;

    constexpr Matrix3() = default;
    constexpr Matrix3(const Vector3<T>& a0, const Vector3<T>& b0, const Vector3<T>& c0) : a(a0), b(b0), c(c0) {}
    constexpr Matrix3(T ax, T ay, T az, T bx, T by, T bz, T cx, T cy, T cz)
        : a(ax, ay, az), b(bx, by, bz), c(cx, cy, cz)
    {
    }
    template <typename U>
    constexpr explicit Matrix3(const Matrix3<U>& m) : a(m.a), b(m.b), c(m.c)
    {
    }

    [[nodiscard]] static constexpr Matrix3 identity() { return {1, 0, 0, 0, 1, 0, 0, 0, 1}; }

    constexpr Matrix3<float> to_float() const { return Matrix3<float>(*this); }
    constexpr Matrix3<double> to_double() const { return Matrix3<double>(*this); }

    constexpr Vector3<T>& operator[](unsigned row) { return row == 0 ? a : row == 1 ? b : c; }
    constexpr const Vector3<T>& operator[](unsigned row) const { return row == 0 ? a : row == 1 ? b : c; }
    constexpr Vector3<T> column(unsigned index) const { return {a[index], b[index], c[index]}; }

    constexpr bool operator==(const Matrix3&) const = default;
    constexpr Matrix3 operator+(const Matrix3& m) const { return {a + m.a, b + m.b, c + m.c}; }
    constexpr Matrix3 operator-(const Matrix3& m) const { return {a - m.a, b - m.b, c - m.c}; }
    constexpr Matrix3 operator*(T scale) const { return {a * scale, b * scale, c * scale}; }
    constexpr Matrix3 operator/(T divisor) const { return {a / divisor, b / divisor, c / divisor}; }
    constexpr Vector3<T> operator*(const Vector3<T>& v) const { return {a * v, b * v, c * v}; }
    constexpr Matrix3 operator*(const Matrix3& m) const { return {a * m, b * m, c * m}; }
    constexpr Matrix3& operator*=(const Matrix3& m) { return *this = *this * m; }

    /// A row vector times the matrix.
    friend constexpr Vector3<T> operator*(const Vector3<T>& v, const Matrix3& m) { return m.mul_transpose(v); }

    /// The transpose times `v`: for an attitude, an earth vector in the body frame.
    constexpr Vector3<T> mul_transpose(const Vector3<T>& v) const { return a * v.x + b * v.y + c * v.z; }

    /// The horizontal part of the matrix times `v`.
    constexpr Vector2<T> mulXY(const Vector3<T>& v) const { return {a * v, b * v}; }

    constexpr Matrix3 transposed() const { return {column(0), column(1), column(2)}; }
    constexpr T det() const { return a * (b % c); }
    constexpr void zero() { *this = {}; }
    bool is_nan() const { return a.is_nan() || b.is_nan() || c.is_nan(); }

    /// False, with nothing written, if the matrix is singular.
    bool inverse(Matrix3& result) const;
    bool invert() { return inverse(*this); }

    /// First-order update by a small rotation vector (body rate times time step). Does not renormalise.
    constexpr void rotate(const Vector3<T>& delta_rad)
    {
        *this = {a + a % delta_rad, b + b % delta_rad, c + c % delta_rad};
    }

    /// Euler angles in radians, in 3-2-1 order (yaw, pitch, roll). Null pointers are skipped.
    void from_euler(T roll, T pitch, T yaw);
    void to_euler(T* roll, T* pitch, T* yaw) const;

    /// Euler angles in radians, in 3-1-2 order (yaw, roll, pitch). The vector holds roll, pitch and yaw.
    void from_euler312(T roll, T pitch, T yaw);
    Vector3<T> to_euler312() const;

    /// The matrix that does what Vector3::rotate() does.
    void from_rotation(Rotation rotation);
};

using Matrix3f = Matrix3<float>;
using Matrix3d = Matrix3<double>;

/// What to add to the earth-frame velocity of a sensor away from the body's origin, to remove the part that comes from
/// the body turning.
Vector3d get_vel_correction_for_sensor_offset(const Vector3d& sensor_offset_body_m, const Matrix3d& earth_to_body,
                                              const Vector3d& angular_rate_rads);
