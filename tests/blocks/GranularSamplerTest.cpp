// The granular sampler: the pointer-list hand-over, scrubbing and advancing the play
// position, grain counts and the density gain of each grain kind, MIDI notes and
// controllers, rows or lists out of range, and data too long for a float frame count.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "GranularSamplerBlock.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

// The level knob's gain: +10 dB at 1.
double knobGain(double a) { return std::pow(10.0, (40.0 * a - 29.0 - 1.0 / a) / 20.0); }

// The fixture drives the block through named rows in the store, as a script or the user interface
// would. A test usually writes rows and hands over sample data, calls makeBlock, then calls next
// once per batch and compares the returned buffer and the rows with values it works out itself.
// Rows may also be written between batches.
class Granular : public cGraphFixture {
protected:
    // The block under test (rows set before it is made keep their values), fed to the
    // root's output, with a MIDI source on its input.
    Block::cGranularSamplerBlock* makeBlock(float rate)
    {
        // The last argument is the prefix of the block's rows: set("PlayPos", v) writes the row
        // "G_PlayPos", and get reads it back under the same name.
        fBlock = add("G", "cGranularSampler", "", "G_");
        // Assigned anew on each makeBlock call, so fMidi points to the source in the current
        // graph. It stays null in a test that builds its graph without makeBlock.
        fMidi = addTest<cTestMidiSource>("M");
        connect("M.outMidi", "G.inMidi");
        connect("G.out", "outAudio");
        prepare(rate);
        // The cast gives null if the factory made some other type. The raw pointer does not own
        // the block; fBlock keeps it alive.
        return dynamic_cast<Block::cGranularSamplerBlock*>(fBlock.get());
    }

    // Creates the row when it is not there yet, which is what lets a test set values before the
    // block exists. get uses a plain find, so it is meant for rows that already exist.
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate("G_" + name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find("G_" + name)); }

    // Hands over the data as the user interface does: begin and end of each channel.
    void handOver(const std::vector<std::vector<float>*>& channels)
    {
        // Two entries per channel, begin then one past the last float. Two channels give four
        // entries, and for 1000 floats the end lies 4000 bytes after the begin. The list carries
        // addresses and no samples, so the vectors must neither be destroyed nor reallocated while
        // the block may still read them; that is why tests keep the data in fLeft and fRight
        // rather than in short-lived locals.
        std::vector<uint64_t> list;
        for (auto* c : channels) {
            list.push_back(reinterpret_cast<uint64_t>(c->data()));
            list.push_back(reinterpret_cast<uint64_t>(c->data() + c->size()));
        }
        setList(list);
    }
    // Takes raw addresses so that tests can also pass lists that handOver would not build, such as
    // half a pair or an end before its begin.
    void setList(const std::vector<uint64_t>& list)
    {
        const int32_t row = fStore->findOrCreate("G_SampleSourcePtr", Model::kObjectRow);
        // The size is given in bytes: a mono list of two entries is 16 bytes, a stereo list 32.
        fStore->setData(row, list.data(), static_cast<int32_t>(list.size() * sizeof(uint64_t)));
    }

    // Plain grains: no jitter, no fade, the given length (raw knob value).
    void plainGrains(float lengthKnob)
    {
        set("SourcePosJitter", 0.0f);
        set("DestPosJitter", 0.0f);
        set("GrainLengthJitter", 0.0f);
        set("GrainPlayRateJitter", 0.0f);
        set("GrainFade", 0.0f);
        set("GrainLength", lengthKnob);
    }

    // Renders the batch starting at fTick and then moves fTick to the start of the following one.
    // An event sent with fTick just before this call therefore belongs to the batch this call
    // renders.
    cAudioBatchBuffer& next()
    {
        cAudioBatchBuffer& b = run(fTick);
        fTick += kBatchFrames;
        return b;
    }

    std::shared_ptr<Block::iBlock> fBlock;
    cTestMidiSource* fMidi = nullptr;
    // The start frame of the batch to be rendered next. A test that builds a fresh graph has to
    // put it back to 0 itself.
    int32_t fTick = 0;
    std::vector<float> fLeft, fRight;
};

}  // namespace

