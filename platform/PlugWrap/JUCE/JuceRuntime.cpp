#include "JuceRuntime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <juce_events/juce_events.h>

#include "Alert.h"
#include "HostCallGate.h"
#include "LogUtils.h"
#include "X11KeyState.h"
#include "platform/common/gui/AlertWindowHandler.h"

// JUCE keeps its timer thread and the lock it takes on every turn in private statics; the
// exit handler stops that thread before the statics go (see stopTimerThreadAtExit).
extern void* pelmorJuceTimerThreadInstance __asm__("_ZN4juce5Timer11TimerThread8instanceE");
extern juce::CriticalSection pelmorJuceTimerThreadLock __asm__("_ZN4juce5Timer11TimerThread4lockE");

namespace {

// The end of one message thread. JUCE's stopDispatchLoop() wakes the loop, then goes on to
// write into the message manager and lock its queue: the thread deletes them only once the
// stopping call came back.
class cThreadEnd {
public:
    void stopReturned() { set(fStopReturned); }
    void waitUntilStopReturned()
    {
        std::unique_lock<std::mutex> lock(fMutex);
        fChanged.wait(lock, [this] { return fStopReturned; });
    }
    void shutDown() { set(fShutDown); }
    bool waitUntilShutDown(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(fMutex);
        return fChanged.wait_for(lock, limit, [this] { return fShutDown; });
    }

private:
    void set(bool& flag)
    {
        std::lock_guard<std::mutex> lock(fMutex);
        flag = true;
        fChanged.notify_all();
    }

    std::mutex fMutex;
    std::condition_variable fChanged;
    bool fStopReturned = false;
    bool fShutDown = false;
};

std::mutex gMutex;
int gReferences = 0;
bool gOwnThread = false;
std::thread gThread;
// The end of the running message thread (one per thread: a thread left to end by itself never
// takes a later one's), and of one released from its own callback that may not be gone yet.
std::shared_ptr<cThreadEnd> gEnd;
std::shared_ptr<cThreadEnd> gEnding;
// The exit handler stops the loop and leaves JUCE's objects to the process's end.
std::atomic<bool> gExiting{false};
std::atomic<bool> gLoopEnded{false};
thread_local bool tOwnMessageThread = false;

void stopLoop(cThreadEnd& end) {
    if (juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating())
        manager->stopDispatchLoop();
    end.stopReturned();
}

void messageThreadMain(std::promise<void>* ready, std::shared_ptr<cThreadEnd> end) {
    // Named, so that a crash report shows whose thread it is (never the host's).
    pthread_setname_np(pthread_self(), "pelmor-message");
    tOwnMessageThread = true;
    juce::initialiseJuce_GUI();  // the message manager takes this thread as its own
    juce::MessageManager* manager = juce::MessageManager::getInstance();
    // A host gives the window no key state and no alert box: with a display, ours. Whoever
    // installed their own (tests) keeps it.
    if (getKeyStateQuery() == nullptr && getAlertHandler() == nullptr && installDisplayAlertHandler() &&
        x11KeyStateAvailable())
        setKeyStateQuery(&x11KeyDown);
    ready->set_value();
    manager->runDispatchLoop();
    gLoopEnded.store(true);
    if (gExiting.load())
        return;
    end->waitUntilStopReturned();
    juce::shutdownJuce_GUI();
    end->shutDown();
}

// JUCE's timer thread belongs to its shutdown, which the exit handler leaves out: it would go on
// taking its static lock after the process destroyed it. It is asked to end and given a moment;
// the timers it leaves are never called again anyway.
void stopTimerThreadAtExit() {
    juce::Thread* thread = nullptr;
    {
        const juce::ScopedLock lock(pelmorJuceTimerThreadLock);
        // Thread is the timer thread's first base: the same address.
        thread = static_cast<juce::Thread*>(pelmorJuceTimerThreadInstance);
        if (thread == nullptr || thread->getThreadName() != "JUCE Timer")
            return;
        thread->signalThreadShouldExit();
        thread->notify();
    }
    thread->waitForThreadToExit(2000);
}

// A host that exits with instances left would otherwise destroy a joinable thread (an abort).
void stopAtExit() {
    std::unique_lock<std::mutex> lock(gMutex);
    if (!gOwnThread || !gThread.joinable())
        return;
    gExiting.store(true);
    gOwnThread = false;
    if (gThread.get_id() == std::this_thread::get_id()) {
        gThread.detach();
        stopTimerThreadAtExit();
        return;
    }
    stopLoop(*gEnd);
    // A loop held by a callback that never returns is left to the process's end.
    for (int i = 0; i < 200 && !gLoopEnded.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gLoopEnded.load())
        gThread.join();
    else
        gThread.detach();
    stopTimerThreadAtExit();
}

}  // namespace

