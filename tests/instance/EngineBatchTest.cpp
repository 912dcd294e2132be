// Host buffers through 64-frame batches: latency, channel mapping, input activity, MIDI
// scheduling and repair, the transport rows and errors on the audio thread.
#include <cstdint>
#include <limits>

#include "EngineTestSupport.h"

using namespace enginetest;

namespace {

class EngineBatchTest : public EngineTest {
protected:
    // A pass-through root of in and out channels, prepared for the host's channel counts.
    void bootPassThrough(int rootIn, int rootOut, int numIn, int numOut, float rate = 48000) {
        boot();
        publishPassThroughRoot(rootIn, rootOut);
        fEngine->prepare(numIn, numOut, rate);
    }
    const std::vector<PlugWrap::cMidiEvent>& batchMidi() { return fEngine->getBatchMidi(); }
};

}  // namespace

TEST_F(EngineBatchTest, OutputIsTheInputOneBatchLateForAnyBufferSize) {
    const int total = 64 * 40 + 13;
    const std::vector<float> left = ramp(total, 1), right = ramp(total, 100000);
    for (int size : {1, 17, 63, 64, 65, 100, 4096}) {
        bootPassThrough(2, 2, 2, 2);
        auto out = play({left, right}, 2, size);
        for (int i = 0; i < total; ++i) {
            const float l = i < 64 ? 0.0f : left[i - 64];
            const float r = i < 64 ? 0.0f : right[i - 64];
            ASSERT_EQ(out[0][i], l) << "buffer " << size << " frame " << i;
            ASSERT_EQ(out[1][i], r) << "buffer " << size << " frame " << i;
        }
    }
}

TEST_F(EngineBatchTest, EmptyBuffersChangeNothing) {
    bootPassThrough(2, 2, 2, 2);
    std::vector<float> a = ramp(100, 1), b = ramp(100, 1);
    float* ch[] = {a.data(), b.data()};
    fEngine->process(0, ch, 2, 2, 0, nullptr);
    fEngine->process(0, nullptr, 2, 2, 0, nullptr);
    fEngine->process(-5, ch, 2, 2, 0, nullptr);
    EXPECT_EQ(fEngine->getFramesProcessed(), 0);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(fEngine->getAudioErrorCount(), 0);
}

TEST_F(EngineBatchTest, MonoHostChannels) {
    // One host output: the average of the root's first two outputs.
    bootPassThrough(2, 18, 2, 1);
    auto mono = play({ramp(256, 1), ramp(256, 1001)}, 1, 100);
    for (int i = 64; i < 256; ++i)
        ASSERT_EQ(mono[0][i], ((1.0f + (i - 64)) + (1001.0f + (i - 64))) * 0.5f) << i;
    // One host input feeds both root inputs; host outputs beyond the root's get zeros.
    bootPassThrough(2, 2, 1, 3);
    std::vector<std::vector<float>> in = {ramp(256, 1)};
    auto out = play(in, 3, 100);
    for (int i = 64; i < 256; ++i) {
        ASSERT_EQ(out[0][i], in[0][i - 64]) << i;
        ASSERT_EQ(out[1][i], in[0][i - 64]) << i;
    }
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(out[2][i], 0.0f);
}

TEST_F(EngineBatchTest, InputActivityLooksAtEveryFourthSample) {
    const struct {
        int at;
        float level;
        bool heard;
    } cases[] = {{2, 1.0f, false}, {4, 1.0f, true}, {0, 1e-10f, false}, {60, -0.5f, true}, {63, 1.0f, false}};
    for (const auto& c : cases) {
        bootPassThrough(2, 2, 2, 2);
        std::vector<float> in(192, 0.0f);
        in[c.at] = c.level;
        auto out = play({in, in}, 2, 64);
        EXPECT_EQ(out[0][64 + c.at], c.heard ? c.level : 0.0f) << c.at;
    }
}