TEST_F(Granular, RowsAloneDriveABlockWithoutMidi)
{
    // Data and positions go into the store before the block is added, so the block has to pick up
    // rows it did not create. Both positions are 0.5, which leaves nothing to glide, and the
    // constant data makes the result independent of where it is read: 0.5 times a gain of about
    // 1.00009.
    fLeft.assign(1000, 0.5f);
    handOver({&fLeft});
    set("PlayPos", 0.5f);
    set("PlayPosFiltered", 0.5f);
    add("G", "cGranularSampler", "", "G_");
    connect("G.out", "outAudio");
    prepare(44100.0f);
    for (int b = 0; b < 3; ++b) {
        cAudioBatchBuffer& out = next();
        ASSERT_EQ(out.fLevel, 1.0f);
        EXPECT_NEAR(out.fChannels[0][63], 0.5 * knobGain(0.758), 1e-6);
    }
}

TEST_F(Granular, RowsAndTheListHandOver)
{
    // Nothing was written beforehand, so the rows read below hold the defaults the block itself
    // put there.
    makeBlock(44100.0f);
    const struct {
        const char* row;
        float value;
    } defaults[] = {{"Amplitude", 0.758f},    {"EmitInterval", 5.0f}, {"PlayMode", 0.0f},       {"PlayPos", 0.0f},
                    {"PlayPosFiltered", 0.0f}, {"PlayRate", 1.0f},     {"DestPosJitter", 0.0f},  {"SourcePosJitter", 0.5f},
                    {"GrainLength", 0.5f},     {"GrainFade", 0.5f},    {"GrainPlayRate", 1.0f},  {"Interpolate", 1.0f},
                    {"PitchSmoothness", 0.005f}, {"SampleLength", 0.0f}, {"SampleSourcePtrCount", 0.0f}};
    for (const auto& d : defaults)
        EXPECT_FLOAT_EQ(get(d.row), d.value) << d.row;
    EXPECT_TRUE(fStore->isObject(fStore->find("G_SampleSourcePtr")));
    EXPECT_GE(fStore->find("G_GrainLength.meta"), 0);

    set("PlayPos", 0.5f);
    // The position is already 0.5 here, so the silence comes from the missing data and not from a
    // position at the start.
    EXPECT_EQ(next().fLevel, 0.0f) << "no data: silence";
    fLeft.assign(1000, 0.25f);
    fRight.assign(300, -0.25f);
    set("SampleStart", 17.0f);
    // SampleStart was set to 17 just before and must read 0 after the next batch: adopting a list
    // resets the data rows. The second channel has 300 frames, so the expected length of 1000
    // shows that the first channel decides.
    handOver({&fLeft, &fRight});
    set("PlayPos", 0.4f);
    next();
    EXPECT_EQ(get("SampleLength"), 1000.0f) << "the first channel's frames";
    EXPECT_EQ(get("SampleStart"), 0.0f);
    EXPECT_EQ(get("SampleSourcePtrCount"), 1.0f);
    next();
    EXPECT_EQ(get("SampleSourcePtrCount"), 1.0f) << "the same list is adopted once";
    // Dropping the right channel makes the list differ from the adopted one, so the count goes up
    // although the left data is unchanged.
    handOver({&fLeft});
    next();
    EXPECT_EQ(get("SampleSourcePtrCount"), 2.0f);
}

