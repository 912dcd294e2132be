// The demo graph's peak meters and mix recorder: the meters measure each sounding host channel
// group while the window is open, and the recorder keeps a take of the mix for the user
// interface, as a 24-bit WAV image of what the host heard on the mix channels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "DemoTestSupport.h"
#include "Model.h"

using namespace demotest;

namespace {

int32_t read24(const uint8_t* p)
{
    const int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
    return v & 0x800000 ? v - 0x1000000 : v;
}

}  // namespace

TEST_F(DemoTest, MetersMeasureEachSoundingGroupAndTheRecorderKeepsATakeOfTheMix)
{
    boot();
    std::shared_ptr<Model::iStore> store = fRenderer->getStore();
    ASSERT_TRUE(store);
    store->setFloat(Model::findOrCreateFloat(store, "GuiWindowIsOpen", 0.0f), 1.0f);
    store->setFloat(store->find("MixRec_Recording"), 1.0f);
    // Every piece at once, heard for 60 ms: every sounding group's meter shows its last 27 ms
    // window (nothing is measured, nor recorded, while the graph is silent and not pulled).
    std::vector<plugrender::sTimedEvent> events;
    for (const sPiece& piece : pieces())
        events.push_back(noteOn(4800, piece.note));
    const int64_t frames = 4800 + 2880;
    const auto out = prepareAndRender(events, frames);
    ASSERT_EQ(out.size(), 18u);

    for (const char* group : {"Mix", "Kick", "Snare", "HiHat", "Tom1", "Tom2", "Tom3", "Crash", "Ride", "Overhead", "Room"}) {
        const int32_t left = store->find(std::string("Meter") + group + "_MeasuredPeakL");
        const int32_t right = store->find(std::string("Meter") + group + "_MeasuredPeakR");
        ASSERT_NE(left, -1) << group;
        ASSERT_NE(right, -1) << group;
        EXPECT_GT(store->getFloat(left), 0.001f) << group;
        EXPECT_LT(store->getFloat(left), 4.0f) << group;
    }
    // A mono group reports its one channel on both rows.
    EXPECT_EQ(store->getFloat(store->find("MeterKick_MeasuredPeakL")), store->getFloat(store->find("MeterKick_MeasuredPeakR")));

    auto* take = static_cast<Model::iAudioScratchPad*>(store->getUserData());
    ASSERT_NE(take, nullptr);
    ASSERT_TRUE(take->hasData());
    const int32_t recorded = take->getLength();
    int32_t size = 0;
    const uint8_t* image = take->lockData(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(size, 44 + 6 * recorded);
    EXPECT_EQ(std::memcmp(image, "RIFF", 4), 0);
    EXPECT_EQ(store->getFloat(store->find("MixRec_Recording")), 0.0f) << "handing the take out ends it";
    // The take holds the batches the graph played, and ends where the render ended: its last
    // frames are the host's last mix frames, in 24 bits.
    ASSERT_GE(recorded, 2880);
    ASSERT_LE(recorded, frames + 4096);
    float peakSeen = 0.0f;
    for (int64_t i = frames - 2880; i < frames; ++i)
        for (int c = 0; c < 2; ++c) {
            const float host = out[static_cast<size_t>(c)][static_cast<size_t>(i)];
            const int64_t t = i + recorded - frames;
            const int32_t stored = read24(image + 44 + 6 * t + 3 * c);
            const double want = std::clamp(std::floor(static_cast<double>(host) * 8388607.5), -8388608.0, 8388607.0);
            ASSERT_NEAR(static_cast<double>(stored), want, 1.0) << i;
            peakSeen = std::max(peakSeen, std::fabs(host));
        }
    EXPECT_GT(peakSeen, 0.01f);
    take->unlockData(image);
}
