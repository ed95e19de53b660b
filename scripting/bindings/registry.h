#pragma once

#include <lua.hpp>

#include <span>

namespace bindings {

struct Constant {
    const char* name = nullptr;
    lua_Integer value = 0;
};

/// A kind of userdata. A type without a constructor is a singleton: scripts get its one handle under that name instead.
struct BoundType {
    const char* name = nullptr;
    std::span<const luaL_Reg> methods; ///< those named like `__add` are metamethods, which scripts cannot index
    std::span<const Constant> constants;
    lua_CFunction constructor = nullptr;
};

// All that is bound, by the file that describes it.
extern const std::span<const BoundType> PERIPHERAL_TYPES;
extern const std::span<const BoundType> SENSOR_TYPES;
extern const std::span<const BoundType> VALUE_TYPES;
extern const std::span<const BoundType> VEHICLE_TYPES;

/// Gives a type its metatable in the registry, and a singleton its handle among the interpreter's globals.
void register_type(lua_State* L, const BoundType& type);

/// Registers every type. Once for an interpreter.
void load_generated_bindings(lua_State* L);

/// Adds the handles and the constructors to the table on top of the stack.
void load_generated_sandbox(lua_State* L);

} // namespace bindings
