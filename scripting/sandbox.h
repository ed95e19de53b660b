#pragma once

struct lua_State;

// Every script has a table of its own for its globals, holding copies of the libraries, so that none can alter what
// another sees. What they share, the metatables, is out of their reach. Both of the first two may raise errors.

/// Opens the libraries and registers the bindings. Once for an interpreter.
void prepare_for_sandboxes(lua_State* L);

/// Pushes a new table with all that a script may use.
void create_sandbox(lua_State* L);

/// Pops a table, and makes it the globals of the chunk at `chunk_index`.
void set_environment(lua_State* L, int chunk_index);
