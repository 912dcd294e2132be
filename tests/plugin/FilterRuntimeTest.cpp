// The filter in a process with no JUCE loop of its own: idle ticks arrive on our message
// thread, and the last filter gone leaves no thread behind.
#include <chrono>
#include <filesystem>
#include <thread>

#include "PluginTestSupport.h"
#include "platform/PlugWrap/JUCE/IdleHandler.h"

using namespace plugintest;

namespace {

size_t threadCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

bool waitFor(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(FilterRuntime, IdleTicksReachEveryInstanceAndTheLastOneLeavesNoThread) {
    ASSERT_EQ(JuceRuntime::getReferenceCount(), 0);
    const size_t threadsBefore = threadCount();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        sProductLog first, second;
        first.idleRate = 100.0f;
        auto a = std::make_unique<JuceWrapFilter>(fakeFactory(first));
        auto b = std::make_unique<JuceWrapFilter>(fakeFactory(second));
        EXPECT_TRUE(JuceRuntime::runsOwnMessageThread());
        EXPECT_EQ(cIdleHandler::process().getIdlerCount(), 2u);
        EXPECT_DOUBLE_EQ(cIdleHandler::process().getPeriodMs(), 10.0);  // the first one's rate
        EXPECT_TRUE(waitFor([&] { return first.idleCalls.load() >= 3 && second.idleCalls.load() >= 3; }));
        a.reset();
        const int secondCalls = second.idleCalls.load();
        EXPECT_TRUE(waitFor([&] { return second.idleCalls.load() > secondCalls; }));
        const int firstCalls = first.idleCalls.load();
        b.reset();
        EXPECT_EQ(first.idleCalls.load(), firstCalls);  // no tick after unregistering
        EXPECT_FALSE(cIdleHandler::process().isRunning());
        EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
        EXPECT_FALSE(JuceRuntime::runsOwnMessageThread());
        // A joined thread may stay listed in /proc for a moment.
        EXPECT_TRUE(waitFor([&] { return threadCount() == threadsBefore; }))
            << threadCount() << " threads, " << threadsBefore << " before";
    }
}

// In a process that has a message manager already (a host built on the framework) that one
// serves and no thread of ours is started.
TEST(FilterRuntime, AnExistingMessageManagerIsUsedAsItIs) {
    {
        juce::ScopedJuceInitialiser_GUI hostsOwn;
        const size_t threadsBefore = threadCount();
        JuceRuntime::acquire();
        EXPECT_FALSE(JuceRuntime::runsOwnMessageThread());
        EXPECT_EQ(threadCount(), threadsBefore);
        JuceRuntime::release();
        EXPECT_NE(juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    }
    // Once it is gone, the next first reference starts our own again.
    JuceRuntime::acquire();
    EXPECT_TRUE(JuceRuntime::runsOwnMessageThread());
    JuceRuntime::release();
    EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
}
