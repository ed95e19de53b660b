#include "scripting/sandbox.h"

#include "scripting/bindings/hand_written.h"
#include "scripting/bindings/registry.h"

#include <array>

namespace {

struct Library {
    const char* name = nullptr;
    lua_CFunction open = nullptr;
    std::array<const char*, 2> withheld{};
};

constexpr Library LIBRARIES[] = {
    {"math", luaopen_math},
    {"table", luaopen_table},
    {"string", luaopen_string, {"dump"}},
    {"io", luaopen_io, {"popen", "tmpfile"}},
    {"utf8", luaopen_utf8},
};

constexpr const char* BASE_FUNCTIONS[] = {"assert", "error",        "ipairs",   "next",     "pairs",
                                          "pcall",  "setmetatable", "tonumber", "tostring", "type"};

constexpr const char* FILE_METHODS[] = {"close", "flush", "lines", "read", "seek", "write"};

/// Copies fields from the table on top of the stack to the one below it, and pops the former.
void move_fields(lua_State* L, std::span<const char* const> names)
{
    for (const char* const name : names) {
        lua_getfield(L, -1, name);
        lua_setfield(L, -3, name);
    }
    lua_pop(L, 1);
}

/// Lua runs finalisers with the instruction hook off, and at the expense of whichever script happens to be running.
int setmetatable_without_finaliser(lua_State* L)
{
    if (lua_istable(L, 2)) {
        lua_pushliteral(L, "__gc");
        luaL_argcheck(L, lua_rawget(L, 2) == LUA_TNIL, 2, "__gc is not allowed");
        lua_pop(L, 1);
    }
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

void open_base_library(lua_State* L)
{
    luaL_requiref(L, "_G", luaopen_base, false);
    lua_getfield(L, -1, "setmetatable");
    lua_pushcclosure(L, setmetatable_without_finaliser, 1);
    lua_setfield(L, -2, "setmetatable");
    lua_pop(L, 1);
}

void open_library(lua_State* L, const Library& library)
{
    luaL_requiref(L, library.name, library.open, false);
    for (const char* const name : library.withheld) {
        if (name != nullptr) {
            lua_pushnil(L);
            lua_setfield(L, -2, name);
        }
    }
    lua_pop(L, 1);
}

/// As Lua makes it, the metatable of files is its own `__index`, which any file would hand to a script.
void hide_file_metatable(lua_State* L)
{
    luaL_getmetatable(L, LUA_FILEHANDLE);
    lua_createtable(L, 0, std::size(FILE_METHODS));
    lua_pushvalue(L, -2);
    move_fields(L, FILE_METHODS);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

void luaopen_base_sandbox(lua_State* L)
{
    lua_pushglobaltable(L);
    move_fields(L, BASE_FUNCTIONS);
}

void add_copy_of_library(lua_State* L, const Library& library)
{
    luaL_requiref(L, library.name, library.open, false); // finds the one that is open
    lua_newtable(L);
    for (lua_pushnil(L); lua_next(L, -3) != 0;) {
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, -4);
    }
    lua_setfield(L, -3, library.name);
    lua_pop(L, 1);
}

} // namespace

void prepare_for_sandboxes(lua_State* L)
{
    open_base_library(L);
    for (const Library& library : LIBRARIES) {
        open_library(L, library);
    }
    hide_file_metatable(L);
    bindings::load_generated_bindings(L);
}

void create_sandbox(lua_State* L)
{
    lua_newtable(L);
    luaopen_base_sandbox(L);
    for (const Library& library : LIBRARIES) {
        add_copy_of_library(L, library);
    }
    bindings::load_lua_bindings(L);
    bindings::load_generated_sandbox(L);
}

void set_environment(lua_State* L, int chunk_index)
{
    if (lua_setupvalue(L, chunk_index, 1) == nullptr) {
        lua_pop(L, 1); // a precompiled function need not have any globals
    }
}
