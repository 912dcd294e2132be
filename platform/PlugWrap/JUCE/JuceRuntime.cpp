#include "JuceRuntime.h"

#include <future>
#include <mutex>
#include <thread>

#include <juce_events/juce_events.h>

#include "LogUtils.h"

namespace {

std::mutex gMutex;
int gReferences = 0;
bool gOwnThread = false;
std::thread gThread;

void messageThreadMain(std::promise<void>* ready) {
    juce::initialiseJuce_GUI();  // the message manager takes this thread as its own
    juce::MessageManager* manager = juce::MessageManager::getInstance();
    ready->set_value();
    manager->runDispatchLoop();
    juce::shutdownJuce_GUI();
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

}  // namespace JuceRuntime
