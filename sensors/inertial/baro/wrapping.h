#pragma once

#include <cstdint>
#include <type_traits>

/// A signed integer that wraps where the built-in ones are undefined. The makers' formulas stay in range only for a
/// sound chip, and a faulty one must give no worse than a wrong number.
template <typename T>
class Wrapping {
public:
    constexpr Wrapping(T value = 0) : _value(value) {}

    constexpr T value() const { return _value; }

    friend constexpr Wrapping operator+(Wrapping a, Wrapping b) { return T(a.bits() + b.bits()); }
    friend constexpr Wrapping operator-(Wrapping a, Wrapping b) { return T(a.bits() - b.bits()); }
    friend constexpr Wrapping operator*(Wrapping a, Wrapping b) { return T(a.bits() * b.bits()); }
    friend constexpr Wrapping operator&(Wrapping a, Wrapping b) { return a._value & b._value; }
    friend constexpr Wrapping operator<<(Wrapping a, int places) { return T(a.bits() << places); }
    friend constexpr Wrapping operator>>(Wrapping a, int places) { return a._value >> places; }

    /// The divisor must not be 0.
    friend constexpr Wrapping operator/(Wrapping a, Wrapping b) { return b._value == -1 ? 0 - a : a._value / b._value; }

private:
    constexpr std::make_unsigned_t<T> bits() const { return static_cast<std::make_unsigned_t<T>>(_value); }

    T _value = 0;
};

using Wrapping32 = Wrapping<int32_t>;
using Wrapping64 = Wrapping<int64_t>;
