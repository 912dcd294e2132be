// The stereo width block against mid/side gains worked out here (with its per-batch width
// glide and per-frame gain ramps), its pass-through cases, switching without clicks and bad
// rows and rates; the waveform view block's point timing, peak scaling, reset trigger, conf
// and untouched audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "FxTestBasics.h"
#include "WidthBlocks.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

// Drives the two blocks through a small graph, source to block to audio output, in batches of 64
// frames, and compares the result with values worked out independently. WidthFixture builds that
// graph, and its step() runs one batch and moves fTick on, so an index into the collected output
// equals the frame number as long as fTick starts at 0 with an empty vector. sWidthModel repeats
// the width arithmetic in double and must be fed the same frames as the block, batch for batch.
// WaveVizTest reuses the graph and recognises a finished point by a change in the history's index
// row. Looping tests call freshGraph() and set fTick to 0 before each build, so that no case
// inherits state from the one before.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using fxtest::kInf;

// The peaks add up to 0.6 + 0.3 = 0.9, so both |l + r| and |r - l| stay within 0.9; the bound in
// the bad-rows test rests on this.
float unrelatedTones(int64_t f, int c)
{
    // Unrelated tones on the two channels, so mid and side both carry something.
    return c == 0 ? 0.6f * std::sin(0.013f * static_cast<float>(f))
                  : 0.3f * std::sin(0.031f * static_cast<float>(f) + 1.0f);
}

class WidthFixture : public cGraphFixture {
protected:
    // Leaves fTick alone, so a test that builds more than once has to zero it itself. The returned
    // pointer is a plain one taken from the handle add() gave, so it must not be used after the
    // next freshGraph().
    Block::iBlock* build(const std::string& type, const std::string& conf, const std::string& prefix,
                         float rate = 48000.0f)
    {
        fSource = addTest<cSignalSource>("Src");
        fSource->fGen = unrelatedTones;
        auto b = add("FX", type, conf, prefix);
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        prepare(rate);
        return b.get();
    }
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    // One batch; its samples (times level, 0 when silent) appended per channel.
    const cAudioBatchBuffer& step(std::vector<float> out[2])
    {
        // The source computes its tones from the frame number, so fTick has to be passed before it
        // is advanced, and advanced by exactly one batch.
        const cAudioBatchBuffer& b = run(fTick);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i)
                out[c].push_back(b.isSilent() ? 0.0f : b.fChannels[c][i] * b.fLevel);
        // Callers that need the frame numbers of the batch just run have to read fTick before
        // calling step().
        fTick += 64;
        return b;
    }

    cSignalSource* fSource = nullptr;
    int32_t fTick = 0;
};

// ---------------------------------------------------------------------------
// Stereo width

// The block worked out in double: width glides per batch by at most rate * 0.00005 / 64,
// gains are ramped from the previous batch's over the 64 frames.
struct sWidthModel {
    // At 48000 Hz the width may move 48000 * 0.00005 / 64 = 0.0375 per batch, so going from 0.5 to
    // 1 takes 14 batches; at 8000 Hz the step is only 0.00625.
    double rate;
    double state = 0.5;
    bool first = true;
    // Gains of 0.5 and 0.5 give back the input, so the first batch ramps away from the plain
    // signal even though the width itself starts at its target.
    double prevSide = 0.5, prevMid = 0.5, prevW = 0.5;

