#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogUtils.h"
#include "Model.h"

namespace {

using Model::tHandlePtr;
using Model::tStorePtr;

struct Recorder : Model::iObserver {
    std::vector<std::pair<int32_t, int32_t>> calls;
    std::function<void(int32_t, int32_t)> onCall;
    void objectChanged(int32_t row, int32_t userId) override {
        calls.emplace_back(row, userId);
        if (onCall)
            onCall(row, userId);
    }
};

struct TraceCapture {
    std::vector<std::string> lines;
    TraceCapture() { setTraceCallback(&TraceCapture::callback, reinterpret_cast<intptr_t>(this)); }
    ~TraceCapture() { setTraceCallback(nullptr, 0); }
    static void callback(const char* line, intptr_t user) { reinterpret_cast<TraceCapture*>(user)->lines.push_back(line); }
    int count(const std::string& part) const {
        int n = 0;
        for (const auto& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
};

class ModelObserver : public ::testing::Test {
protected:
    tStorePtr s = Model::createStore(1000);
    int32_t a = s->findOrCreate("RowA", Model::kFloatRow);
    int32_t b = s->findOrCreate("RowB", Model::kFloatRow);
    Recorder obs;
};

TEST_F(ModelObserver, QueuedListenerGetsOneCallPerFlush) {
    tHandlePtr h = s->createObserverHandle(&obs, false);
    s->addListener(h, a, 5);
    for (int i = 1; i <= 100; ++i)
        s->setFloat(a, static_cast<float>(i));
    EXPECT_TRUE(obs.calls.empty());
    EXPECT_EQ(s->flushObserver(h), 1);
    ASSERT_EQ(obs.calls.size(), 1u);
    EXPECT_EQ(obs.calls[0], std::make_pair(a, 5));
    EXPECT_EQ(s->flushObserver(h), 0);
    s->setFloat(a, 0.0f);
    EXPECT_EQ(s->flushObserver(h), 1);
}

TEST_F(ModelObserver, DirectAndForcedDirect) {
    tHandlePtr direct = s->createObserverHandle(&obs, true);
    s->addListener(direct, a, 1);
    s->setFloat(a, 1.0f);
    EXPECT_EQ(obs.calls.size(), 1u);

    Recorder other;
    tHandlePtr queued = s->createObserverHandle(&obs, false);
    s->addListener(queued, b, 2, &other, true);  // this one registration is synchronous
    s->addListener(queued, b, 3);                // the handle's own observer, queued
    s->setFloat(b, 1.0f);
    ASSERT_EQ(other.calls.size(), 1u);
    EXPECT_EQ(other.calls[0].second, 2);
    EXPECT_EQ(obs.calls.size(), 1u);
    EXPECT_EQ(s->flushObserver(queued), 1);
    EXPECT_EQ(obs.calls.back(), std::make_pair(b, 3));
}

TEST_F(ModelObserver, RemovedWhilePendingIsDroppedAndItsItemReturns) {
    tHandlePtr h = s->createObserverHandle(&obs, false);
    s->addListener(h, a, 1);
    s->setFloat(a, 1.0f);
    s->removeListener(h, a, 1);
    EXPECT_EQ(s->flushObserver(h), 0);
    EXPECT_TRUE(obs.calls.empty());
    // All 8192 items are free again.
    for (int i = 0; i < 8192; ++i)
        s->addListener(h, b, i);
    s->setFloat(b, 2.0f);
    EXPECT_EQ(s->flushObserver(h), 8192);
}

TEST_F(ModelObserver, ItemsRunOut) {
    tHandlePtr h = s->createObserverHandle(&obs, true);
    for (int i = 0; i < 8192; ++i)
        s->addListener(h, a, i);
    try {
        s->addListener(h, b, 0);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "c.fNotificationItemsFree.empty()  (you need to set a higher MaxListeners)");
    }
    s->setFloat(b, 1.0f);
    EXPECT_TRUE(obs.calls.empty());
    s->setFloat(a, 1.0f);
    EXPECT_EQ(obs.calls.size(), 8192u);
    s->removeListener(h, a, 17);
    s->addListener(h, b, 0);  // one item back
}

TEST_F(ModelObserver, MatchingUsesHandleRowUserIdAndObserver) {
    Recorder other;
    tHandlePtr h = s->createObserverHandle(&obs, true);
    tHandlePtr h2 = s->createObserverHandle(&obs, true);
    s->addListener(h, a, 1);
    s->addListener(h, a, 1, &other);
    s->addListener(h2, a, 1);
    s->removeListener(h, a, 2);          // other user id: nothing
    s->removeListener(h, b, 1);          // other row: nothing
    s->removeListener(h, a, 1, &other);  // only that observer's registration
    s->setFloat(a, 1.0f);
    EXPECT_EQ(obs.calls.size(), 2u);
    EXPECT_TRUE(other.calls.empty());
    s->removeListener(h, a, 1);  // any observer: the first match
    s->removeListener(h, a, 1);  // none left on h
    s->setFloat(a, 2.0f);
    EXPECT_EQ(obs.calls.size(), 3u);  // h2 still registered
}

TEST_F(ModelObserver, DisabledListenersMissChanges) {
    tHandlePtr d = s->createObserverHandle(&obs, true);
    Recorder qobs;
    tHandlePtr q = s->createObserverHandle(&qobs, false);
    s->addListener(d, a, 1);
    s->addListener(q, a, 2);
    s->enableListener(d, a, 1, false);
    s->enableListener(q, a, 2, false);
    s->setFloat(a, 1.0f);
    EXPECT_EQ(s->flushObserver(q), 0);
    s->enableListener(d, a, 1, true);
    s->enableListener(q, a, 2, true);
    EXPECT_EQ(s->flushObserver(q), 0);  // what was missed is not delivered
    EXPECT_TRUE(obs.calls.empty());
    s->setFloat(a, 2.0f);
    EXPECT_EQ(obs.calls.size(), 1u);
    EXPECT_EQ(s->flushObserver(q), 1);
    // Disabled while pending: the flush skips it.
    s->setFloat(a, 3.0f);
    s->enableListener(q, a, 2, false);
    EXPECT_EQ(s->flushObserver(q), 0);
}

// A change made while a flush delivers queues the item again for the next flush.
TEST_F(ModelObserver, ChangesDuringAFlushWaitForTheNextOne) {
    tHandlePtr h = s->createObserverHandle(&obs, false);
    s->addListener(h, a, 1);
    s->addListener(h, b, 2);
    obs.onCall = [&](int32_t row, int32_t) {
        if (row == a)
            s->setFloat(a, s->getFloat(a) + 1.0f);
    };
    s->setFloat(a, 1.0f);
    s->setFloat(b, 1.0f);
    EXPECT_EQ(s->flushObserver(h), 2);
    EXPECT_EQ(s->flushObserver(h), 1);
    EXPECT_EQ(s->getFloat(a), 3.0f);
}

// A flush started from inside an observer of the same handle neither loses nor
// repeats a notification.
TEST_F(ModelObserver, ReentrantFlush) {
    tHandlePtr h = s->createObserverHandle(&obs, false);
    std::vector<int32_t> rows;
    for (int i = 0; i < 300; ++i) {
        rows.push_back(s->findOrCreate("R" + std::to_string(i), Model::kFloatRow));
        s->addListener(h, rows.back(), i);
    }
    int nested = 0;
    obs.onCall = [&](int32_t, int32_t userId) {
        if (userId % 50 == 0)
            nested += s->flushObserver(h);
    };
    for (int32_t r : rows)
        s->setFloat(r, 1.0f);
    const int outer = s->flushObserver(h);
    EXPECT_EQ(outer + nested, 300);
    std::vector<int> seen(300, 0);
    for (auto& c : obs.calls)
        ++seen[static_cast<size_t>(c.second)];
    for (int v : seen)
        EXPECT_EQ(v, 1);
}

// Direct observers run under the row's listener lock and may call back into
// the store, even register on the same row.
TEST_F(ModelObserver, DirectObserversMayUseTheStore) {
    tHandlePtr h = s->createObserverHandle(&obs, true);
    Recorder late;
    s->addListener(h, a, 1);
    bool registered = false;
    obs.onCall = [&](int32_t row, int32_t) {
        if (row != a)
            return;
        if (!registered) {
            registered = true;
            s->addListener(h, a, 2, &late);
        }
        s->setFloat(b, s->getFloat(a) * 2.0f);
        EXPECT_EQ(s->find("RowB"), b);
    };
    s->addListener(h, b, 3);
    s->setFloat(a, 2.0f);
    EXPECT_EQ(s->getFloat(b), 4.0f);
    s->setFloat(a, 3.0f);
    EXPECT_EQ(late.calls.size(), 2u);  // registered during the first call, so also called then
}

TEST_F(ModelObserver, ObserverExceptionsPropagateAndReleaseTheLock) {
    tHandlePtr h = s->createObserverHandle(&obs, true);
    s->addListener(h, a, 1);
    obs.onCall = [](int32_t, int32_t) { throw std::runtime_error("observer failed"); };
    EXPECT_THROW(s->setFloat(a, 1.0f), std::runtime_error);
    EXPECT_EQ(s->getFloat(a), 1.0f);  // already published
    obs.onCall = nullptr;
    s->removeListener(h, a, 1);  // takes the row's write lock: must not hang
    s->setFloat(a, 2.0f);
    EXPECT_EQ(obs.calls.size(), 1u);
}

TEST_F(ModelObserver, DestroyingTheHandleEndsItsRegistrations) {
    {
        Recorder gone;
        tHandlePtr h = s->createObserverHandle(&gone, false);
        tHandlePtr d = s->createObserverHandle(&gone, true);
        s->addListener(h, a, 1);
        s->addListener(d, a, 1);
        s->setFloat(a, 1.0f);  // queued on h, never flushed
    }
    s->setFloat(a, 2.0f);  // must not reach the destroyed observer
    s->setFloat(b, 2.0f);
}

TEST_F(ModelObserver, HandlesKeepTheirStoreAlive) {
    tStorePtr other = Model::createStore(10);
    const int n = other->getNumStores();
    tHandlePtr h = other->createObserverHandle(&obs, false);
    const int32_t r = other->findOrCreate("x", Model::kFloatRow);
    other->addListener(h, r, 0);
    other.reset();
    EXPECT_EQ(s->getNumStores(), n);
    h.reset();
    EXPECT_EQ(s->getNumStores(), n - 1);
}

TEST_F(ModelObserver, HandlesOfAnotherStoreAreRefused) {
    tStorePtr other = Model::createStore(10);
    tHandlePtr h = other->createObserverHandle(&obs, true);
    EXPECT_THROW(s->addListener(h, a, 0), std::runtime_error);
    EXPECT_THROW(s->addListener(nullptr, a, 0), std::runtime_error);
    EXPECT_THROW(s->flushObserver(h), std::runtime_error);
    tHandlePtr noObserver = s->createObserverHandle(nullptr, true);
    EXPECT_THROW(s->addListener(noObserver, a, 0), std::runtime_error);
}

TEST_F(ModelObserver, Monitor) {
    TraceCapture trace;
    const int32_t gain = s->findOrCreate("Kick_Gain", Model::kFloatRow);
    const int32_t pan = s->findOrCreate("Snare_Pan", Model::kFloatRow);
    EXPECT_FALSE(s->isMonitored(gain));
    std::vector<std::string> filters = {"Gain", "Volume"};
    s->setMonitor(true, &filters);
    EXPECT_TRUE(s->isMonitored(gain));
    EXPECT_FALSE(s->isMonitored(pan));
    EXPECT_TRUE(s->isMonitored(gain));  // cached answer
    s->setFloat(gain, 0.5f);
    s->setFloat(pan, 0.5f);
    EXPECT_EQ(trace.count("Model Monitor set:  Kick_Gain = 0.5 (was 0)"), 1);
    EXPECT_EQ(trace.count("Snare_Pan"), 0);

    tHandlePtr h = s->createObserverHandle(&obs, false);
    s->addListener(h, gain, 4);
    EXPECT_EQ(trace.count("addListener() h = "), 1);
    EXPECT_EQ(trace.count("userId = 4 (value : 0.5) queued"), 1);
    s->enableListener(h, gain, 4, false);
    EXPECT_EQ(trace.count("enableListener(false)"), 1);
    s->removeListener(h, gain, 4);
    EXPECT_EQ(trace.count("removeListener() h = "), 1);

    s->setData(gain, "abc", -1);
    EXPECT_EQ(trace.count("= 4 abc (was 0.5)"), 1);

    s->setMonitor(true, nullptr);  // no filters: every row
    EXPECT_TRUE(s->isMonitored(pan));
    EXPECT_TRUE(s->setMonitorEnabled(false));
    EXPECT_FALSE(s->isMonitored(gain));
    EXPECT_FALSE(s->setMonitorEnabled(true));
    EXPECT_TRUE(s->isMonitored(pan));
    s->setMonitor(false, &filters);
    EXPECT_FALSE(s->isMonitored(gain));
}

// A writer publishing while the owner flushes on its own thread: after the
// last flush the observer has seen the final value of every row.
TEST_F(ModelObserver, WriterAndFlusherOnDifferentThreads) {
    std::vector<int32_t> rows;
    for (int i = 0; i < 16; ++i)
        rows.push_back(s->findOrCreate("W" + std::to_string(i), Model::kFloatRow));
    tHandlePtr h = s->createObserverHandle(&obs, false);
    std::vector<float> lastSeen(rows.size(), -1.0f);
    obs.onCall = [&](int32_t, int32_t userId) { lastSeen[static_cast<size_t>(userId)] = s->getFloat(rows[userId]); };
    for (size_t i = 0; i < rows.size(); ++i)
        s->addListener(h, rows[i], static_cast<int32_t>(i));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int n = 1; n <= 50000; ++n)
            s->setFloat(rows[static_cast<size_t>(n) % rows.size()], static_cast<float>(n));
        done = true;
    });
    // Registrations come and go meanwhile on another row.
    std::thread churn([&] {
        Recorder r;
        tHandlePtr h2 = s->createObserverHandle(&r, false);
        while (!done.load()) {
            s->addListener(h2, rows[0], 99);
            s->setFloat(b, s->getFloat(b) + 1.0f);
            s->removeListener(h2, rows[0], 99);
            s->flushObserver(h2);
        }
    });
    while (!done.load())
        s->flushObserver(h);
    writer.join();
    churn.join();
    s->flushObserver(h);
    for (size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(lastSeen[i], s->getFloat(rows[i])) << i;
}


