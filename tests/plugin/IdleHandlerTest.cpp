// The idle handler on a hand-driven clock and timers: the drift-corrected fast timer, the
// fall-back to the slow timer by load, and registration.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "LogUtils.h"
#include "platform/PlugWrap/JUCE/IdleHandler.h"

namespace {

class cFakeTimers : public iIdleTimers {
public:
    double nowMs() override { return now; }
    void acquire() override { ++acquired; }
    void release() override { ++released; }
    void setWindowTimer(int periodMs) override {
        windowPeriod = periodMs;
        log.push_back("window " + std::to_string(periodMs));
    }
    void killWindowTimer() override {
        windowPeriod = 0;
        log.push_back("kill window");
    }
    bool createFastTimer() override {
        log.push_back("create fast");
        if (!fastAvailable)
            return false;
        fast = true;
        return true;
    }
    void deleteFastTimer() override {
        fast = false;
        log.push_back("delete fast");
    }
    void postTimerMessage() override { posted.push_back(now); }

    double now = 1000.0;
    bool fastAvailable = true;
    bool fast = false;
    int windowPeriod = 0;
    int acquired = 0, released = 0;
    std::vector<std::string> log;
    std::vector<double> posted;
};

// Advances the fake clock by its work on every idle call.
class cIdler : public iIdler {
public:
    cIdler(cFakeTimers& timers, std::vector<std::string>& calls, std::string name)
        : fTimers(timers), fCalls(calls), fName(std::move(name)) {}
    void idle() override {
        fCalls.push_back(fName);
        fTimers.now += workMs;
        if (throws)
            throw std::runtime_error("idle failed");
    }
    double workMs = 0.0;
    bool throws = false;

private:
    cFakeTimers& fTimers;
    std::vector<std::string>& fCalls;
    std::string fName;
};

class IdleHandlerTest : public ::testing::Test {
protected:
    cFakeTimers fTimers;
    cIdleHandler fHandler{fTimers};
    std::vector<std::string> fCalls;
    cIdler fA{fTimers, fCalls, "a"};
    cIdler fB{fTimers, fCalls, "b"};
};

TEST_F(IdleHandlerTest, FirstRegistrationStartsTheFastTimerAndParksTheSlowOne) {
    fHandler.registerIdler(&fA, 1000.0 / 30.0);
    EXPECT_TRUE(fHandler.isRunning());
    EXPECT_TRUE(fHandler.hasFastTimer());
    EXPECT_EQ(fTimers.log, (std::vector<std::string>{"window 33", "create fast", "window 2147483647"}));
    EXPECT_EQ(fTimers.acquired, 1);
    EXPECT_EQ(fHandler.getNextDueMs(), 1000.0);
    // A later registration's period is ignored while the handler runs.
    fHandler.registerIdler(&fB, 5.0);
    EXPECT_DOUBLE_EQ(fHandler.getPeriodMs(), 1000.0 / 30.0);
    EXPECT_EQ(fTimers.acquired, 1);
}

TEST_F(IdleHandlerTest, WithoutAFastTimerTheSlowTimerServesAlone) {
    fTimers.fastAvailable = false;
    fHandler.registerIdler(&fA, 1000.0 / 30.0);
    EXPECT_TRUE(fHandler.isRunning());
    EXPECT_FALSE(fHandler.hasFastTimer());
    EXPECT_EQ(fTimers.windowPeriod, 33);
    fTimers.now += 33.0;
    fHandler.windowTimerProc();
    EXPECT_EQ(fCalls, (std::vector<std::string>{"a"}));
}

// Period 10 ms and a GUI thread 35 ms behind: the due time moves on by 40 ms and one tick
// is posted; a tick not yet due (more than half a millisecond early) posts nothing.
TEST_F(IdleHandlerTest, DriftCorrectionDropsMissedTicks) {
    struct sCase {
        double late;
        double nextMoves;
        size_t posts;
    };
    for (const sCase& c : {sCase{35.0, 40.0, 1}, sCase{0.0, 10.0, 1}, sCase{-0.5, 10.0, 1}, sCase{-0.6, 0.0, 0},
                           sCase{9.9, 10.0, 1}, sCase{10.5, 20.0, 1}}) {
        SCOPED_TRACE(c.late);
        cFakeTimers timers;
        cIdleHandler handler(timers);
        handler.registerIdler(&fA, 10.0);
        const double due = handler.getNextDueMs();
        timers.now = due + c.late;
        handler.timerQueueCallback();
        EXPECT_DOUBLE_EQ(handler.getNextDueMs(), due + c.nextMoves);
        EXPECT_EQ(timers.posted.size(), c.posts);
        handler.unregisterIdler(&fA);
    }
}

// 1 ms callbacks with a little jitter for 10 s at 30 ticks a second: the posted ticks keep
// 33.333 ms on average and do not drift.
TEST_F(IdleHandlerTest, ThirtyTicksASecondWithoutDrift) {
    fHandler.registerIdler(&fA, 1000.0 / 30.0);
    const double start = fTimers.now;
    for (int ms = 1; ms <= 10000; ++ms) {
        fTimers.now = start + ms + 0.3 * std::sin(ms * 0.7);
        fHandler.timerQueueCallback();
    }
    ASSERT_GE(fTimers.posted.size(), 300u);
    ASSERT_LE(fTimers.posted.size(), 301u);
    const double last = fTimers.posted.back();
    const double first = fTimers.posted.front();
    EXPECT_NEAR((last - first) / static_cast<double>(fTimers.posted.size() - 1), 1000.0 / 30.0, 0.05);
    // Every tick lands within a millisecond of its ideal time.
    for (size_t i = 0; i < fTimers.posted.size(); ++i)
        EXPECT_NEAR(fTimers.posted[i] - start, static_cast<double>(i) * 1000.0 / 30.0, 1.5) << i;
}

// The load is the share of the time since the last pass started that its idle work took.
TEST_F(IdleHandlerTest, LoadSwitchesBetweenTheTimers) {
    struct sStep {
        double workMs;  // of the pass that the next tick measures
        bool fastAfter;
    };
    const std::vector<sStep> steps = {
        {6.0, true},   // 60%: the fast timer stays
        {8.0, false},  // 80%: falls back to the slow timer
        {6.0, false},  // 60%: the slow timer stays
        {4.0, true},   // 40%: back to the fast timer
        {7.5, true},   // exactly 75%: stays
        {5.0, true},
    };
    fHandler.registerIdler(&fA, 10.0);
    // Each tick measures the pass before it, then runs a pass with the next step's work.
    double passStart = fTimers.now;
    fA.workMs = steps[0].workMs;
    fHandler.windowTimerProc();
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        fTimers.now = passStart + 10.0;
        passStart = fTimers.now;
        fA.workMs = i + 1 < steps.size() ? steps[i + 1].workMs : 0.0;
        fHandler.windowTimerProc();
        EXPECT_EQ(fHandler.hasFastTimer(), steps[i].fastAfter);
        EXPECT_EQ(fTimers.fast, steps[i].fastAfter);
        EXPECT_EQ(fTimers.windowPeriod, steps[i].fastAfter ? cIdleHandler::kWindowTimerOff : 10);
    }
}

