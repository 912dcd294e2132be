// The engine's set-up: rows, the boot script, sample rate and channels, the root hand-over,
// the debug monitor and the procs of the audio script.
#include <limits>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

// A boot script that puts a gain between the root's input and output.
const char* kGainBoot =
    "cpp:proc('createBlock', 'Drums', 'cContainer', '', '')\n"
    "cpp:create('G_Gain', 1)\n"
    "cpp:proc('createBlock', 'Gain', 'cGain', '', 'G_')\n"
    "cpp:proc('connect', 'Gain.out', 'outAudio')\n";

// The lists passed here start with the proc's own name, so the real arguments begin at index 1:
// "connect" with just "a.out" holds two values and is still one argument short.
Diluculum::LuaValueList args(std::initializer_list<Diluculum::LuaValue> values) {
    return Diluculum::LuaValueList(values);
}

}  // namespace

// The engine is put together by hand instead of through boot(), because a row has to be in the
// store before init() runs.
TEST_F(EngineTest, InitCreatesRowsWithDefaultsAndKeepsExistingValues) {
    fStore = Model::createStore(8000);
    // Stored ahead of init(), so the 90 expected in the table below shows that an existing value
    // survives; the other rows there carry what init() itself sets.
    Model::findOrCreateFloat(fStore, "HostTempo", 90);
    fListenerHandle = fStore->createObserverHandle(nullptr, false);
    fParameterHandle = fStore->createObserverHandle(nullptr, false);
    fEngine = std::make_shared<cPelmorAudioEngine>();
    fEngine->init(fStore, fListenerHandle, fParameterHandle, nullptr);
    const struct {
        const char* name;
        float expected;
    } rows[] = {{"MonitorSetCountMax", 0}, {"ProcessDriveMul", 1}, {"ModelSyncDriveEnable", 1},
                {"SampleRate", 44100},      {"HostTempo", 90},      {"HostTimeSignRatio", 1},
                {"NumInChannels", 0},       {"NumOutChannels", 18}, {"AudioRootPtrCount", 0},
                {"LastMidiInMessage", 0},   {"VerboseTraceAudio", 0}};
    for (const auto& r : rows) {
        ASSERT_NE(row(r.name), -1) << r.name;
        EXPECT_EQ(value(r.name), r.expected) << r.name;
    }
    EXPECT_EQ(text("HostTimeSign"), "4/4");
    EXPECT_NE(row("BlockReflectionCSV"), -1);
    EXPECT_EQ(row("DoSyncEveryBatch"), -1);  // looked up, never created
    // The root pointer array names the engine's own root.
    std::vector<void*> pointers;
    Model::getRawDataPointers(fStore, row("AudioRootPtr"), pointers);
    ASSERT_EQ(pointers.size(), 1u);
    // The raw pointer is the address of a shared_ptr, not of the block, so it has to be cast to a
    // shared_ptr pointer and dereferenced once before it can be compared with the root.
    EXPECT_EQ(*static_cast<std::shared_ptr<Block::iBlock>*>(pointers[0]), fEngine->getRoot());
    EXPECT_EQ(fEngine->getRoot()->getPath(), "Root");
    EXPECT_EQ(fEngine->getLuaState(), nullptr);  // no boot script in the app domain
    EXPECT_EQ(fEngine->update(), 0);
}

// The steps run in order on one engine, so a refused rate is expected to read back as the last
// accepted one. The limits themselves are accepted: 500 is taken and 499.9 leaves 500, 500000 is
// taken and 500001 leaves 500000.
TEST_F(EngineTest, SampleRatesOutsideTheAcceptedRangeKeepThePreviousRate) {
    boot();
    // NaN compares false with every number, so a check that rejects rates below the minimum or
    // above the maximum would let it through; it takes a test for being inside the range to refuse
    // it.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float offered;
        float expected;
    } steps[] = {{0, 44100},     {48000, 48000}, {600000, 48000}, {nan, 48000},  {400, 48000},
                 {-inf, 48000},  {500, 500},     {499.9f, 500},   {500000, 500000}, {500001, 500000},
                 {inf, 500000},  {96000, 96000}};
    for (const auto& s : steps) {
        fEngine->prepare(2, 2, s.offered);
        EXPECT_EQ(fEngine->getSampleRate(), s.expected) << s.offered;
        EXPECT_EQ(value("SampleRate"), s.expected) << s.offered;
    }
}