TEST_F(EngineBatchTest, MidiIsScheduledIntoTheBatchItFallsIn) {
    // Table: counters start at 0, just below 2^31 frames and beyond 2^32 (64-bit frame times).
    for (int64_t start : {int64_t(0), (int64_t(1) << 31) - 64 * 3, int64_t(1) << 32}) {
        bootPassThrough(2, 2, 0, 2);
        fEngine->setFrameCountersForTesting(start);
        processEvents(100, {midi(70, 0x90, 36, 100)});
        EXPECT_TRUE(batchMidi().empty()) << start;  // the first batch ran inside the first call
        processEvents(29, {});                       // the second batch runs after 28 frames
        ASSERT_EQ(batchMidi().size(), 1u) << start;
        EXPECT_EQ(batchMidi()[0].time, 6);
        EXPECT_EQ(value("LastMidiInMessage"), 0x90 * 65536 + 36 * 256 + 100);
        processEvents(64, {});
        EXPECT_TRUE(batchMidi().empty());
        EXPECT_EQ(fEngine->getBatchStartFrame(), start + 3 * 64);
    }
}

TEST_F(EngineBatchTest, HostOffsetsOutsideTheBufferAreKeptInside) {
    bootPassThrough(2, 2, 0, 2);
    processEvents(64, {midi(-1000, 0x90, 1, 1), midi(5000, 0x90, 2, 1), midi(0x7FFFFFFF, 0x90, 3, 1)});
    processEvents(64, {});
    ASSERT_EQ(batchMidi().size(), 3u);
    EXPECT_EQ(batchMidi()[0].time, 0);
    EXPECT_EQ(batchMidi()[1].time, 63);
    EXPECT_EQ(batchMidi()[2].time, 63);
}

TEST_F(EngineBatchTest, SimultaneousOffAndOnOfAHeldNote) {
    struct {
        std::vector<PlugWrap::cMidiEvent> events;
        std::vector<std::pair<uint8_t, uint8_t>> expected;  // status, velocity
    } cases[] = {
        {{midi(10, 0x80, 60, 40), midi(10, 0x90, 60, 100)}, {{0x80, 40}, {0x90, 100}}},
        {{midi(10, 0x90, 60, 100), midi(10, 0x80, 60, 40)}, {{0x80, 40}, {0x90, 100}}},
    };
    for (const auto& c : cases) {
        bootPassThrough(2, 2, 0, 2);
        processEvents(64, {midi(0, 0x90, 60, 90)});  // the note is held
        processEvents(64, c.events);
        processEvents(64, {});
        ASSERT_EQ(batchMidi().size(), c.expected.size());
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(batchMidi()[i].status, c.expected[i].first) << i;
            EXPECT_EQ(batchMidi()[i].data2, c.expected[i].second) << i;
        }
    }
}

TEST_F(EngineBatchTest, ScriptEventsAreScheduledAndClockBytesDropped) {
    bootPassThrough(2, 2, 0, 2);
    Diluculum::LuaValueList none;
    auto push = [&](double time, double status, double d1, double d2) {
        fEngine->proc("pushMidiEvent", Diluculum::LuaValueList{"pushMidiEvent", time, status, d1, d2, 0.0}, none);
    };
    push(70, 0xF8, 0, 0);
    push(71, 0x90, 200, 300);  // data bytes keep seven bits
    push(std::numeric_limits<double>::quiet_NaN(), 0x90, 1, 1);
    push(1e300, 0x90, 1, 1);  // waits (practically) for ever
    processEvents(64, {});
    processEvents(64, {});
    processEvents(64, {});
    ASSERT_EQ(batchMidi().size(), 1u);
    EXPECT_EQ(batchMidi()[0].time, 7);
    EXPECT_EQ(batchMidi()[0].data1, 200 & 0x7F);
    EXPECT_EQ(batchMidi()[0].data2, 300 & 0x7F);
    EXPECT_EQ(fEngine->getPendingMidiCount(), 1);
}

