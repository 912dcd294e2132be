// Reads for a host's thread: a read that does not answer ends after the stall limit with an
// error naming the file, the file then counts as stalled (further reads of it fail at once)
// until the stuck read returns, inside a boot's scope one stall makes the other reads wait only
// briefly for a call to return, a read whose calls keep returning is waited for however long it
// takes, and the reads share a few reused threads. The stuck read is a job that blocks until the
// test lets it go; a slow one notes each of its calls returning as the file layer does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "FileWaits.h"
#include "GuardedReads.h"

namespace {

using tClock = std::chrono::steady_clock;

// A file that hangs until opened: every job made by read() blocks until release().
class cHungFile {
public:
    cHungFile() : fState(std::make_shared<sState>()) {}
    ~cHungFile() { release(); }
    std::function<void()> read() const {
        // The job owns the state: the test may end before the job returns.
        return [state = fState] {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->entered;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
            ++state->returned;
            state->changed.notify_all();
        };
    }
    void release() {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->released = true;
        fState->changed.notify_all();
    }
    int entered() const {
        std::lock_guard<std::mutex> lock(fState->mutex);
        return fState->entered;
    }

private:
    struct sState {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int entered = 0;
        int returned = 0;
    };
    std::shared_ptr<sState> fState;
};

template <class F>
bool waitFor(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = tClock::now() + limit;
    while (!done()) {
        if (tClock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double secondsSince(tClock::time_point start) {
    return std::chrono::duration<double>(tClock::now() - start).count();
}

class GuardedReads : public ::testing::Test {
protected:
    static constexpr std::chrono::milliseconds kLimit{5000};

    void SetUp() override {
        fSaved = getSampleStreamingSettings();
        sSampleStreamingSettings settings = fSaved;
        settings.stallLimitMilliseconds = kLimit.count();
        setSampleStreamingSettings(settings);
    }
    void TearDown() override {
        fHung.release();
        EXPECT_TRUE(waitFor([] { return guardedReadsOutstanding() == 0; }));
        setSampleStreamingSettings(fSaved);
    }

    // The text of what runGuardedRead throws, or "" when it returned.
    static std::string failureOf(const std::string& file, std::function<void()> job) {
        try {
            runGuardedRead(file, "app:kit.txt", std::move(job));
        } catch (const std::exception& e) {
            return e.what();
        }
        return std::string();
    }

    sSampleStreamingSettings fSaved;
    cHungFile fHung;
};

TEST_F(GuardedReads, AnsweringReadsGiveTheirResultAndTheirErrors) {
    int value = 0;
    runGuardedRead("/share/a.tarnbox", "a", [&value] { value = 42; });
    EXPECT_EQ(value, 42);
    EXPECT_EQ(failureOf("/share/a.tarnbox", [] { throw std::runtime_error("CRC error (data is corrupt)"); }),
              "CRC error (data is corrupt)");
    EXPECT_FALSE(isGuardedReadFileStalled("/share/a.tarnbox"));
    EXPECT_EQ(guardedReadStallLimit(), kLimit);
}

TEST_F(GuardedReads, AHungReadEndsAtTheStallLimitAndItsFileFailsAtOnceUntilItReturns) {
    const std::string pack = "/share/hung/DemoKit.tarnbox";
    const uint64_t stallsBefore = guardedReadStallCount();
    auto start = tClock::now();
    const std::string first = failureOf(pack, fHung.read());
    const double waited = secondsSince(start);
    EXPECT_NE(first.find(pack), std::string::npos) << first;
    EXPECT_NE(first.find("app:kit.txt"), std::string::npos) << first;
    EXPECT_GE(waited, 0.9 * kLimit.count() / 1000.0);
    EXPECT_LT(waited, kLimit.count() / 1000.0 + 10.0);
    EXPECT_EQ(guardedReadStallCount(), stallsBefore + 1);
    EXPECT_TRUE(isGuardedReadFileStalled(pack));
    EXPECT_EQ(guardedReadsOutstanding(), 1);

    // The same file again: refused without a second stuck read, however often.
    for (int i = 0; i < 5; ++i) {
        start = tClock::now();
        EXPECT_NE(failureOf(pack, fHung.read()), "");
        EXPECT_LT(secondsSince(start), 0.5 * kLimit.count() / 1000.0);
    }
    EXPECT_EQ(fHung.entered(), 1);
    // Another file reads as ever.
    int value = 0;
    runGuardedRead("/local/other.txt", "other", [&value] { value = 1; });
    EXPECT_EQ(value, 1);

    // The share answers: the stuck read returns, and the file reads again.
    fHung.release();
    ASSERT_TRUE(waitFor([&] { return !isGuardedReadFileStalled(pack) && guardedReadsOutstanding() == 0; }));
    runGuardedRead(pack, "app:kit.txt", [&value] { value = 2; });
    EXPECT_EQ(value, 2);
}

TEST_F(GuardedReads, InsideABootOneStallCostsOneStallLimitNotOnePerFile) {
    cHostReadScope boot;
    const auto start = tClock::now();
    const char* const files[] = {"/share/one.tarnbox", "/share/Boot.lua", "/share/Params.csv", "/share/back.png"};
    for (const char* file : files)
        EXPECT_NE(failureOf(file, fHung.read()), "") << file;
    const double waited = secondsSince(start);
    EXPECT_TRUE(cHostReadScope::anyStalled());
    // One stall limit, then at most the short patience per further file.
    const double bound = kLimit.count() / 1000.0 + 3 * kGuardedReadPatienceAfterStall.count() / 1000.0;
    EXPECT_LT(waited, bound + 5.0) << "the reads waited one after another";
    EXPECT_LT(waited, 4 * kLimit.count() / 1000.0 - 1.0);
    EXPECT_EQ(fHung.entered(), 4);
    // A read that answers within the short patience is still read.
    int value = 0;
    runGuardedRead("/local/kit.txt", "kit", [&value] { value = 3; });
    EXPECT_EQ(value, 3);
}

// A file that answers every call late: calls of the read, each that long.
std::function<void()> slowCalls(int calls, std::chrono::milliseconds each, std::shared_ptr<int> returned) {
    return [calls, each, returned] {
        for (int i = 0; i < calls; ++i) {
            std::this_thread::sleep_for(each);
            filewaits::noteCallReturned();
        }
        *returned = calls;
    };
}

TEST_F(GuardedReads, AReadWhoseCallsKeepReturningIsWaitedForPastThePatience) {
    // Each call returns within the patience that applies, the read as a whole takes longer.
    struct sCase {
        const char* name;
        bool afterStall;  // inside a boot where another file stalled
        int calls;
        std::chrono::milliseconds each;
    } const cases[] = {
        {"a pack's walk on a slow share", false, 8, std::chrono::milliseconds(1000)},
        {"a slow pack after another hung", true, 5, std::chrono::milliseconds(1500)},
    };
    for (const sCase& c : cases) {
        cHostReadScope boot;
        if (c.afterStall) {
            ASSERT_NE(failureOf("/share/hung.tarnbox", fHung.read()), "");
        }
        const std::string file = std::string("/share/slow-") + (c.afterStall ? "a" : "b") + ".tarnbox";
        auto returned = std::make_shared<int>(0);
        const auto start = tClock::now();
        EXPECT_EQ(failureOf(file, slowCalls(c.calls, c.each, returned)), "") << c.name;
        EXPECT_EQ(*returned, c.calls) << c.name;
        EXPECT_GE(secondsSince(start), c.calls * c.each.count() / 1000.0 - 0.1) << c.name;
        EXPECT_FALSE(isGuardedReadFileStalled(file)) << c.name;
    }
    // A read that stops after a few calls is given up a patience after its last call.
    cHostReadScope boot;
    const auto start = tClock::now();
    EXPECT_NE(failureOf("/share/stops.tarnbox",
                        [read = fHung.read()] {
                            for (int i = 0; i < 2; ++i) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                                filewaits::noteCallReturned();
                            }
                            read();
                        }),
              "");
    EXPECT_GE(secondsSince(start), 2.0 + 0.9 * kLimit.count() / 1000.0);
    EXPECT_TRUE(isGuardedReadFileStalled("/share/stops.tarnbox"));
}

// The jobs run so far on the calling thread (a reader reused counts on).
thread_local int tJobsOnThisThread = 0;

TEST_F(GuardedReads, ReadsShareAFewReusedThreadsAndAHungOneHoldsOnlyItsOwn) {
    int most = 0;
    for (int i = 0; i < 30; ++i)
        runGuardedRead("/local/kit.txt", "kit", [&most] { most = std::max(most, ++tJobsOnThisThread); });
    EXPECT_GE(most, 10) << "every read started a thread of its own";
    EXPECT_LE(guardedReadThreads(), 2);

    // A hung read keeps its reader; the next reads still get one, and the threads stay few.
    EXPECT_NE(failureOf("/share/hung.tarnbox", fHung.read()), "");
    int value = 0;
    for (int i = 0; i < 10; ++i)
        runGuardedRead("/local/kit.txt", "kit", [&value] { ++value; });
    EXPECT_EQ(value, 10);
    EXPECT_LE(guardedReadThreads(), 3);
    fHung.release();
    ASSERT_TRUE(waitFor([] { return guardedReadsOutstanding() == 0; }));
    EXPECT_TRUE(waitFor([] { return guardedReadThreads() <= 2; }));
}

// Once exit has begun: a reader still in a read stays counted as at work for as long as it runs
// (exit then leaves the library's statics to it), and no read starts any more, though a reader
// may take it off the queue before its caller, who gives up at once, takes it back.
TEST_F(GuardedReads, OnceExitBeganAReaderAtWorkIsCountedAndNoReadStarts) {
    std::thread caller([this] { (void)failureOf("/share/hung.tarnbox", fHung.read()); });
    ASSERT_TRUE(waitFor([this] { return fHung.entered() == 1; }));
    EXPECT_EQ(filewaits::ownWork(), 1);

    struct sExitFlag {
        ~sExitFlag() { filewaits::exitingFlag().store(false); }
    } putBack;
    filewaits::noteExiting();
    caller.join();  // left at once
    auto ran = std::make_shared<std::atomic<int>>(0);
    int left = 0;
    for (int i = 0; i < 200; ++i)
        try {
            runGuardedRead("/local/kit.txt", "kit", [ran] { ++*ran; });
        } catch (const xExitBegun&) {
            ++left;
        }
    EXPECT_EQ(left, 200);
    // A reader may still be leaving a read it did not start (counted until it has left it).
    EXPECT_TRUE(waitFor([] { return filewaits::ownWork() == 1; })) << "the hung read, still at work";
    fHung.release();
    EXPECT_TRUE(waitFor([] { return filewaits::ownWork() == 0; }));
    EXPECT_EQ(ran->load(), 0) << "reads that started after exit began";
}

// Reads side by side: how many of a batch's reads ran at once at most.
struct sInFlight {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
};

sGuardedRead countedRead(const std::string& file, std::shared_ptr<sInFlight> flight,
                         std::chrono::milliseconds takes, std::function<void()> then = nullptr) {
    return {file, file, [flight, takes, then] {
                const int now = ++flight->now;
                for (int most = flight->most.load(); now > most && !flight->most.compare_exchange_weak(most, now);) {
                }
                std::this_thread::sleep_for(takes);
                filewaits::noteCallReturned();
                --flight->now;
                if (then)
                    then();
            }};
}

TEST_F(GuardedReads, ReadsSideBySideGoOneByOneWhileFastAndTogetherOnceSlowEachWithItsOwnResult) {
    // Fast reads: one after another, on no more readers than single reads use.
    for (int pass = 0; pass < 2; ++pass) {  // the first pass ends any slow spell of earlier tests
        auto flight = std::make_shared<sInFlight>();
        std::vector<sGuardedRead> reads;
        for (int i = 0; i < 20; ++i)
            reads.push_back(countedRead("/local/stack" + std::to_string(i), flight, std::chrono::milliseconds(0),
                                        i == 3 ? std::function<void()>([] { throw std::runtime_error("bad stack"); })
                                               : nullptr));
        const std::vector<std::exception_ptr> errors = runGuardedReadsSideBySide(std::move(reads));
        ASSERT_EQ(errors.size(), 20u);
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_EQ(errors[i] != nullptr, i == 3) << i;
        if (pass == 1) {
            EXPECT_EQ(flight->most.load(), 1);
            EXPECT_LE(guardedReadThreads(), 2);
        }
    }

    // Slow reads, one of them on a file that hangs: after the first, they go side by side; the
    // hung one is given up at its own limit (a shorter one here) and marks only its file; the
    // others read.
    constexpr std::chrono::milliseconds kShortLimit{2000};
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kShortLimit.count();
    setSampleStreamingSettings(settings);
    auto flight = std::make_shared<sInFlight>();
    std::vector<sGuardedRead> reads;
    const std::string hung = "/share/hung-stack";
    for (int i = 0; i < 20; ++i)
        reads.push_back(countedRead(i == 5 ? hung : "/share/stack" + std::to_string(i), flight,
                                    std::chrono::milliseconds(100), i == 5 ? fHung.read() : nullptr));
    const auto start = tClock::now();
    const std::vector<std::exception_ptr> errors = runGuardedReadsSideBySide(std::move(reads));
    const double took = secondsSince(start);
    ASSERT_EQ(errors.size(), 20u);
    for (size_t i = 0; i < errors.size(); ++i) {
        EXPECT_EQ(errors[i] != nullptr, i == 5) << i;
        if (errors[i]) {
            try {
                std::rethrow_exception(errors[i]);
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find(hung), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_GE(flight->most.load(), static_cast<int>(kGuardedReadsAtOnce) / 2);
    EXPECT_LE(flight->most.load(), static_cast<int>(kGuardedReadsAtOnce));
    EXPECT_GE(took, 0.9 * kShortLimit.count() / 1000.0);
    EXPECT_LT(took, kShortLimit.count() / 1000.0 + 10.0);
    EXPECT_TRUE(isGuardedReadFileStalled(hung));
    EXPECT_FALSE(isGuardedReadFileStalled("/share/stack6"));
}

}  // namespace