    void batch(double target, const float* inL, const float* inR, double* outL, double* outR)
    {
        const double maxStep = rate * 0.00005 / 64.0;
        // There is no earlier width to glide from in the first batch, so the target is taken at
        // once; only the gain ramp softens the start.
        if (first) {
            state = target;
            first = false;
        } else {
            const double d = target - state;
            // The condition amounts to a distance of at least 1e-6. Closer than that the width
            // lands exactly on the target, which is what lets the middle test below recognise 0.5.
            if (std::fabs(d) * 16384.0 >= 0.016384)
                state += (d < 0 ? -1.0 : 1.0) * std::min(std::fabs(d), maxStep);
            else
                state = target;
        }
        const double w = state;
        for (int i = 0; i < 64; ++i) {
            outL[i] = inL[i];
            outR[i] = inR[i];
        }
        // Both the current and the previous width must be in the middle. If only the current one
        // is, the batch still has to ramp the old gains back to 0.5 and 0.5. Returning without
        // storing anything is fine, because the stored gains are already 0.5 here.
        if (std::fabs(w - 0.5) < 1e-7 && std::fabs(prevW - 0.5) < 1e-7)
            return;
        double side = 0.5, mid = 0.5;
        if (w > 0.5 + 1e-7) {
            // Above the middle, b runs from 0 to 6 dB, taken off mid and added to side around a
            // common -6 dB. Width 0.75 gives b = 3, so mid is 10^(-9/20) = 0.355 and side is
            // 10^(-3/20) = 0.708.
            const double b = (w - 0.5) * 12.0;
            mid = std::pow(10.0, (-6.0 - b) / 20.0);
            side = std::pow(10.0, (b - 6.0) / 20.0);
        } else if (w < 0.5 - 1e-7) {
            // Below the middle only the side gain falls and mid stays at 0.5, so width 0 leaves
            // half the sum on both channels.
            side = w;
        }
        for (int i = 0; i < 64; ++i) {
            // k goes from 63/64 on the first frame to 0 on the last, so each batch ends exactly on
            // its new gains and the next one continues from there.
            const double k = (63.0 - i) / 64.0;
            const double s = side + k * (prevSide - side), m = mid + k * (prevMid - mid);
            const double S = static_cast<double>(inR[i]) - inL[i], M = static_cast<double>(inR[i]) + inL[i];
            // Side is right minus left, which is why it is subtracted on the left and added on the
            // right. With both gains at 0.5 this is 0.5 * (R + L) - 0.5 * (R - L) = L.
            outL[i] = M * m - S * s;
            outR[i] = M * m + S * s;
        }
        prevSide = side;
        prevMid = mid;
        prevW = w;
    }
};

TEST_F(WidthFixture, StereoWidthFollowsMidSideGainsForATableOfSettings)
{
    struct sCase {
        const char* name;
        float rate;
        // The model and the block are carried across the whole list without a restart, so each
        // later width also tests the glide from the one before. At 8000 Hz, 40 batches cover 40 *
        // 0.00625 = 0.25, so the move from 0 towards 1 is still under way at the end.
        std::vector<float> widths;  // held for 40 batches each
    };
    const sCase cases[] = {
        {"widest", 48000.0f, {1.0f}},
        {"three quarters", 44100.0f, {0.75f}},
        {"narrow", 48000.0f, {0.25f}},
        {"mono sum", 44100.0f, {0.0f}},
        {"middle", 48000.0f, {0.5f}},
        {"sweep and back to middle", 96000.0f, {0.5f, 1.0f, 0.1f, 0.5f, 0.9f}},
        {"low rate glides slowly", 8000.0f, {0.0f, 1.0f}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshGraph();
        fTick = 0;
        build("cStereoWidth", "", "W_", c.rate);
        sWidthModel model{c.rate};
        double worst = 0.0;
        for (float w : c.widths) {
            set("W_Width", w);
            for (int n = 0; n < 40; ++n) {
                float inL[64], inR[64];
                for (int i = 0; i < 64; ++i) {
                    // The model's input is rebuilt from the same frame numbers the source will
                    // use, which only works before step() moves fTick on.
                    inL[i] = unrelatedTones(fTick + i, 0);
                    inR[i] = unrelatedTones(fTick + i, 1);
                }
                double expL[64], expR[64];
                model.batch(w, inL, inR, expL, expR);
                std::vector<float> out[2];
                step(out);
                for (int i = 0; i < 64; ++i)
                    worst = std::max({worst, std::fabs(out[0][i] - expL[i]), std::fabs(out[1][i] - expR[i])});
            }
        }
        // One worst error covers the whole case, ramps and glides included, not just the settled
        // part.
        EXPECT_LT(worst, 2e-5);
    }
}

TEST_F(WidthFixture, StereoWidthEndsHaveTheirKnownShapes)
{
    struct sCase {
        float width;
        double side, mid;  // gains on right - left and right + left
    };
    // The middle entry is width 1: b is 6 dB, so side reaches 0 dB (gain 1) and mid falls to -12
    // dB, which is 10^(-0.6) = 0.251.
    const sCase cases[] = {{0.0f, 0.0, 0.5}, {1.0f, 1.0, std::pow(10.0, -0.6)}, {0.3f, 0.3, 0.5}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.width);
        freshGraph();
        fTick = 0;
        build("cStereoWidth", "", "W_");
        set("W_Width", c.width);
        std::vector<float> out[2];
        for (int n = 0; n < 50; ++n)
            step(out);
        // Only the last batch is compared, when the opening gain ramp is long over. Its indices
        // are also its frame numbers, since fTick started at 0.
        const size_t from = out[0].size() - 64;
        for (size_t k = from; k < out[0].size(); ++k) {
            const double l = unrelatedTones(static_cast<int64_t>(k), 0), r = unrelatedTones(static_cast<int64_t>(k), 1);
            EXPECT_NEAR(out[0][k], (r + l) * c.mid - (r - l) * c.side, 1e-5);
            EXPECT_NEAR(out[1][k], (r + l) * c.mid + (r - l) * c.side, 1e-5);
        }
    }
}

