/*
 * Turns the constant type descriptions into metatables, singleton handles and constructors for
 * Lua. load_generated_bindings has to run first, because load_generated_sandbox copies the
 * singletons' handles out of the globals that it sets. After that, indexing a handle or a value
 * lands in find_member, which searches the description that the metatable's closure points to.
 */
#include "scripting/bindings/registry.h"

#include "scripting/bindings/arguments.h"
#include "scripting/bindings/uint32.h"

#include <string_view>

namespace bindings {
namespace {

void for_each_type(lua_State* L, void (*visit)(lua_State*, const BoundType&))
{
    for (const std::span<const BoundType> types : {VALUE_TYPES, SENSOR_TYPES, VEHICLE_TYPES, PERIPHERAL_TYPES}) {
        for (const BoundType& type : types) {
            visit(L, type);
        }
    }
}

bool is_metamethod(std::string_view name)
{
    return name.starts_with("__");
}

/// The `__index` of every bound type. It searches the type's description, which scripts cannot reach or alter; as Lua
/// tables, the descriptions would take a third of the default heap.
int find_member(lua_State* L)
{
    const auto& type = *static_cast<const BoundType*>(lua_touserdata(L, lua_upvalueindex(1)));
    // Tested by exact type, because lua_tostring would turn a number into a string in place.
    if (lua_type(L, 2) != LUA_TSTRING) {
        return 0;
    }
    // The length comes from Lua, so a key with a zero byte inside does not match the shorter name
    // before it.
    const std::string_view name(lua_tostring(L, 2), lua_rawlen(L, 2));
    for (const luaL_Reg& method : type.methods) {
        if (name == method.name && !is_metamethod(name)) {
            lua_pushcfunction(L, method.func);
            return 1;
        }
    }
    for (const Constant& constant : type.constants) {
        if (name == constant.name) {
            lua_pushinteger(L, constant.value);
            return 1;
        }
    }
    return 0;
}

// Expects the sandbox table on top of the stack and leaves it there; the pushed value moves it to
// -2.
void add_to_sandbox(lua_State* L, const BoundType& type)
{
    if (type.constructor != nullptr) {
        lua_pushcfunction(L, type.constructor);
    } else {
        lua_getglobal(L, type.name);
    }
    lua_setfield(L, -2, type.name);
}

} // namespace

void register_type(lua_State* L, const BoundType& type)
{
    luaL_newmetatable(L, type.name);
    for (const luaL_Reg& method : type.methods) {
        if (is_metamethod(method.name)) {
            lua_pushcfunction(L, method.func);
            lua_setfield(L, -2, method.name);
        }
    }
    // The cast only satisfies Lua's signature: find_member reads the pointer back as const.
    lua_pushlightuserdata(L, const_cast<BoundType*>(&type));
    lua_pushcclosure(L, find_member, 1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);

    if (type.constructor == nullptr) {
        new_userdata(L, 0, type.name);
        lua_setglobal(L, type.name);
    }
}

void load_generated_bindings(lua_State* L)
{
    luaL_checkstack(L, 5, "Out of stack");
    for_each_type(L, register_type);
    register_type(L, UINT32_TYPE);
}

void load_generated_sandbox(lua_State* L)
{
    for_each_type(L, add_to_sandbox);
    add_to_sandbox(L, UINT32_TYPE);
}

} // namespace bindings
