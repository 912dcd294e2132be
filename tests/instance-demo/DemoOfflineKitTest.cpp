// An offline render in a plug-in host: the idle ticks that swap the kit in run on a thread of
// their own, and a block that would play before the kit is in waits for them, bounded in time.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "AEWavSample.h"
#include "DemoTestSupport.h"
#include "PelmorInstance.h"
#include "TraceLines.h"

using namespace demotest;

namespace {

constexpr int kBlock = 512;

// One host block with no events, played as a host that renders offline plays it, or as one
// that plays in real time.
void playBlock(plugrender::cPlugRenderer& renderer, bool offline)
{
    const int channels = renderer.getChannelCount();
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(kBlock));
    std::vector<float*> pointers;
    for (auto& buffer : buffers)
        pointers.push_back(buffer.data());
    cSampleReadWaitScope reads(offline);
    cKitWaitScope kit(offline);
    renderer.getPlug().process(kBlock, pointers.data(), 0, channels, 0, nullptr);
}

void playOfflineBlock(plugrender::cPlugRenderer& renderer) { playBlock(renderer, true); }

// Whether the row's name ends with the suffix and its value is not 0.
bool setRowEndingWith(Model::iStore& store, int32_t row, const char* suffix)
{
    const char* name = store.getName(row);
    const size_t length = name ? std::strlen(name) : 0, suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::strcmp(name + length - suffixLength, suffix) == 0 &&
           store.getFloat(row) != 0.0f;
}

// The "...LoadingData" rows that hold something other than 0.
int loadingRows(Model::iStore& store)
{
    int loading = 0;
    for (int32_t row = 0; row < store.getObjectCount(); ++row)
        loading += setRowEndingWith(store, row, "LoadingData") ? 1 : 0;
    return loading;
}

size_t linesWith(cTraceLines& trace, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : trace.lines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

const char kGaveUp[] = "the kit was still not in after";

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST_F(DemoTest, AnOfflineBlockWaitsForTheIdleTicksThatBringTheKitIn)
{
    boot();
    fRenderer->prepare(kRate, kBlock);
    cTraceLines trace;
    std::atomic<bool> stop{false};
    // The message thread of a host: idle ticks beside the blocks.
    std::thread ticks([&] {
        while (!stop.load()) {
            fRenderer->getPlug().idle();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    playOfflineBlock(*fRenderer);
    const int loading = loadingRows(*fRenderer->getStore());
    stop.store(true);
    ticks.join();
    EXPECT_EQ(loading, 0) << "the first block played before the kit was in";
    EXPECT_EQ(linesWith(trace, kGaveUp), 0u);
}

// With no idle tick coming (a renderer that ticks on the thread that plays), the wait runs out:
// the block plays after the limit, the trace says so, and the next block does not wait again.
// The give-up holds for that kit only: once the kit is in, a change of the kick's piece waits
// again, whether the blocks played meanwhile were offline or real-time ones.
TEST_F(DemoTest, AnOfflineBlockWhoseKitNeverComesWaitsItsLimitOnceSaysSoAndPlays)
{
    struct sCase {
        const char* between;
        bool offline;
    };
    for (const sCase& c : {sCase{"offline blocks between", true}, sCase{"real-time blocks between", false}}) {
        SCOPED_TRACE(c.between);
        boot();
        cPelmorInstance* instance = fRenderer->getInstance();
        ASSERT_NE(instance, nullptr);
        instance->setKitWaitLimit(std::chrono::milliseconds(300));
        fRenderer->prepare(kRate, kBlock);
        cTraceLines trace;
        const auto start = std::chrono::steady_clock::now();
        playOfflineBlock(*fRenderer);
        EXPECT_GE(millisecondsSince(start), 300.0);
        EXPECT_EQ(linesWith(trace, kGaveUp), 1u);
        playOfflineBlock(*fRenderer);
        // A tick that swaps the kit in asks for nothing new: still no second wait.
        fRenderer->getPlug().idle();
        playOfflineBlock(*fRenderer);
        EXPECT_EQ(linesWith(trace, kGaveUp), 1u) << "a later block waited again";

        // The kit comes in (the renderer's own ticks), and some blocks play.
        fRenderer->waitForKit();
        for (int i = 0; i < 4; ++i)
            playBlock(*fRenderer, c.offline);
        EXPECT_EQ(linesWith(trace, kGaveUp), 1u);

        // The kick's piece changes: the next offline block waits for the swap again (bounded
        // again, no tick comes).
        Model::iStore& store = *fRenderer->getStore();
        const int32_t kick = store.find("Drums_Kick_KPSelection");
        const int32_t snare = store.find("Drums_Snare_KPSelection");
        ASSERT_GE(kick, 0);
        ASSERT_GE(snare, 0);
        ASSERT_NE(store.getFloat(kick), store.getFloat(snare));
        store.setFloat(kick, store.getFloat(snare));
        const auto changed = std::chrono::steady_clock::now();
        playOfflineBlock(*fRenderer);
        EXPECT_GE(millisecondsSince(changed), 300.0) << "the block after the change did not wait";
        EXPECT_EQ(linesWith(trace, kGaveUp), 2u);
    }
}

// A request that came while a tick cleared the sampler's loading leaves "LoadingData" at 0 with
// a request the tick has not seen: the kit is not in until a tick has seen it.
TEST_F(DemoTest, AnOfflineBlockWaitsForARequestNoTickHasSeen)
{
    boot();
    cPelmorInstance* instance = fRenderer->getInstance();
    ASSERT_NE(instance, nullptr);
    instance->setKitWaitLimit(std::chrono::milliseconds(300));
    fRenderer->prepare(kRate, kBlock);
    fRenderer->waitForKit();
    Model::iStore& store = *fRenderer->getStore();
    const int32_t requests = store.find("Drums_KitRequests");
    ASSERT_GE(requests, 0);
    ASSERT_EQ(loadingRows(store), 0);
    store.setFloat(requests, store.getFloat(requests) + 1.0f);
    cTraceLines trace;
    const auto start = std::chrono::steady_clock::now();
    playOfflineBlock(*fRenderer);
    EXPECT_GE(millisecondsSince(start), 300.0) << "the block did not wait";
    EXPECT_EQ(linesWith(trace, kGaveUp), 1u);

    // A tick sees the request (nothing is left to swap in): the kit is in again.
    fRenderer->getPlug().idle();
    EXPECT_EQ(store.getFloat(store.find("Drums_LoadedRequests")), store.getFloat(requests));
    EXPECT_EQ(loadingRows(store), 0);
}
