// The runtime's own message thread started and stopped over and over, as a host that opens
// and closes its only instance does, a first reference taken while a callback that gave back
// the last one still runs, and a process that exits with the runtime still held.
// Whatever JUCE owns is deleted only once no other thread is inside a call on it (the
// sanitizer trees catch a write into a freed manager or queue), and JUCE's timer thread is
// gone by the end of exit.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <juce_events/juce_events.h>

#include "TraceLines.h"
#include "platform/PlugWrap/JUCE/JuceRuntime.h"

namespace runtimecycle {

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool threadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            return true;
    }
    return false;
}

// The state letter of one of the process's threads: 'S' while it sleeps in a wait.
char threadState(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

size_t threadCount() {
    size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)task;
        ++n;
    }
    return n;
}

// Runs f on the message thread and waits for it; false when it did not run in time.
bool runOnMessageThread(std::function<void()> f) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([f = std::move(f), done] {
        f();
        done->store(true);
    });
    return waitFor([&] { return done->load(); });
}

constexpr int kRounds = 300;

TEST(JuceRuntimeCycle, TheLastReferenceGoneFromAnotherThreadLeavesNoManagerRoundAfterRound) {
    ASSERT_EQ(JuceRuntime::getReferenceCount(), 0);
    for (int round = 0; round < kRounds; ++round) {
        JuceRuntime::acquire();
        ASSERT_TRUE(JuceRuntime::runsOwnMessageThread()) << "round " << round;
        // The loop is running: the stop wakes a thread that is waiting for messages.
        ASSERT_TRUE(runOnMessageThread([] {})) << "round " << round;
        JuceRuntime::release();
        ASSERT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr) << "round " << round;
    }
    EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
}

// A host that closes its last instance from a message callback (an editor's close button): the
// thread ends by itself, and the next first reference starts a new one after it is gone.
TEST(JuceRuntimeCycle, TheLastReferenceGoneFromItsOwnMessageThreadHandsOverToTheNextOne) {
    ASSERT_EQ(JuceRuntime::getReferenceCount(), 0);
    const size_t threadsBefore = threadCount();
    for (int round = 0; round < kRounds / 3; ++round) {
        JuceRuntime::acquire();
        ASSERT_TRUE(JuceRuntime::runsOwnMessageThread()) << "round " << round;
        // The callback waits for callAsync to come back: JUCE's post still holds the queue's
        // lock after waking the loop, and the loop's end deletes the queue.
        std::atomic<bool> posted{false};
        std::atomic<bool> released{false};
        juce::MessageManager::callAsync([&posted, &released] {
            while (!posted.load())
                std::this_thread::yield();
            JuceRuntime::release();
            released.store(true);
        });
        posted.store(true);
        ASSERT_TRUE(waitFor([&] { return released.load(); })) << "round " << round;
        EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
    }
    // The next first reference waits for the last thread to have deleted its manager.
    JuceRuntime::acquire();
    EXPECT_TRUE(JuceRuntime::runsOwnMessageThread());
    EXPECT_TRUE(runOnMessageThread([] {}));
    JuceRuntime::release();
    EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }))
        << threadCount() << " threads, " << threadsBefore << " before";
}

