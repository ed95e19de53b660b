#pragma once

struct lua_State;

namespace bindings {

/// Adds what is no method of a bound type to the table on top of the stack: `logger`, `i2c`, `millis`, `micros` and
/// `mission_receive`.
void load_lua_bindings(lua_State* L);

} // namespace bindings
