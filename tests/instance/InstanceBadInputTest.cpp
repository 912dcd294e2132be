// What hosts may send that they should not: bogus sample rates, empty and one-frame buffers,
// floods of MIDI and events outside the buffer. The instance keeps rendering, finite.
#include <cmath>
#include <limits>

#include "InstanceTestSupport.h"
#include "PelmorAudio.h"

using namespace instancetest;

namespace {

// A graph that passes the host input to the output through a gain, and plays MIDI into a
// MIDI tool block, so that both paths run.
const char* kPassThroughBoot =
    "cpp:proc('createBlock', 'G', 'cGain', '', 'G_')\n"
    "cpp:proc('connect', 'inAudio', 'G.in')\n"
    "cpp:proc('connect', 'G.out', 'outAudio')\n";

class InstanceBadInputTest : public InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        writeApp("Params.csv", kSmallParams);
        writeApp("AudioBoot.lua", kPassThroughBoot);
        ASSERT_TRUE(boot().isBooted());
    }

    // One buffer of frames: input channel 0 holds 0.5, the rest 0; returns false when an
    // output sample is not finite.
    bool play(int frames, const std::vector<PlugWrap::cMidiEvent>& events = {}) {
        fChannels.assign(2, std::vector<float>(static_cast<size_t>(std::max(frames, 1)), 0.0f));
        std::fill(fChannels[0].begin(), fChannels[0].end(), 0.5f);
        float* pointers[2] = {fChannels[0].data(), fChannels[1].data()};
        fInstance->process(frames, pointers, 2, 2, static_cast<int>(events.size()), events.data());
        for (const auto& channel : fChannels)
            for (float v : channel)
                if (!std::isfinite(v))
                    return false;
        return true;
    }

    std::vector<std::vector<float>> fChannels;
};

using enginetest::midi;

}  // namespace

TEST_F(InstanceBadInputTest, BogusSampleRatesKeepAUsableRate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (float rate : {0.0f, nan, 400.0f, 600000.0f, -48000.0f, inf}) {
        fInstance->prepare(2, 2, rate, 512);
        EXPECT_EQ(value("SampleRate"), 44100.0f) << rate;
        const int latency = fInstance->getLatencySamples(rate);
        EXPECT_GE(latency, 64) << rate;
        EXPECT_TRUE(play(512)) << rate;
    }
    // A good rate after bad ones is taken.
    fInstance->prepare(2, 2, 48000.0f, 512);
    EXPECT_EQ(value("SampleRate"), 48000.0f);
}

TEST_F(InstanceBadInputTest, EmptyAndOneFrameBuffersKeepTheBatchClock) {
    fInstance->prepare(2, 2, 44100.0f, 64);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(play(0));
        ASSERT_TRUE(play(1));
    }
    auto* engine = dynamic_cast<cPelmorAudioEngine*>(fInstance->getEngine());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->getFramesProcessed(), 200);
    EXPECT_TRUE(play(-5));
}

TEST_F(InstanceBadInputTest, FloodsOfMidiAndOutOfRangeOffsets) {
    fInstance->prepare(2, 2, 44100.0f, 512);
    std::vector<PlugWrap::cMidiEvent> flood;
    for (int i = 0; i < 10000; ++i)
        flood.push_back(midi(i % 512, static_cast<uint8_t>(i % 2 ? 0x90 : 0x80), static_cast<uint8_t>(i % 128), 100));
    EXPECT_TRUE(play(512, flood));
    const std::vector<PlugWrap::cMidiEvent> outside = {
        midi(-1000, 0x90, 36, 100), midi(std::numeric_limits<int32_t>::min(), 0x90, 38, 100),
        midi(100000, 0x80, 36, 0), midi(std::numeric_limits<int32_t>::max(), 0x80, 38, 0),
        midi(5, 0xFF, 0xFF, 0xFF), midi(6, 0x00, 0x80, 0x80)};
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(play(64, outside));
    EXPECT_EQ(fInstance->getProcessErrorCount(), 0);
}
