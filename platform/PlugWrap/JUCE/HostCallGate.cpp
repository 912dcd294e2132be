#include "HostCallGate.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <juce_core/juce_core.h>

#include "app/resources/ProductConstants.h"

namespace HostCallGate {

namespace {

std::atomic<int> gInside{0};
std::atomic<bool> gExiting{false};

// Bounded: a call that never returns (a hung file read) does not hang the host's exit.
constexpr std::chrono::seconds kExitWait{5};

// A function-local static: its destructor is registered with this library's handle, so it runs
// at exit, or at unload (no call is inside then), and leaves no handler behind in an unloaded
// library. A library loaded again starts with fresh state.
struct cExitHold {
    explicit cExitHold(bool first)
    {
        // Statics made on first use go before the waits registered ahead of them: those an
        // instance reads as it opens, and the framework's record of its threads (made by the
        // first of its threads, the timer thread, which an open instance starts at any time),
        // are made here, so that they go after every wait and exit during the first opening
        // finds them whole.
        if (!first)
            return;
        (void)juce::Thread::getCurrentThread();
        (void)getOnlineInstallerName();
        (void)getManufacturerName();
        (void)getPluginName();
        (void)getVersionString();
        (void)getProductId();
    }

    ~cExitHold()
    {
        gExiting.store(true);
        // A thread that exits from inside a call of ours would wait for itself: only the bound.
        const auto until = std::chrono::steady_clock::now() + kExitWait;
        while (gInside.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

}  // namespace

void holdExitForCalls(eStage stage)
{
    switch (stage) {
    case eStage::kEntry: {
        static cExitHold hold{true};
        (void)hold;
        break;
    }
    case eStage::kRuntimeUp: {
        static cExitHold hold{false};
        (void)hold;
        break;
    }
    case eStage::kInstanceMade: {
        static cExitHold hold{false};
        (void)hold;
        break;
    }
    }
}

bool enter() noexcept
{
    gInside.fetch_add(1);
    if (!gExiting.load())
        return true;
    gInside.fetch_sub(1);
    return false;
}

void leave() noexcept
{
    gInside.fetch_sub(1);
}

}  // namespace HostCallGate
