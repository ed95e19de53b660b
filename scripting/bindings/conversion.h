#pragma once

#include "scripting/bindings/arguments.h"
#include "scripting/bindings/uint32.h"

#include <limits>
#include <new>
#include <type_traits>

class Location;
class Parameter;
class RC_Channel;
struct mavlink_mission_item_int_t;
template <typename T>
struct Vector2;
template <typename T>
struct Vector3;

namespace QX_HAL {
class AnalogSource;
class I2CDevice;
class PWMSource;
class UARTDriver;
} // namespace QX_HAL

/// How values cross between C++ and Lua, decided by their C++ type.
namespace bindings {

/// What scripts call the types that travel as userdata. A value is copied into its userdata; a pointer refers to an
/// object that lasts as long as the process.
template <typename T>
inline constexpr const char* TYPE_NAME = nullptr;
// clang-format off
template <> inline constexpr const char* TYPE_NAME<Location> = "Location";
template <> inline constexpr const char* TYPE_NAME<Vector2<float>> = "Vector2f";
template <> inline constexpr const char* TYPE_NAME<Vector3<float>> = "Vector3f";
template <> inline constexpr const char* TYPE_NAME<mavlink_mission_item_int_t> = "mavlink_mission_item_int_t";
template <> inline constexpr const char* TYPE_NAME<Parameter> = "Parameter";
template <> inline constexpr const char* TYPE_NAME<QX_HAL::PWMSource> = "PWMSource";
template <> inline constexpr const char* TYPE_NAME<QX_HAL::AnalogSource*> = "QX_HAL::AnalogSource";
template <> inline constexpr const char* TYPE_NAME<QX_HAL::I2CDevice*> = "QX_HAL::I2CDevice";
template <> inline constexpr const char* TYPE_NAME<QX_HAL::UARTDriver*> = "QX_HAL::UARTDriver";
template <> inline constexpr const char* TYPE_NAME<RC_Channel*> = "RC_Channel";
// clang-format on

/// Pushes a new userdata that holds a `T{}`.
template <typename T>
T& new_value(lua_State* L)
{
    static_assert(TYPE_NAME<T> != nullptr);
    // An object reference holds just its pointer.
    return *new (new_userdata(L, sizeof(T), TYPE_NAME<T>)) T{}; // NOLINT(bugprone-sizeof-expression)
}

template <typename T>
T& check_value(lua_State* L, int position)
{
    static_assert(TYPE_NAME<T> != nullptr);
    return *static_cast<T*>(check_userdata(L, position, TYPE_NAME<T>));
}

/// A number that a setter refuses by its result where it cannot take it, infinities and NaN among them, rather than
/// by an error that ends the script.
struct AnyNumber {
    float value = 0;
};

template <typename T>
inline constexpr bool HAS_RANGE = !std::is_same_v<T, bool> && (std::is_arithmetic_v<T> || std::is_enum_v<T>);

/// The part of `range` that an integer or an enumeration can hold.
template <typename T>
constexpr Range narrowed_to(Range range)
{
    if constexpr (std::is_enum_v<T>) {
        return narrowed_to<std::underlying_type_t<T>>(range);
    } else {
        using Limits = std::numeric_limits<T>;
        return {range.min > Limits::min() ? range.min : Limits::min(),
                range.max < Limits::max() ? range.max : Limits::max()};
    }
}

/// The argument at `position`, as a `T`. A number outside `range` raises `problem`.
template <typename T>
T check(lua_State* L, int position, Range range = ANY, const char* problem = OUT_OF_RANGE)
{
    if constexpr (std::is_same_v<T, bool>) {
        return lua_toboolean(L, position);
    } else if constexpr (std::is_same_v<T, const char*>) {
        return check_string(L, position);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        const uint32_t value = coerce_to_uint32_t(L, position);
        if (value < range.min || value > range.max) {
            argument_error(L, position, problem);
        }
        return value;
    } else if constexpr (std::is_floating_point_v<T>) {
        return check_finite(L, position, range, problem);
    } else if constexpr (std::is_same_v<T, AnyNumber>) {
        return AnyNumber{nearest_float(check_number(L, position))};
    } else if constexpr (HAS_RANGE<T>) {
        return static_cast<T>(check_integer(L, position, narrowed_to<T>(range), problem));
    } else {
        return check_value<T>(L, position);
    }
}

/// Returns how many values it has pushed: none for a null pointer.
template <typename T>
int push(lua_State* L, const T& value)
{
    if constexpr (std::is_same_v<T, bool>) {
        lua_pushboolean(L, value);
    } else if constexpr (std::is_unsigned_v<T> && std::numeric_limits<T>::digits >= 32) {
        new_uint32_t(L, static_cast<uint32_t>(value));
    } else if constexpr (std::is_floating_point_v<T>) {
        lua_pushnumber(L, static_cast<lua_Number>(value));
    } else if constexpr (HAS_RANGE<T>) {
        lua_pushinteger(L, static_cast<lua_Integer>(value));
    } else {
        if constexpr (std::is_pointer_v<T>) {
            if (value == nullptr) {
                return 0;
            }
        }
        new_value<T>(L) = value;
    }
    return 1;
}

} // namespace bindings