// ---- removal, re-entrancy and threads ----

// Removing from inside a notification of the same row, on the same thread: the observer
// removing itself or a later one neither deadlocks nor calls the removed one again, also when
// the notification is nested inside another of the same row.
TEST_F(ModelObserver, ObserversMayRemoveRegistrationsOfTheRowTheyAreCalledFor) {
    struct cCase {
        const char* name;
        int nesting;     // notifications of the row open when the removal runs
        int removed;     // user id removed by user id 0's call
    };
    const cCase cases[] = {{"itself", 1, 0}, {"a later one", 1, 2}, {"itself, nested", 2, 0},
                           {"a later one, nested", 2, 2}};
    for (const cCase& k : cases) {
        SCOPED_TRACE(k.name);
        tStorePtr st = Model::createStore(10);
        const int32_t row = st->findOrCreate("R", Model::kFloatRow);
        Recorder rec;
        tHandlePtr h = st->createObserverHandle(&rec, true);
        for (int id = 0; id < 3; ++id)
            st->addListener(h, row, id);
        int depth = 0;
        rec.onCall = [&](int32_t, int32_t userId) {
            if (userId != 0)
                return;
            if (++depth < k.nesting)
                st->setFloat(row, st->getFloat(row) + 1.0f);  // the same row again, inside
            else if (depth == k.nesting)
                st->removeListener(h, row, k.removed);
        };
        st->setFloat(row, 1.0f);
        std::vector<int> calls(3, 0);
        for (const auto& c : rec.calls)
            ++calls[static_cast<size_t>(c.second)];
        EXPECT_EQ(calls[0], k.nesting);
        EXPECT_EQ(calls[1], k.nesting);
        EXPECT_EQ(calls[2], k.removed == 2 ? 0 : k.nesting);
        rec.calls.clear();
        st->setFloat(row, 100.0f);
        for (const auto& c : rec.calls)
            EXPECT_NE(c.second, k.removed);
        EXPECT_EQ(rec.calls.size(), 2u);
    }
}

