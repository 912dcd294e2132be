#pragma once
// One idle tick for every plug-in object of the process, always on the GUI (message)
// thread. A 1 ms timer on a thread of its own only posts ticks to the GUI thread on a
// drift-corrected schedule; when the idle work eats most of the time the slow GUI timer
// takes over, and the fast one returns when the load drops.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "BryThreads.h"
#include "platform/PlugWrap/PlugWrap.h"

// The clock and the timers the handler runs on. The process-wide handler uses the JUCE
// message thread; tests drive a handler of their own by hand.
class iIdleTimers {
public:
    virtual ~iIdleTimers() = default;
    virtual double nowMs() = 0;
    // Around one run of the handler: before its first timer, after its last one stopped.
    virtual void acquire() {}
    virtual void release() {}
    // The slow timer on the GUI thread, calling windowTimerProc every periodMs; a second call
    // re-times it.
    virtual void setWindowTimer(int periodMs) = 0;
    virtual void killWindowTimer() = 0;
    // The fast timer calling timerQueueCallback every millisecond on its own thread. False
    // when none can be had (the slow timer then serves alone).
    virtual bool createFastTimer() = 0;
    virtual void deleteFastTimer() = 0;
    // Has windowTimerProc called on the GUI thread.
    virtual void postTimerMessage() = 0;
};

class cIdleHandler {
public:
    // The slow timer's period while the fast timer does the work: practically off.
    static constexpr int kWindowTimerOff = 0x7fffffff;
    static constexpr double kFallbackLoad = 0.75;  // above: slow timer
    static constexpr double kReturnLoad = 0.5;     // below: fast timer again

    explicit cIdleHandler(iIdleTimers& timers);
    ~cIdleHandler();
    cIdleHandler(const cIdleHandler&) = delete;
    cIdleHandler& operator=(const cIdleHandler&) = delete;

    // The period counts only for the first registration of a run.
    void registerIdler(iIdler* idler, double periodMs);
    // Removes one entry; the last one stops both timers.
    void unregisterIdler(iIdler* idler);

    // Every millisecond on the fast timer's thread: posts a tick when one is due.
    void timerQueueCallback();
    // On the GUI thread, from the slow timer or a posted tick.
    void windowTimerProc();
    // Calls every idler once, in registration order.
    void idleAll();

    bool isRunning() const { return fRunning.load(); }
    bool hasFastTimer() const { return fFastTimer.load(); }
    double getPeriodMs() const { return fPeriodMs.load(); }
    double getNextDueMs() const { return fNextDueMs.load(); }
    size_t getIdlerCount();

    // The process-wide handler, on the JUCE message thread of JuceRuntime.h.
    static cIdleHandler& process();

private:
    void initIdleHandling(double periodMs);
    void stopLocked();

    iIdleTimers& fTimers;
    std::vector<iIdler*> fIdlers;
    BryThreads::Mutex fLock;  // the idler list (held for a whole pass)
    std::mutex fTimerLock;    // the timer state (registration and GUI thread)
    std::atomic<bool> fRunning{false};
    std::atomic<bool> fFastTimer{false};
    std::atomic<double> fPeriodMs{0.0};
    std::atomic<double> fNextDueMs{0.0};  // also read and written by the fast timer's thread
    double fLastStartMs = 0.0;
    double fLastEndMs = 0.0;
};

// The process-wide handler.
void registerIdler(iIdler* idler, double periodMs);
void unregisterIdler(iIdler* idler);
// Frees the process-wide handler and its timers for a plug-in library that is being unloaded
// (the message thread gone). Does nothing (false) while it has idlers or runs.
bool releaseIdleHandler();
