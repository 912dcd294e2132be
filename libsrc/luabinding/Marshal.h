#pragma once
// The "marshal" library: marshal.encode(value [, constants]) -> bytes,
// marshal.decode(bytes [, constants]) -> value, marshal.clone(value [, constants]) -> copy.
// Decoding loads Lua code from its input: it is only for data this program produced, never
// for text from the network or from shared memory.
#include <lua.hpp>

// Opens the library in the state as the global table "marshal"; leaves the table on the stack
// and returns 1, as Lua's library openers do.
int luaopen_marshal(lua_State* state);
