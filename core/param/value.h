#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/param/param.h"

/// A parameter's value as it is stored and sent: little-endian bytes, and the type that gives them meaning.
class ParamValue {
public:
    static constexpr size_t MAX_SIZE = 12;

    /// Bytes in a value of that type; 0, with a complaint on standard output, for an unknown type.
    static uint8_t type_size(qx_var_type type);
    static constexpr bool is_scalar(qx_var_type type) { return type >= VarType_Int8 && type <= VarType_Float; }

    /// Zero.
    explicit ParamValue(qx_var_type type) : _type(type), _size(type_size(type)) {}
    /// The present value of a parameter of that type.
    ParamValue(qx_var_type type, const QX_Param& param);
    /// What a scalar of `type` takes from a value that travelled as a float, unchecked: integers forgive rounding and
    /// are held within their type's range.
    static ParamValue converted(qx_var_type type, float value);

    qx_var_type type() const { return _type; }
    std::span<uint8_t> bytes() { return {_bytes.data(), _size}; }
    std::span<const uint8_t> bytes() const { return {_bytes.data(), _size}; }

    /// Exact for every scalar type; NaN for the others.
    double number() const;
    /// False for a float, or an element of a vector, that is not a number or is infinite.
    bool is_finite() const;
    /// `param` must be of this value's type.
    void copy_to(QX_Param& param) const;

    bool operator==(const ParamValue&) const = default;

private:
    qx_var_type _type = VarType_None;
    uint8_t _size = 0;
    std::array<uint8_t, MAX_SIZE> _bytes{};
};

/// Sets a scalar parameter, unchecked. Integers are truncated toward zero and held within their type's range.
void assign_truncated(QX_Param& param, qx_var_type type, float value);