namespace JuceRuntime {

bool acquire() {
    std::unique_lock<std::mutex> lock(gMutex);
    if (gReferences > 0) {
        ++gReferences;
        return true;
    }
    // Our thread after its last reference went in this very callback: its loop ends when the
    // callback returns, and the next manager can only be made after that.
    if (tOwnMessageThread) {
        tracePrintf("JuceRuntime: acquire refused: the last reference was released in this message "
                    "callback, and the message loop ends when it returns");
        return false;
    }
    // A thread released from its own callback deletes its message manager once that callback
    // returns: the next one is made after it. Waited for unlocked, so that the callback can
    // still call in.
    while (gEnding) {
        const std::shared_ptr<cThreadEnd> ending = gEnding;
        lock.unlock();
        const bool ended = ending->waitUntilShutDown(std::chrono::seconds(5));
        lock.lock();
        if (gReferences > 0) {  // another first reference came meanwhile
            ++gReferences;
            return true;
        }
        if (!ended) {
            tracePrintf("JuceRuntime: acquire refused: the message callback that released the last "
                        "reference has not returned in 5 s");
            return false;
        }
        if (gEnding == ending)
            gEnding.reset();
    }
    gReferences = 1;
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr) {
        gOwnThread = false;
        return true;
    }
    static const bool exitHandler = std::atexit(stopAtExit) == 0;
    (void)exitHandler;
    gLoopEnded.store(false);
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    gEnd = std::make_shared<cThreadEnd>();
    gThread = std::thread(messageThreadMain, &ready, gEnd);
    started.wait();
    gOwnThread = true;
    VEMORA_TRACE("JuceRuntime: message thread started");
    return true;
}

void release() {
    // Counted as a host call, so that exit waits for a stop in progress: an instance's last
    // reference goes after its own counted call has left. Once exit has begun, JUCE's statics
    // may be gone: the thread is left to the exit handler.
    const HostCallGate::cCall call;
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gReferences <= 0 || --gReferences > 0)
            return;
        if (!gOwnThread || !call)
            return;
        gOwnThread = false;
        stopLoop(*gEnd);
        finished = std::move(gThread);
        // Joined inside the lock, so that a new first reference waits for the old thread to
        // have deleted its message manager.
        if (finished.get_id() == std::this_thread::get_id()) {
            // Released from a message callback: the loop ends once it returns.
            finished.detach();
            gEnding = gEnd;
        } else if (finished.joinable()) {
            finished.join();
        }
    }
    VEMORA_TRACE("JuceRuntime: message thread stopped");
}

int getReferenceCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gReferences;
}

bool runsOwnMessageThread() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gOwnThread;
}

bool isOwnMessageThread() { return tOwnMessageThread; }

bool waitUntilStopped(std::chrono::milliseconds limit) {
    std::shared_ptr<cThreadEnd> ending;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gReferences > 0 || gOwnThread || gExiting.load())
            return false;
        ending = gEnding;
    }
    return !ending || ending->waitUntilShutDown(limit);
}

bool ownLoopStoppedAtExit() { return gExiting.load() && gLoopEnded.load(); }

}  // namespace JuceRuntime