TEST_F(Granular, ScrubGlidesTowardsThePositionAndPlaysTheDataBetween)
{
    // A quarter of 4410 is 1102.5, halfway between two data frames, so the standing position
    // already needs interpolation to give the expected value.
    const int frames = 4410;
    fLeft.resize(frames);
    fRight.resize(frames);
    for (int n = 0; n < frames; ++n) {
        fLeft[size_t(n)] = static_cast<float>(n);  // a ramp: interpolation gives the position itself
        fRight[size_t(n)] = -0.5f * static_cast<float>(n);
    }
    // The data and two equal positions are in place before the block is made, so the first batch
    // stands still instead of gliding up from 0.
    handOver({&fLeft, &fRight});
    set("PlayPos", 0.25f);
    set("PlayPosFiltered", 0.25f);
    makeBlock(44100.0f);
    const double gain = knobGain(0.758);
    cAudioBatchBuffer& still = next();
    ASSERT_EQ(still.fLevel, 1.0f);
    for (int k = 0; k < kBatchFrames; ++k)
        ASSERT_NEAR(still.fChannels[0][k], gain * 0.25 * frames, 1e-2) << "standing at a quarter";

    // A jump: the smoothed position covers 0.5 % of the distance per batch.
    set("PlayPos", 0.75f);
    // The test's own copy of the smoothed position, carried in double from batch to batch. The
    // first step goes from 0.25 to 0.25 + 0.5 * 0.005 = 0.2525.
    double f = 0.25;
    for (int b = 0; b < 40; ++b) {
        const double target = f + (0.75 - f) * 0.005;
        cAudioBatchBuffer& out = next();
        ASSERT_EQ(out.fLevel, 1.0f);
        ASSERT_NEAR(get("PlayPosFiltered"), target, 1e-5) << b;
        // Data frames moved per output frame. In the first gliding batch that is 0.0025 * 4410 /
        // 64, about 0.172.
        const double dx = (target - f) * frames / 64.0;
        for (int k = 0; k < kBatchFrames; ++k) {
            // The step is taken before reading, hence k + 1: frame 0 is already one step past the
            // old position and frame 63 lands exactly on the target.
            const double x = f * frames + dx * (k + 1);
            ASSERT_NEAR(out.fChannels[0][k], gain * x, 2e-2) << b << " " << k;
            ASSERT_NEAR(out.fChannels[1][k], -0.5 * gain * x, 1e-2) << b << " " << k;
        }
        f = target;
    }
    EXPECT_EQ(get("PlayPos"), 0.75f) << "without advance the position stays";
}

TEST_F(Granular, AdvancingPlaysTheDataInItsOwnTimeAndStopsAtTheEnd)
{
    // One second of data at the block's rate. With PlayRate at 0 each output frame moves one data
    // frame on, so a batch adds 64 / 44100, about 0.00145, to PlayPos.
    const int frames = 44100;
    fLeft.resize(frames);
    for (int n = 0; n < frames; ++n)
        fLeft[size_t(n)] = static_cast<float>(n) / frames;
    handOver({&fLeft});  // mono: both outputs read the one channel
    set("PlayMode", 1.0f);
    set("PlayRate", 0.0f);
    set("Amplitude", 0.75f);
    makeBlock(44100.0f);
    const double gain = knobGain(0.75);
    int batches = 0;
    // The bound of 700 lies a little above the 690 batches needed, so the loop ends even if the
    // position never reaches 1.
    for (; batches < 700; ++batches) {
        cAudioBatchBuffer& out = next();
        // This is tested before the level, because the batch that reaches the end may run out of
        // data part way and is not held to the checks below.
        if (get("PlayPos") >= 1.0f)
            break;
        ASSERT_EQ(out.fLevel, 1.0f) << batches;
        ASSERT_NEAR(get("PlayPos"), (batches + 1) * 64.0 / frames, 1e-4) << batches;
        if (batches % 50 == 0) {
            // Frame k of batch b is data frame 64 b + k + 1.
            for (int k = 0; k < kBatchFrames; ++k) {
                const double expected = gain * (64.0 * batches + k + 1) / frames;
                ASSERT_NEAR(out.fChannels[0][k], expected, 2e-4) << batches << " " << k;
                ASSERT_EQ(out.fChannels[1][k], out.fChannels[0][k]);
            }
        }
    }
    // 44100 / 64 is 689.0625. The loop leaves with batches at 689, before the increment, so the
    // number of rendered batches is one more.
    EXPECT_EQ(batches + 1, 690) << "689.06 batches of data: the 690th reaches the end";
    EXPECT_EQ(get("PlayPos"), 1.0f);
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(next().fLevel, 0.0f) << "silent from the end on";
}