TEST_F(WidthFixture, StereoWidthPassesThroughWhenMonoOffOrAtTheMiddle)
{
    struct sCase {
        const char* name;
        std::string conf;
        float enable, width;
        bool untouched;
    };
    // Only an Enable of exactly 0 switches this block off; 0.2 and -1 count as on. Those two cases
    // use width 0, which folds both channels together and so cannot pass for the untouched input.
    const sCase cases[] = {
        {"mono block", "mono", 1.0f, 1.0f, true},
        {"enable exactly 0", "", 0.0f, 0.0f, true},
        {"middle width", "", 1.0f, 0.5f, true},
        {"enable 0.2 still on", "", 0.2f, 0.0f, false},
        {"enable -1 still on", "", -1.0f, 0.0f, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshGraph();
        fTick = 0;
        build("cStereoWidth", c.conf, "W_");
        set("W_Enable", c.enable);
        set("W_Width", c.width);
        std::vector<float> out[2];
        for (int n = 0; n < 30; ++n)
            step(out);
        // A mono block is judged on channel 0 alone.
        const int channels = c.conf == "mono" ? 1 : 2;
        bool same = true;
        // The comparison is for equality and starts at frame 0, so passing through must not even
        // round a sample or ramp in the first batch.
        for (int ch = 0; ch < channels; ++ch)
            for (size_t k = 0; k < out[ch].size(); ++k)
                same = same && out[ch][k] == unrelatedTones(static_cast<int64_t>(k), ch);
        EXPECT_EQ(same, c.untouched);
    }
}

TEST_F(WidthFixture, StereoWidthSwitchingAndJumpsNeverClick)
{
    build("cStereoWidth", "", "W_");
    // The input's own largest step is about 0.6 * 0.013 + 0.3 * 0.031; a click would be
    // a jump of the order of the signal (0.3 and more).
    struct sEvent {
        int batch;
        const char* row;
        float value;
    };
    // Must stay sorted by batch, because the loop below only looks at the next entry. The gaps
    // leave time to settle: the longest glide, from width 1 to 0 at batch 130, takes 1 / 0.0375,
    // or 27 batches, and the next event comes at 180.
    const sEvent events[] = {{10, "W_Width", 1.0f}, {60, "W_Enable", 0.0f}, {80, "W_Enable", 1.0f},
                             {130, "W_Width", 0.0f}, {180, "W_Enable", 0.0f}, {200, "W_Enable", 1.0f},
                             {250, "W_Width", 0.5f}, {300, "W_Width", 1.0f}};
    std::vector<float> out[2];
    size_t e = 0;
    for (int n = 0; n < 360; ++n) {
        // Rows are written before the batch runs, so an event takes effect in the very batch it
        // names; the loop also allows several events on one batch.
        while (e < std::size(events) && events[e].batch == n) {
            set(events[e].row, events[e].value);
            ++e;
        }
        step(out);
    }
    for (int ch = 0; ch < 2; ++ch) {
        float largest = 0.0f;
        for (size_t k = 1; k < out[ch].size(); ++k)
            largest = std::max(largest, std::fabs(out[ch][k] - out[ch][k - 1]));
        // The input moves by at most 0.0171 between frames. Full width passes up to 1.251 times
        // that, about 0.021, so 0.05 leaves room for the ramps while staying far below a jump of
        // the signal's own size.
        EXPECT_LT(largest, 0.05f) << "channel " << ch;
    }
}

TEST_F(WidthFixture, StereoWidthStaysFiniteAndBoundedOnBadRowsAndRates)
{
    const float rates[] = {500.0f, 500000.0f, 0.0f, kNaN};
    const float widths[] = {kNaN, 5.0f, -3.0f, kInf, -kInf, 1e30f};
    for (float rate : rates) {
        for (float w : widths) {
            SCOPED_TRACE(testing::Message() << "rate " << rate << " width " << w);
            freshGraph();
            fTick = 0;
            build("cStereoWidth", "", "W_", rate);
            set("W_Width", w);
            std::vector<float> out[2];
            for (int n = 0; n < 40; ++n)
                step(out);
            // Any width in range keeps |out| <= mid * |l + r| + side * |r - l| <= 1.26 * 0.9.
            for (int ch = 0; ch < 2; ++ch)
                for (float v : out[ch])
                    ASSERT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.13f) << v;
        }
    }
}

