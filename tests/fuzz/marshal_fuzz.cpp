// The "marshal" decoder over arbitrary bytes, then the encoder and the decoder again over what
// came out. Decoding runs the hook functions it finds, so the state is a sandbox: no io, os or
// debug library, a memory ceiling and an instruction budget per call.
#include <cstdlib>
#include <string>

#include <lua.hpp>

#include "FuzzSupport.h"
#include "Marshal.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

const size_t kMemoryCeiling = 64u << 20;

void* cappedAlloc(void* ud, void* ptr, size_t oldSize, size_t newSize) {
    size_t& used = *static_cast<size_t*>(ud);
    const size_t held = ptr != nullptr ? oldSize : 0;
    if (newSize == 0) {
        std::free(ptr);
        used -= held;
        return nullptr;
    }
    if (newSize > held && used - held + newSize > kMemoryCeiling)
        return nullptr;
    void* grown = std::realloc(ptr, newSize);
    if (grown != nullptr)
        used = used - held + newSize;
    return grown;
}

void outOfInstructions(lua_State* state, lua_Debug*) { luaL_error(state, "instruction budget spent"); }

int openSandbox(lua_State* state) {
    const lua_CFunction openers[] = {luaopen_base, luaopen_table, luaopen_string, luaopen_math,
                                     luaopen_marshal};
    for (lua_CFunction open : openers) {
        lua_pushcfunction(state, open);
        lua_call(state, 0, 0);
    }
    return 0;
}

// marshal.<name>(value on top): replaces it with the result; false on a Lua error.
bool callMarshal(lua_State* state, const char* name) {
    lua_getglobal(state, "marshal");
    lua_getfield(state, -1, name);
    lua_remove(state, -2);
    lua_insert(state, -2);
    lua_sethook(state, outOfInstructions, LUA_MASKCOUNT, 200000);
    const bool ok = lua_pcall(state, 1, 1, 0) == 0;
    lua_sethook(state, nullptr, 0, 0);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t used = 0;
    lua_State* state = lua_newstate(cappedAlloc, &used);
    if (state == nullptr)
        return 0;
    if (lua_cpcall(state, openSandbox, nullptr) == 0) {
        lua_pushlstring(state, reinterpret_cast<const char*>(data), size);
        if (callMarshal(state, "decode") && callMarshal(state, "encode"))
            (void)callMarshal(state, "decode");
    }
    lua_close(state);
    return 0;
}