TEST_F(Granular, GrainsEveryIntervalCarryTheDensityGain)
{
    fLeft.assign(48000, 1.0f);
    // The same vector serves as both channels, so left and right must give equal sums.
    handOver({&fLeft, &fLeft});
    plainGrains(0.5f);  // 40.5 ms: 1944 frames at 48 kHz
    set("PlayMode", 2.0f);
    set("EmitInterval", 5.0f);
    set("PlayPos", 0.5f);
    auto* block = makeBlock(48000.0f);
    const double oldGain = knobGain(0.758);
    // The density gain is interval over grain length, 5 / 40.5 or about 0.123. With 1944 / 240 =
    // 8.1 grains overlapping on average, the sum stays near the level of a single voice.
    const double gain = oldGain * 5.0 / 40.5;
    const int grainFrames = 1944, interval = 240;
    for (int b = 0; b < 60; ++b) {
        cAudioBatchBuffer& out = next();
        ASSERT_EQ(out.fLevel, 1.0f);
        for (int k = 0; k < kBatchFrames; ++k) {
            // Grains start every 240 frames from frame 0 and last 1944 frames.
            const int n = b * kBatchFrames + k;
            // Counts the grains covering frame n by brute force. At n = 1943 the starts 0 to 1920
            // all still sound, which makes 9; at n = 1944 the first has ended and 8 remain.
            int active = 0;
            for (int e = 0; e <= n; e += interval)
                active += n < e + grainFrames ? 1 : 0;
            // The gain moves linearly over the first batch, from the plain knob gain at frame 0
            // towards the density gain, which holds from frame 64 on.
            const double g = b == 0 ? oldGain + (gain - oldGain) * k / 64.0 : gain;
            ASSERT_NEAR(out.fChannels[0][k], g * active, 1e-4) << n;
            ASSERT_NEAR(out.fChannels[1][k], g * active, 1e-4) << n;
        }
    }
    // At the last frame: the grains that started within its last 1944 frames.
    const int last = 60 * kBatchFrames - 1;
    // The last frame is 3839. The grain started at 1680 ended at 3624, so the starts 1920 to 3600
    // remain, which is 8 grains.
    int expected = 0;
    for (int e = 0; e <= last; e += interval)
        expected += last < e + grainFrames ? 1 : 0;
    EXPECT_EQ(block->getActiveGrainCount(), expected);
}

TEST_F(Granular, BackToBackGrainsCrossTheirFades)
{
    fLeft.assign(48000, 1.0f);
    handOver({&fLeft});
    plainGrains(0.5f);
    set("GrainFade", 0.5f);  // a quarter of each grain ramps: 486 frames
    set("PlayMode", 4.0f);
    set("PlayPos", 0.5f);
    makeBlock(48000.0f);
    const double gain = knobGain(0.758);
    // Each grain starts one fade length before the previous one ends: 1944 - 486 = 1458 frames
    // apart.
    const int grainFrames = 1944, fade = 486, spacing = grainFrames - fade;
    // A trapezoid measured as the distance to the nearer end of the grain. In an overlap the new
    // grain at counter j gives j / 486 and the old one, at 1458 + j, gives (486 - j) / 486. They
    // add up to 1, so after the first fade-in the expected level is flat.
    auto window = [&](int counter) {
        const int h = grainFrames / 2;
        const int e = h - std::abs(counter - h);
        return e < fade ? static_cast<double>(e) / fade : 1.0;
    };
    // 6400 frames hold five grain starts, at 0, 1458, 2916, 4374 and 5832, and so four crossings.
    for (int b = 0; b < 100; ++b) {
        cAudioBatchBuffer& out = next();
        for (int k = 0; k < kBatchFrames; ++k) {
            const int n = b * kBatchFrames + k;
            double sum = 0.0;
            for (int e = 0; e <= n; e += spacing)
                if (n < e + grainFrames)
                    sum += window(n - e + 1);
            ASSERT_NEAR(out.fChannels[0][k], gain * sum, 1e-4) << n;
        }
    }
}

