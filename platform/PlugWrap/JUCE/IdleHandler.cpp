#include "IdleHandler.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include <juce_events/juce_events.h>

#include "HostCallGate.h"
#include "JuceRuntime.h"
#include "LogUtils.h"

namespace {

// A period that no timer can serve (an idle rate of 0 or less) falls back to 30 ticks a
// second; very long ones are capped below the "off" period of the slow timer.
double sanePeriod(double periodMs) {
    if (!(periodMs > 0.0) || !std::isfinite(periodMs))
        return 1000.0 / 30.0;
    return std::min(std::max(periodMs, 1.0), 1.0e9);
}

int wholeMs(double periodMs) { return std::max(1, static_cast<int>(periodMs)); }

}  // namespace

cIdleHandler::cIdleHandler(iIdleTimers& timers) : fTimers(timers) {}

cIdleHandler::~cIdleHandler() {
    bool release = false;
    {
        std::lock_guard<std::mutex> timerLock(fTimerLock);
        if (fRunning.load()) {
            stopLocked();
            release = true;
        }
    }
    if (release)
        fTimers.release();
}

size_t cIdleHandler::getIdlerCount() {
    BryThreads::MutexLock lock(fLock);
    return fIdlers.size();
}

void cIdleHandler::registerIdler(iIdler* idler, double periodMs) {
    VEMORA_TRACE("registerIdler: %p, %g", static_cast<void*>(idler), periodMs);
    std::lock_guard<std::mutex> timerLock(fTimerLock);
    if (!fRunning.load())
        initIdleHandling(periodMs);
    BryThreads::MutexLock lock(fLock);
    fIdlers.push_back(idler);
}

void cIdleHandler::unregisterIdler(iIdler* idler) {
    VEMORA_TRACE("unregisterIdler: %p, %g", static_cast<void*>(idler), fPeriodMs.load());
    bool release = false;
    {
        std::lock_guard<std::mutex> timerLock(fTimerLock);
        bool empty = false;
        {
            BryThreads::MutexLock lock(fLock);
            auto it = std::find(fIdlers.begin(), fIdlers.end(), idler);
            if (it != fIdlers.end())
                fIdlers.erase(it);
            empty = fIdlers.empty();
        }
        if (empty && fRunning.load()) {
            stopLocked();
            release = true;
        }
    }
    // Outside the timer lock: releasing may wait for the GUI thread, which may be waiting for
    // that lock in windowTimerProc.
    if (release)
        fTimers.release();
}

void cIdleHandler::initIdleHandling(double periodMs) {
    cTraceScope scope(true);
    scope.enter("cIdleHandler::initIdleHandling");
    periodMs = sanePeriod(periodMs);
    fTimers.acquire();
    fTimers.setWindowTimer(wholeMs(periodMs));
    if (fTimers.createFastTimer()) {
        fFastTimer.store(true);
        fTimers.setWindowTimer(kWindowTimerOff);
        VEMORA_TRACE("Successfully got a high-precision timer");
    }
    const double now = fTimers.nowMs();
    fNextDueMs.store(now);
    fLastStartMs = now;
    fLastEndMs = now;
    fPeriodMs.store(periodMs);
    fRunning.store(true);
}

void cIdleHandler::stopLocked() {
    if (fFastTimer.load()) {
        fTimers.deleteFastTimer();
        fFastTimer.store(false);
    }
    fTimers.killWindowTimer();
    fRunning.store(false);
}

void cIdleHandler::timerQueueCallback() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cIdleHandler::TimerQueueCallback");
    const double period = fPeriodMs.load();
    double next = fNextDueMs.load();
    const double late = fTimers.nowMs() - next;
    if (late < -0.5 || !(period > 0.0))
        return;
    // Missed ticks are dropped, not caught up.
    if (late > period)
        next += std::floor(late / period) * period;
    next += period;
    fNextDueMs.store(next);
    fTimers.postTimerMessage();
}

