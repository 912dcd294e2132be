/*
 * Times a parameter store with Google Benchmark: float reads and writes, delivery to listeners,
 * and the view classes bound to a row. The plain read and write cases each have a twin running the
 * same loop on a bare std::atomic<float>, with the same number of background readers, so the
 * store's cost can be read as a ratio within one run. Setup happens before each timed loop.
 * Background threads use the benchmark's locals by reference, so they are declared after
 * everything they touch and are joined before those locals go away.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Model.h"

namespace {

// Threads that run a body in a loop until destroyed.
class cBackgroundThreads {
public:
    // Returns only once all count threads have checked in, so a timed loop that follows does not
    // start against threads still being created. A count of 0 starts none and the wait ends at
    // once.
    cBackgroundThreads(int count, std::function<void()> body) {
        for (int i = 0; i < count; ++i) {
            fThreads.emplace_back([this, body] {
                fStarted.fetch_add(1);
                // Relaxed order is enough because the flag guards no data: a thread only has to
                // see it eventually, and the join in the destructor does the synchronising.
                while (!fStop.load(std::memory_order_relaxed))
                    body();
            });
        }
        while (fStarted.load() < count)
            std::this_thread::yield();
    }
    // The flag must be set before the joins, or they would wait forever. It is looked at only
    // between calls, so a body has to return on its own.
    ~cBackgroundThreads() {
        fStop = true;
        for (auto& t : fThreads)
            t.join();
    }

private:
    std::atomic<bool> fStop{false};
    std::atomic<int> fStarted{0};
    std::vector<std::thread> fThreads;
};

// The callback is empty so that the listener benchmarks time the store's delivery and not the work
// of a receiver.
struct cNopObserver : Model::iObserver {
    void objectChanged(int32_t, int32_t) override {}
};

// ---- reads: the store against a plain atomic float, same run ----

void BM_ModelGetFloat(benchmark::State& state) {
    auto store = Model::createStore(10000);
    const int32_t row = store->findOrCreate("Value", Model::kFloatRow);
    store->setFloat(row, 0.5f);
    // Declared after store and row, which the lambda holds by reference, so the readers are joined
    // before the store is released.
    cBackgroundThreads readers(static_cast<int>(state.range(0)), [&] { benchmark::DoNotOptimize(store->getFloat(row)); });
    for (auto _ : state)
        benchmark::DoNotOptimize(store->getFloat(row));
}
// Arg(0) runs uncontended and Arg(3) adds three reader threads. Wall time is reported instead of
// the main thread's CPU time.
BENCHMARK(BM_ModelGetFloat)->Arg(0)->Arg(3)->ArgName("readers")->UseRealTime();

void BM_ModelAtomicLoadReference(benchmark::State& state) {
    std::atomic<float> value{0.5f};
    // load() without an argument is sequentially consistent, and so is the store() in the write
    // reference.
    cBackgroundThreads readers(static_cast<int>(state.range(0)), [&] { benchmark::DoNotOptimize(value.load()); });
    for (auto _ : state)
        benchmark::DoNotOptimize(value.load());
}
BENCHMARK(BM_ModelAtomicLoadReference)->Arg(0)->Arg(3)->ArgName("readers")->UseRealTime();

// ---- writes: every set publishes a new value (no listeners) ----

void BM_ModelSetFloat(benchmark::State& state) {
    auto store = Model::createStore(10000);
    const int32_t row = store->findOrCreate("Value", Model::kFloatRow);
    cBackgroundThreads readers(static_cast<int>(state.range(0)), [&] { benchmark::DoNotOptimize(store->getFloat(row)); });
    float v = 0.0f;
    for (auto _ : state) {
        // From 0 the value goes 1, 2, 1, 2 and on, so each write differs from the one before and
        // does not become the unchanged case measured further down.
        v = v == 1.0f ? 2.0f : 1.0f;
        store->setFloat(row, v);
    }
}
BENCHMARK(BM_ModelSetFloat)->Arg(0)->Arg(3)->ArgName("readers")->UseRealTime();

void BM_ModelAtomicStoreReference(benchmark::State& state) {
    std::atomic<float> value{0.0f};
    cBackgroundThreads readers(static_cast<int>(state.range(0)), [&] { benchmark::DoNotOptimize(value.load()); });
    float v = 0.0f;
    for (auto _ : state) {
        v = v == 1.0f ? 2.0f : 1.0f;
        value.store(v);
    }
}
BENCHMARK(BM_ModelAtomicStoreReference)->Arg(0)->Arg(3)->ArgName("readers")->UseRealTime();

// An unchanged value: one lock-free read and a compare.
void BM_ModelSetFloatUnchanged(benchmark::State& state) {
    auto store = Model::createStore(10000);
    const int32_t row = store->findOrCreate("Value", Model::kFloatRow);
    // Puts the value in place beforehand, so the first timed set already finds 1.0.
    store->setFloat(row, 1.0f);
    for (auto _ : state)
        store->setFloat(row, 1.0f);
}
BENCHMARK(BM_ModelSetFloatUnchanged);

// ---- notifications ----

// A changed value with one queued listener: the setter's exchange and push.
// The queue is flushed once the item is pending, outside the timing.
void BM_ModelSetFloatQueuedListener(benchmark::State& state) {
    auto store = Model::createStore(10000);
    const int32_t row = store->findOrCreate("Value", Model::kFloatRow);
    cNopObserver observer;
    // The false asks for queued delivery: changes wait until flushObserver is called for this
    // handle. The direct cases below pass true.
    auto handle = store->createObserverHandle(&observer, false);
    store->addListener(handle, row, 0);
    float v = 0.0f;
    for (auto _ : state) {
        v = v == 1.0f ? 2.0f : 1.0f;
        store->setFloat(row, v);
        store->flushObserver(handle);
    }
}
BENCHMARK(BM_ModelSetFloatQueuedListener);

// A changed value on a row with N direct listeners, as the engine writes its
// rows every batch; compare with BM_ModelAtomicStoreReference.
void BM_ModelSetFloatListeners(benchmark::State& state) {
    auto store = Model::createStore(10000);
    const int32_t row = store->findOrCreate("Value", Model::kFloatRow);
    cNopObserver observer;
    auto handle = store->createObserverHandle(&observer, true);
    // One handle is registered N times on the same row, told apart by the last argument: Arg(4)
    // registers 0, 1, 2 and 3.
    for (int i = 0; i < state.range(0); ++i)
        store->addListener(handle, row, i);
    float v = 0.0f;
    for (auto _ : state) {
        v = v == 1.0f ? 2.0f : 1.0f;
        store->setFloat(row, v);
    }
}
BENCHMARK(BM_ModelSetFloatListeners)->Arg(1)->Arg(4)->ArgName("listeners")->UseRealTime();

// The same write while other threads notify through the same row (arg 0) or
// register and unregister on it (arg 1): what a user interface thread costs the
// audio thread's write.
void BM_ModelSetFloatListenersContended(benchmark::State& state) {
    auto store = Model::createStore(10000);
    const int32_t row = store->findOrCreate("Value", Model::kFloatRow);
    cNopObserver observer;
    auto handle = store->createObserverHandle(&observer, true);
    store->addListener(handle, row, 0);
    const bool registering = state.range(0) != 0;
    std::atomic<float> other{0.0f};
    // One thread registers and unregisters, or three threads write. The first listener, 0, stays
    // on the row in both cases, so the timed write has one to notify throughout.
    cBackgroundThreads background(registering ? 1 : 3, [&] {
        if (registering) {
            store->addListener(handle, row, 1);
            store->removeListener(handle, row, 1);
        } else {
            const float x = other.load(std::memory_order_relaxed) + 1.0f;
            other.store(x, std::memory_order_relaxed);
            // The sign keeps the background values, -1, -2 and so on, apart from the 1 and 2 of
            // the timed loop, so a background write cannot turn a timed one into an unchanged set.
            store->setFloat(row, -x);
        }
    });
    float v = 0.0f;
    for (auto _ : state) {
        v = v == 1.0f ? 2.0f : 1.0f;
        store->setFloat(row, v);
    }
}
BENCHMARK(BM_ModelSetFloatListenersContended)->Arg(0)->Arg(1)->ArgName("registering")->UseRealTime();

// flushObserver of N pending items (only the flush is timed).
void BM_ModelFlushObserver(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto store = Model::createStore(10000);
    cNopObserver observer;
    auto handle = store->createObserverHandle(&observer, false);
    std::vector<int32_t> rows;
    for (int i = 0; i < n; ++i) {
        // Each item gets a row of its own, because the flush is meant to find N different rows
        // changed.
        rows.push_back(store->findOrCreate("Row" + std::to_string(i), Model::kFloatRow));
        store->addListener(handle, rows.back(), i);
    }
    float v = 0.0f;
    for (auto _ : state) {
        // Counts up 1, 2, 3, so each iteration gives all N rows a value they did not hold and the
        // flush has work again.
        v += 1.0f;
        for (int32_t r : rows)
            store->setFloat(r, v);
        const auto start = std::chrono::steady_clock::now();
        const int32_t delivered = store->flushObserver(handle);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(delivered);
        // With UseManualTime the reported time is what is passed here, so the N sets above stay
        // out of it.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ModelFlushObserver)->Arg(1)->Arg(100)->Arg(8192)->ArgName("items")->UseManualTime();

// Reference for the flush timing: the clock reads alone.
void BM_ModelClockReference(benchmark::State& state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = std::chrono::steady_clock::now();
        // The flush figures include this same pair of clock reads, which weighs most at one item.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
BENCHMARK(BM_ModelClockReference)->UseManualTime();

// ---- views ----

void BM_ModelTaperedValueUnchanged(benchmark::State& state) {
    auto store = Model::createStore(10000);
    auto handle = store->createObserverHandle(nullptr, false);
    Model::cFloatParam param;
    const std::string meta = Model::makeMetaString(0.5f, 1, 20, 20000, 0.5f);
    param.bind(store, "Freq", -1, handle, meta.c_str(), true);
    // Nothing writes the parameter during the loop, so this is the cost of asking again for a
    // value that has not moved.
    for (auto _ : state)
        benchmark::DoNotOptimize(param.getTaperedValue());
}
BENCHMARK(BM_ModelTaperedValueUnchanged);

void BM_ModelFloatWrapListening(benchmark::State& state) {
    auto store = Model::createStore(10000);
    auto handle = store->createObserverHandle(nullptr, false);
    Model::cFloatWrap wrap;
    // Bound by row index, where the parameter above is bound by name.
    wrap.bind(store, store->findOrCreate("Gain", Model::kFloatRow), handle);
    for (auto _ : state)
        benchmark::DoNotOptimize(wrap.getValue());
}
BENCHMARK(BM_ModelFloatWrapListening);

}  // namespace