TEST_F(Granular, GrainsAtEveryFrameStopAtFiftyAndSilenceFreesThem)
{
    fLeft.assign(48000, 1.0f);
    handOver({&fLeft});
    // 80 ms is 3840 frames at 48 kHz. None of the grains ends within the batches rendered here, so
    // the count can only rise until it meets the limit.
    plainGrains(1.0f);  // 80 ms
    set("PlayMode", 6.0f);
    set("PlayPos", 0.5f);
    auto* block = makeBlock(48000.0f);
    const double gain = knobGain(0.758);
    // One grain starts at each frame, so frame k carries k + 1 of them until frame 49 brings the
    // fiftieth. The gain is the plain knob gain, with no density factor for this mode.
    cAudioBatchBuffer& first = next();
    for (int k = 0; k < kBatchFrames; ++k)
        ASSERT_NEAR(first.fChannels[0][k], gain * std::min(k + 1, 50), 1e-4) << k;
    EXPECT_EQ(block->getActiveGrainCount(), 50);
    cAudioBatchBuffer& full = next();
    for (int k = 0; k < kBatchFrames; ++k)
        ASSERT_NEAR(full.fChannels[0][k], gain * 50, 1e-4) << "a due grain is skipped while all are busy";
    set("Amplitude", 0.005f);
    // At 0.005 the knob formula gives about -229 dB. The block reports that as level 0, and the
    // grains must be gone in the same batch rather than wait for their own end.
    EXPECT_EQ(next().fLevel, 0.0f);
    EXPECT_EQ(block->getActiveGrainCount(), 0);
}

TEST_F(Granular, AGrainNearTheEndOfTheDataStopsThere)
{
    // PlayPos 0.99 of 1000 frames is frame 990. The grain asks for 80 ms, 3528 frames at this
    // rate, so the data runs out long before the grain does.
    fLeft.assign(1000, 1.0f);
    handOver({&fLeft});
    plainGrains(1.0f);
    set("PlayMode", 2.0f);
    set("EmitInterval", 1000.0f);  // one grain
    set("PlayPos", 0.99f);          // 10 frames before the end
    makeBlock(44100.0f);
    int sounding = 0;
    // Four batches are 256 frames, far less than the 44100 frames of the interval, so no second
    // grain can add to the count.
    for (int b = 0; b < 4; ++b) {
        cAudioBatchBuffer& out = next();
        for (int k = 0; k < kBatchFrames; ++k)
            sounding += out.fChannels[0][k] != 0.0f ? 1 : 0;
    }
    EXPECT_GT(sounding, 0);
    EXPECT_LE(sounding, 10);
}

TEST_F(Granular, MidiControllersSetTheirRows)
{
    makeBlock(44100.0f);  // no data: the rows keep what the controllers wrote
    // The expected values show each controller's scaling: 20 gives an interval of 10, 32 a
    // PlayRate of 2, and 63 a jitter of 0.5 with 126 as full scale. For controller 72 the curve is
    // a fourth power: 64 / 127 is 0.504, and its fourth power is 0.0645. After controller 7 the
    // Amplitude row still reads its default.
    const struct {
        int controller, value;
        const char* row;
        float expected;
    } cases[] = {{1, 64, "PlayPos", 64.0f / 127.0f},
                 {2, 127, "PlayPosFiltered", 1.0f},
                 {5, 20, "EmitInterval", 10.0f},
                 {71, 32, "PlayRate", 2.0f},
                 {72, 127, "GrainPlayRateJitter", 1.0f},
                 {72, 64, "GrainPlayRateJitter", 0.0645f},
                 {73, 50, "DestPosJitter", 5.0f},
                 {74, 127, "SourcePosJitter", 1.0f},
                 {75, 3, "PlayMode", 3.0f},
                 {91, 0, "GrainLength", 0.0f},
                 {92, 63, "GrainLengthJitter", 0.5f},
                 {93, 126, "GrainLengthJitter", 1.0f},
                 {7, 0, "Amplitude", 0.758f}};
    for (const auto& c : cases) {
        // Status 0xB2 is a control change on the third MIDI channel, so the controllers must work
        // away from the first channel too.
        fMidi->send({midiEvent(3, 0xB2, static_cast<uint8_t>(c.controller), static_cast<uint8_t>(c.value))}, fTick);
        next();
        EXPECT_NEAR(get(c.row), c.expected, 2e-4) << "controller " << c.controller << " value " << c.value;
    }
}