TEST_F(EngineBatchTest, TenThousandEventsInOneBuffer) {
    bootPassThrough(2, 2, 0, 2);
    std::vector<PlugWrap::cMidiEvent> events;
    for (int i = 0; i < 10000; ++i)
        events.push_back(midi(i % 32, static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), static_cast<uint8_t>(i % 128), 64));
    // Two such buffers before a batch runs: the pending list holds what fits, the rest is
    // dropped and counted, and the batch hands everything out in time order.
    processEvents(32, events);
    processEvents(32, events);
    processEvents(64, {});
    const auto& batch = batchMidi();
    for (size_t i = 1; i < batch.size(); ++i)
        ASSERT_GE(batch[i].time, batch[i - 1].time) << i;
    EXPECT_EQ(batch.size(), static_cast<size_t>(cPelmorAudioEngine::kPendingMidiCapacity));
    EXPECT_EQ(static_cast<int64_t>(batch.size()) + fEngine->getDroppedMidiCount(), 20000);
    EXPECT_EQ(fEngine->getPendingMidiCount(), 0);
}

TEST_F(EngineBatchTest, OverrideTransportRunsItsOwnClock) {
    bootPassThrough(2, 2, 0, 2, 48000);
    set("HostPosition", 1920);
    set("HostTempo", 120);
    set("OverrideHostTransport", 1);
    processEvents(480, {});
    // The position of the next batch's first frame: seven batches (448 frames) on.
    EXPECT_FLOAT_EQ(value("HostPosition"), 1955.84f);
    EXPECT_EQ(value("HostIsPlaying"), 1);
    // While overridden the host transport is ignored.
    fEngine->updateTransport(60, 4, 4, false, 0.0, true);
    EXPECT_EQ(value("HostTempo"), 120);
    set("OverrideHostTransport", 0);
    processEvents(480, {});
    EXPECT_EQ(value("ForceResync"), 0);
    // The resync copies the position at the start of that buffer. Following the host again, the
    // position moves a batch (5.12 ticks) at a time: this buffer ran seven batches.
    EXPECT_NEAR(value("HostResyncPosition"), value("HostPosition") - 7 * 5.12f, 0.01f);
}

TEST_F(EngineBatchTest, FirstBufferAfterInitResyncs) {
    boot();
    fEngine->prepare(0, 2, 44100);
    set("HostPosition", 777);
    processEvents(64, {});
    EXPECT_EQ(value("HostResyncPosition"), 777);
    EXPECT_EQ(value("ForceResync"), 0);
}

TEST_F(EngineBatchTest, HostTransportReachesTheRows) {
    boot();
    fEngine->prepare(0, 2, 44100);
    fEngine->updateTransport(140, 3, 0, true, 2.5, false);
    // The text is written off the audio thread.
    EXPECT_EQ(text("HostTimeSign"), "4/4");
    EXPECT_EQ(fEngine->update(), 0);
    EXPECT_EQ(text("HostTimeSign"), "3/4");
    EXPECT_EQ(value("HostTimeSignRatio"), 0.75f);
    EXPECT_EQ(value("HostTempo"), 140);
    EXPECT_EQ(value("HostIsPlaying"), 1);
    EXPECT_EQ(value("HostPosition"), 4800);
    EXPECT_EQ(value("HostPositionBeat"), 2);
    EXPECT_EQ(value("HostPositionFrac"), 0.5f);
    // A jump to the position already stored still reaches the listeners of the row.
    struct cCounter : Model::iObserver {
        void objectChanged(int32_t, int32_t) override { ++count; }
        int count = 0;
    } counter;
    auto handle = fStore->createObserverHandle(&counter, true);
    fStore->addListener(handle, row("HostResyncPosition"), 0);
    set("HostMarkFirstBeat", 1);
    fEngine->updateTransport(140, 3, 4, true, 1.0, true);
    const int afterFirst = counter.count;
    EXPECT_GE(afterFirst, 1);
    EXPECT_EQ(value("HostFirstBeatOffset"), 1920);
    EXPECT_EQ(value("HostMarkFirstBeat"), 0);
    fEngine->updateTransport(140, 3, 4, true, 1.0, true);
    EXPECT_GT(counter.count, afterFirst);
    EXPECT_EQ(value("HostResyncPosition"), 1920);
    fEngine->stopTransport();
    EXPECT_EQ(value("HostIsPlaying"), 0);
    fStore->removeListener(handle, row("HostResyncPosition"), 0);
}

