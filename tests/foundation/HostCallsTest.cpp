// The count of host calls inside the library, each thread's own in a fixed table (no
// thread-local storage): a thread's depth follows its nested calls and its calls out to the host,
// its slot is freed with its last call (threads that come and go do not fill the table), and a
// thread that finds the table full still counts in the shared count; a signal whose handler exits
// as a call looks for its slot, or right after its count moved, finds no call of another thread. Exit itself (refusing,
// closing, a call that comes back late) runs in the plug-in hosts' child processes.
#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/common/HostCalls.h"

namespace hostcallstest {

// What exit on another thread would wait for: the calls inside and out in the host of the
// threads other than that one.
struct sOthers {
    int inside = -1;
    int out = -1;
};
sOthers seenFromAnotherThread()
{
    sOthers seen;
    std::thread([&seen] { seen = {hostcalls::othersInside(), hostcalls::othersOut()}; }).join();
    return seen;
}

TEST(HostCalls, NestedCallsAndACallOutToTheHostMoveTheThreadsOwnCountsAsOtherThreadsSeeThem)
{
    const sOthers before = seenFromAnotherThread();
    const int othersBefore = hostcalls::othersInside();
    {
        const hostcalls::sTicket outer = hostcalls::enter();
        ASSERT_TRUE(outer.inside);
        const hostcalls::sTicket inner = hostcalls::enter();
        EXPECT_EQ(hostcalls::ownDepth(), 2);
        EXPECT_EQ(seenFromAnotherThread().inside, before.inside + 2);
        {
            const hostcalls::cOutInHost out;
            EXPECT_EQ(hostcalls::ownDepth(), 0);
            EXPECT_EQ(hostcalls::ownOut(), 1);
            EXPECT_EQ(seenFromAnotherThread().inside, before.inside);
            EXPECT_EQ(seenFromAnotherThread().out, before.out + 1);
            // The host calls back in from its callback, and returns.
            const hostcalls::sTicket back = hostcalls::enter();
            EXPECT_EQ(hostcalls::ownDepth(), 1);
            hostcalls::leave(back);
            EXPECT_EQ(hostcalls::ownDepth(), 0);
        }
        EXPECT_EQ(hostcalls::ownDepth(), 2);
        EXPECT_EQ(hostcalls::ownOut(), 0);
        EXPECT_EQ(seenFromAnotherThread().inside, before.inside + 2);
        EXPECT_EQ(seenFromAnotherThread().out, before.out);
        // The thread's own calls are never another thread's to itself.
        EXPECT_EQ(hostcalls::othersInside(), othersBefore);
        hostcalls::leave(inner);
        hostcalls::leave(outer);
    }
    EXPECT_EQ(hostcalls::ownDepth(), 0);
    EXPECT_EQ(seenFromAnotherThread().inside, before.inside);
    EXPECT_EQ(hostcalls::ownSlot(hostcalls::self()), -1) << "the slot outlived the thread's last call";
    // Outside any call, a call out to the host is nobody's.
    {
        const hostcalls::cOutInHost out;
        EXPECT_EQ(seenFromAnotherThread().out, before.out);
    }
}

// The own depth a new thread sees inside one call of its own.
int ownDepthInACallOnANewThread()
{
    int depth = -1;
    std::thread([&depth] {
        const hostcalls::sTicket call = hostcalls::enter();
        depth = hostcalls::ownDepth();
        hostcalls::leave(call);
    }).join();
    return depth;
}

// Its calls count for exit on any thread, its own too.
TEST(HostCalls, AThreadThatFindsTheTableFullStillCountsInTheSharedCount)
{
    const int before = hostcalls::othersInside();
    std::atomic<size_t> holding{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> holders;
    for (size_t i = 0; i < hostcalls::kDepthSlots; ++i)
        holders.emplace_back([&] {
            const hostcalls::sTicket call = hostcalls::enter();
            ++holding;
            while (!release.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            hostcalls::leave(call);
        });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (holding.load() < hostcalls::kDepthSlots && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(holding.load(), hostcalls::kDepthSlots);
    {
        const hostcalls::sTicket call = hostcalls::enter();
        EXPECT_TRUE(call.inside);
        EXPECT_EQ(call.slot, -1);
        EXPECT_EQ(hostcalls::ownDepth(), 0);
        EXPECT_EQ(hostcalls::othersInside(), before + int(hostcalls::kDepthSlots) + 1);
        hostcalls::leave(call);
    }
    release.store(true);
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(hostcalls::othersInside(), before);
    EXPECT_EQ(ownDepthInACallOnANewThread(), 1) << "the slots were not freed";
}

// A signal's handler for the scope; the one before is put back after.
class cScopedHandler {
public:
    cScopedHandler(int signal, void (*handler)(int)) : fSignal(signal)
    {
        struct sigaction action{};
        action.sa_handler = handler;
        ::sigemptyset(&action.sa_mask);
        fSet = ::sigaction(signal, &action, &fBefore) == 0;
    }
    ~cScopedHandler()
    {
        if (fSet)
            ::sigaction(fSignal, &fBefore, nullptr);
    }
    cScopedHandler(const cScopedHandler&) = delete;
    cScopedHandler& operator=(const cScopedHandler&) = delete;
    bool set() const { return fSet; }

private:
    const int fSignal;
    struct sigaction fBefore {};
    bool fSet = false;
};

// What exit would wait for, seen from a signal handler: the other threads' calls inside.
std::atomic<bool> gScanning{false};
std::atomic<int> gOthersSeen{-1000};

void lookAsExitWould(int)
{
    gOthersSeen.store(hostcalls::othersInside());
}

// Holds the call where it looks for its thread's slot until the handler has looked (bounded).
void holdTheScan()
{
    gScanning.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gOthersSeen.load() == -1000 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// A host's quit handler (exit on whichever thread the signal lands) that runs while a call looks
// for its slot: were the call counted by then in the shared count but not as the thread's own,
// exit would wait its whole bound for a call that can only go on once exit returns.
TEST(HostCalls, AQuitSignalAsACallLooksForItsSlotFindsNoCallOfAnotherThreadInside)
{
    const cScopedHandler handler(SIGUSR1, &lookAsExitWould);
    ASSERT_TRUE(handler.set());
    const int othersBefore = hostcalls::othersInside();
    hostcalls::state().beforeScan.store(&holdTheScan);
    std::thread caller([] {
        const hostcalls::sTicket call = hostcalls::enter();
        hostcalls::leave(call);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gScanning.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gScanning.load());
    ASSERT_EQ(::pthread_kill(caller.native_handle(), SIGUSR1), 0);
    caller.join();
    hostcalls::state().beforeScan.store(nullptr);
    ASSERT_NE(gOthersSeen.load(), -1000) << "the handler never ran";
    EXPECT_EQ(gOthersSeen.load(), othersBefore);
    EXPECT_EQ(hostcalls::othersInside(), othersBefore);
}

// What exit would wait for, seen from a quit signal's handler right after a call's count moved,
// at each step of a call that goes out to the host and back.
sOthers gSeenAfter[4] = {{-1000, -1000}, {-1000, -1000}, {-1000, -1000}, {-1000, -1000}};
std::atomic<int> gStep{-1};

void lookAfterTheStep(int)
{
    gSeenAfter[gStep.load()] = {hostcalls::othersInside(), hostcalls::othersOut()};
}

void quitSignalAfter(hostcalls::eStep step)
{
    gStep.store(static_cast<int>(step));
    ::pthread_kill(::pthread_self(), SIGUSR2);
}

// A call counted in two places (a shared count and the thread's own) leaves a window between the
// two updates where exit on that thread takes its own call for another thread's, and waits its
// whole bound for it.
TEST(HostCalls, AQuitSignalRightAfterACallsCountMovesFindsNoCallOfAnotherThread)
{
    const cScopedHandler handler(SIGUSR2, &lookAfterTheStep);
    ASSERT_TRUE(handler.set());
    const sOthers others{hostcalls::othersInside(), hostcalls::othersOut()};
    hostcalls::state().afterCount.store(&quitSignalAfter);
    std::thread([] {
        const hostcalls::sTicket call = hostcalls::enter();
        {
            const hostcalls::cOutInHost out;
        }
        hostcalls::leave(call);
    }).join();
    hostcalls::state().afterCount.store(nullptr);
    const struct {
        hostcalls::eStep step;
        const char* name;
    } steps[] = {{hostcalls::eStep::kEntered, "entering"},
                 {hostcalls::eStep::kWentOut, "going out to the host"},
                 {hostcalls::eStep::kCameBack, "coming back from the host"},
                 {hostcalls::eStep::kLeft, "leaving"}};
    for (const auto& s : steps) {
        const sOthers& seen = gSeenAfter[static_cast<int>(s.step)];
        EXPECT_EQ(seen.inside, others.inside) << s.name << ": calls of other threads inside";
        EXPECT_EQ(seen.out, others.out) << s.name << ": calls of other threads out in the host";
    }
}

}  // namespace hostcallstest
