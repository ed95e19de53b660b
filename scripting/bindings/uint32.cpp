/*
 * Gives scripts an unsigned 32-bit number, boxed in a userdata, whose arithmetic wraps and whose
 * comparisons are unsigned. An operator coerces both operands, so one of them may be a plain
 * number, then computes in C++ and boxes the result anew, which leaves the operands unchanged. The
 * conversions to an integer, a float or text insist on a value that is already boxed.
 */
#include "scripting/bindings/uint32.h"

#include "core/math/scalar.h"
#include "platform/hal/util.h"
#include "scripting/bindings/arguments.h"

namespace bindings {
namespace {

constexpr char NAME[] = "uint32_t";

/// UINT32_MAX as a script writes it: the nearest float.
constexpr lua_Number HIGHEST_NUMBER = 4294967296.0f;

int lua_new_uint32_t(lua_State* L)
{
    if (lua_gettop(L) > 1) {
        call_error(L, "too many arguments");
    }
    new_uint32_t(L, lua_gettop(L) == 0 ? 0 : coerce_to_uint32_t(L, 1));
    return 1;
}

// The order of the fields matters: the structured bindings below take them by position.
struct Operands {
    explicit Operands(lua_State* L)
    {
        binding_argcheck(L, 2);
        left = coerce_to_uint32_t(L, 1);
        right = coerce_to_uint32_t(L, 2);
    }

    uint32_t left = 0;
    uint32_t right = 0;
};

uint32_t divisor(lua_State* L, uint32_t value)
{
    // luaL_error does not return, so a zero never reaches the division, which C++ leaves
    // undefined.
    if (value == 0) {
        luaL_error(L, "attempt to divide by zero");
    }
    return value;
}

/// `operation` is one of Lua's LUA_OP codes for arithmetic.
uint32_t calculate(lua_State* L, int operation, uint32_t left, uint32_t right)
{
    const uint8_t shift = static_cast<uint8_t>(right);
    switch (operation) {
    case LUA_OPADD:
        return left + right;
    case LUA_OPSUB:
        // Wraps below zero: 3 - 5 gives 4294967294.
        return left - right;
    case LUA_OPMUL:
        return left * right;
    case LUA_OPIDIV:
        return left / divisor(L, right);
    case LUA_OPMOD:
        return left % divisor(L, right);
    case LUA_OPBAND:
        return left & right;
    case LUA_OPBOR:
        return left | right;
    case LUA_OPBXOR:
        return left ^ right;
    case LUA_OPSHL:
        // C++ leaves a shift by 32 or more undefined; here a shift by 40 gives 0, as if all the
        // bits had been pushed out.
        return shift < 32 ? left << shift : 0;
    case LUA_OPSHR:
        return shift < 32 ? left >> shift : 0;
    default:
        return ~left; // Lua passes the one operand of LUA_OPBNOT twice
    }
}

template <int OPERATION>
int arithmetic(lua_State* L)
{
    const auto [left, right] = Operands(L);
    new_uint32_t(L, calculate(L, OPERATION, left, right));
    return 1;
}

// Lua calls `__eq` only when both operands are userdata or both tables, so a boxed 5 == 5 is false
// without coming here, while `<` and `<=` do coerce a plain number.
template <int RELATION>
int comparison(lua_State* L)
{
    const auto [left, right] = Operands(L);
    lua_pushboolean(L, RELATION == LUA_OPEQ ? left == right : RELATION == LUA_OPLT ? left < right : left <= right);
    return 1;
}

uint32_t sole_argument(lua_State* L)
{
    if (lua_gettop(L) != 1) {
        call_error(L, "Expected 1 argument");
    }
    return check_uint32_t(L, 1);
}

int to_string(lua_State* L)
{
    char text[32];
    QX_HAL::Util::snprintf(text, sizeof text, "%u", unsigned(sole_argument(L)));
    lua_pushstring(L, text);
    return 1;
}

int to_int(lua_State* L)
{
    lua_pushinteger(L, static_cast<lua_Integer>(sole_argument(L)));
    return 1;
}

int to_float(lua_State* L)
{
    // A float holds 24 significant bits, so large values are rounded: 16777217 becomes 16777216.
    lua_pushnumber(L, static_cast<lua_Number>(sole_argument(L)));
    return 1;
}

// `/` and `//` share one function, so 7 / 2 gives 3 and no fraction.
constexpr luaL_Reg METHODS[] = {
    {"toint", to_int},
    {"tofloat", to_float},
    {"__tostring", to_string},
    {"__add", arithmetic<LUA_OPADD>},
    {"__sub", arithmetic<LUA_OPSUB>},
    {"__mul", arithmetic<LUA_OPMUL>},
    {"__div", arithmetic<LUA_OPIDIV>},
    {"__idiv", arithmetic<LUA_OPIDIV>},
    {"__mod", arithmetic<LUA_OPMOD>},
    {"__band", arithmetic<LUA_OPBAND>},
    {"__bor", arithmetic<LUA_OPBOR>},
    {"__bxor", arithmetic<LUA_OPBXOR>},
    {"__shl", arithmetic<LUA_OPSHL>},
    {"__shr", arithmetic<LUA_OPSHR>},
    {"__bnot", arithmetic<LUA_OPBNOT>},
    {"__eq", comparison<LUA_OPEQ>},
    {"__lt", comparison<LUA_OPLT>},
    {"__le", comparison<LUA_OPLE>},
};

} // namespace

constexpr BoundType UINT32_TYPE{.name = NAME, .methods = METHODS, .constructor = lua_new_uint32_t};

void new_uint32_t(lua_State* L, uint32_t value)
{
    *static_cast<uint32_t*>(new_userdata(L, sizeof value, NAME)) = value;
}

uint32_t check_uint32_t(lua_State* L, int position)
{
    return *static_cast<const uint32_t*>(check_userdata(L, position, NAME));
}

uint32_t coerce_to_uint32_t(lua_State* L, int position)
{
    if (const void* const boxed = luaL_testudata(L, position, NAME)) {
        return *static_cast<const uint32_t*>(boxed);
    }
    int converted = 0;
    // Tried before the float, which would round large integers. Lua also converts floats with a
    // whole value and numeric strings here.
    if (const lua_Integer integer = lua_tointegerx(L, position, &converted); converted && integer >= 0) {
        return integer;
    }
    // Reached by fractions, 2.7 becoming 2, and by floats above the signed range, such as 3e9. NaN
    // fails both comparisons and is refused; 4294967296 saturates to 4294967295.
    if (const lua_Number number = lua_tonumberx(L, position, &converted);
        converted && number >= 0 && number <= HIGHEST_NUMBER) {
        return saturate_cast<uint32_t>(number);
    }
    argument_error(L, position, "Unable to coerce to uint32_t");
}

} // namespace bindings
