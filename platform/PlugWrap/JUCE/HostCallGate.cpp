#include "HostCallGate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <juce_core/juce_core.h>

#include "FileWaits.h"
#include "app/resources/ProductConstants.h"

namespace HostCallGate {

namespace {

std::atomic<int> gInside{0};
std::atomic<bool> gExiting{false};
// The calling thread's calls inside, so that exit (which may come from inside one of them: a
// host callback that quits, a signal handler on the audio thread) waits only for the others'.
// Initial-exec: reading and writing it never allocates nor locks, on any thread.
__attribute__((tls_model("initial-exec"))) thread_local int tInside = 0;
// Once one stage's wait gave up on a call, the later stages do not wait for it again.
std::atomic<bool> gGaveUp{false};

// Bounded: a call that never returns does not hang the host's exit. A call that only waits on
// a file that does not answer (a hung share) is waited for a shorter while.
constexpr std::chrono::seconds kExitWait{30};
constexpr std::chrono::seconds kFileWaitGrace{5};

// From exit's handlers: refuses the calls that come from now on and waits for those inside.
void waitForCallsAtExit()
{
    gExiting.store(true);
    filewaits::noteExiting();
    // The exiting thread's own calls never leave while it runs exit: only the other threads'
    // are waited for, while they work, however slowly (a loaded machine, a sanitizer).
    const int own = tInside;
    const auto start = std::chrono::steady_clock::now();
    auto working = start;
    uint64_t progress = filewaits::progress();
    while (gInside.load() > own && !gGaveUp.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (filewaits::waiting() < gInside.load() - own || filewaits::progress() != progress) {
            working = now;
            progress = filewaits::progress();
        }
        if (now - start >= kExitWait || now - working >= kFileWaitGrace)
            gGaveUp.store(true);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Made as the library loads, so that exit waits for the calls inside however early it comes (a
// host whose first call, on another thread, is still making the first instance). The
// framework's record of its threads is made first, so that it goes after this wait.
struct cExitSentinel {
    cExitSentinel() { (void)juce::Thread::getCurrentThread(); }
    ~cExitSentinel() { waitForCallsAtExit(); }
} gExitSentinel;

// The framework keeps the record of its threads in an object that its last user frees, behind a
// static pointer that exit destroys: a framework thread that starts after that (a timer that an
// instance still opening starts) would use it freed. This thread, parked until the library
// unloads, is a user that never lets go during exit. Left to the process's end then.
class cThreadRecordKeeper : public juce::Thread {
public:
    cThreadRecordKeeper() : juce::Thread("pelmor-keeper") {}
    void run() override
    {
        // The framework took this thread's hold on its record before calling here.
        fHolding.store(true);
        while (!threadShouldExit())
            wait(-1);
    }
    // Once it holds the record (a thread may start long after it is made on a busy machine).
    bool holding(std::chrono::milliseconds limit) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!fHolding.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return fHolding.load();
    }

private:
    std::atomic<bool> fHolding{false};
};
cThreadRecordKeeper* gKeeper = nullptr;

// A function-local static: its destructor is registered with this library's handle, so it runs
// at exit, or at unload (no call is inside then), and leaves no handler behind in an unloaded
// library. A library loaded again starts with fresh state.
struct cExitHold {
    explicit cExitHold(bool first)
    {
        // Statics made on first use go before the waits registered ahead of them: those an
        // instance reads as it opens are made here, so that they go after every wait and exit
        // during the first opening finds them whole.
        if (!first)
            return;
        gKeeper = new cThreadRecordKeeper;
        if (!gKeeper->startThread()) {
            delete gKeeper;
            gKeeper = nullptr;
        } else {
            (void)gKeeper->holding(std::chrono::seconds(10));
        }
        (void)getOnlineInstallerName();
        (void)getManufacturerName();
        (void)getPluginName();
        (void)getVersionString();
        (void)getProductId();
    }

    ~cExitHold() { waitForCallsAtExit(); }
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

void waitForCallsInside()
{
    waitForCallsAtExit();
}

void releaseAtUnload()
{
    if (!gKeeper)
        return;
    gKeeper->signalThreadShouldExit();
    gKeeper->notify();
    gKeeper->stopThread(5000);
    delete gKeeper;
    gKeeper = nullptr;
}

// The thread's own depth counts a call only while the shared count does: a handler that exits
// between the two (a signal) waits for its own call rather than going past another's.
bool enter() noexcept
{
    gInside.fetch_add(1);
    if (!gExiting.load()) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        ++tInside;
        return true;
    }
    gInside.fetch_sub(1);
    return false;
}

bool exiting() noexcept
{
    return gExiting.load();
}

void leave() noexcept
{
    --tInside;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    gInside.fetch_sub(1);
}

}  // namespace HostCallGate