// A notification that registers many observers on its own row (the list grows under it) and
// disables one: those registered after the running one are called in the same notification.
TEST_F(ModelObserver, ObserversMayGrowAndDisableTheListTheyAreCalledFrom) {
    tHandlePtr h = s->createObserverHandle(&obs, true);
    s->addListener(h, a, 0);
    s->addListener(h, a, 1);
    bool done = false;
    obs.onCall = [&](int32_t, int32_t userId) {
        if (userId != 0 || done)
            return;
        done = true;
        for (int id = 10; id < 40; ++id)
            s->addListener(h, a, id);
        s->enableListener(h, a, 1, false);
    };
    s->setFloat(a, 1.0f);
    EXPECT_EQ(obs.calls.size(), 31u);  // 0 and the 30 new ones; 1 was disabled before its turn
    obs.calls.clear();
    s->setFloat(a, 2.0f);
    EXPECT_EQ(obs.calls.size(), 31u);
}

// Counts its calls; safe on several threads at once.
struct cCountingObserver : Model::iObserver {
    std::atomic<int> calls{0};
    void objectChanged(int32_t, int32_t) override { calls.fetch_add(1, std::memory_order_relaxed); }
};

// An observer counting calls made after its removal returned: set the flag right after
// removeListener, then any later call is a fault.
struct cRemovalSentinel : Model::iObserver {
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    void objectChanged(int32_t, int32_t) override {
        calls.fetch_add(1, std::memory_order_relaxed);
        if (removed.load(std::memory_order_acquire))
            lateCalls.fetch_add(1, std::memory_order_relaxed);
    }
};

