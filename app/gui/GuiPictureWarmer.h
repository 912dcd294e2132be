#pragma once
// Loads a window's pictures and fonts on a thread of its own once the script has booted, so
// that the first draw at a resolution (the double-resolution pictures of a HiDPI screen above
// all) finds them decoded instead of decoding them on the host's message thread. A draw that
// needs an entry being loaded waits on that entry's own lock for the rest of that one load.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class iSharedUserResource;

class cGuiPictureWarmer {
public:
    cGuiPictureWarmer() = default;
    ~cGuiPictureWarmer() { stop(); }
    cGuiPictureWarmer(const cGuiPictureWarmer&) = delete;
    cGuiPictureWarmer& operator=(const cGuiPictureWarmer&) = delete;

    // Loads the entries in their order, one after the other, as long as hasRoom() (called
    // before each load on the warming thread) says the cache has room for more. An earlier
    // warm-up is stopped first. Once the process has begun to exit, none starts and a running
    // one stops after its load under way.
    void start(std::vector<std::shared_ptr<iSharedUserResource>> entries,
               std::function<bool()> hasRoom);
    // Stops after the load under way and waits for that; the entries are let go.
    void stop();
    // True once the warm-up has ended (or none was started), waiting at most the given time.
    bool waitUntilDone(int32_t milliseconds) const;

private:
    std::thread fThread;
    std::atomic<bool> fStop{false};
    std::atomic<bool> fDone{true};
};