TEST_F(Granular, NotesRestartAndStopThePlay)
{
    fLeft.assign(44100, 1.0f);
    handOver({&fLeft});
    plainGrains(0.5f);
    set("PlayMode", 7.0f);  // grains at every frame, advancing
    set("PlayRate", 0.0f);
    set("PlayPos", 0.6f);
    auto* block = makeBlock(44100.0f);
    for (int b = 0; b < 5; ++b)
        next();
    // Five batches of 64 frames move the position from 0.6 to about 0.60726. This confirms that
    // play is advancing before the note interrupts it.
    EXPECT_NEAR(get("PlayPos"), 0.6 + 5 * 64.0 / 44100, 1e-5);
    fMidi->send({midiEvent(0, 0x90, 60, 100)}, fTick);
    cAudioBatchBuffer& restarted = next();
    // The restart and the advance fall in the same batch: the position goes to 0 and then moves 64
    // frames, to about 0.00145.
    EXPECT_NEAR(get("PlayPos"), 64.0 / 44100, 1e-6) << "a note-on plays from the start";
    EXPECT_EQ(restarted.fLevel, 1.0f);
    fMidi->send({midiEvent(10, 0x80, 60, 0)}, fTick);
    // The note-off silences the whole batch it falls in, drops the running grains and parks the
    // position at 1, the same state as having played to the end.
    EXPECT_EQ(next().fLevel, 0.0f);
    EXPECT_EQ(get("PlayPos"), 1.0f);
    EXPECT_EQ(block->getActiveGrainCount(), 0);
    EXPECT_EQ(next().fLevel, 0.0f);
    // A note-on with velocity 0 is a note-off too; a script moving the position back wakes the block.
    set("PlayPos", 0.3f);
    EXPECT_EQ(next().fLevel, 1.0f);
    fMidi->send({midiEvent(0, 0x90, 60, 0)}, fTick);
    EXPECT_EQ(next().fLevel, 0.0f);
    EXPECT_EQ(get("PlayPos"), 1.0f);
}

