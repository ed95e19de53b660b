#pragma once

#include "scripting/bindings/registry.h"

#include <cstdint>

/// Neither Lua's signed 32-bit integers nor its floats hold every time or count, so these travel boxed, as `uint32_t`.
namespace bindings {

extern const BoundType UINT32_TYPE;

void new_uint32_t(lua_State* L, uint32_t value);

/// The value of a boxed argument.
uint32_t check_uint32_t(lua_State* L, int position);

/// Also takes a plain number that is in range, and truncates it.
uint32_t coerce_to_uint32_t(lua_State* L, int position);

} // namespace bindings