TEST_F(EngineBatchTest, BatchTickWrapsAfter2To24Frames) {
    bootPassThrough(2, 2, 0, 2);
    std::vector<float> a(4096), b(4096);
    float* ch[] = {a.data(), b.data()};
    for (int i = 0; i < 262144 * 64 / 4096; ++i)
        fEngine->process(4096, ch, 0, 2, 0, nullptr);
    // The last batch of the last buffer runs at the start of the next call.
    EXPECT_EQ(fEngine->getBatchTick(), 16777216 - 64);
    fEngine->process(1, ch, 0, 2, 0, nullptr);
    EXPECT_EQ(fEngine->getBatchTick(), 0);
}

TEST_F(EngineBatchTest, ErrorsOnTheAudioThreadArePostedNotShown) {
    writeBoot("function process() error('script fault') end\n");
    boot();
    publishPassThroughRoot(2, 2);
    fEngine->prepare(2, 2, 48000);
    std::vector<float> a = ramp(256, 1), b = ramp(256, 1);
    float* ch[] = {a.data(), b.data()};
    for (int i = 0; i < 3; ++i)
        fEngine->process(128, ch, 2, 2, 0, nullptr);
    EXPECT_GE(fEngine->getAudioErrorCount(), 2);
    EXPECT_TRUE(fAlerts.texts.empty());  // no box from the audio thread
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(a[i], 0.0f) << i;  // the failing buffers are silent
    EXPECT_TRUE(showPostedAlert());  // the message thread shows it, once
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("script fault"), std::string::npos);
    EXPECT_FALSE(showPostedAlert());
}

TEST_F(EngineBatchTest, UnpreparedEngineOutputsSilence) {
    boot();
    std::vector<float> a = ramp(64, 1);
    float* ch[] = {a.data()};
    fEngine->process(64, ch, 1, 1, 0, nullptr);
    for (float s : a)
        ASSERT_EQ(s, 0.0f);
}

TEST_F(EngineBatchTest, DriveMultiplierSetsTheFramesRun) {
    const struct {
        float mul;
        int numFrames;
        int64_t minFrames, maxFrames;
    } cases[] = {{1, 100, 100, 100},  {2, 100, 200, 200},   {3.7f, 10, 30, 30}, {-100, 7, 100, 100},
                 {-100, 0, 100, 100}, {0, 50, 1, 1025},     {0, 0, 1, 1025},    {1e30f, 4, 1024, 1024},
                 {std::numeric_limits<float>::quiet_NaN(), 9, 9, 9}};
    for (const auto& c : cases) {
        bootPassThrough(2, 2, 2, 2);
        set("ProcessDriveMul", c.mul);
        fStore->flushObserver(fParameterHandle);
        std::vector<float> a = ramp(std::max(c.numFrames, 1), 1), b = a;
        float* ch[] = {a.data(), b.data()};
        fEngine->process(c.numFrames, ch, 2, 2, 0, nullptr);
        EXPECT_GE(fEngine->getFramesProcessed(), c.minFrames) << c.mul << " " << c.numFrames;
        EXPECT_LE(fEngine->getFramesProcessed(), c.maxFrames) << c.mul << " " << c.numFrames;
        EXPECT_EQ(fEngine->getAudioErrorCount(), 0);
    }
}

