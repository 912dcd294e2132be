// The count of host calls inside the library, each thread's own in a fixed table (no
// thread-local storage): a thread's depth follows its nested calls and its calls out to the host,
// its slot is freed with its last call (threads that come and go do not fill the table), and a
// thread that finds the table full still counts in the shared count; a signal whose handler exits
// as a call looks for its slot finds no call of another thread inside. Exit itself (refusing,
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

TEST(HostCalls, NestedCallsAndACallOutToTheHostMoveTheThreadsOwnDepthWithTheSharedCount)
{
    const int before = hostcalls::inside();
    {
        const hostcalls::sTicket outer = hostcalls::enter();
        ASSERT_TRUE(outer.inside);
        const hostcalls::sTicket inner = hostcalls::enter();
        EXPECT_EQ(hostcalls::ownDepth(), 2);
        EXPECT_EQ(hostcalls::inside(), before + 2);
        {
            const hostcalls::cOutInHost out;
            EXPECT_EQ(hostcalls::ownDepth(), 0);
            EXPECT_EQ(hostcalls::ownOut(), 1);
            EXPECT_EQ(hostcalls::inside(), before);
            // The host calls back in from its callback, and returns.
            const hostcalls::sTicket back = hostcalls::enter();
            EXPECT_EQ(hostcalls::ownDepth(), 1);
            hostcalls::leave(back);
            EXPECT_EQ(hostcalls::ownDepth(), 0);
        }
        EXPECT_EQ(hostcalls::ownDepth(), 2);
        EXPECT_EQ(hostcalls::ownOut(), 0);
        EXPECT_EQ(hostcalls::inside(), before + 2);
        hostcalls::leave(inner);
        hostcalls::leave(outer);
    }
    EXPECT_EQ(hostcalls::ownDepth(), 0);
    EXPECT_EQ(hostcalls::inside(), before);
    EXPECT_EQ(hostcalls::ownSlot(hostcalls::self()), -1) << "the slot outlived the thread's last call";
    // Outside any call, a call out to the host is nobody's.
    {
        const hostcalls::cOutInHost out;
        EXPECT_EQ(hostcalls::outInHost(), 0);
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

TEST(HostCalls, AThreadThatFindsTheTableFullStillCountsInTheSharedCount)
{
    const int before = hostcalls::inside();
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
        EXPECT_EQ(hostcalls::inside(), before + int(hostcalls::kDepthSlots) + 1);
        hostcalls::leave(call);
    }
    release.store(true);
    for (auto& t : holders)
        t.join();
    EXPECT_EQ(hostcalls::inside(), before);
    EXPECT_EQ(ownDepthInACallOnANewThread(), 1) << "the slots were not freed";
}

// What exit would wait for, seen from a signal handler: the calls inside less the thread's own.
std::atomic<bool> gScanning{false};
std::atomic<int> gOthersSeen{-1000};

void lookAsExitWould(int)
{
    gOthersSeen.store(hostcalls::inside() - hostcalls::ownDepth());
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
    struct sigaction action{};
    struct sigaction before{};
    action.sa_handler = &lookAsExitWould;
    ::sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
    const int othersBefore = hostcalls::inside();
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
    ::sigaction(SIGUSR1, &before, nullptr);
    ASSERT_NE(gOthersSeen.load(), -1000) << "the handler never ran";
    EXPECT_EQ(gOthersSeen.load(), othersBefore);
    EXPECT_EQ(hostcalls::inside(), othersBefore);
}

}  // namespace hostcallstest