// Threads notifying one row all the time while another registers and removes observers of it
// (direct and queued handles, some removing themselves from inside their call): no removed
// observer is ever called once its removal returned (each is destroyed right after, which the
// address sanitizer would also see), and no notification is lost.
TEST_F(ModelObserver, RemovedObserversAreNeverCalledWhileOthersNotify) {
    tHandlePtr direct = s->createObserverHandle(nullptr, true);
    tHandlePtr queued = s->createObserverHandle(nullptr, false);
    cCountingObserver counting;
    s->addListener(direct, a, -1, &counting);
    s->resetSetCount();
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            float v = static_cast<float>(t) * 1e6f;
            while (!stop.load(std::memory_order_relaxed)) {
                v += 1.0f;
                s->setFloat(a, v);
                writes.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    int late = 0;
    int called = 0;
    // Bounded in time as well: on a loaded machine the writers may get little of it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int i = 0; i < 3000 && (i < 30 || std::chrono::steady_clock::now() < end); ++i) {
        auto sentinel = std::make_unique<cRemovalSentinel>();
        const bool useDirect = i % 3 != 2;
        tHandlePtr& h = useDirect ? direct : queued;
        s->addListener(h, a, i, sentinel.get());
        // Let some writes reach it (bounded: the writers may be slow under a sanitizer).
        const auto wait = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        for (int spins = 0; sentinel->calls.load() == 0 && spins < 2000 && std::chrono::steady_clock::now() < wait;
             ++spins) {
            if (!useDirect)
                s->flushObserver(queued);
            std::this_thread::yield();
        }
        s->removeListener(h, a, i, sentinel.get());
        sentinel->removed.store(true, std::memory_order_release);
        if (!useDirect)
            s->flushObserver(queued);
        for (int k = 0; k < 10; ++k)
            std::this_thread::yield();
        late += sentinel->lateCalls.load();
        called += sentinel->calls.load() > 0;
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    EXPECT_EQ(late, 0);
    EXPECT_GT(called, 0);  // the writers did reach the observers
    // Nothing lost: the steady observer saw every published change.
    EXPECT_EQ(counting.calls.load(), s->getSetCount());
}

// A thread waiting to register or remove on a row while another thread's observer of that row
// is still running must not hold up writes of the row on a third thread (the audio thread).
TEST_F(ModelObserver, WritesNeverWaitForRegistrationsOnOtherThreads) {
    for (const bool removing : {false, true}) {
        SCOPED_TRACE(removing ? "remove" : "add");
        tStorePtr st = Model::createStore(10);
        const int32_t row = st->findOrCreate("R", Model::kFloatRow);
        // Only its first call (the user interface thread's) is slow.
        struct cSlowObserver : Model::iObserver {
            std::atomic<bool> inside{false}, release{false};
            void objectChanged(int32_t, int32_t) override {
                if (inside.exchange(true))
                    return;
                while (!release.load())
                    std::this_thread::yield();
            }
        } slow;
        std::atomic<bool>& inside = slow.inside;
        std::atomic<bool>& release = slow.release;
        tHandlePtr h = st->createObserverHandle(&slow, true);
        cCountingObserver other;
        st->addListener(h, row, 0);
        st->addListener(h, row, 1, &other);
        std::thread gui([&] { st->setFloat(row, 1.0f); });  // stays inside the slow observer
        while (!inside.load())
            std::this_thread::yield();
        std::thread registering([&] {
            if (removing)
                st->removeListener(h, row, 1, &other);
            else
                st->addListener(h, row, 2, &other);
        });
        // Only orders the threads: the registration is waiting by the time the write starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::atomic<bool> written{false};
        std::thread audio([&] {
            st->setFloat(row, 2.0f);
            written = true;
        });
        // Bounded: a write that waits for the slow observer would wait forever.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!written.load() && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        EXPECT_TRUE(written.load());
        release = true;
        gui.join();
        registering.join();
        audio.join();
    }
}

// An observer that registers on its row while a removal on another thread waits for that very
// notification to end: neither waits for the other.
TEST_F(ModelObserver, ObserversMayRegisterWhileARemovalWaitsForThem) {
    std::atomic<bool> inside{false}, removing{false};
    Recorder removed;
    tHandlePtr h = s->createObserverHandle(&obs, true);
    s->addListener(h, a, 0);
    s->addListener(h, a, 1, &removed);
    obs.onCall = [&](int32_t, int32_t userId) {
        if (userId != 0 || inside.exchange(true))
            return;
        while (!removing.load())
            std::this_thread::yield();
        // Only orders the threads: the removal is waiting for this call by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s->addListener(h, a, 2);
    };
    std::thread remover([&] {
        while (!inside.load())
            std::this_thread::yield();
        removing = true;
        s->removeListener(h, a, 1, &removed);
    });
    s->setFloat(a, 1.0f);
    remover.join();
    obs.onCall = nullptr;
    const size_t before = removed.calls.size();
    s->setFloat(a, 2.0f);
    EXPECT_EQ(removed.calls.size(), before);
    EXPECT_EQ(obs.calls.back(), std::make_pair(a, 2));
}

}  // namespace