TEST_F(Granular, RowsAndListsOutOfRangeNeverGiveNaNOrReadOutsideTheData)
{
    // Each value is tried alone, with the other rows left in a playable state, in all eight modes
    // and for each list that is accepted.
    const struct {
        const char* row;
        float value;
    } rows[] = {{"GrainLength", 1e9f},       {"GrainLength", -5.0f},        {"EmitInterval", -10.0f},
                {"EmitInterval", 0.0f},      {"EmitInterval", 1e30f},       {"GrainPlayRate", 0.0f},
                {"GrainPlayRate", -1.0f},    {"GrainPlayRate", 1e30f},      {"GrainPlayRateJitter", 5.0f},
                {"GrainLengthJitter", 1e30f}, {"PlayRate", 1e30f},          {"PlayRate", -1e30f},
                {"PlayPos", INFINITY},       {"PlayPos", -INFINITY},        {"PlayPos", NAN},
                {"PlayPosFiltered", -1e30f}, {"PlayPosFiltered", INFINITY}, {"SampleStart", -5.0f},
                {"SampleStart", 1e12f},      {"SampleStart", 95.0f},        {"SampleLength", 1e12f},
                {"SampleLength", -3.0f},     {"PitchSmoothness", 50.0f},    {"PitchSmoothness", -3.0f},
                {"Amplitude", 1e30f},        {"PlayMode", -7.0f},           {"PlayMode", 1e30f},
                {"GrainFade", -3.0f},        {"GrainFade", 10.0f},          {"DestPosJitter", 1e30f},
                {"DestPosJitter", -1e30f},   {"SourcePosJitter", 1e30f},    {"Interpolate", 0.0f}};
    // Data exactly as long as the list says, so that a read past it is caught by the sanitizer.
    std::vector<float> data(100), shortRight(3);
    // A sine instead of a constant, so that interpolation and position errors change the values.
    // They stay within 1, which lets the bound of 1e7 below stand for a result that has run away.
    for (size_t n = 0; n < data.size(); ++n)
        data[n] = std::sin(0.3f * static_cast<float>(n));
    const uint64_t begin = reinterpret_cast<uint64_t>(data.data());
    const uint64_t end = reinterpret_cast<uint64_t>(data.data() + data.size());
    const uint64_t rightBegin = reinterpret_cast<uint64_t>(shortRight.data());
    // The first two lists can be played; those from index 2 on must be refused. The last one has a
    // null begin, and its 400 bytes would otherwise pass for 100 floats.
    const std::vector<std::vector<uint64_t>> lists = {
        {begin, end},
        {begin, end, rightBegin, rightBegin + 3 * sizeof(float)},  // a shorter second channel
        {begin},                                                     // half a pair
        {begin + 1, end},                                            // not a float address
        {end, begin},                                                // end before begin
        {begin, begin + sizeof(float)},                              // one frame
        {0, 400}};
    for (size_t l = 0; l < lists.size(); ++l) {
        const auto& list = lists[l];
        for (const auto& r : rows) {
            // A list that is refused plays nothing whatever the rows say: one row is enough.
            if (l >= 2 && &r != &rows[0])
                break;
            for (int mode = 0; mode < 8; ++mode) {
                // A fresh graph over a fresh store for each case.
                freshGraph();
                // The tick belongs to this fixture, so it is rewound by hand to match the new
                // graph.
                fTick = 0;
                setList(list);
                set("PlayMode", static_cast<float>(mode));
                set("PlayPos", 0.5f);
                set("PlayPosFiltered", 0.2f);
                set("SourcePosJitter", 1.0f);
                set("DestPosJitter", 3.0f);
                set(r.row, r.value);
                makeBlock(44100.0f);
                // Twelve batches are 768 frames, several times the 100 frames of data, so
                // advancing play and grains have time to meet the end.
                for (int b = 0; b < 12; ++b) {
                    cAudioBatchBuffer& out = next();
                    if (b == 0)
                        set(r.row, r.value);  // again: adopting the list resets the data rows
                    if (l >= 2) {
                        EXPECT_EQ(out.fLevel, 0.0f) << "a refused list, mode " << mode;
                    }
                    // Level 0 marks the batch as silent, and the samples of a silent batch are not
                    // examined.
                    if (out.fLevel == 0.0f)
                        continue;
                    for (int c = 0; c < 2; ++c)
                        for (int k = 0; k < kBatchFrames; ++k)
                            ASSERT_TRUE(std::isfinite(out.fChannels[c][k]) && std::fabs(out.fChannels[c][k]) < 1e7f)
                                << r.row << " = " << r.value << ", mode " << mode << ", list of " << list.size()
                                << ", batch " << b << ": " << out.fChannels[c][k];
                }
                // The block itself never writes a position that is not a number.
                if (std::isfinite(r.value)) {
                    EXPECT_TRUE(std::isfinite(get("PlayPos")) && std::isfinite(get("PlayPosFiltered")))
                        << r.row << " = " << r.value << ", mode " << mode << ", list of " << list.size();
                }
            }
        }
    }
}

namespace {

// Mono data of 2^24 + 3 frames whose last frame ends on a page that may not be read: a read
// past the data faults in any build. That many frames is no longer exact as a float
// (2^24 + 3 rounds to 2^24 + 4), which is what the block's clamps must not trust.
class cGuardedData {
public:
    // Above 2^24 neighbouring floats are 2 apart. 16777219 lies midway between 16777218 and
    // 16777220 and rounds to the even one, one frame more than there is.
    static constexpr int64_t kFrames = (int64_t(1) << 24) + 3;