// A batch gets the larger of the root's and the host's channel counts. With 18 root outputs, a
// host with 2 still gives 18 and a host with 24 gives 24; with no root inputs, 2 host inputs give
// 2.
TEST_F(EngineTest, PrepareSizesBatchesFromTheRootAndTheHost) {
    writeBoot(kGainBoot);
    boot();
    // The message is evaluated just when the assertion fails, so texts[0] is not touched while the
    // list is empty.
    ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
    fEngine->prepare(2, 2, 44100);
    EXPECT_EQ(fEngine->getRootOutChannels(), 18);
    EXPECT_EQ(fEngine->getOutputBatch().fCount, 18);
    EXPECT_EQ(fEngine->getRootInChannels(), 0);  // the initial root has no "inAudio"
    EXPECT_EQ(fEngine->getInputBatch().fCount, 2);
    EXPECT_EQ(value("NumInChannels"), 2);
    EXPECT_EQ(value("NumOutChannels"), 2);
    fEngine->prepare(1, 24, 44100);
    EXPECT_EQ(fEngine->getOutputBatch().fCount, 24);
    EXPECT_EQ(value("NumOutChannels"), 24);
}

TEST_F(EngineTest, BootScriptBuildsTheGraphThroughProcs) {
    // The kick goes inside the Drums container, so it has to be created after the lines of
    // kGainBoot that make that container.
    writeBoot(std::string(kGainBoot) +
              "cpp:create('Kick_Gain', 1)\n"
              "cpp:proc('createBlock', 'Drums/Kick', 'cGain', '', 'Kick_')\n"
              "latency = cpp:proc('getLatencySamples', -1)\n"
              "function process() end\n");
    boot();
    ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
    // getBlock() takes a path relative to the root, while getPath() of the block it finds starts
    // with "Root/".
    std::shared_ptr<Block::iBlock> kick = fEngine->getRoot()->asConstruct()->getBlock("Drums/Kick");
    ASSERT_NE(kick, nullptr);
    EXPECT_EQ(kick->getPath(), "Root/Drums/Kick");
    EXPECT_EQ(kick->getModelPrefix(), "Kick_");
    EXPECT_TRUE(fEngine->hasLuaProcess());
    EXPECT_EQ(fEngine->getLuaState()->doString("return latency", "")[0].asNumber(), 64);
}

