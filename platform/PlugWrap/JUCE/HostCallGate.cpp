#include "HostCallGate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include <unistd.h>

#include <juce_core/juce_core.h>

#include "FileWaits.h"
#include "app/resources/ProductConstants.h"

namespace HostCallGate {

namespace {

// Once one stage's wait gave up on a call, the later stages do not wait for it again.
std::atomic<bool> gGaveUp{false};

// What exit leaves to the process's end (see eKept).
std::atomic<eKept> gKept{eKept::kNothing};

// The process that loaded the library: a child forked from it has none of its threads, and
// inherits counts of calls that will never leave.
const pid_t gLoadedBy = ::getpid();

// Bounded: a call that never returns does not hang the host's exit. A call that only waits on
// a file that does not answer (a hung share) is waited for a shorter while, and a call out in
// the host's code (a callback of ours) shorter still: it comes back at once, or it waits on the
// host, perhaps on a lock the exiting thread holds (a host that stops its engine under its lock).
constexpr std::chrono::seconds kExitWait{30};
constexpr std::chrono::seconds kFileWaitGrace{5};
constexpr std::chrono::milliseconds kOutInHostGrace{300};

// From exit's handlers: refuses the calls that come from now on and waits for those inside.
void waitForCallsAtExit()
{
    hostcalls::noteExiting();
    filewaits::noteExiting();
    if (gKept.load() != eKept::kNothing)
        return;
    // A forked child waits for nothing of its parent's, and stops no thread it does not have.
    if (::getpid() != gLoadedBy) {
        gKept.store(eKept::kEverything);
        return;
    }
    // The exiting thread's own calls never leave while it runs exit: only the other threads'
    // are waited for, while they work, however slowly (a loaded machine, a sanitizer). Calls
    // out in the host only get a short while to come back in (a host that joins its audio
    // thread at exit needs its call to end); after that, those still out stay out.
    const auto start = std::chrono::steady_clock::now();
    auto working = start;
    auto lastInside = start;
    uint64_t progress = filewaits::progress();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const int others = hostcalls::othersInside();
        if (others > 0)
            lastInside = now;
        else
            working = now;
        // Once closed (an earlier stage's wait), those still out stay out.
        const bool outComing = !hostcalls::closed() && hostcalls::othersOut() > 0 && now - lastInside < kOutInHostGrace;
        if (gGaveUp.load() || (others <= 0 && !outComing)) {
            if (!hostcalls::close() && !gGaveUp.load())
                continue;  // one came back in as exit closed: it is waited for
            // A call still out goes on when it comes back, into what the library's statics
            // hold, as does a reader of ours at work (a read that answers late returns into
            // them): they are left to the process's end.
            if (hostcalls::othersOut() > 0 || filewaits::ownWork() > 0)
                gKept.store(eKept::kStatics);
            return;
        }
        if (filewaits::waiting() < others || filewaits::progress() != progress) {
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

bool exiting() noexcept
{
    return hostcalls::exiting();
}

eKept keptAtExit() noexcept
{
    return gKept.load();
}

}  // namespace HostCallGate
