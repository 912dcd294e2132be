// The "marshal" serializer on a nested table of 1000 entries (100 records of 4 fields and a
// 5-step list), beside two references in the same run: a deep copy written in Lua, and the
// binding's own round trip (ToLuaValue, then PushLuaValue) of the same table.
#include <benchmark/benchmark.h>

#include "Diluculum.h"
#include "Marshal.h"

namespace {

class cBenchState {
public:
    cBenchState() {
        luaopen_marshal(L);
        lua_settop(L, 0);
        lua.doString(
            "data = {} "
            "for i = 1, 100 do data[i] = {name = 'piece ' .. i, gain = i * 0.5, on = i % 2 == 0,"
            "  steps = {1, 2, 3, 4, 5}} end "
            "encoded = marshal.encode(data) "
            "function deepCopy(t) local c = {} for k, v in pairs(t) do "
            "  if type(v) == 'table' then c[k] = deepCopy(v) else c[k] = v end end return c end",
            "bench");
    }
    // Pushes marshal.<name>, or a global function, then the global argument.
    void call(const char* library, const char* name, const char* argument) {
        if (library != nullptr) {
            lua_getglobal(L, library);
            lua_getfield(L, -1, name);
            lua_remove(L, -2);
        } else {
            lua_getglobal(L, name);
        }
        lua_getglobal(L, argument);
        lua_call(L, 1, 1);
        lua_pop(L, 1);
    }

    Diluculum::LuaState lua;
    lua_State* L = lua.getState();
};

void BM_LuaMarshalEncode(benchmark::State& state) {
    cBenchState bench;
    for (auto _ : state)
        bench.call("marshal", "encode", "data");
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LuaMarshalEncode);

void BM_LuaMarshalDecode(benchmark::State& state) {
    cBenchState bench;
    for (auto _ : state)
        bench.call("marshal", "decode", "encoded");
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LuaMarshalDecode);

// Reference: a deep copy of the same table in plain Lua.
void BM_LuaTableCopyReference(benchmark::State& state) {
    cBenchState bench;
    for (auto _ : state)
        bench.call(nullptr, "deepCopy", "data");
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LuaTableCopyReference);

// Reference: the binding's value round trip of the same table.
void BM_LuaValueRoundTripReference(benchmark::State& state) {
    cBenchState bench;
    lua_State* L = bench.L;
    for (auto _ : state) {
        lua_getglobal(L, "data");
        const Diluculum::LuaValue value = Diluculum::ToLuaValue(L, -1);
        Diluculum::PushLuaValue(L, value);
        lua_pop(L, 2);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_LuaValueRoundTripReference);

}  // namespace
