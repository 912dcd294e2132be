/*
 * Measures how fast 64-bit items pass through the lock-free ring, between threads and on a single
 * one. The threaded cases hand a queue to runTransfer, which needs only pushOne and popOne, so the
 * ring and the mutex-guarded deque run through identical code. Both hold 16384 items and refuse a
 * push when full. The single-threaded cases call the ring directly and empty it again in each
 * pass.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "LockFreeRing.h"

namespace {

const int64_t kItemsPerRun = 1 << 20;

// Moves kItemsPerRun pointer-size items from P pushers to C poppers, one item
// per call (the model's notification queues push one at a time).
template <class tQueue>
void runTransfer(tQueue& queue, int producers, int consumers) {
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> threads;
    const int64_t perProducer = kItemsPerRun / producers;
    // The target is computed from the share per producer, so a remainder lost in the division
    // cannot leave the poppers waiting for items nobody pushes.
    const int64_t total = perProducer * producers;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&queue, perProducer] {
            // The index moves on only after a successful push; a full queue means the same item is
            // tried again.
            for (int64_t i = 0; i < perProducer;) {
                if (queue.pushOne(static_cast<uint64_t>(i)))
                    ++i;
                else
                    std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&queue, &taken, total] {
            uint64_t v;
            // The count is shared by the poppers and grows only after a pop, so it reaches the
            // total when the last item is out. Relaxed order is enough, because it guards no other
            // data.
            while (taken.load(std::memory_order_relaxed) < total) {
                if (queue.popOne(v))
                    taken.fetch_add(1, std::memory_order_relaxed);
                else
                    std::this_thread::yield();
            }
        });
    }
    // The threads hold references to the queue and to taken, so they must end before this function
    // returns.
    for (auto& t : threads)
        t.join();
}

struct cRingQueue {
    cLockFreeRing<uint64_t> ring{16384};
    bool pushOne(uint64_t v) { return ring.push(1, &v) == 1; }
    bool popOne(uint64_t& v) { return ring.pop(1, &v) == 1; }
};

// Reference: the same bounded queue as a deque under one mutex.
struct cMutexQueue {
    std::mutex mutex;
    std::deque<uint64_t> items;
    bool pushOne(uint64_t v) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.size() >= 16384)
            return false;
        items.push_back(v);
        return true;
    }
    bool popOne(uint64_t& v) {
        std::lock_guard<std::mutex> lock(mutex);
        if (items.empty())
            return false;
        v = items.front();
        items.pop_front();
        return true;
    }
};

void BM_RingThroughput(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        cRingQueue q;
        runTransfer(q, n, n);
    }
    state.SetItemsProcessed(state.iterations() * (kItemsPerRun / n) * n);
}
// Real time is used because the work happens in other threads, which the main thread's CPU time
// would miss. Starting and joining them is included.
BENCHMARK(BM_RingThroughput)->Arg(1)->Arg(2)->Arg(4)->ArgName("producers=consumers")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RingMutexQueueReference(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        cMutexQueue q;
        runTransfer(q, n, n);
    }
    state.SetItemsProcessed(state.iterations() * (kItemsPerRun / n) * n);
}
BENCHMARK(BM_RingMutexQueueReference)->Arg(1)->Arg(2)->Arg(4)->ArgName("producers=consumers")->UseRealTime()->Unit(benchmark::kMillisecond);

// One thread, no contention: a push and a pop of one item.
void BM_RingPushPopUncontended(benchmark::State& state) {
    cLockFreeRing<uint64_t> ring(16384);
    uint64_t v = 1;
    for (auto _ : state) {
        // The pop that follows empties the ring again, so this push always finds room.
        ring.push(1, &v);
        ring.pop(1, &v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_RingPushPopUncontended);

// Batches of 64 items per call.
void BM_RingPushPopBatch64(benchmark::State& state) {
    cLockFreeRing<uint64_t> ring(16384);
    uint64_t items[64] = {};
    for (auto _ : state) {
        ring.push(64, items);
        ring.pop(64, items);
        benchmark::DoNotOptimize(items[0]);
    }
    // Counts 64 items per pass, each pushed and popped once.
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_RingPushPopBatch64);

}  // namespace
