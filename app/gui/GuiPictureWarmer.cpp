#include "GuiPictureWarmer.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <system_error>

#include "LogUtils.h"
#include "PelmorGlobals.h"

namespace {

// A host may quit with instances alive: the process's static objects then go while a warm-up
// may still be decoding with them. The exit handler stops every warm-up between two loads and
// waits for the load under way.
std::atomic<bool> gExiting{false};
std::atomic<int> gActive{0};

void stopWarmUpsAtExit() {
    gExiting.store(true);
    for (int i = 0; i < 2000 && gActive.load() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

void cGuiPictureWarmer::start(std::vector<std::shared_ptr<iSharedUserResource>> entries,
                              std::function<bool()> hasRoom) {
    stop();
    // Registered once the cache's objects exist, so it runs before they are destroyed.
    static const bool exitHandler = std::atexit(stopWarmUpsAtExit) == 0;
    (void)exitHandler;
    // Counted before the check: the exit handler then either sees this warm-up or it sees the
    // flag, never neither.
    gActive.fetch_add(1);
    if (gExiting.load()) {
        gActive.fetch_sub(1);
        return;
    }
    fStop.store(false);
    fDone.store(false);
    try {
        fThread = std::thread([this, entries = std::move(entries), hasRoom = std::move(hasRoom)]() mutable {
            pthread_setname_np(pthread_self(), "pelmor-pictures");
            for (const std::shared_ptr<iSharedUserResource>& entry : entries) {
                if (fStop.load() || gExiting.load() || !hasRoom())
                    break;
                // A picture that does not load is traced by its loader and tried again by the
                // draw that needs it; nothing of it may end this thread.
                try {
                    if (entry)
                        entry->getResource(false);
                } catch (...) {
                    tracePrintf("Picture warm-up: %s did not load", entry->getSpec().c_str());
                }
            }
            // Nothing of the cache is held once the exit handler hears the thread is done.
            entries.clear();
            hasRoom = nullptr;
            fDone.store(true);
            gActive.fetch_sub(1);
        });
    } catch (const std::system_error&) {
        // No thread to spare: the draws load what they need, as without a warm-up.
        gActive.fetch_sub(1);
        fDone.store(true);
    }
}

void cGuiPictureWarmer::stop() {
    fStop.store(true);
    if (fThread.joinable())
        fThread.join();
}

bool cGuiPictureWarmer::waitUntilDone(int32_t milliseconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!fDone.load()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
