/*
 * Checks the streamer that plays one source from its start at a chosen output rate. Equal rates
 * take a direct path whose frames must be exact, while other rates interpolate with a cubic and
 * are compared with a straight line or with a reference built frame by frame. Positions, lengths
 * and seeks count output frames, so they scale with the ratio of the rates. The remaining tests
 * follow the use count through opening, switching and destruction, and cover looping and sources
 * that deliver less than was asked.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "AELoopedSample.h"
#include "AERawSample.h"
#include "AESampleStreamer.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

// Hands out sources by name; records nothing else.
class NamedManager : public RecordingManager {
public:
    // An unknown name gives null, which is how a failed open is provoked below. The map does not
    // own its sources, so they have to outlive the streamers that use them.
    iAESampleDataSupplier* findSample(const std::string& name) override {
        auto it = sources.find(name);
        return it == sources.end() ? nullptr : it->second;
    }
    std::map<std::string, iAESampleDataSupplier*> sources;
};

// Frame i is i + 1 on the left and its negative on the right, so an output value directly tells
// which frame was read.
std::shared_ptr<cAERawSample> makeRaw(int frames, float rate) {
    auto l = std::make_shared<std::vector<float>>(size_t(frames));
    auto r = std::make_shared<std::vector<float>>(size_t(frames));
    for (int i = 0; i < frames; ++i) {
        (*l)[size_t(i)] = float(i + 1);
        (*r)[size_t(i)] = -float(i + 1);
    }
    return std::make_shared<cAERawSample>(rate, l, r);
}

TEST(SampleStreamer, SameRateStreamsAreDirectAndExact) {
    auto raw = makeRaw(1000, 44100.0f);
    cAESampleStreamer streamer;
    streamer.setOutputRate(44100.0);
    ASSERT_TRUE(streamer.setSource(raw.get()));
    EXPECT_EQ(streamer.getLength(), 1000u);
    EXPECT_TRUE(streamer.isDirect());
    float l[64], r[64];
    for (int batch = 0; batch < 3; ++batch) {
        ASSERT_EQ(streamer.read(64, l, r), 64);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(l[i], float(batch * 64 + i + 1));
            ASSERT_EQ(r[i], -float(batch * 64 + i + 1));
        }
    }
    // Three reads of 64 frames; the mono read after them therefore starts with frame 192, whose
    // value is 193.
    EXPECT_EQ(streamer.getPosition(), 192u);
    // A mono request fills only the left output.
    float only[64];
    ASSERT_EQ(streamer.read(64, only, nullptr), 64);
    EXPECT_EQ(only[0], 193.0f);
    // Seeking a direct stream lands on the frame itself.
    EXPECT_TRUE(streamer.seek(640));
    ASSERT_EQ(streamer.read(64, l, r), 64);
    EXPECT_EQ(l[0], 641.0f);
    // Valid targets run from 0 to 999: the length itself is already refused.
    EXPECT_FALSE(streamer.seek(1000));
    EXPECT_FALSE(streamer.seek(-1));
}

TEST(SampleStreamer, ResamplesWithLagrange) {
    auto raw = makeRaw(44100, 44100.0f);
    cAESampleStreamer streamer;
    streamer.setOutputRate(48000.0);
    streamer.setSource(raw.get());
    EXPECT_EQ(streamer.getLength(), 48000u);
    // 44100 / 48000 source frames per output frame, which also turns 44100 source frames into a
    // length of 48000.
    EXPECT_DOUBLE_EQ(streamer.getStep(), 0.91875);
    EXPECT_FALSE(streamer.isDirect());
    std::vector<float> l(100), r(100);
    ASSERT_EQ(streamer.read(100, l.data(), r.data()), 100);
    EXPECT_FLOAT_EQ(l[0], 1.0f);  // t = 0 gives the frame itself
    // A cubic through a straight line is the line: frame k sits at k * step.
    for (int k = 2; k < 100; ++k)
        EXPECT_NEAR(l[size_t(k)], k * 0.91875 + 1.0, 1e-4) << k;
    // The first argument is the fraction between the second and third of the four frames: 0
    // returns the second and 1 the third, whatever the outer two are.
    EXPECT_FLOAT_EQ(cAESampleStreamer::lagrange(0.0f, 3.0f, -7.25f, 2.0f, 9.0f), -7.25f);
    EXPECT_FLOAT_EQ(cAESampleStreamer::lagrange(1.0f, 3.0f, -7.25f, 2.0f, 9.0f), 2.0f);
    // Seeking a resampling stream lands near frame * step.
    EXPECT_TRUE(streamer.seek(20000));
    ASSERT_EQ(streamer.read(10, l.data(), r.data()), 10);
    // Output frame 20000 sits at source position 18375, so about 18376 is expected. Floats of this
    // size are about 0.002 apart, hence the wider limit.
    EXPECT_NEAR(l[0], 20000 * 0.91875 + 1.0, 1e-2);
    EXPECT_NEAR(l[9], 20009 * 0.91875 + 1.0, 1e-2);
}

TEST(SampleStreamer, OpenByNameHoldsAndReleasesUses) {
    auto manager = std::make_shared<NamedManager>();
    // Declared outside the inner block, so the use counts can still be read after the streamer has
    // been destroyed.
    RampSource kick(500), snare(500);
    manager->sources["Kick"] = &kick;
    manager->sources["Snare"] = &snare;
    {
        cAESampleStreamer streamer(manager);
        EXPECT_TRUE(streamer.open("Kick"));
        EXPECT_EQ(kick.users, 1);
        ASSERT_EQ(kick.requests.size(), 1u);
        EXPECT_EQ(kick.requests[0].priority, 1);
        EXPECT_EQ(kick.requests[0].offset, 0);
        EXPECT_EQ(kick.requests[0].count, -1);
        float l[64], r[64];
        streamer.read(64, l, r);
        // The source calls itself "ramp" until now, while the manager lists it as "Kick"; from
        // here on both names agree.
        kick.fName = "Kick";
        EXPECT_TRUE(streamer.open("Kick"));  // same source: rewound, use kept
        EXPECT_EQ(kick.users, 1);
        EXPECT_EQ(streamer.getPosition(), 0u);
        EXPECT_TRUE(streamer.open("Snare"));
        EXPECT_EQ(kick.users, 0);
        EXPECT_EQ(snare.users, 1);
        // A name that cannot be found still gives up the current source: the use is released, and
        // reads and length become 0.
        EXPECT_FALSE(streamer.open("Tom"));
        EXPECT_EQ(snare.users, 0);
        EXPECT_EQ(streamer.getSource(), nullptr);
        EXPECT_EQ(streamer.read(64, l, r), 0);
        EXPECT_EQ(streamer.getLength(), 0u);
        EXPECT_TRUE(streamer.open("Snare"));
        EXPECT_TRUE(streamer.open(""));
        EXPECT_EQ(snare.users, 0);
        EXPECT_FALSE(streamer.setSource(nullptr));
        // A source set directly is held like an opened one; the check after the block shows that
        // the destructor releases it.
        EXPECT_TRUE(streamer.setSource(&kick));
    }
    EXPECT_EQ(kick.users, 0);
    // Without a manager there is nobody to resolve the name.
    cAESampleStreamer orphan;
    EXPECT_FALSE(orphan.open("Kick"));
}

TEST(SampleStreamer, LoopingStreamRewindsAtItsLength) {
    RampSource source(100);
    cAESampleStreamer streamer;
    streamer.setLoop(true);
    streamer.setSource(&source);
    float l[64], r[64];
    ASSERT_EQ(streamer.read(64, l, r), 64);
    // This read crosses the end at frame 100. It still returns 64 frames, the last 28 of them
    // silent, and the rewind takes effect for the next read, not in the middle of this one.
    ASSERT_EQ(streamer.read(64, l, r), 64);
    EXPECT_EQ(l[35], 100.0f);
    EXPECT_EQ(l[36], 0.0f);  // past the source's end
    EXPECT_EQ(streamer.getPosition(), 0u);
    ASSERT_EQ(streamer.read(64, l, r), 64);
    EXPECT_EQ(l[0], 1.0f);
}

// Frames of a source read one at a time at exactly their position.
std::vector<float> exactFrames(iAESampleDataSupplier& source, int count) {
    std::vector<float> out;
    for (int f = 0; f < count; ++f) {
        float l[128], r[128];
        // The source delivers from its aligned position, so the wanted frame lies f - aligned
        // places into the buffer. If the read ends before that place, the frame counts as silence.
        const int aligned = source.alignPosition(f);
        const int n = source.ReadStereo(aligned, 128, l, r);
        out.push_back(f - aligned < n ? l[f - aligned] : 0.0f);
    }
    return out;
}

// Looped and spliced sources deliver short reads at their loop ends; the resampling path must
// count what was delivered, or frames of an older pass play in their place.
TEST(SampleStreamer, ShortReadsAtLoopEndsAreAccountedFor) {
    struct Case {
        int block, loopStart, loopEnd;
        double outputRate;
    };
    // The loops are shorter than, longer than or out of step with a block: 1000 to 1090 starts and
    // ends inside 64-frame blocks, and the 7-frame loop wraps several times within one read of 50.
    for (const Case& c : {Case{1, 100, 190, 48000.0}, Case{64, 1000, 1090, 48000.0},
                          Case{64, 1010, 1300, 32000.0}, Case{1, 0, 7, 96000.0}}) {
        RampSource inner(5000, c.block);
        cAELoopedSample looped(&inner, c.loopStart, c.loopEnd);
        const int frames = 3000;
        // Interpolation looks two frames past its position, so the reference is a little longer
        // than the stretch compared.
        const std::vector<float> reference = exactFrames(looped, frames + 8);
        cAESampleStreamer streamer;
        streamer.setOutputRate(c.outputRate);
        streamer.setSource(&looped);
        const double step = 44100.0 / c.outputRate;
        // Eight outputs fewer keep the last position inside the reference. At 32000 the step is
        // 1.378125, which gives 2176 - 8 = 2168 outputs ending before frame 2988.
        const int outputs = int(double(frames) / step) - 8;
        std::vector<float> l(size_t(outputs) + 64), r(l.size());
        int written = 0;
        while (written + 50 <= outputs)
            written += streamer.read(50, l.data() + written, r.data() + written);
        // Makes sure that enough output was compared for the loop to wrap many times.
        ASSERT_GT(written, 1000);
        for (int k = 1; k < written; ++k) {
            const double p = k * step;
            // At 48000, output 100 sits at 91.875: frame 91 with the fraction 0.875, interpolated
            // from frames 90 to 93.
            const int i = int(p);
            const float t = float(p - i);
            // Only frame -1 can come up here, for outputs between frames 0 and 1; it counts as
            // silence.
            auto frame = [&](int f) { return f < 0 ? 0.0f : reference[size_t(f)]; };
            const float want = cAESampleStreamer::lagrange(t, frame(i - 1), frame(i), frame(i + 1), frame(i + 2));
            ASSERT_NEAR(l[size_t(k)], want, 1e-3 * std::fabs(want) + 1e-4)
                << "loop " << c.loopStart << ".." << c.loopEnd << " frame " << k;
        }
    }
}

TEST(SampleStreamer, ASourceThatDeliversNothingEndsTheRead) {
    // A read limit of 0 makes each read of this source return nothing. The streamer has to give up
    // and report 0 frames instead of trying on.
    RampSource dry(1000, 1, 0);
    cAESampleStreamer streamer;
    streamer.setOutputRate(48000.0);
    streamer.setSource(&dry);
    float l[64], r[64];
    EXPECT_EQ(streamer.read(64, l, r), 0);
    EXPECT_EQ(streamer.read(0, l, r), 0);
}

}  // namespace