TEST_F(IdleHandlerTest, AFastTimerThatCannotBeHadOnTheWayBackLeavesTheSlowTimer) {
    fHandler.registerIdler(&fA, 10.0);
    fA.workMs = 9.0;
    fHandler.windowTimerProc();
    fA.workMs = 0.0;
    fTimers.now += 1.0;
    fHandler.windowTimerProc();
    ASSERT_FALSE(fHandler.hasFastTimer());
    fTimers.fastAvailable = false;
    fTimers.now += 10.0;
    fHandler.windowTimerProc();
    EXPECT_FALSE(fHandler.hasFastTimer());
    EXPECT_EQ(fTimers.windowPeriod, 10);
}

TEST_F(IdleHandlerTest, LastUnregistrationStopsAndTheNextStartsAnew) {
    fHandler.registerIdler(&fA, 10.0);
    fHandler.registerIdler(&fA, 10.0);
    fHandler.windowTimerProc();
    EXPECT_EQ(fCalls, (std::vector<std::string>{"a", "a"}));  // the same idler twice: called twice
    fHandler.unregisterIdler(&fB);  // not registered: nothing changes
    fHandler.unregisterIdler(&fA);
    EXPECT_TRUE(fHandler.isRunning());
    EXPECT_EQ(fHandler.getIdlerCount(), 1u);
    fHandler.unregisterIdler(&fA);
    EXPECT_FALSE(fHandler.isRunning());
    EXPECT_FALSE(fTimers.fast);
    EXPECT_EQ(fTimers.windowPeriod, 0);
    EXPECT_EQ(fTimers.released, 1);
    // A tick posted before the stop does nothing.
    fCalls.clear();
    fHandler.windowTimerProc();
    EXPECT_TRUE(fCalls.empty());

    fTimers.now = 5000.0;
    fHandler.registerIdler(&fB, 20.0);
    EXPECT_TRUE(fHandler.isRunning());
    EXPECT_TRUE(fHandler.hasFastTimer());
    EXPECT_EQ(fHandler.getPeriodMs(), 20.0);
    EXPECT_EQ(fHandler.getNextDueMs(), 5000.0);
    EXPECT_EQ(fTimers.acquired, 2);
}

TEST_F(IdleHandlerTest, AnIdlerThatThrowsEndsThePassOnly) {
    fHandler.registerIdler(&fA, 10.0);
    fHandler.registerIdler(&fB, 10.0);
    fA.throws = true;
    std::vector<std::string> lines;
    setTraceCallback([](const char* line, intptr_t user) { reinterpret_cast<std::vector<std::string>*>(user)->push_back(line); },
                     reinterpret_cast<intptr_t>(&lines));
    fHandler.windowTimerProc();
    setTraceCallback(nullptr, 0);
    EXPECT_EQ(fCalls, (std::vector<std::string>{"a"}));
    bool traced = false;
    for (const std::string& line : lines)
        traced = traced || line.find("idleAll unknown exception") != std::string::npos;
    EXPECT_TRUE(traced);
    EXPECT_TRUE(fHandler.isRunning());
    fA.throws = false;
    fHandler.windowTimerProc();
    EXPECT_EQ(fCalls, (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(IdleHandlerTest, PeriodsNoTimerCanServeFallBack) {
    for (double period : {0.0, -5.0, std::nan(""), HUGE_VAL}) {
        cFakeTimers timers;
        cIdleHandler handler(timers);
        handler.registerIdler(&fA, period);
        EXPECT_GT(handler.getPeriodMs(), 0.0);
        EXPECT_TRUE(std::isfinite(handler.getPeriodMs()));
        EXPECT_GE(timers.log.size(), 1u);
        handler.unregisterIdler(&fA);
    }
}

}  // namespace