void cIdleHandler::windowTimerProc() {
    VEMORA_TRACE("VOID CALLBACK WindowsTimerProc(::HWND hwnd, ::UINT uMsg, ::UINT_PTR idEvent, ::DWORD dwTime)");
    {
        std::lock_guard<std::mutex> timerLock(fTimerLock);
        // A tick posted before the last idler left.
        if (!fRunning.load())
            return;
        const double now = fTimers.nowMs();
        double sinceStart = now - fLastStartMs;
        if (!(sinceStart > 0.0))
            sinceStart = 1.0;
        const double load = (fLastEndMs - fLastStartMs) / sinceStart;
        if (fFastTimer.load()) {
            if (load > kFallbackLoad) {
                fTimers.deleteFastTimer();
                fFastTimer.store(false);
                fTimers.setWindowTimer(wholeMs(fPeriodMs.load()));
            }
        } else if (load < kReturnLoad && fTimers.createFastTimer()) {
            fFastTimer.store(true);
            fTimers.setWindowTimer(kWindowTimerOff);
        }
        fLastStartMs = now;
    }
    idleAll();
    fLastEndMs = fTimers.nowMs();
}

void cIdleHandler::idleAll() {
    BryThreads::MutexLock lock(fLock);
    try {
        // By index: an idler may unregister (itself or another) from its idle call. Once exit
        // has begun none is idled: an instance that was opening may be left half made, and what
        // exit leaves to the process's end is not for ticking.
        for (size_t i = 0; i < fIdlers.size() && !HostCallGate::exiting(); ++i)
            fIdlers[i]->idle();
    } catch (...) {
        tracePrintf("idleAll unknown exception");
    }
}

// ---- the process-wide handler on the JUCE message thread ----

namespace {

class cJuceIdleTimers : public iIdleTimers {
public:
    void attach(cIdleHandler* handler) { fHandler = handler; }

    double nowMs() override { return juce::Time::getMillisecondCounterHiRes(); }
    void acquire() override { JuceRuntime::acquire(); }
    void release() override { JuceRuntime::release(); }
    void setWindowTimer(int periodMs) override { fWindow.startTimer(periodMs); }
    void killWindowTimer() override { fWindow.stopTimer(); }
    bool createFastTimer() override {
        fFast.startTimer(1);
        return fFast.isTimerRunning();
    }
    void deleteFastTimer() override { fFast.stopTimer(); }
    void postTimerMessage() override {
        cIdleHandler* handler = fHandler;
        juce::MessageManager::callAsync([handler] { handler->windowTimerProc(); });
    }

private:
    struct cWindowTimer : juce::Timer {
        explicit cWindowTimer(cJuceIdleTimers& owner) : fOwner(owner) {}
        void timerCallback() override { fOwner.fHandler->windowTimerProc(); }
        cJuceIdleTimers& fOwner;
    };
    struct cFastTimer : juce::HighResolutionTimer {
        explicit cFastTimer(cJuceIdleTimers& owner) : fOwner(owner) {}
        void hiResTimerCallback() override {
            // The framework's name for this thread is too long for the system to take (and a
            // restarted timer runs on a new thread).
            static thread_local bool named = false;
            if (!named) {
                pthread_setname_np(pthread_self(), "pelmor-idletick");
                named = true;
            }
            fOwner.fHandler->timerQueueCallback();
        }
        cJuceIdleTimers& fOwner;
    };

    cIdleHandler* fHandler = nullptr;
    // Only stopped, never destroyed: a callback may still be running when a timer stops.
    cWindowTimer fWindow{*this};
    cFastTimer fFast{*this};
};

}  // namespace

namespace {

// Never destroyed by static destructors: the timers must not be torn down after the runtime at
// process exit. Freed by releaseIdleHandler when the plug-in library is unloaded.
std::mutex gProcessMutex;
cJuceIdleTimers* gProcessTimers = nullptr;
cIdleHandler* gProcessHandler = nullptr;

}  // namespace

cIdleHandler& cIdleHandler::process() {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    if (!gProcessHandler) {
        gProcessTimers = new cJuceIdleTimers();
        gProcessHandler = new cIdleHandler(*gProcessTimers);
        gProcessTimers->attach(gProcessHandler);
    }
    return *gProcessHandler;
}

bool releaseIdleHandler() {
    std::lock_guard<std::mutex> lock(gProcessMutex);
    if (!gProcessHandler)
        return true;
    if (gProcessHandler->isRunning() || gProcessHandler->getIdlerCount() != 0)
        return false;
    delete gProcessHandler;
    delete gProcessTimers;
    gProcessHandler = nullptr;
    gProcessTimers = nullptr;
    return true;
}

void registerIdler(iIdler* idler, double periodMs) { cIdleHandler::process().registerIdler(idler, periodMs); }

void unregisterIdler(iIdler* idler) { cIdleHandler::process().unregisterIdler(idler); }
