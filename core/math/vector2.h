#pragma once

#include "core/math/scalar.h"

/// Two components: north and east in the earth frame, or latitude and longitude for the integer instance.
template <typename T>
struct Vector2 {
    T x = 0;
    T y = 0;

    constexpr Vector2() = default;
    constexpr Vector2(T x0, T y0) : x(x0), y(y0) {}
    template <typename U>
    constexpr explicit Vector2(const Vector2<U>& v) : x(T(v.x)), y(T(v.y))
    {
    }

    constexpr Vector2<float> to_float() const { return Vector2<float>(*this); }
    constexpr Vector2<double> to_double() const { return Vector2<double>(*this); }

    /// Within the component type's epsilon.
    constexpr bool operator==(const Vector2& v) const { return is_equal(x, v.x) && is_equal(y, v.y); }

    constexpr Vector2 operator-() const { return {-x, -y}; }
    constexpr Vector2 operator+(const Vector2& v) const { return {x + v.x, y + v.y}; }
    constexpr Vector2 operator-(const Vector2& v) const { return {x - v.x, y - v.y}; }
    constexpr Vector2 operator*(T scale) const { return {x * scale, y * scale}; }
    constexpr Vector2 operator/(T divisor) const { return {x / divisor, y / divisor}; }
    friend constexpr Vector2 operator*(T scale, const Vector2& v) { return v * scale; }
    constexpr Vector2& operator+=(const Vector2& v) { return *this = *this + v; }
    constexpr Vector2& operator-=(const Vector2& v) { return *this = *this - v; }
    constexpr Vector2& operator*=(T scale) { return *this = *this * scale; }
    constexpr Vector2& operator/=(T divisor) { return *this = *this / divisor; }

    /// Dot product.
    constexpr T operator*(const Vector2& v) const { return x * v.x + y * v.y; }

    /// Cross product: the z component that it would have in three dimensions.
    constexpr T operator%(const Vector2& v) const { return x * v.y - y * v.x; }

    constexpr T& operator[](unsigned axis) { return axis == 0 ? x : y; }
    constexpr const T& operator[](unsigned axis) const { return axis == 0 ? x : y; }

    bool is_nan() const { return std::isnan(x) || std::isnan(y); }
    bool is_inf() const { return std::isinf(x) || std::isinf(y); }
    constexpr bool is_zero() const { return ::is_zero(float(x)) && ::is_zero(float(y)); }
    constexpr void zero() { *this = {}; }

    constexpr T length_squared() const { return *this * *this; }
    T length() const { return T(norm(x, y)); }

    /// A zero vector gives NaN.
    Vector2 normalized() const { return *this / length(); }
    void normalize() { *this = normalized(); }

    /// Shortens the vector to `max_length`; true if it was longer.
    bool limit_length(T max_length)
    {
        const T current = length();
        if (current > max_length && is_positive(float(current))) {
            *this *= max_length / current;
            return true;
        }
        return false;
    }

    /// From the x axis toward y, in radians between -pi/2 and 3 pi/2.
    T angle() const { return std::atan2(-x, y) + T(HALF_PI); }

    /// Turns the vector from the x axis toward y.
    void rotate(T angle_rad)
    {
        const T cosine = std::cos(angle_rad);
        const T sine = std::sin(angle_rad);
        *this = {x * cosine - y * sine, y * cosine + x * sine};
    }

    /// The point of the segment from `start` to `end` that is nearest to `point`.
    static Vector2 closest_point(const Vector2& point, const Vector2& start, const Vector2& end);

    /// Where two segments cross. Parallel and collinear segments never do.
    static bool segment_intersection(const Vector2& start1, const Vector2& end1, const Vector2& start2,
                                     const Vector2& end2, Vector2& intersection);

    /// Where a segment crosses a circle; of two crossings, the one nearer to `end`.
    static bool circle_segment_intersection(const Vector2& start, const Vector2& end, const Vector2& centre, T radius,
                                            Vector2& intersection);
};

using Vector2f = Vector2<float>;
using Vector2d = Vector2<double>;
using Vector2i = Vector2<int32_t>;
