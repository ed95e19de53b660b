#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

inline constexpr double PI = 3.141592653589793;
inline constexpr double TWO_PI = 2 * PI;
inline constexpr double HALF_PI = PI / 2;
inline constexpr float GRAVITY_MSS = 9.80665f;

/// The type that arithmetic on the arguments yields. The templates below take their arguments through it, so that they
/// accept parameters and mixed types as the built-in operators do.
template <typename... T>
using arithmetic_t = decltype((+std::declval<const T&>() + ...));

/// Double for a double, float for everything else.
template <typename T>
using real_t = std::conditional_t<std::is_same_v<arithmetic_t<T>, double>, double, float>;

template <typename T>
constexpr real_t<T> radians(const T& angle_deg)
{
    return real_t<T>(angle_deg) * real_t<T>(PI / 180);
}

template <typename T>
constexpr real_t<T> degrees(const T& angle_rad)
{
    return real_t<T>(angle_rad) * real_t<T>(180 / PI);
}

template <typename T>
constexpr real_t<T> cd_to_rad(const T& angle_cd)
{
    return real_t<T>(angle_cd) * real_t<T>(PI / 18000);
}

template <typename T>
constexpr real_t<T> rad_to_cd(const T& angle_rad)
{
    return real_t<T>(angle_rad) * real_t<T>(18000 / PI);
}

/// The square, formed in double.
constexpr double sq(double value)
{
    return value * value;
}

/// Euclidean length, summed and rooted in double.
template <typename... T>
real_t<arithmetic_t<T...>> norm(const T&... components)
{
    return real_t<arithmetic_t<T...>>(std::sqrt((... + sq(components))));
}

/// Zero, positive and negative are told apart by FLT_EPSILON. NaN is none of the three.
constexpr bool is_zero(float value)
{
    return value > -FLT_EPSILON && value < FLT_EPSILON;
}

constexpr bool is_positive(float value)
{
    return value >= FLT_EPSILON;
}

constexpr bool is_negative(float value)
{
    return value <= -FLT_EPSILON;
}

/// Exact for integers, within the type's epsilon for floats and doubles.
template <typename A, typename B>
constexpr bool is_equal(const A& a, const B& b)
{
    using T = arithmetic_t<A, B>;
    if constexpr (std::is_floating_point_v<T>) {
        const T difference = T(a) - T(b);
        return difference > -std::numeric_limits<T>::epsilon() && difference < std::numeric_limits<T>::epsilon();
    } else {
        return T(a) == T(b);
    }
}

/// Converts a number of any origin to an integer type: truncates toward zero, holds at the type's limits and gives 0
/// for NaN. A plain cast of an out-of-range float is undefined, and differs between x86 and ARM.
template <typename Integer, typename T>
constexpr Integer saturate_cast(const T& number)
{
    static_assert(std::is_integral_v<Integer>);
    constexpr Integer LOWEST = std::numeric_limits<Integer>::min();
    constexpr Integer HIGHEST = std::numeric_limits<Integer>::max();
    const arithmetic_t<T> value = number;
    if constexpr (std::is_floating_point_v<arithmetic_t<T>>) {
        if (value != value) {
            return 0;
        }
        if (value <= arithmetic_t<T>(LOWEST)) {
            return LOWEST;
        }
        return value >= arithmetic_t<T>(HIGHEST) ? HIGHEST : Integer(value);
    } else {
        if (value > 0) {
            return uint64_t(value) > uint64_t(HIGHEST) ? HIGHEST : Integer(value);
        }
        return int64_t(value) < int64_t(LOWEST) ? LOWEST : Integer(value);
    }
}