TEST_F(WidthFixture, StereoWidthHandsOnSilenceAndMakesItsRows)
{
    auto* b = dynamic_cast<Block::cStereoWidthBlock*>(build("cStereoWidth", "", "W_"));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->getChannelCount(), 2);
    EXPECT_FLOAT_EQ(get("W_Width"), 0.5f);
    EXPECT_FLOAT_EQ(get("W_Enable"), 1.0f);
    EXPECT_GE(fStore->find("W_Width.meta"), 0);
    set("W_Width", 1.0f);
    std::vector<float> out[2];
    for (int n = 0; n < 10; ++n)
        step(out);
    // The width block holds no delayed sound, so the very first silent batch has to come out
    // silent too.
    fSource->sound(0.0f, fTick);
    for (int n = 0; n < 3; ++n)
        EXPECT_TRUE(step(out).isSilent());
}

// ---------------------------------------------------------------------------
// Waveform view

class WaveVizTest : public WidthFixture {
protected:
    // Rests on the inherited build(), so the source, the wiring and step() are the same as for the
    // width tests; fView is null if the block is of another type.
    Block::cAudioWaveVizBlock* buildView(const std::string& conf = "", float rate = 44100.0f)
    {
        fView = dynamic_cast<Block::cAudioWaveVizBlock*>(build("cAudioWaveViz", conf, "V_", rate));
        return fView;
    }
    float index() { return fStore->getFloat(fView->getHistory().getIndexRow()); }
    float point(int32_t i) { return fStore->getFloat(fView->getHistory().getValueRows()[static_cast<size_t>(i)]); }
    // The batches at which the index moved.
    std::vector<int> pushesOver(int batches)
    {
        std::vector<int> at;
        std::vector<float> out[2];
        for (int n = 0; n < batches; ++n) {
            const float before = index();
            step(out);
            if (index() != before)
                at.push_back(n);
        }
        return at;
    }

    Block::cAudioWaveVizBlock* fView = nullptr;
};

