/*
 * Reads a bound function's arguments from the Lua stack and raises a worded Lua error for one that
 * does not fit. The value checkers ask Lua first and look for the reason only on failure. Failed
 * checks end in argument_error, which does not return, so what the error paths leave on the stack
 * does not matter.
 */
#include "scripting/bindings/arguments.h"

#include <cmath>
#include <limits>

namespace bindings {
namespace {

[[noreturn]] void type_error(lua_State* L, int position, const char* expected)
{
    const char* const plain_name = luaL_typename(L, position);
    const char* const actual =
        luaL_getmetafield(L, position, "__name") == LUA_TSTRING ? lua_tostring(L, -1) : plain_name;
    argument_error(L, position, lua_pushfstring(L, "%s expected, got %s", expected, actual));
}

} // namespace

void argument_error(lua_State* L, int position, const char* problem)
{
    // Level 0 is the running bound function. Lua has no name for it when it was called through
    // pcall, for example, and the message then says "?".
    lua_Debug call{};
    const bool named = lua_getstack(L, 0, &call) && lua_getinfo(L, "n", &call) && call.name != nullptr;
    luaL_error(L, "bad argument #%d to '%s' (%s)", position, named ? call.name : "?", problem);
    __builtin_unreachable();
}

void call_error(lua_State* L, const char* problem)
{
    argument_error(L, lua_gettop(L), problem);
}

void not_supported_error(lua_State* L, const char* name)
{
    argument_error(L, 1, lua_pushfstring(L, "%s not supported on this firmware", name));
}

void binding_argcheck(lua_State* L, int count)
{
    if (lua_gettop(L) != count) {
        call_error(L, lua_gettop(L) > count ? "too many arguments" : "too few arguments");
    }
}

lua_Integer check_integer(lua_State* L, int position, Range range, const char* problem)
{
    int is_integer = 0;
    const lua_Integer value = lua_tointegerx(L, position, &is_integer);
    // Lua accepts 3.0 and "3" as 3 here. 3.5 gets past check_number to the second message, while
    // nil is stopped there as no number at all.
    if (!is_integer) {
        check_number(L, position);
        argument_error(L, position, "number has no integer representation");
    }
    if (value < range.min || value > range.max) {
        argument_error(L, position, problem);
    }
    return value;
}

lua_Number check_number(lua_State* L, int position)
{
    int is_number = 0;
    const lua_Number value = lua_tonumberx(L, position, &is_number);
    if (!is_number) {
        type_error(L, position, "number");
    }
    return value;
}

lua_Number check_finite(lua_State* L, int position, Range range, const char* problem)
{
    const lua_Number value = check_number(L, position);
    // An open limit is skipped, not compared: INT64_MAX as a floating number is about 9.2e18 and
    // would refuse 1e30. NaN passes both comparisons, so isfinite has to catch it.
    const bool too_low = range.min != ANY.min && value < static_cast<lua_Number>(range.min);
    const bool too_high = range.max != ANY.max && value > static_cast<lua_Number>(range.max);
    if (!std::isfinite(value) || too_low || too_high) {
        argument_error(L, position, problem);
    }
    return value;
}

float nearest_float(lua_Number value)
{
    // Half a step beyond the largest float rounds to infinity.
    constexpr double ROUNDS_TO_INFINITY = double(std::numeric_limits<float>::max()) + 0x1p103;
    // The largest floats are 2^104 apart, so half a step is 2^103. NaN fails this test and goes on
    // to the cast.
    if (std::fabs(value) >= ROUNDS_TO_INFINITY) {
        return std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value));
    }
    return static_cast<float>(value);
}

const char* check_string(lua_State* L, int position)
{
    // A number is accepted too, and Lua turns it into a string in its stack slot. The text belongs
    // to Lua.
    const char* const text = lua_tostring(L, position);
    if (text == nullptr) {
        type_error(L, position, "string");
    }
    return text;
}

void* check_userdata(lua_State* L, int position, const char* type_name)
{
    void* const memory = luaL_testudata(L, position, type_name);
    if (memory == nullptr) {
        type_error(L, position, type_name);
    }
    return memory;
}

void* new_userdata(lua_State* L, size_t size, const char* type_name)
{
    // One slot is for the userdata, the other for its metatable, which is on the stack briefly
    // while being set.
    luaL_checkstack(L, 2, "Out of stack");
    void* const memory = lua_newuserdata(L, size);
    luaL_setmetatable(L, type_name);
    return memory;
}

} // namespace bindings
