// TEMPORARY, removed before this work lands on main: a placeholder so that the Lua states link
// while the serializer is written on another branch. The branch that defines luaopen_marshal
// deletes this file.
#include "Marshal.h"

int luaopen_marshal(lua_State* state) {
    lua_newtable(state);
    lua_pushvalue(state, -1);
    lua_setglobal(state, "marshal");
    return 1;
}