TEST_F(WaveVizTest, PointsArePushedOncePerPointLength)
{
    struct sCase {
        const char* name;
        float rate;
        float msPerPoint;  // NaN: the row's default
        int batchesPerPoint;
    };
    // The point length is rate * ms / 1000 frames, and a point ends with the batch that completes
    // it. The default gives 44100 * 0.011609977 = 512 frames, or 8 batches; 100 ms at 48000 Hz
    // gives 4800 frames, or 75. Half a millisecond is only 22 frames, but no point can be shorter
    // than a batch.
    const sCase cases[] = {
        {"default at 44100", 44100.0f, kNaN, 8},
        {"100 ms at 48000", 48000.0f, 100.0f, 75},
        {"below one batch", 44100.0f, 0.5f, 1},
        {"zero", 44100.0f, 0.0f, 1},
        {"negative", 44100.0f, -4.0f, 1},
        {"rate 500", 500.0f, 512.0f, 4},
        {"rate 500000", 500000.0f, 1.28f, 10},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        freshGraph();
        fTick = 0;
        buildView("", c.rate);
        if (!std::isnan(c.msPerPoint))
            set("V_AudioVizHistoryMsPP", c.msPerPoint);
        else
            EXPECT_FLOAT_EQ(get("V_AudioVizHistoryMsPP"), 11.609977f);
        const std::vector<int> at = pushesOver(c.batchesPerPoint * 5);
        ASSERT_EQ(at.size(), 5u);
        // The numbers are those of the last batch in each point: with 8 batches per point the
        // pushes come at 7, 15, 23 and so on.
        for (size_t k = 0; k < at.size(); ++k)
            EXPECT_EQ(at[k], static_cast<int>(k + 1) * c.batchesPerPoint - 1);
    }
}

TEST_F(WaveVizTest, PointIsThePeakTimesGainClippedWhenLimited)
{
    struct sCase {
        float peak, sourceLevel, gain, limit, expected;
    };
    // Without the limit the point is peak * level * gain, so 0.5 * 4 gives 2, and 0.8 at level 0.5
    // gives 0.4. The limit also holds the bottom at 0, as the gain of -2 shows. An infinite gain
    // still has to give a finite point.
    const sCase cases[] = {
        {0.5f, 1.0f, 4.0f, 1.0f, 1.0f}, {0.5f, 1.0f, 4.0f, 0.0f, 2.0f}, {0.3f, 1.0f, 1.0f, 0.0f, 0.3f},
        {0.8f, 1.0f, 0.5f, 1.0f, 0.4f}, {0.8f, 0.5f, 1.0f, 0.0f, 0.4f}, {0.5f, 1.0f, -2.0f, 1.0f, 0.0f},
        {0.5f, 1.0f, kInf, 0.0f, 1.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.peak << " gain " << c.gain << " limit " << c.limit);
        freshGraph();
        fTick = 0;
        buildView("4");
        set("V_GainOutput", c.gain);
        set("V_LimitEnable", c.limit);
        const float peak = c.peak;
        // The peak sits in the third batch of the point, negative on channel 1.
        fSource->fGen = [peak](int64_t f, int ch) { return f == 150 ? (ch ? -peak : 0.0f) : 0.01f; };
        fSource->fLevel = c.sourceLevel;
        const std::vector<int> at = pushesOver(8);
        ASSERT_EQ(at, (std::vector<int>{7}));
        // The index row names the point just written, so it can be used directly to read the value
        // back.
        EXPECT_NEAR(point(static_cast<int32_t>(index())), c.expected, 1e-6);
    }
}

