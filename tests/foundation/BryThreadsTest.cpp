/*
 * Exercises the thread, event, mutex, atomic, error and clock helpers of BryThreads through
 * GoogleTest. Thread bodies are lambdas wrapped in FunctionThread, which waits for a running body
 * before its captures go away. Where a test needs a thread to stay alive, the body blocks on an
 * Event that the test signals once its checks are done. Values shared between threads are
 * std::atomic, except where the mutex or the atomic functions are themselves being tested.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "BryThreads.h"

using namespace BryThreads;

namespace {

// A thread whose body is a function.
class FunctionThread : public Thread {
public:
    explicit FunctionThread(std::function<void()> body) : fBody(std::move(body)) {}
    // The wait has to happen here, since fBody is destroyed right after this destructor and run()
    // may still be inside it. The isRunning() check matters for a thread that never started: an
    // unlimited wait on one throws, and an exception leaving a destructor ends the program.
    ~FunctionThread() override {
        if (isRunning())
            waitForExit();
    }
    void run() override { fBody(); }

private:
    std::function<void()> fBody;
};

}  // namespace

TEST(BryThreadsEvent, AutoResetReleasesOneWaitPerSignal) {
    Event e;
    EXPECT_FALSE(e.wait(0));
    e.signal();
    e.signal();  // a second signal before the wait does not count twice
    EXPECT_TRUE(e.wait(0));
    EXPECT_FALSE(e.wait(0));
}

TEST(BryThreadsEvent, TimedWaitEndsWithoutSignal) {
    Event e;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.wait(30));
    // The limit is 5 ms below the requested 30 so that timer rounding does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
}

TEST(BryThreadsEvent, OneSignalWakesExactlyOneOfTwoWaiters) {
    Event e;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            if (e.wait(kWaitForever))
                ++woken;
        });
    // Neither waiter need be blocked yet: the event stays signalled until a wait consumes it, so
    // an early signal still releases one of them.
    e.signal();
    while (woken.load() < 1)
        std::this_thread::yield();
    // Gives a wrongly released second waiter time to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), 1);
    e.signal();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 2);
    // Two signals met two waits, so nothing may be left pending.
    EXPECT_FALSE(e.wait(0));
}

// Each side signals only after its wait returns, so at most one signal is pending per event and
// none can merge with another. The 5000 ms limit turns a lost wake-up into a counted failure
// instead of a hang.
TEST(BryThreadsEvent, PingPongLosesNoWakeUp) {
    Event ping, pong;
    const int rounds = 20000;
    std::atomic<int> failures{0};
    std::thread partner([&] {
        for (int i = 0; i < rounds; ++i) {
            if (!ping.wait(5000))
                ++failures;
            pong.signal();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.signal();
        if (!pong.wait(5000))
            ++failures;
    }
    partner.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(BryThreadsThread, CreatedStoppedAndStartedExplicitly) {
    std::atomic<bool> ran{false};
    std::atomic<uint64_t> idInside{0};
    // Declared before the thread because locals are destroyed in reverse order, so the event
    // outlives the body that waits on it.
    Event release;
    FunctionThread t([&] {
        idInside = getCurrentThreadId();
        ran = true;
        release.wait(kWaitForever);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(ran.load());
    EXPECT_FALSE(t.isRunning());
    // A timed wait on a thread that has not started returns false, whereas the unlimited wait
    // throws.
    EXPECT_FALSE(t.waitForExit(0u));

    t.start();
    EXPECT_TRUE(t.isRunning());
    // The body is still blocked on release, so this wait can only time out.
    EXPECT_FALSE(t.waitForExit(10u));
    release.signal();
    EXPECT_TRUE(t.waitForExit(5000u));
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(t.getThreadId(), idInside.load());
    EXPECT_NE(idInside.load(), getCurrentThreadId());
    t.waitForExit();  // an ended thread can be waited for again
}

TEST(BryThreadsThread, SecondStartThrowsWithCodeZero) {
    FunctionThread t([] {});
    t.start();
    // The first run may already have ended by now; a second start is refused either way.
    try {
        t.start();
        FAIL() << "second start accepted";
    } catch (const BryThreads::Exception& e) {
        EXPECT_STREQ(e.what(), "Error starting thread");
        EXPECT_EQ(e.getCode(), 0);
    }
    t.waitForExit();
}

TEST(BryThreadsThread, ThrowingRunEndsQuietly) {
    FunctionThread t([] { throw std::runtime_error("boom"); });
    t.start();
    // The exception stops inside the thread: it neither ends the process nor reappears in the
    // waiting caller.
    EXPECT_NO_THROW(t.waitForExit());
    EXPECT_FALSE(t.isRunning());
}

TEST(BryThreadsThread, NeverStartedThreadCannotBeWaitedForeverAndCanBeDiscarded) {
    std::atomic<bool> ran{false};
    {
        FunctionThread t([&] { ran = true; });
        EXPECT_THROW(t.waitForExit(), BryThreads::Exception);
        // Killing a thread that never ran is allowed, but it can't be started afterwards.
        t.kill();
        EXPECT_THROW(t.start(), BryThreads::Exception);
    }
    {
        FunctionThread never([&] { ran = true; });
    }  // destroyed without start
    EXPECT_FALSE(ran.load());
}

TEST(BryThreadsThread, RunningThreadCannotBeKilledButEndedOneIsLeftAlone) {
    Event release;
    FunctionThread t([&] { release.wait(kWaitForever); });
    t.start();
    EXPECT_THROW(t.kill(), BryThreads::Exception);
    release.signal();
    t.waitForExit();
    EXPECT_NO_THROW(t.kill());
}

TEST(BryThreadsThread, PriorityScale) {
    struct Case {
        int level;
        Priority expected;
    };
    // The cases sit on the band edges: 3 is still Normal while 4 is AboveNormal, and -6 is Lowest
    // while -7 is Idle. Levels beyond either end, such as 14 or INT32_MIN, give Idle rather than
    // the nearest band.
    const Case cases[] = {
        {0, Priority::Normal},          {3, Priority::Normal},
        {-1, Priority::BelowNormal},    {-3, Priority::BelowNormal},
        {-4, Priority::Lowest},         {-5, Priority::Lowest},
        {-6, Priority::Lowest},         {4, Priority::AboveNormal},
        {6, Priority::AboveNormal},     {7, Priority::Highest},
        {9, Priority::Highest},         {10, Priority::TimeCritical},
        {13, Priority::TimeCritical},   {-7, Priority::Idle},
        {-8, Priority::Idle},           {14, Priority::Idle},
        {20, Priority::Idle},           {INT32_MAX, Priority::Idle},
        {INT32_MIN, Priority::Idle},
    };
    for (const Case& c : cases)
        EXPECT_EQ(priorityForLevel(c.level), c.expected) << "level " << c.level;
}

TEST(BryThreadsThread, PrioritySetBeforeAndWhileRunning) {
    Event release;
    FunctionThread t([&] { release.wait(kWaitForever); });
    EXPECT_EQ(t.getPriority(), Priority::Normal);
    EXPECT_NO_THROW(t.setPriority(-2));
    EXPECT_EQ(t.getPriority(), Priority::BelowNormal);
    t.start();
    EXPECT_NO_THROW(t.setPriority(0));
    EXPECT_EQ(t.getPriority(), Priority::Normal);
    release.signal();
    t.waitForExit();
}

TEST(BryThreadsMutex, ReentrantAndExclusive) {
    Mutex m;
    {
        MutexLock outer(m);
        MutexLock inner(m);  // the owner may lock again
    }
    int counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                MutexLock lock(m);
                // Read and write are separate steps on a plain int, so two threads inside the lock
                // together could lose an update and leave the total below 4 * 20000 = 80000.
                int v = counter;
                counter = v + 1;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(BryThreadsMutex, ScopedLockReleasesWhenAnExceptionPasses) {
    Mutex m;
    try {
        MutexLock lock(m);
        throw 1;
    } catch (int) {
    }
    std::atomic<bool> got{false};
    // Another thread must do the locking: the mutex is re-entrant, so this thread would get it
    // even if the first lock were still held.
    std::thread other([&] {
        MutexLock lock(m);
        got = true;
    });
    other.join();
    EXPECT_TRUE(got.load());
}

TEST(BryThreadsAtomics, ResultsAndConcurrentCounting) {
    int32_t v = 5;
    // atomicSet, atomicAdd, atomicIncrement and atomicDecrement return the new value, while
    // atomicExchange returns the old one: 9 is swapped for 11 and 9 comes back, then adding -3
    // gives 8.
    EXPECT_EQ(atomicSet(v, 9), 9);
    EXPECT_EQ(atomicExchange(v, 11), 9);
    EXPECT_EQ(v, 11);
    EXPECT_EQ(atomicAdd(v, -3), 8);
    EXPECT_EQ(atomicIncrement(v), 9);
    EXPECT_EQ(atomicDecrement(v), 8);
    EXPECT_FALSE(atomicCompareAndSwap(v, 7, 1));
    EXPECT_EQ(v, 8);
    EXPECT_TRUE(atomicCompareAndSwap(v, 8, 1));
    EXPECT_EQ(v, 1);
    int a = 0, b = 0;
    int* p = &a;
    EXPECT_EQ(atomicExchangePointer(p, &b), &a);
    EXPECT_EQ(p, &b);

    int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 50000; ++k)
                atomicIncrement(counter);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 200000);
}

TEST(BryThreadsErrors, SystemErrorText) {
    try {
        throwSystemError("Error waiting on an event", 0);
    } catch (const BryThreads::Exception& e) {
        EXPECT_STREQ(e.what(), "Error waiting on an event");
        EXPECT_EQ(e.getCode(), 0);
    }
    try {
        throwSystemError("Error setting thread priority", EACCES);
    } catch (const BryThreads::Exception& e) {
        // A non-zero code adds the system's text and the number in brackets to the message; code 0
        // leaves the message bare.
        std::string expected = std::string("Error setting thread priority : ") +
                               std::strerror(EACCES) + " [" + std::to_string(EACCES) + "]";
        EXPECT_EQ(e.what(), expected);
        EXPECT_EQ(e.getCode(), EACCES);
    }
}

TEST(BryThreadsClock, TickCountAdvances) {
    uint32_t t0 = getTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Unsigned subtraction stays correct if the counter wraps between the readings: from
    // 0xFFFFFFF0 to 0x10 gives 32.
    uint32_t elapsed = getTickCount() - t0;
    EXPECT_GE(elapsed, 15u);
    EXPECT_LT(elapsed, 60000u);
    yield();
}