namespace math_detail {

[[gnu::cold]] void report_constrained_nan(uint32_t line);

/// Into [0, turn).
template <typename T>
T wrap_to_turn(T angle, T turn)
{
    if (angle >= 0 && angle < turn) {
        return angle;
    }
    if constexpr (std::is_floating_point_v<T>) {
        angle = std::fmod(angle, turn);
    } else {
        angle %= turn;
    }
    const T wrapped = angle >= 0 ? angle : angle + turn;
    return wrapped >= turn ? 0 : wrapped; // a tiny negative angle rounds up to a whole turn
}

/// Into (-turn / 2, turn / 2].
template <typename T>
T wrap_to_half_turn(T angle, T turn)
{
    static_assert(std::is_signed_v<T>, "the result can be negative");
    if (angle > -turn / 2 && angle <= turn / 2) {
        return angle;
    }
    const T wrapped = wrap_to_turn(angle, turn);
    return wrapped > turn / 2 ? wrapped - turn : wrapped;
}

} // namespace math_detail

/// Clamps to [low, high]. A NaN is counted as an internal error at `line` and becomes the middle of the range.
template <typename V, typename L, typename H>
constexpr arithmetic_t<V, L, H> constrain_value_line(const V& value, const L& low, const H& high, uint32_t line)
{
    using T = arithmetic_t<V, L, H>;
    const T v = T(value), lowest = T(low), highest = T(high);
    if constexpr (std::is_floating_point_v<T>) {
        if (v != v) [[unlikely]] {
            math_detail::report_constrained_nan(line);
            return (lowest + highest) / 2;
        }
    }
    return v < lowest ? lowest : v > highest ? highest : v;
}

/// The clamp for every number in the system; a NaN is reported with the caller's line.
template <typename V, typename L, typename H>
constexpr arithmetic_t<V, L, H> constrain_value(const V& value, const L& low, const H& high,
                                                uint32_t line = __builtin_LINE())
{
    return constrain_value_line(value, low, high, line);
}

/// Degrees into [0, 360).
template <typename T>
arithmetic_t<T> wrap_360(const T& angle_deg)
{
    return math_detail::wrap_to_turn<arithmetic_t<T>>(angle_deg, 360);
}

/// Degrees into (-180, 180].
template <typename T>
arithmetic_t<T> wrap_180(const T& angle_deg)
{
    return math_detail::wrap_to_half_turn<arithmetic_t<T>>(angle_deg, 360);
}

/// Centidegrees into [0, 36000).
template <typename T>
arithmetic_t<T> wrap_360_cd(const T& angle_cd)
{
    return math_detail::wrap_to_turn<arithmetic_t<T>>(angle_cd, 36000);
}

/// Centidegrees into (-18000, 18000].
template <typename T>
arithmetic_t<T> wrap_180_cd(const T& angle_cd)
{
    return math_detail::wrap_to_half_turn<arithmetic_t<T>>(angle_cd, 36000);
}

/// Radians into (-pi, pi], computed in double.
template <typename T>
real_t<T> wrap_PI(const T& angle_rad)
{
    return real_t<T>(math_detail::wrap_to_half_turn<double>(angle_rad, TWO_PI));
}

/// Radians into [0, 2 pi), computed in double.
template <typename T>
real_t<T> wrap_2PI(const T& angle_rad)
{
    const auto wrapped = real_t<T>(math_detail::wrap_to_turn<double>(angle_rad, TWO_PI));
    return wrapped >= TWO_PI ? 0 : wrapped;
}

/// Single-precision arc sine that holds at +-pi/2 outside [-1, 1] and gives 0 for NaN.
inline float safe_asin(float value)
{
    if (std::isnan(value)) {
        return 0;
    }
    return std::fabs(value) >= 1 ? std::copysign(float(HALF_PI), value) : std::asin(value);
}

/// Single-precision square root that gives 0 for a negative or NaN argument.
inline float safe_sqrt(float value)
{
    return value > 0 ? std::sqrt(value) : 0;
}

/// Coefficient of a first-order low-pass filter; 1 (no filtering) unless both arguments are positive.
inline float calc_lowpass_alpha_dt(float dt_s, float cutoff_hz)
{
    if (dt_s <= 0 || cutoff_hz <= 0) {
        return 1;
    }
    const auto time_constant_s = float(1 / (TWO_PI * cutoff_hz));
    return constrain_value(dt_s / (dt_s + time_constant_s), 0.0f, 1.0f);
}

/// Pseudo-random, and the same sequence after every start. For one thread only.
uint16_t get_random16();
