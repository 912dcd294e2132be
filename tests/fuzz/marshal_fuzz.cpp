// The "marshal" decoder over arbitrary bytes, called as scripts call it: a state with every
// standard library and Lua's own allocator, no hook and no ceiling, so that whatever bounds
// the hook functions in the data is the decoder's own. Then the encoder and the decoder again
// over what came out.
#include <cstdlib>
#include <string>

#include <lua.hpp>

#include "FuzzSupport.h"
#include "Marshal.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

void outOfInstructions(lua_State* state, lua_Debug*) {
    lua_sethook(state, outOfInstructions, LUA_MASKCOUNT, 1);
    luaL_error(state, "instruction budget spent");
}

int openLibraries(lua_State* state) {
    luaL_openlibs(state);
    lua_pushcfunction(state, luaopen_marshal);
    lua_call(state, 0, 0);
    return 0;
}

// marshal.<name>(value on top): replaces it with the result; false on a Lua error.
bool callMarshal(lua_State* state, const char* name) {
    lua_getglobal(state, "marshal");
    lua_getfield(state, -1, name);
    lua_remove(state, -2);
    lua_insert(state, -2);
    return lua_pcall(state, 1, 1, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    lua_State* state = luaL_newstate();
    if (state == nullptr)
        return 0;
    if (lua_cpcall(state, openLibraries, nullptr) == 0) {
        lua_pushlstring(state, reinterpret_cast<const char*>(data), size);
        if (callMarshal(state, "decode")) {
            // Encoding calls the __persist metamethods the decoded value may carry: code from
            // the data that runs only where a script chooses to encode it. Bound that part.
            lua_pushnil(state);
            lua_setglobal(state, "io");
            lua_pushnil(state);
            lua_setglobal(state, "os");
            lua_sethook(state, outOfInstructions, LUA_MASKCOUNT, 200000);
            if (callMarshal(state, "encode"))
                (void)callMarshal(state, "decode");
            lua_sethook(state, nullptr, 0, 0);
        }
    }
    lua_close(state);
    return 0;
}
