#include "JuceRuntime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <juce_events/juce_events.h>

#include "Alert.h"
#include "LogUtils.h"
#include "X11KeyState.h"
#include "platform/common/gui/AlertWindowHandler.h"

namespace {

std::mutex gMutex;
int gReferences = 0;
bool gOwnThread = false;
std::thread gThread;
// The exit handler stops the loop and leaves JUCE's objects to the process's end.
std::atomic<bool> gExiting{false};
std::atomic<bool> gLoopEnded{false};
thread_local bool tOwnMessageThread = false;

void messageThreadMain(std::promise<void>* ready) {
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
    if (!gExiting.load())
        juce::shutdownJuce_GUI();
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
        return;
    }
    if (juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating())
        manager->stopDispatchLoop();
    // A loop held by a callback that never returns is left to the process's end.
    for (int i = 0; i < 200 && !gLoopEnded.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (gLoopEnded.load())
        gThread.join();
    else
        gThread.detach();
}

}  // namespace

namespace JuceRuntime {

void acquire() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gReferences++ > 0)
        return;
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr) {
        gOwnThread = false;
        return;
    }
    static const bool exitHandler = std::atexit(stopAtExit) == 0;
    (void)exitHandler;
    gLoopEnded.store(false);
    std::promise<void> ready;
    std::future<void> started = ready.get_future();
    gThread = std::thread(messageThreadMain, &ready);
    started.wait();
    gOwnThread = true;
    VEMORA_TRACE("JuceRuntime: message thread started");
}

void release() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (gReferences <= 0 || --gReferences > 0)
            return;
        if (!gOwnThread)
            return;
        gOwnThread = false;
        if (juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating())
            manager->stopDispatchLoop();
        finished = std::move(gThread);
        // Joined inside the lock, so that a new first reference waits for the old thread to
        // have deleted its message manager.
        if (finished.get_id() == std::this_thread::get_id())
            finished.detach();  // released from a message callback: the loop ends by itself
        else if (finished.joinable())
            finished.join();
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

bool ownLoopStoppedAtExit() { return gExiting.load() && gLoopEnded.load(); }

}  // namespace JuceRuntime