    cGuardedData()
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = static_cast<size_t>(kFrames) * sizeof(float);
        // Rounds the data up to whole pages and adds one page as the guard. With 4096-byte pages
        // the 67108876 bytes take 16385 pages, so 16386 are mapped.
        fSize = (bytes + page - 1) / page * page + page;
        void* m = mmap(nullptr, fSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure fData stays null, which the test asserts on before it uses the data, and fMap
        // stays null so that the destructor unmaps nothing.
        if (m == MAP_FAILED)
            return;
        fMap = static_cast<char*>(m);
        mprotect(fMap + fSize - page, page, PROT_NONE);
        // Places the data against the guard page, with the slack at the front: the float after the
        // last frame is the first one that faults. Page size and byte count are both multiples of
        // 4, so the floats stay aligned. Frames not written below read as zero, because the
        // mapping is anonymous.
        fData = reinterpret_cast<float*>(fMap + fSize - page - bytes);
        // Only the end is ever played here.
        for (int64_t n = kFrames - 65536; n < kFrames; ++n)
            fData[n] = 0.5f;
    }
    ~cGuardedData()
    {
        if (fMap)
            munmap(fMap, fSize);
    }
    const float* data() const { return fData; }

private:
    char* fMap = nullptr;
    size_t fSize = 0;
    float* fData = nullptr;
};

}  // namespace

TEST_F(Granular, DataBeyondTwoToTheTwentyFourFramesIsNeverReadPastItsEnd)
{
    // Static, so the large mapping is made once, shared by every case and still valid while any
    // block holds its address.
    static const cGuardedData guarded;
    ASSERT_NE(guarded.data(), nullptr);
    const double n = static_cast<double>(cGuardedData::kFrames);
    // Positions in the last frames: a plain fraction, and steps of one float below 1.
    auto below1 = [](int k) {
        // Just below 1 floats are 2^-24 apart, which for this length is almost exactly one frame.
        // So k steps down give a position about k frames before the end.
        float p = 1.0f;
        for (int i = 0; i < k; ++i)
            p = std::nextafter(p, 0.0f);
        return p;
    };
    struct sCase {
        const char* what;
        int mode;
        float playPos, filtered, smoothness, grainRate;
    };
    // Works in double and rounds to float once, at the end. In float arithmetic the frame count
    // itself would already be off by one.
    auto framesBeforeEnd = [n](double frames) { return static_cast<float>(1.0 - frames / n); };
    // With smoothness 1 the first case covers its whole distance in one batch. At 0.2 the second
    // leaves 160 of its 200 frames after one batch and about 34 after eight. The third needs 300 /
    // 64, so it meets the end in its fifth batch.
    std::vector<sCase> cases = {
        {"scrub to the end", 0, 1.0f, framesBeforeEnd(40), 1.0f, 1.0f},
        {"scrub gliding to the end", 0, 1.0f, framesBeforeEnd(200), 0.2f, 1.0f},
        {"advancing to the end", 1, framesBeforeEnd(300), framesBeforeEnd(300), 1.0f, 1.0f},
    };
    for (int mode : {2, 3, 4, 6})
        for (int k = 1; k <= 6; ++k)
            for (float rate : {1.0f, 0.25f})
                cases.push_back({"grains near the end", mode, below1(k), 0.0f, 1.0f, rate});
    // Summed over all the cases. Silence would pass the finite checks too, so this count shows
    // that the end of the data was really played.
    int sounding = 0;
    for (const sCase& c : cases) {
        freshGraph();
        fTick = 0;
        setList({reinterpret_cast<uint64_t>(guarded.data()),
                 reinterpret_cast<uint64_t>(guarded.data() + cGuardedData::kFrames)});
        plainGrains(0.5f);
        set("PlayMode", static_cast<float>(c.mode));
        set("PlayPos", c.playPos);
        set("PlayPosFiltered", c.filtered);
        set("PitchSmoothness", c.smoothness);
        set("GrainPlayRate", c.grainRate);
        set("PlayRate", 0.0f);
        makeBlock(44100.0f);
        for (int b = 0; b < 8; ++b) {
            cAudioBatchBuffer& out = next();
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < kBatchFrames; ++k) {
                    // A read past the end does not show up here but as a fault in next; this check
                    // covers values that are not numbers.
                    ASSERT_TRUE(std::isfinite(out.fChannels[ch][k]))
                        << c.what << ", mode " << c.mode << ", position " << c.playPos << ", batch " << b;
                    sounding += out.fChannels[ch][k] != 0.0f ? 1 : 0;
                }
        }
    }
    EXPECT_GT(sounding, 0) << "the cases play the last frames";
}
