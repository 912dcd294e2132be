#include <benchmark/benchmark.h>

#include <memory>

#include "LogUtils.h"
#include "LuaWithModel.h"
#include "Model.h"

// A state whose owner calls sendNotifications once per host buffer on the audio thread: with
// nothing queued the call must stay far below a Lua call.
namespace {

struct cIdleState {
    cIdleState() {
        setTraceEnabled(false);
        store = Model::createStore(100);
        store->findOrCreate("A", Model::kFloatRow);
        lua = createLuaWithModelConnection(store, nullptr, nullptr, nullptr, true);
        lua->doString("function luaModelChange(id) end\n"
                      "function empty() end\n"
                      "cpp:onChangeHook('A', 1)",
                      "bench");
        emptyHandle = store->createObserverHandle(nullptr, false);
    }
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<cLuaWithModelConnection> lua;
    std::shared_ptr<Model::iObserverHandle> emptyHandle;
};

cIdleState& idleState() {
    static cIdleState state;
    return state;
}

}  // namespace

static void BM_LuaSendNotificationsIdle(benchmark::State& state) {
    cIdleState& idle = idleState();
    for (auto _ : state)
        benchmark::DoNotOptimize(idle.lua->sendNotifications(0.0f, true));
}
BENCHMARK(BM_LuaSendNotificationsIdle);

// Reference: one call of an empty Lua function through callGlobal.
static void BM_LuaCallGlobalEmpty(benchmark::State& state) {
    cIdleState& idle = idleState();
    for (auto _ : state)
        idle.lua->callGlobal("empty");
}
BENCHMARK(BM_LuaCallGlobalEmpty);

// Reference: the store's flush of a handle with nothing queued.
static void BM_FlushObserverEmpty(benchmark::State& state) {
    cIdleState& idle = idleState();
    for (auto _ : state)
        benchmark::DoNotOptimize(idle.store->flushObserver(idle.emptyHandle));
}
BENCHMARK(BM_FlushObserverEmpty);

// One hooked change delivered to Lua per call.
static void BM_LuaSendNotificationsOneChange(benchmark::State& state) {
    cIdleState& idle = idleState();
    const int32_t row = idle.store->find("A");
    float value = 0.0f;
    for (auto _ : state) {
        idle.store->setFloat(row, value += 1.0f);
        benchmark::DoNotOptimize(idle.lua->sendNotifications(0.0f, true));
    }
}
BENCHMARK(BM_LuaSendNotificationsOneChange);