// The next first reference gets a message loop that runs, and leaves no manager behind.
void expectAFreshLoop() {
    ASSERT_TRUE(JuceRuntime::acquire());
    EXPECT_TRUE(JuceRuntime::runsOwnMessageThread());
    EXPECT_TRUE(runOnMessageThread([] {}));
    JuceRuntime::release();
    EXPECT_EQ(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
}

// What a callback and the test tell each other; shared, so that a test that stops early leaves
// the callback nothing freed.
struct sSteps {
    std::atomic<bool> posted{false}, released{false}, acquiring{false}, returned{false}, done{false};
    std::atomic<int> taken{-1}, countMeanwhile{-1};
};

// A callback that gives back the last reference and takes one again: its loop ends when it
// returns, so the reference is refused rather than left with a loop that never runs again.
TEST(JuceRuntimeCycle, AFirstReferenceOnTheMessageThreadThatGaveBackTheLastIsRefused) {
    ASSERT_EQ(JuceRuntime::getReferenceCount(), 0);
    cTraceLines trace;
    ASSERT_TRUE(JuceRuntime::acquire());
    auto steps = std::make_shared<sSteps>();
    juce::MessageManager::callAsync([steps] {
        while (!steps->posted.load())
            std::this_thread::yield();
        JuceRuntime::release();
        steps->taken.store(JuceRuntime::acquire() ? 1 : 0);
        steps->done.store(true);
    });
    steps->posted.store(true);
    ASSERT_TRUE(waitFor([&] { return steps->done.load(); }));
    EXPECT_EQ(steps->taken.load(), 0);
    EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
    EXPECT_TRUE(trace.contains("JuceRuntime: acquire refused"));
    if (steps->taken.load() == 1)
        JuceRuntime::release();
    expectAFreshLoop();
}

// A first reference taken on another thread while the callback that gave back the last one
// still runs waits for that thread to end, without holding the runtime's lock meanwhile (the
// callback still gets answers), and then starts a new one. When the callback outlasts the wait
// it is refused, not handed the old manager that the ending thread deletes.
TEST(JuceRuntimeCycle, AFirstReferenceElsewhereWaitsForTheReleasingCallbackOrIsRefused) {
    const struct {
        const char* name;
        bool callbackOutlastsTheWait;
    } cases[] = {
        {"the callback returns while it waits", false},
        {"the callback outlasts the wait", true},
    };
    const long waiter = syscall(SYS_gettid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(JuceRuntime::getReferenceCount(), 0);
        cTraceLines trace;
        ASSERT_TRUE(JuceRuntime::acquire());
        auto steps = std::make_shared<sSteps>();
        juce::MessageManager::callAsync([steps, waiter, outlast = c.callbackOutlastsTheWait] {
            while (!steps->posted.load())
                std::this_thread::yield();
            JuceRuntime::release();
            steps->released.store(true);
            // The other thread asleep inside acquire.
            waitFor([&] { return steps->acquiring.load() && threadState(waiter) == 'S'; });
            steps->countMeanwhile.store(JuceRuntime::getReferenceCount());
            if (outlast)
                waitFor([&] { return steps->returned.load(); }, std::chrono::seconds(30));
            steps->done.store(true);
        });
        steps->posted.store(true);
        ASSERT_TRUE(waitFor([&] { return steps->released.load(); }));
        steps->acquiring.store(true);
        const bool taken = JuceRuntime::acquire();
        steps->returned.store(true);
        ASSERT_TRUE(waitFor([&] { return steps->done.load(); }));
        EXPECT_EQ(steps->countMeanwhile.load(), 0) << "read while the other thread waited";
        EXPECT_EQ(taken, !c.callbackOutlastsTheWait);
        EXPECT_EQ(trace.contains("JuceRuntime: acquire refused"), c.callbackOutlastsTheWait);
        if (taken) {
            EXPECT_TRUE(JuceRuntime::runsOwnMessageThread());
            EXPECT_TRUE(runOnMessageThread([] {}));
            JuceRuntime::release();
        }
        EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
        expectAFreshLoop();
    }
}

std::atomic<bool> gCheckTimerThreadAtEnd{false};

// Runs after every exit handler and static destructor of the process (the loader's last
// step): by then JUCE's timer thread must have ended, or it takes its destroyed lock.
__attribute__((destructor)) void checkTimerThreadAtEnd() {
    if (!gCheckTimerThreadAtEnd.load())
        return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (threadNamed("JUCE Timer")) {
        if (std::chrono::steady_clock::now() > end) {
            std::fputs("JUCE's timer thread still runs at the end of exit\n", stderr);
            std::fflush(stderr);
            _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class cTicks : public juce::Timer {
public:
    void timerCallback() override { fCount.fetch_add(1); }
    std::atomic<int> fCount{0};
};

void exitWithTheRuntimeHeld() {
    JuceRuntime::acquire();
    // An instance left open: its timer ticks, and nothing deletes it.
    auto* ticks = new cTicks;
    if (!runOnMessageThread([ticks] { ticks->startTimer(5); }) ||
        !waitFor([ticks] { return ticks->fCount.load() >= 2; }) || !threadNamed("JUCE Timer")) {
        std::fputs("the timer did not tick\n", stderr);
        _exit(4);
    }
    gCheckTimerThreadAtEnd.store(true);
    std::exit(0);
}

TEST(JuceRuntimeCycle, AProcessExitingWithTheRuntimeHeldStopsTheTimerThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exitWithTheRuntimeHeld(), testing::ExitedWithCode(0), "");
}

}  // namespace runtimecycle
