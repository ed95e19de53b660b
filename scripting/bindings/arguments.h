#pragma once

#include <lua.hpp>

#include <cstdint>

/// Checks of a bound function's arguments. Each raises a Lua error, which leaves by longjmp, or returns the value.
///
/// Positions are those on the stack, so a method's object is argument 1 however the method was called. Lua's own checks
/// number them differently after a colon.
namespace bindings {

/// Inclusive.
struct Range {
    int64_t min = 0;
    int64_t max = 0;
};

/// Whatever the C++ type holds; for a float, any finite number.
inline constexpr Range ANY{INT64_MIN, INT64_MAX};

/// Every 32-bit integer but the lowest.
inline constexpr Range NEGATABLE{-INT32_MAX, INT32_MAX};

/// What a stored location can hold, in centimetres.
inline constexpr Range ALTITUDE{-8'299'999, 8'299'999};

inline constexpr char OUT_OF_RANGE[] = "argument out of range";

[[noreturn]] void argument_error(lua_State* L, int position, const char* problem);
/// For a fault in the call as a whole, which is laid on the last argument.
[[noreturn]] void call_error(lua_State* L, const char* problem);
[[noreturn]] void not_supported_error(lua_State* L, const char* name);

/// Requires exactly `count` arguments.
void binding_argcheck(lua_State* L, int count);

lua_Integer check_integer(lua_State* L, int position, Range range = ANY, const char* problem = OUT_OF_RANGE);
/// Lets infinities and NaN through.
lua_Number check_number(lua_State* L, int position);
lua_Number check_finite(lua_State* L, int position, Range range = ANY, const char* problem = OUT_OF_RANGE);
/// The float nearest to `value`: infinite beyond the largest float by half a step or more, NaN for NaN.
float nearest_float(lua_Number value);
const char* check_string(lua_State* L, int position);
void* check_userdata(lua_State* L, int position, const char* type_name);

/// Pushes a userdata of a registered type, and returns its memory for the caller to fill.
void* new_userdata(lua_State* L, size_t size, const char* type_name);

} // namespace bindings
