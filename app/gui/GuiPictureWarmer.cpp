#include "GuiPictureWarmer.h"

#include <pthread.h>

#include <chrono>
#include <system_error>

#include "LogUtils.h"
#include "PelmorGlobals.h"

void cGuiPictureWarmer::start(std::vector<std::shared_ptr<iSharedUserResource>> entries,
                              std::function<bool()> hasRoom) {
    stop();
    fStop.store(false);
    fDone.store(false);
    try {
        fThread = std::thread([this, entries = std::move(entries), hasRoom = std::move(hasRoom)] {
            pthread_setname_np(pthread_self(), "pelmor-pictures");
            for (const std::shared_ptr<iSharedUserResource>& entry : entries) {
                if (fStop.load() || (hasRoom && !hasRoom()))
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
            fDone.store(true);
        });
    } catch (const std::system_error&) {
        // No thread to spare: the draws load what they need, as without a warm-up.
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
