#pragma once

#include <cstdint>

struct lua_State;

namespace bindings {

/// Adds what is no method of a bound type to the table on top of the stack: `logger`, `i2c`, `millis`, `micros` and
/// `mission_receive`.
void load_lua_bindings(lua_State* L);

/// Raises an error on the address's argument when the bus and address call the chip that makes the thrusters' pulses,
/// as its own address or the general call, under any of their names. No script writes that chip: a sleep or a new
/// period there leaves the driver sending counts for the old one.
void refuse_output_chip(lua_State* L, uint8_t bus, uint8_t address, int address_position);

} // namespace bindings
