// The log says when a kit that was loading is in: in a host that never says it renders offline
// (Ardour's VST2 host), that line is what a user, or a test, waits for before an export. It
// comes once per load, at the idle tick that brings the kit in: never while the kit loads.
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "DemoTestSupport.h"
#include "TraceLines.h"

using namespace demotest;

// Named: the suite's sources are built as one unit.
namespace kitinlog {

const char kKitIn[] = "the kit is in";

size_t kitInLines(cTraceLines& trace)
{
    size_t n = 0;
    for (const std::string& line : trace.lines())
        n += line.find(kKitIn) != std::string::npos ? 1 : 0;
    return n;
}

// The "...LoadingData" rows that are set.
int loadingRows(Model::iStore& store)
{
    static const char kSuffix[] = "LoadingData";
    int loading = 0;
    for (int32_t row = 0; row < store.getObjectCount(); ++row) {
        const char* name = store.getName(row);
        const size_t length = name ? std::strlen(name) : 0, suffix = sizeof kSuffix - 1;
        loading += length >= suffix && std::strcmp(name + length - suffix, kSuffix) == 0 && store.getFloat(row) != 0.0f;
    }
    return loading;
}

// One real-time block with no events (a kit piece asked for is taken up on the audio thread).
void playBlock(plugrender::cPlugRenderer& renderer)
{
    const int channels = renderer.getChannelCount();
    std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(512));
    std::vector<float*> pointers;
    for (auto& buffer : buffers)
        pointers.push_back(buffer.data());
    renderer.getPlug().process(512, pointers.data(), 0, channels, 0, nullptr);
}

// Idle ticks, a host's timer apart, until the kit is in (bounded). Before each tick the kit is
// still loading and the log has only the lines it had (`before`); after the tick that brings
// the kit in, it has one more.
void tickUntilTheKitIsIn(plugrender::cPlugRenderer& renderer, cTraceLines& trace, size_t before)
{
    Model::iStore& store = *renderer.getStore();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loadingRows(store) > 0) {
        ASSERT_EQ(kitInLines(trace), before) << "the log said the kit is in while it was loading";
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the kit did not load within 60 s";
        renderer.getPlug().idle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(kitInLines(trace), before + 1) << "the tick that brought the kit in";
}

}  // namespace kitinlog

TEST_F(DemoTest, TheLogSaysOnceThatTheKitIsInAtTheTickThatBringsItIn)
{
    using kitinlog::kitInLines;
    using kitinlog::loadingRows;
    using kitinlog::playBlock;
    using kitinlog::tickUntilTheKitIsIn;
    using kitinlog::kKitIn;
    cTraceLines trace;
    boot();
    fRenderer->prepare(kRate, 512);
    Model::iStore& store = *fRenderer->getStore();
    ASSERT_GT(loadingRows(store), 0) << "the boot started no load";
    EXPECT_EQ(kitInLines(trace), 0u) << "before any idle tick";

    tickUntilTheKitIsIn(*fRenderer, trace, 0);
    for (const std::string& line : trace.lines()) {
        if (line.find(kKitIn) != std::string::npos) {
            EXPECT_TRUE(std::regex_search(line, std::regex("cPelmorInstance: the kit is in \\(loaded in [0-9]+\\.[0-9] s\\)\\s*$")))
                << line;
        }
    }
    // Ticks and blocks with the kit in say nothing more.
    for (int i = 0; i < 20; ++i) {
        playBlock(*fRenderer);
        fRenderer->getPlug().idle();
    }
    EXPECT_EQ(kitInLines(trace), 1u) << "ticks with the kit in";

    // Another load: the kick takes the snare's piece. The line comes once more, when it is in.
    const int32_t kick = store.find("Drums_Kick_KPSelection");
    const int32_t snare = store.find("Drums_Snare_KPSelection");
    ASSERT_GE(kick, 0);
    ASSERT_GE(snare, 0);
    ASSERT_NE(store.getFloat(kick), store.getFloat(snare));
    store.setFloat(kick, store.getFloat(snare));
    playBlock(*fRenderer);
    ASSERT_GT(loadingRows(store), 0) << "the change started no load";
    tickUntilTheKitIsIn(*fRenderer, trace, 1);
    for (int i = 0; i < 20; ++i)
        fRenderer->getPlug().idle();
    EXPECT_EQ(kitInLines(trace), 2u);
}