TEST_F(WaveVizTest, AudioPassesUntouchedAndOffOrSilentBatchesRecordNothing)
{
    buildView();
    std::vector<float> out[2];
    for (int n = 0; n < 20; ++n)
        step(out);
    for (int ch = 0; ch < 2; ++ch)
        for (size_t k = 0; k < out[ch].size(); ++k)
            ASSERT_EQ(out[ch][k], unrelatedTones(static_cast<int64_t>(k), ch));
    // The tick rises once per batch with sound, so 20 batches give 20 whatever the point length.
    EXPECT_FLOAT_EQ(get("V_NonSilenceTick"), 20.0f);
    EXPECT_FLOAT_EQ(get("V_NonSilenceTick.AudioToGui"), 1.0f);

    struct sCase {
        const char* name;
        float enable, level;
    };
    // This block is off below one half, so 0.49 counts as off, unlike the width block, where 0.2
    // is still on.
    const sCase cases[] = {{"off", 0.0f, 1.0f}, {"enable below half", 0.49f, 1.0f}, {"silent", 1.0f, 0.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        set("V_Enable", c.enable);
        fSource->sound(c.level, fTick);
        const float tick = get("V_NonSilenceTick");
        // Forty batches would be five points at the default length, so an empty list cannot be a
        // matter of running too briefly.
        EXPECT_TRUE(pushesOver(40).empty());
        EXPECT_FLOAT_EQ(get("V_NonSilenceTick"), tick);
        set("V_Enable", 1.0f);
        // Sound and Enable are both restored, so the next case differs from normal running in one
        // thing only.
        fSource->sound(1.0f, fTick);
    }
}

TEST_F(WaveVizTest, ResetTriggerZeroesEveryPointAndCountsATick)
{
    buildView("6");
    set("V_AudioVizHistoryMsPP", 0.0f);
    fSource->fGen = [](int64_t, int) { return 0.7f; };
    // A length of 0 pushes a point every batch, so nine batches are enough to fill all six points.
    pushesOver(9);
    for (int32_t i = 0; i < 6; ++i)
        ASSERT_FLOAT_EQ(point(i), 0.7f);
    const float tick = get("V_NonSilenceTick");
    set("V_Enable", 0.0f);  // the reset does not wait for the view to be on
    set("V_ResetVizVectorTrig", 1.0f);
    pushesOver(1);
    for (int32_t i = 0; i < 6; ++i)
        EXPECT_EQ(point(i), 0.0f) << i;
    // The block puts the trigger row back to 0 itself, so a single write is a single request.
    EXPECT_EQ(get("V_ResetVizVectorTrig"), 0.0f);
    // With the view off the audio adds no tick, so the one extra must come from the reset.
    EXPECT_FLOAT_EQ(get("V_NonSilenceTick"), tick + 1.0f);
    // Writing 0 is no request.
    set("V_Enable", 1.0f);
    pushesOver(1);
    set("V_ResetVizVectorTrig", 0.0f);
    pushesOver(1);
    EXPECT_FLOAT_EQ(point(static_cast<int32_t>(index())), 0.7f);
}

TEST_F(WaveVizTest, ConfGivesThePointCount)
{
    struct sCase {
        std::string conf;
        int32_t points;
    };
    // Leading digits count and the rest is dropped; text without digits and negative numbers give
    // no points, an empty conf gives 300, and large numbers stop at 2048.
    const sCase cases[] = {{"", 300}, {"16", 16}, {"12abc", 12}, {"abc", 0}, {"-5", 0},
                           {"0", 0},   {"99999999999999", 2048}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf);
        freshGraph();
        fTick = 0;
        buildView(c.conf);
        EXPECT_EQ(fView->getPointCount(), c.points);
        // With no points the history row is not made at all, yet the tick below still counts the
        // batches.
        EXPECT_EQ(fStore->find("V_AudioVizHistory") >= 0, c.points > 0);
        std::vector<float> out[2];
        for (int n = 0; n < 20; ++n)
            step(out);  // nothing to write into when there is no history
        EXPECT_FLOAT_EQ(get("V_NonSilenceTick"), 20.0f);
    }
}

TEST_F(WaveVizTest, ChangingThePointLengthRestartsThePoint)
{
    buildView("10");
    set("V_AudioVizHistoryMsPP", 11.609977f);
    EXPECT_TRUE(pushesOver(5).empty());
    set("V_AudioVizHistoryMsPP", 5.8f);  // 255 frames: four batches from now, counted afresh
    // Had the five batches before the change been kept, their 320 frames would already exceed the
    // new 255 and a push would come at once. Starting from zero, four batches of 64 make 256
    // frames, hence 3 and then 7.
    EXPECT_EQ(pushesOver(8), (std::vector<int>{3, 7}));
    EXPECT_EQ(fView->getSamplesPerPoint(), 255);
}

}  // namespace