TEST_F(EngineBatchTest, HostChannelCountsBeyondThePreparedOnesAreSafe) {
    bootPassThrough(2, 2, 2, 2);
    std::vector<std::vector<float>> io(8, ramp(300, 1));
    std::vector<float*> ch;
    for (auto& c : io)
        ch.push_back(c.data());
    fEngine->process(300, ch.data(), 8, 8, 0, nullptr);
    EXPECT_EQ(value("NumInChannels"), 8);
    EXPECT_EQ(value("NumOutChannels"), 8);
    for (int k = 2; k < 8; ++k)
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(io[k][i], 0.0f) << k << " " << i;  // beyond the root's outputs
    EXPECT_EQ(io[0][64 + 5], 6.0f);
}

TEST_F(EngineBatchTest, DebugMonitorPortIsPulledInsteadOfTheRootOutput) {
    bootPassThrough(2, 2, 2, 2);
    Diluculum::LuaValueList none;
    set("G_Gain", 0.5f);
    fEngine->proc("createBlock", Diluculum::LuaValueList{"createBlock", "G", "cGain", "", "G_"}, none);
    fEngine->proc("connect", Diluculum::LuaValueList{"connect", "inAudio", "G.in"}, none);
    fEngine->prepare(2, 2, 48000);
    const int32_t monitorRow = row("AudioDebugMonitorPort");
    fStore->setData(monitorRow, "Root/G.out", -1);
    const std::vector<float> in = ramp(640, 1);
    auto out = play({in, in}, 2, 64);
    for (int i = 128; i < 640; ++i)
        ASSERT_FLOAT_EQ(out[0][i], 0.5f * in[i - 64]) << i;
    fStore->setData(monitorRow, "", -1);
    out = play({in, in}, 2, 64);
    for (int i = 128; i < 640; ++i)
        ASSERT_EQ(out[0][i], in[i - 64]) << i;
}

TEST_F(EngineBatchTest, ScriptProcessRunsOncePerBatchAndCanPushMidi) {
    writeBoot("batches = 0\n"
              "function process()\n"
              "  batches = batches + 1\n"
              "  if batches == 2 then cpp:proc('pushMidiEvent', 64 + 10, 0x90, 40, 99, 0) end\n"
              "end\n");
    boot();
    publishPassThroughRoot(2, 2);
    fEngine->prepare(0, 2, 48000);
    processEvents(64 * 3, {});
    // Three batches ran: two in the call, the third waits for the next call.
    EXPECT_EQ(fEngine->getLuaState()->doString("return batches", "")[0].asNumber(), 2);
    ASSERT_EQ(batchMidi().size(), 1u);  // pushed before the second batch, due in it
    EXPECT_EQ(batchMidi()[0].time, 10);
    EXPECT_EQ(value("TimeStamp"), 64);
}

// Noise relations of the audio script step by the time since the previous sync, so that they
// move at the same speed whatever the host's buffer size. A held noise level (full decay
// time) through smoothers of about half a second: early on it is still rising, later it
// has settled, in the same way for buffers of 64 and of 2048 frames.
TEST_F(EngineBatchTest, NoiseRelationsMoveAtTheSameSpeedForAnyBufferSize) {
    writeBoot(
        "create('Noise', 0)\ncreate('Gain', 1)\ncreate('Chaos', 0)\ncreate('Smooth', 0.86)\n"
        "create('Decay', 1)\ncreateSyncSpecParam('NoiseSpec')\n"
        "syncCommit('NoiseSpec', { syncNoiseGen('Noise', 'Gain', 'Chaos', 'Smooth', 'Decay', false, -1) })\n");
    std::vector<float> late;
    for (int buffer : {64, 2048}) {
        boot();
        fEngine->prepare(0, 2, 44100);
        float early = 0.0f;
        for (int frames = 0; frames < 44100 * 3; frames += buffer) {
            processEvents(buffer, {});
            if (early == 0.0f && frames >= 44100 / 5)
                early = value("Noise");
        }
        late.push_back(value("Noise"));
        ASSERT_GT(late.back(), 0.0f) << buffer;
        EXPECT_LT(early, 0.6f * late.back()) << buffer;
    }
    EXPECT_NEAR(late[1] / late[0], 1.0f, 0.1f) << late[0] << " " << late[1];
}