TEST_F(EngineTest, ProcsAnswerAndRefuseBadCalls) {
    boot();
    Diluculum::LuaValueList results;
    // A negative latency counts batches of 64 frames, so -2 gives 128. Others are seconds times
    // the sample rate: prepare() has not run, so the rate is still 44100 and 0.01 gives 441.
    const struct {
        double latency;
        double samples;
    } latencies[] = {{-1, 64}, {0.01, 441}, {0, 0}, {-2, 128}};
    for (const auto& l : latencies) {
        results.clear();
        fEngine->proc("getLatencySamples", args({"getLatencySamples", l.latency}), results);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].asNumber(), l.samples) << l.latency;
    }
    // Proc names are case-sensitive, as "createblock" shows. The last two rows have enough
    // arguments and fail later, when the block is looked up.
    const struct {
        const char* name;
        Diluculum::LuaValueList params;
        const char* message;
    } bad[] = {
        {"noSuchThing", args({"noSuchThing"}), "No such proc (in audio): noSuchThing"},
        {"createblock", args({"createblock"}), "No such proc (in audio): createblock"},
        {"connect", args({"connect", "a.out"}), "Too few arguments for proc (in audio): connect"},
        {"createBlock", args({"createBlock", 3.0, "cGain", "", ""}), ""},  // type mismatch
        {"connect", args({"connect", "Nope.out", "outAudio"}), "Unknown block"},
        {"createBlock", args({"createBlock", "X", "cNoSuchBlock", "", ""}), "Unknown block"},
    };
    for (const auto& b : bad) {
        try {
            fEngine->proc(b.name, b.params, results);
            // Reached when the proc returns normally; it records the failure and lets the
            // remaining rows run.
            ADD_FAILURE() << b.name << " did not throw";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST_F(EngineTest, FailingBootScriptIsShownAndTheEngineStillRuns) {
    // The error comes last on purpose: the block and the process function made before it must
    // outlive the failure. Nothing is connected to outAudio, so silence is the expected output
    // further down.
    writeBoot("cpp:create('G_Gain', 1)\n"
    "cpp:proc('createBlock', 'Gain', 'cGain', '', 'G_')\n"
              "function process() end\n"
              "error('broken on purpose')\n");
    boot();
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("cPelmorAudioEngine::init() AudioBoot.txt exception: exception: "),
              std::string::npos);
    EXPECT_NE(fAlerts.texts[0].find("broken on purpose"), std::string::npos);
    EXPECT_TRUE(fEngine->hasLuaProcess());
    EXPECT_NE(fEngine->getRoot()->asConstruct()->getBlock("Gain"), nullptr);
    fEngine->prepare(2, 2, 48000);
    auto out = play({ramp(300, 1), ramp(300, 1)}, 2, 100);
    for (float s : out[0])
        EXPECT_EQ(s, 0.0f);
}

TEST_F(EngineTest, RootHandOverWaitsForPrepare) {
    boot();
    fEngine->prepare(2, 2, 48000);
    // Holding the old root keeps it alive, so its address cannot be reused and the comparison
    // after publishing is reliable.
    const std::shared_ptr<Block::iBlock> first = fEngine->getRoot();
    publishPassThroughRoot(2, 2);
    EXPECT_EQ(fEngine->getRoot(), first);
    fEngine->prepare(2, 2, 48000);
    EXPECT_EQ(fEngine->getRoot(), *fNewRoot);
    // The count is the publisher's sign that the engine has taken the root over.
    EXPECT_EQ(value("AudioRootPtrCount"), 1);
    EXPECT_EQ(fEngine->getRootInChannels(), 2);
    // Once the count has grown the publisher may let its pointer go.
    const std::shared_ptr<Block::iBlock> published = *fNewRoot;
    // Drops the publisher's pointer while the local copy keeps the block for comparison. Another
    // prepare() must then keep the same root and not count a second hand-over.
    fNewRoot.reset();
    fEngine->prepare(2, 2, 48000);
    EXPECT_EQ(fEngine->getRoot(), published);
    EXPECT_EQ(value("AudioRootPtrCount"), 1);
}

TEST_F(EngineTest, DebugMonitorFollowsItsRowAndIgnoresBadPaths) {
    writeBoot(kGainBoot);
    boot();
    fEngine->prepare(2, 2, 48000);
    const int32_t monitorRow = row("AudioDebugMonitorPort");
    auto setMonitor = [&](const std::string& text) {
        fStore->setData(monitorRow, text.c_str(), -1);
        // The flush delivers the row change to the engine at once; without it the checks that
        // follow could still see the previous monitor source.
        fStore->flushObserver(fListenerHandle);
    };
    setMonitor("Root/Gain.out");
    EXPECT_NE(fEngine->getDebugMonitor().fSource, nullptr);
    setMonitor("");
    EXPECT_EQ(fEngine->getDebugMonitor().fSource, nullptr);
    // Short, prefix-less, dot-less and unknown paths leave the monitor off without throwing.
    for (const char* bad : {"Root", "Root/", "Roo", ".", "Root.out", "Root/.out", "Gain.out", "Root/Gain",
                            "Root/Nope.out", "Root/Gain.nope", "Root/Gain."}) {
        // Starting from a working monitor proves that the bad path switched it off; otherwise a
        // null source could be left over from the round before.
        setMonitor("Root/Gain.out");
        ASSERT_NE(fEngine->getDebugMonitor().fSource, nullptr);
        EXPECT_NO_THROW(setMonitor(bad)) << bad;
        EXPECT_EQ(fEngine->getDebugMonitor().fSource, nullptr) << bad;
    }
}
