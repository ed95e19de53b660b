#pragma once

#include "core/math/rotation.h"
#include "core/math/vector2.h"

/// Three components: north, east, down in the earth frame, or forward, right, down in the body frame.
template <typename T>
struct Vector3 {
    T x = 0;
    T y = 0;
    T z = 0;

    constexpr Vector3() = default;
    constexpr Vector3(T x0, T y0, T z0) : x(x0), y(y0), z(z0) {}
    constexpr Vector3(const Vector2<T>& horizontal, T z0) : x(horizontal.x), y(horizontal.y), z(z0) {}
    template <typename U>
    constexpr explicit Vector3(const Vector3<U>& v) : x(T(v.x)), y(T(v.y)), z(T(v.z))
    {
    }

    constexpr Vector3<float> to_float() const { return Vector3<float>(*this); }
    constexpr Vector3<double> to_double() const { return Vector3<double>(*this); }

    /// A copy of x and y, const so that an attempt to write through it does not compile: use set_xy().
    constexpr const Vector2<T> xy() const { return {x, y}; }
    constexpr void set_xy(const Vector2<T>& horizontal) { *this = {horizontal, z}; }

    /// Within the component type's epsilon.
    constexpr bool operator==(const Vector3& v) const
    {
        return is_equal(x, v.x) && is_equal(y, v.y) && is_equal(z, v.z);
    }

    constexpr Vector3 operator-() const { return {-x, -y, -z}; }
    constexpr Vector3 operator+(const Vector3& v) const { return {x + v.x, y + v.y, z + v.z}; }
    constexpr Vector3 operator-(const Vector3& v) const { return {x - v.x, y - v.y, z - v.z}; }
    constexpr Vector3 operator*(T scale) const { return {x * scale, y * scale, z * scale}; }
    constexpr Vector3 operator/(T divisor) const { return {x / divisor, y / divisor, z / divisor}; }
    friend constexpr Vector3 operator*(T scale, const Vector3& v) { return v * scale; }
    constexpr Vector3& operator+=(const Vector3& v) { return *this = *this + v; }
    constexpr Vector3& operator-=(const Vector3& v) { return *this = *this - v; }
    constexpr Vector3& operator*=(T scale) { return *this = *this * scale; }
    constexpr Vector3& operator/=(T divisor) { return *this = *this / divisor; }

    /// Dot product.
    constexpr T operator*(const Vector3& v) const { return x * v.x + y * v.y + z * v.z; }

    /// Cross product.
    constexpr Vector3 operator%(const Vector3& v) const
    {
        return {y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x};
    }

    /// Each component times its counterpart, as for per-axis scale factors.
    constexpr Vector3 scaled_by(const Vector3& v) const { return {x * v.x, y * v.y, z * v.z}; }

    constexpr T& operator[](unsigned axis) { return axis == 0 ? x : axis == 1 ? y : z; }
    constexpr const T& operator[](unsigned axis) const { return axis == 0 ? x : axis == 1 ? y : z; }

    bool is_nan() const { return std::isnan(x) || std::isnan(y) || std::isnan(z); }
    bool is_inf() const { return std::isinf(x) || std::isinf(y) || std::isinf(z); }
    bool is_finite() const { return std::isfinite(x) && std::isfinite(y) && std::isfinite(z); }
    constexpr bool is_zero() const { return xy().is_zero() && ::is_zero(float(z)); }
    constexpr void zero() { *this = {}; }

    constexpr T length_squared() const { return *this * *this; }
    T length() const { return T(norm(x, y, z)); }

    /// A zero vector gives NaN.
    Vector3 normalized() const { return *this / length(); }
    void normalize() { *this = normalized(); }

    /// Shortens the horizontal part to `max_length`, leaving z; true if it was longer.
    bool limit_length_xy(T max_length)
    {
        Vector2<T> horizontal = xy();
        const bool limited = horizontal.limit_length(max_length);
        set_xy(horizontal);
        return limited;
    }

    /// Applies or undoes a board orientation. CUSTOM and unknown values raise an internal error and change nothing.
    void rotate(Rotation rotation);
    void rotate_inverse(Rotation rotation);

    /// The point of the segment from `start` to `end` that is nearest to `point`.
    static Vector3 point_on_line_closest_to_other_point(const Vector3& start, const Vector3& end, const Vector3& point);

    /// The point of the second segment that is nearest to the first.
    static void segment_to_segment_closest_point(const Vector3& start1, const Vector3& end1, const Vector3& start2,
                                                 const Vector3& end2, Vector3& closest);

    /// True if the segment touches, crosses or lies in the plane.
    static bool segment_plane_intersect(const Vector3& start, const Vector3& end, const Vector3& plane_normal,
                                        const Vector3& plane_point);
};

using Vector3f = Vector3<float>;
using Vector3d = Vector3<double>;
using Vector3i = Vector3<int32_t>;
