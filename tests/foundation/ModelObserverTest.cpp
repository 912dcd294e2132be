#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

}  // namespace
