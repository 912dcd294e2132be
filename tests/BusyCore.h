#pragma once
// Runs what a test starts on one processor, optionally shared with a thread that spins on it:
// the calling thread is pinned (a child process it forks inherits that), and the busy thread is
// pinned beside it. The destructor stops the spinning and gives the thread its processors back.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "ToolRun.h"
#include "WavChannels.h"

namespace busycore {

class cPinnedToOneCore {
public:
    explicit cPinnedToOneCore(bool busy)
    {
        fPinned = sched_getaffinity(0, sizeof fPrevious, &fPrevious) == 0;
        if (!fPinned)
            return;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &fPrevious)) {
                fCpu = cpu;
                break;
            }
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(fCpu, &one);
        fPinned = fCpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
        // Created after the pin: the spinning thread shares the one processor.
        if (fPinned && busy)
            fSpinner = std::thread([this] {
                while (!fStop.load(std::memory_order_relaxed))
                    fSpins.fetch_add(1, std::memory_order_relaxed);
            });
    }
    ~cPinnedToOneCore()
    {
        fStop.store(true);
        if (fSpinner.joinable())
            fSpinner.join();
        if (fPinned)
            sched_setaffinity(0, sizeof fPrevious, &fPrevious);
    }
    cPinnedToOneCore(const cPinnedToOneCore&) = delete;
    cPinnedToOneCore& operator=(const cPinnedToOneCore&) = delete;

    bool pinned() const { return fPinned; }
    // How far the busy thread got: above 0 once it has run beside what the test started.
    long spins() const { return fSpins.load(); }

private:
    cpu_set_t fPrevious{};
    bool fPinned = false;
    int fCpu = -1;
    std::atomic<bool> fStop{false};
    std::atomic<long> fSpins{0};
    std::thread fSpinner;
};

// Sets an environment variable while the object lives (a child started meanwhile inherits it),
// then puts back what was there.
class cScopedVariable {
public:
    cScopedVariable(const char* name, const std::string& value) : fName(name)
    {
        const char* was = std::getenv(name);
        fHad = was != nullptr;
        if (fHad)
            fWas = was;
        ::setenv(name, value.c_str(), 1);
    }
    ~cScopedVariable()
    {
        if (fHad)
            ::setenv(fName.c_str(), fWas.c_str(), 1);
        else
            ::unsetenv(fName.c_str());
    }
    cScopedVariable(const cScopedVariable&) = delete;
    cScopedVariable& operator=(const cScopedVariable&) = delete;

private:
    std::string fName, fWas;
    bool fHad = false;
};

// The plug-in's test seam that makes each sample's first read slower, here by 5 ms: the demo
// kit's some 400 heads then take two seconds or more to come in, so a host that plays at once
// starts while the kit is still loading, however fast the machine is.
constexpr const char* kSampleLoadDelayVariable = "PELMOR_TEST_SAMPLE_LOAD_DELAY_MS";
constexpr const char* kSampleLoadDelay = "5";
// The least time from loading to the first block that shows a host waited for the slowed kit
// (400 heads of 5 ms are 2 s; a host that did not wait plays its first block after about 1 s on
// a quiet machine).
constexpr double kSlowedKitSeconds = 1.8;

// The seconds of a host tool's line "first block S s after loading"; -1 when absent.
inline double firstBlockSeconds(const std::string& out)
{
    const size_t at = out.find("first block ");
    return at == std::string::npos ? -1.0 : std::atof(out.c_str() + at + 12);
}

// A count from the environment (at least 1), for running a comparison many times by hand.
inline int repeatsFromEnvironment(const char* name, int fallback = 1)
{
    const char* text = std::getenv(name);
    const int n = text ? std::atoi(text) : fallback;
    return n >= 1 ? n : fallback;
}

// Runs a host tool once per block size, first on a quiet processor and then on one a busy thread
// shares, as often as PELMOR_OFFLINE_REPEATS says (default once), and expects what it wrote to
// gotPath, after the latency that latencyOf reads from its output, to be want frame for frame.
// The plug-in's sample loads are slowed, so the kit is not in at the first block: only a host
// whose plug-in waits for it gets the same render.
template <typename RunHost, typename LatencyOf>
void expectTheSameRenderOnAQuietAndABusyCore(const std::vector<std::vector<float>>& want, const std::string& gotPath,
                                            std::initializer_list<const char*> blocks, RunHost runHost,
                                            LatencyOf latencyOf)
{
    const int repeats = repeatsFromEnvironment("PELMOR_OFFLINE_REPEATS");
    const cScopedVariable slowLoads(kSampleLoadDelayVariable, kSampleLoadDelay);
    for (int run = 0; run < repeats; ++run)
        for (const bool busy : {false, true})
            for (const char* block : blocks) {
                SCOPED_TRACE(std::string(busy ? "busy" : "quiet") + " core, block " + block + ", run " +
                             std::to_string(run + 1));
                toolrun::sRun h;
                {
                    cPinnedToOneCore core(busy);
                    ASSERT_TRUE(core.pinned());
                    h = runHost(block);
                    if (busy) {
                        EXPECT_GT(core.spins(), 0);
                    }
                }
                ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
                // Else the kit was in before the first block, and a host that never waits would pass.
                EXPECT_GE(firstBlockSeconds(h.out), kSlowedKitSeconds) << h.out;
                const int latency = latencyOf(h.out);
                ASSERT_GE(latency, 0) << h.out;
                const toolrun::sFrameComparison c =
                    toolrun::compareLagging(want, toolrun::readWavChannels(gotPath), size_t(latency));
                ASSERT_GT(c.frames, 48000u);
                EXPECT_EQ(c.differing, 0u) << "of " << c.frames << " frames, from frame " << c.first;
                EXPECT_GT(c.peak, 0.01f);
            }
}

}  // namespace busycore
