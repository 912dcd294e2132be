// The resonator network block in a graph: its rows, meter rows and id rows; the resonator
// tunings from note 23 up and the diffuser lengths; its output and level meters against a network
// worked out here from the row values for a table of settings; the pre-delay range and its reset;
// the wobble rate that waits for a zero crossing; the tail that rings out and then costs nothing;
// Level 0 and switching without clicks; and bad rows and rates that must stay finite.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "DspRecords.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "ResonatorNetworkBlock.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kPi;
// The four diffuser lengths in seconds. At 44.1 kHz they come to 556, 441, 341 and 225 samples
// after rounding.
const double kAllPassSeconds[4] = {0.012607709, 0.01, 0.007732426, 0.005102041};

// Input as a pure function of frame and channel, so the block and the reference can each compute
// the same signal. The channel number shifts the three phases by different amounts, which makes
// left and right truly different, and the sum cannot exceed 0.6.
float networkTone(int64_t f, int c)
{
    return 0.3f * std::sin(0.013f * f + c) + 0.2f * std::sin(0.21f * f + 2.0f * c) +
           0.1f * std::sin(1.7f * f + 0.5f * c);
}

using fxtest::noteHz;

// The mid-point curve of a parameter row.
double midTaper(double x, double lo, double hi, double mid)
{
    // The curve passes through lo at x = 0, mid at x = 0.5 and hi at x = 1; at 0.5 the denominator
    // is 0.5, so the fraction is k itself. It also works with hi below lo, as the soften row uses
    // it. Outside 0..1 the denominator can reach zero, at x = (k - 1) / (2k - 1).
    const double k = (mid - lo) / (hi - lo);
    return k * x / ((2.0 * k - 1.0) * x + 1.0 - k) * (hi - lo) + lo;
}

using fxtest::largestStep;

// Meter row of resonator k in channel c, with a two-digit resonator number: rowName(3, 1) is
// "FX_R03_1".
std::string rowName(int k, int c)
{
    char name[40];
    std::snprintf(name, sizeof name, "FX_R%d%d_%d", k / 10, k % 10, c);
    return name;
}

// One table entry: the block's configuration, its sample rate and the raw row values. The rows are
// set exactly as given, so the reference must apply the same tapers and mode tests as the block.
struct sCase {
    const char* name;
    std::string conf;
    float rate;
    float level, decay, dampen, soften, doAllPass, stereoMode, dualMono, reverbMode, detune, preDelay;
    float wobbleRate, wobbleAmount;
};

// The network worked out sample by sample in double from the row values.
struct sReference {
    std::vector<double> out[2];
    // shown holds the meter levels, updated after each batch; rows holds what was last written to
    // the meter rows, which happens only after every eighth batch.
    double shown[2][12] = {};
    double rows[2][12] = {};

    sReference(const sCase& c, int frames)
    {
        const double rate = c.rate;
        const bool twoChannels = c.conf != "mono";
        // Any non-zero stereo mode runs a second network, but the detune and diffuser spread below
        // need both modes to be exactly 1. A stereo mode of 1 with reverb mode 0.5 therefore gives
        // two networks with the same tuning.
        const int network = twoChannels && c.stereoMode != 0.0f ? 2 : 1;
        const bool stereo = c.stereoMode == 1.0f && c.reverbMode == 1.0f;
        const bool allPasses = c.doAllPass == 1.0f && c.reverbMode == 1.0f;
        const bool dual = c.dualMono == 1.0f && twoChannels;
        const double scale = allPasses ? 0.15 : 1.0;
        const double d = stereo ? c.detune : 0.0;

        // A delay line whose length is the delay itself: the slot at pos holds the value written
        // v.size() samples ago. Each sample must read before it writes, because the write
        // overwrites that oldest value and moves on.
        struct sLine {
            std::vector<double> v;
            size_t pos = 0;
            double read() const { return v[pos]; }
            void write(double x)
            {
                v[pos] = x;
                pos = (pos + 1) % v.size();
            }
        };
        sLine res[2][12], ap[2][4];
        double fb[2][12], hIn[2][12] = {}, hOut[2][12] = {}, soft[2][12] = {}, power[2][12] = {};
        for (int ch = 0; ch < 2; ++ch) {
            for (int k = 0; k < 12; ++k) {
                // Room for one full period of the note one semitone below the resonator's own,
                // plus one sample. The loop normally needs only half a period, so a downward
                // detune reaches this limit after about 13 semitones.
                const int capacity = 1 + static_cast<int>(std::floor(rate / noteHz(k + 22)));
                const double note = 23 + k + (ch == 0 ? d : -d);
                // The loop subtracts its feedback, so a signal returns inverted and half a period
                // is enough to sound the note. Note 23 is about 30.87 Hz: 44100 / 30.87 / 2 is
                // 714.3, which rounds to 714. Detune moves the two channels in opposite
                // directions.
                const int delay = std::min(static_cast<int>(rate / noteHz(note) / 2.0 + 0.5), capacity);
                res[ch][k].v.assign(delay, 0.0);
                // The loss is set per second and not per pass: (decay - 1) * 48 dB per second,
                // shared among rate / delay passes. Decay 0.8 loses 9.6 dB per second; a
                // 714-sample loop at 44.1 kHz makes 61.8 passes, so each one loses 0.155 dB, a
                // gain of about 0.982. Decay 1 gives exactly 1.
                fb[ch][k] = static_cast<float>(std::pow(10.0, (c.decay - 1.0) * 48.0 / (rate / delay) * 0.05));
            }
            for (int j = 0; j < 4; ++j) {
                // Channel 0 gets the shorter diffusers and channel 1 the longer ones. The offset
                // is about 11.5 samples each way at 44.1 kHz. It is added in single precision
                // before rounding, since double arithmetic could land on a neighbouring length.
                const float s = stereo ? (ch == 0 ? -0.00026077095f : 0.00026077095f) : 0.0f;
                const int n = static_cast<int>((static_cast<float>(kAllPassSeconds[j]) + s) * c.rate + 0.5f);
                ap[ch][j].v.assign(n, 0.0);
            }
        }
        // The filter coefficients in single precision, as the one-pole record keeps them.
        auto onePole = [&](double hz) {
            // The cutoff is a fraction of the sample rate limited to 0..0.5, so a row value above
            // half the rate gives the most open filter, with a coefficient of exp(-pi), about
            // 0.043. At 0 Hz the coefficient is 1.
            return static_cast<double>(std::exp(-6.2831855f * static_cast<float>(std::min(std::max(hz / rate, 0.0), 0.5))));
        };
        // Dampen 0 is 0 Hz, so cD and bD are both 1 and the high-pass hands its input through
        // unchanged once it starts from cleared state.
        const double cD = onePole(midTaper(c.dampen, 0.0, 22050.0, 2000.0));
        const double bD = static_cast<float>((1.0 + cD) / 2.0);
        // The range runs downwards: soften 0 is 22050 Hz, 0.5 is 2000 Hz and 1 is 200 Hz, so a
        // higher row value makes a darker tail.
        const double cS = onePole(midTaper(c.soften, 22050.0, 200.0, 2000.0));
        // Bends the level so that 0 stays 0, 0.5 becomes 0.15 and 1 becomes 1. The cosine and sine
        // then crossfade dry and wet at equal power, with the wet side scaled by 0.2: level 0.5
        // gives dry 0.97 and wet about 0.047.
        const double v = c.level * 0.15 / (1.0 - 0.7 * c.level - 0.15);
        const double dry = std::cos(v * kPi / 2.0), wet = std::sin(v * kPi / 2.0) * 0.2;

        // Pre-delay (in single precision, as a fractional read position must be): prepared at the
        // row's default (1 ms), then gliding per batch to the set value.
        cOnePole smoother;
        // The smoother steps once per batch of 64 frames, so its cutoff is scaled by 64 over the
        // rate.
        smoother.setCutoff(64.0f / c.rate);
        const float preMs = static_cast<float>(midTaper(c.preDelay, 0.0, 100.0, 50.0));
        float smoothed = 0.001f * c.rate;
        smoothed = smoother.a * smoothed + smoother.c * smoothed;
        // The extra sample and the lower limit of 1 keep the interpolation below from asking for a
        // sample that has not arrived yet. The upper limit is a tenth of a second.
        float pre = std::min(std::max(smoothed + 1.0f, 1.0f), 0.1f * c.rate);
        const float target = preMs * 0.001f * c.rate;
        // The wobble can lengthen the delay by up to this many samples, 161 at 8 kHz. Half of it
        // times the amount is the depth, and the oscillator plus one runs from 0 to 2, so the
        // wobble only ever adds delay.
        const int wobbleRange = 1 + 2 * static_cast<int>(0.01 * rate);
        // The history here grows without bound; this size serves only to limit the read position
        // as a power-of-two ring would. At 8 kHz the need is 962 samples, so the size is 1024.
        int ringSize = 2;
        while (ringSize < static_cast<int>(0.1f * c.rate + 0.5f + wobbleRange + 0.5f))
            ringSize <<= 1;
        std::vector<double> ring[2];
        cLfo lfo;
        lfo.waveform = waveSine;
        lfo.inverseRate = 1.0f / c.rate;
        // Phase 0.75 is the lowest point of the sine, where the oscillator plus one is 0, so the
        // wobble starts without moving the delay. It then runs at 0.1 Hz until the first zero
        // crossing brings in the row's rate.
        lfo.setPhase(0.75f);
        lfo.setFrequency(0.1f);
        double depth = 0.0;
        const double meterFactor = 1.0 - std::exp(-2.0 * kPi * 20.0 / rate);

        for (int batch = 0; batch * 64 < frames; ++batch) {
            smoothed = smoother.a * target + smoother.c * smoothed;
            const float preTo = std::min(std::max(smoothed + 1.0f, 1.0f), 0.1f * c.rate);
            const double depthTo = c.wobbleAmount != 0.0f ? wobbleRange * c.wobbleAmount * 0.5 : 0.0;
            float lastO = 0.0f;
            // A network channel that does not run keeps power 0. Its logarithm is minus infinity,
            // which the meter's clamp turns into level 0.
            for (int ch = 0; ch < 2; ++ch)
                std::fill(power[ch], power[ch] + 12, 0.0);
            for (int i = 0; i < 64; ++i) {
                const int64_t f = batch * 64 + i;
                const double l = networkTone(f, 0), r = twoChannels ? networkTone(f, 1) : l;
                // Dual mono feeds each network mostly its own side, three quarters to one quarter.
                // Otherwise both networks read the plain average in ring 0, even in stereo mode.
                ring[0].push_back(dual ? 0.75 * l + 0.25 * r : twoChannels ? (l + r) * 0.5 : l);
                ring[1].push_back(0.25 * l + 0.75 * r);
                // The read position moves in a straight line across the batch and reaches preTo
                // exactly at its last frame, so the next batch continues without a jump.
                double p = pre + (preTo - pre) * static_cast<float>(i + 1) / 64.0f;
                if (c.wobbleAmount != 0.0f) {
                    const float o = lfo.next();
                    // The sign is compared only within a batch, since lastO starts again at 0 for
                    // each one. A sign change that falls between two batches does not take over
                    // the new rate.
                    if (i > 0 && (o < 0.0f) != (lastO < 0.0f))
                        lfo.setFrequency(c.wobbleRate);
                    lastO = o;
                    p += (depth + (depthTo - depth) * (i + 1) / 64.0) * (o + 1.0);
                }
                // The interpolation reads from n - 1 to n + 2 samples back. The lower limit keeps
                // the first index from going negative, and the upper one keeps the last inside the
                // ring: 1021 + 2 = 1023 for a size of 1024.
                p = std::min(std::max(p, 1.0), ringSize - 3.0);
                double in[2];
                for (int g = 0; g < 2; ++g) {
                    const std::vector<double>& h = ring[g];
                    // Counts back from the newest sample, which is 0; anything before the start of
                    // the signal reads as silence.
                    auto back = [&](int k) { return k < static_cast<int>(h.size()) ? h[h.size() - 1 - k] : 0.0; };
                    const int n = static_cast<int>(p);
                    const double t = p - n;
                    const double p0 = back(n - 1), p1 = back(n), p2 = back(n + 1), p3 = back(n + 2);
                    // Four-point cubic interpolation: at t = 0 it returns p1 alone and it
                    // approaches p2 as t nears 1, with matching slopes between segments. With the
                    // diffusers on, the input is also turned down to 0.15.
                    in[g] = scale * (p1 + 0.5 * t *
                                              ((p2 - p0) + t * ((2 * p0 - 5 * p1 + 4 * p2 - p3) +
                                                                t * (p3 - 3 * p2 + 3 * p1 - p0))));
                }
                double sum[2] = {0.0, 0.0};
                for (int ch = 0; ch < network; ++ch) {
                    const double x = dual ? in[ch] : in[0];
                    for (int k = 0; k < 12; ++k) {
                        const double m = res[ch][k].read();
                        // A one-pole high-pass over the delayed value, then a low-pass. Both are
                        // only mixed in, 0.4 for the first and 0.3 for the second, so part of the
                        // unfiltered signal stays in the loop even at extreme cutoffs.
                        const double h = (m - hIn[ch][k]) * bD + cD * hOut[ch][k];
                        hIn[ch][k] = m;
                        hOut[ch][k] = h;
                        const double a = 0.4 * h + 0.6 * m;
                        soft[ch][k] = cS * soft[ch][k] + (1.0 - cS) * a;
                        const double o = 0.3 * soft[ch][k] + 0.7 * a;
                        sum[ch] += o;
                        // The minus sign belongs with the half-period delay above: adding the
                        // feedback instead would move the resonance an octave up.
                        const double w = x - o * fb[ch][k];
                        res[ch][k].write(w);
                        // Overwritten on each frame, so the meter sees only the last frame of the
                        // batch, measured at the line's input.
                        power[ch][k] = w * w;
                    }
                    if (allPasses)
                        for (sLine& a : ap[ch]) {
                            const double b = a.read();
                            // The output must be formed from the incoming sum before sum[ch] is
                            // replaced, and the write needs that same input. The four diffusers
                            // run in series, each taking the previous one's output.
                            const double y = b - sum[ch];
                            a.write(sum[ch] + 0.5 * b);
                            sum[ch] = y;
                        }
                }
                out[0].push_back(sum[0] * wet + l * dry);
                // With one network the index is 0, so both sides carry the same wet signal over
                // their own dry signal.
                out[1].push_back(sum[network - 1] * wet + r * dry);
            }
            pre = preTo;
            depth = depthTo;
            for (int ch = 0; ch < 2; ++ch)
                for (int k = 0; k < 12; ++k) {
                    // Maps -60..0 dB to 0..1. A last value of 0.1 has power 0.01, which is -20 dB
                    // and gives 0.67; with level 0.15 the meter target is 0.1.
                    const double m = std::min(std::max((10.0 * std::log10(power[ch][k]) + 60.0) / 60.0, 0.0), 1.0);
                    const double lv = m * c.level;
                    // A meter rises at once but falls by a fixed fraction of the gap per batch,
                    // about 0.28 percent at 44.1 kHz.
                    shown[ch][k] = lv < shown[ch][k] ? shown[ch][k] + (lv - shown[ch][k]) * meterFactor : lv;
                }
            if ((batch + 1) % 8 == 0)
                for (int ch = 0; ch < network; ++ch)
                    for (int k = 0; k < 12; ++k) {
                        // With one network the row shows the mean of both channels, and since the
                        // second stays 0 that is half the first channel's level. The loop skips
                        // the second channel's rows then, so they keep 0.
                        const double s = network == 1 ? (shown[0][k] + shown[1][k]) * 0.5 : shown[ch][k];
                        rows[ch][k] = s < 0.01 ? 0.0 : s;
                    }
        }
    }
};

// Holds the block under test. The rows, source, tick and per-batch levels the tests use come from
// the base fixture.
class ResoXTest : public fxtest::cFxGraphFixture {
protected:
    // Starts over and points fBlock at the new block, so a test can call it once per table entry
    // without state from the last one. Pointers taken before the call must not be used afterwards.
    Block::cResoXBlock* build(const std::string& conf = "", float rate = 44100.0f)
    {
        restart();
        fBlock = dynamic_cast<Block::cResoXBlock*>(addFx("cResoX", conf, rate).get());
        return fBlock;
    }

    // Adds one to the current value so that repeated calls each give the block a value it has not
    // just seen.
    void incrementResetCounter() { set("FX_ResetCounter", get("FX_ResetCounter") + 1.0f); }

    Block::cResoXBlock* fBlock = nullptr;
};

TEST_F(ResoXTest, RowsMeterRowsAndIdRowsAreMade)
{
    build();
    const std::pair<const char*, float> rows[] = {
        {"FX_Enable", 0},       {"FX_Decay", 0.8f},     {"FX_Dampen", 0},          {"FX_Soften", 0},
        {"FX_Level", 0.15f},    {"FX_DoAllPass", 1},    {"FX_StereoDetune", 0},    {"FX_StereoMode", 0},
        {"FX_DualMono", 0},     {"FX_EnableFeedBacks", 1}, {"FX_ReverbMode", 1},   {"FX_PreDelay", 0.01f},
        {"FX_PreWobbleNoise", 0}, {"FX_PreWobbleNoiseAmount", 0}, {"FX_ResetCounter", 0}};
    expectRowDefaults(rows);
    // A new "Soften" row opens the filter rather than freezing it.
    fSource->fGen = networkTone;
    set("FX_Enable", 1.0f);
    std::vector<float> out[2];
    runFrames(64, out);
    // 22050 Hz over 44100 is 0.5, the fully open low-pass, whereas dampen at 0 Hz leaves the
    // high-pass out.
    EXPECT_FLOAT_EQ(fBlock->getSoftenCutoff(), 0.5f);
    EXPECT_FLOAT_EQ(fBlock->getDampenCutoff(), 0.0f);
    EXPECT_NEAR(fBlock->getPreDelay(), 0.001f * 44100.0f + 1.0f, 0.05f);

    // Each id object is a table of twelve 32-bit row numbers, 48 bytes in all, through which a
    // reader can find the meter rows of one channel without their names.
    for (int c = 0; c < 2; ++c) {
        const int32_t ids = fStore->find(c == 0 ? "FX_FeedBackIds_1" : "FX_FeedBackIds_2");
        ASSERT_GE(ids, 0);
        ASSERT_TRUE(fStore->isObject(ids));
        ASSERT_EQ(fStore->getDataSize(ids), 48);
        unsigned char bytes[48];
        ASSERT_EQ(fStore->getData(ids, bytes, 48), 48);
        for (int k = 0; k < 12; ++k) {
            const std::string name = rowName(k, c);
            const int32_t row = fStore->find(name);
            ASSERT_GE(row, 0) << name;
            EXPECT_EQ(fStore->getFloat(fStore->find(name + ".AudioToGui")), 1.0f) << name;
            // Put together byte by byte, lowest first, so the check fixes the stored byte order
            // whatever the machine's own is.
            const int32_t stored = bytes[4 * k] | bytes[4 * k + 1] << 8 | bytes[4 * k + 2] << 16 | bytes[4 * k + 3] << 24;
            EXPECT_EQ(stored, row) << name;
            EXPECT_EQ(fBlock->getLevelRow(c, k), row);
        }
    }
    EXPECT_GE(fStore->find("FX_R11_1"), 0);
    EXPECT_LT(fStore->find("FX_R12_0"), 0);
}

TEST_F(ResoXTest, ResonatorsAreTunedFromNote23AndDiffusersFollowTheStereoSpread)
{
    struct sTuning {
        float rate, stereoMode, reverbMode, detune;
        bool spread;  // both modes exactly 1
    };
    // The spread flag is true only where both modes are exactly 1: stereo mode 2 or reverb mode
    // 0.5 must ignore the detune of 0.7. The 500 Hz and 500 kHz entries test very short and very
    // long lines.
    const sTuning cases[] = {
        {44100.0f, 0, 1, 0, false},      {44100.0f, 1, 1, 0, true},       {48000.0f, 1, 1, 0.5f, true},
        {44100.0f, 1, 0.5f, 0.7f, false}, {44100.0f, 0, 1, 0.7f, false},  {96000.0f, 1, 1, -0.3f, true},
        {44100.0f, 2, 1, 0.7f, false},   {500.0f, 1, 1, 1.0f, true},      {500000.0f, 0, 0, 0, false},
    };
    for (const sTuning& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " mode " << c.stereoMode << "/" << c.reverbMode << " detune "
                                        << c.detune);
        build("", c.rate);
        setRows({{"FX_Enable", 1}, {"FX_StereoMode", c.stereoMode}, {"FX_ReverbMode", c.reverbMode},
                 {"FX_StereoDetune", c.detune}});
        fSource->fGen = networkTone;
        std::vector<float> out[2];
        runFrames(64 * 2, out);
        const double d = c.spread ? c.detune : 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 12; ++k) {
                const int capacity = 1 + static_cast<int>(std::floor(c.rate / noteHz(22 + k)));
                EXPECT_EQ(fBlock->getResonatorCapacity(ch, k), capacity) << ch << " " << k;
                const int delay = static_cast<int>(c.rate / noteHz(23 + k + (ch == 0 ? d : -d)) / 2.0 + 0.5);
                EXPECT_EQ(fBlock->getResonatorDelay(ch, k), std::min(delay, capacity)) << ch << " " << k;
            }
        for (int j = 0; j < 4; ++j) {
            // The capacity includes the wider spread even in modes that do not use it, so a later
            // change of mode always finds enough room.
            const int capacity = static_cast<int>((static_cast<float>(kAllPassSeconds[j]) + 0.00026077096f) * c.rate + 0.5f);
            const float s = c.spread ? 0.00026077095f : 0.0f;
            EXPECT_EQ(fBlock->getAllPassCapacity(0, j), capacity) << j;
            EXPECT_EQ(fBlock->getAllPassLength(0, j),
                      static_cast<int>((static_cast<float>(kAllPassSeconds[j]) - s) * c.rate + 0.5f)) << j;
            EXPECT_EQ(fBlock->getAllPassLength(1, j),
                      static_cast<int>((static_cast<float>(kAllPassSeconds[j]) + s) * c.rate + 0.5f)) << j;
        }
    }
    // At 44.1 kHz: note 23 loops over 714 samples (half its period), note 34 over 378; the diffusers are 556, 441, 341, 225
    // samples, 23 samples apart between the channels in stereo reverb mode.
    build();
    setRows({{"FX_Enable", 1}});
    std::vector<float> out[2];
    runFrames(64, out);
    EXPECT_EQ(fBlock->getResonatorDelay(0, 0), 714);
    EXPECT_EQ(fBlock->getResonatorDelay(1, 11), 378);
    const int plain[4] = {556, 441, 341, 225};
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(fBlock->getAllPassLength(0, j), plain[j]);
        EXPECT_EQ(fBlock->getAllPassLength(1, j), plain[j]);
    }
    setRows({{"FX_StereoMode", 1}});
    runFrames(64, out);
    // The spread is exactly 23 samples before rounding, but each length is rounded on its own, so
    // the difference may be one off.
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(fBlock->getAllPassLength(1, j) - fBlock->getAllPassLength(0, j), 23, 1) << j;
}

TEST_F(ResoXTest, OutputAndMetersMatchTheNetworkForATableOfSettings)
{
    const sCase cases[] = {
        // name, conf, rate, level, decay, dampen, soften, allpass, stereo, dual, reverb, detune, pre, wRate, wAmt
        {"defaults, reverb mode, one network channel", "", 44100.0f, 0.15f, 0.8f, 0, 0, 1, 0, 0, 1, 0, 0.01f, 0, 0},
        {"stereo reverb with detune and filters", "", 44100.0f, 0.6f, 0.9f, 0.3f, 0.4f, 1, 1, 0, 1, 0.5f, 0.2f, 0, 0},
        {"dual mono, no diffusers", "", 48000.0f, 0.8f, 0.7f, 0.1f, 0.6f, 0, 1, 1, 1, 0, 0.05f, 0, 0},
        {"resonators only, bright", "", 44100.0f, 1.0f, 0.95f, 0, 0.9f, 1, 0, 0, 0, 0, 0.3f, 0, 0},
        {"stereo mode without reverb mode ignores the detune", "", 44100.0f, 0.5f, 0.8f, 0.2f, 0.2f, 1, 1, 0, 0.5f,
         3.0f, 0.1f, 0, 0},
        {"mono block", "mono", 32000.0f, 0.7f, 0.85f, 0.5f, 0.5f, 1, 1, 1, 1, 0.4f, 0.02f, 0, 0},
        {"wobbling pre-delay", "", 8000.0f, 0.5f, 0.8f, 0, 0.3f, 1, 1, 0, 1, 0, 0.3f, 0.8f, 0.6f},
        {"rings for ever", "", 22050.0f, 0.4f, 1.0f, 0.05f, 0.2f, 1, 1, 0, 1, 0, 0.01f, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf, c.rate);
        setRows({{"FX_Enable", 1},          {"FX_Level", c.level},      {"FX_Decay", c.decay},
                 {"FX_Dampen", c.dampen},   {"FX_Soften", c.soften},    {"FX_DoAllPass", c.doAllPass},
                 {"FX_StereoMode", c.stereoMode}, {"FX_DualMono", c.dualMono}, {"FX_ReverbMode", c.reverbMode},
                 {"FX_StereoDetune", c.detune}, {"FX_PreDelay", c.preDelay}, {"FX_PreWobbleNoise", c.wobbleRate},
                 {"FX_PreWobbleNoiseAmount", c.wobbleAmount}});
        fSource->fGen = networkTone;
        // 320 batches, 20480 frames. That is just past the first zero crossing of the 8 kHz wobble
        // case at frame 20000, so its rate change is covered, and it ends on a multiple of eight,
        // so the meter rows are fresh.
        const int frames = 64 * 8 * 40;
        std::vector<float> out[2];
        runFrames(frames, out);
        const sReference ref(c, frames);
        const int channels = c.conf == "mono" ? 1 : 2;
        for (int ch = 0; ch < channels; ++ch) {
            double worst = 0.0, peak = 0.0;
            int at = -1;
            for (double v : ref.out[ch])
                peak = std::max(peak, std::fabs(v));
            // The first batch fades the network in.
            for (int f = 64; f < frames; ++f)
                if (std::fabs(out[ch][f] - ref.out[ch][f]) > worst) {
                    worst = std::fabs(out[ch][f] - ref.out[ch][f]);
                    at = f;
                }
            // Single against double precision in loops that ring for seconds.
            EXPECT_LT(worst, 2e-5 * std::max(peak, 1.0)) << "channel " << ch << " at frame " << at << " peak " << peak;
        }
        if (channels == 2 && (c.stereoMode == 0.0f)) {
            // One network channel: both sides carry the same wet signal.
            const double v = c.level * 0.15 / (1.0 - 0.7 * c.level - 0.15), dry = std::cos(v * kPi / 2.0);
            // Taking each side's dry part away leaves the wet part, which must agree; every
            // seventh frame is enough to show it.
            for (int f = 64; f < frames; f += 7)
                ASSERT_NEAR(out[0][f] - networkTone(f, 0) * dry, out[1][f] - networkTone(f, 1) * dry, 1e-5) << f;
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 12; ++k) {
                EXPECT_NEAR(fBlock->getDisplayedLevel(ch, k), ref.shown[ch][k], 2e-3) << ch << " " << k;
                EXPECT_NEAR(get(rowName(k, ch)), ref.rows[ch][k], 2e-3) << rowName(k, ch);
            }
    }
}

TEST_F(ResoXTest, MetersAreWrittenEveryEighthBatchOnlyWhenSwitchedOn)
{
    for (float feedbacks : {1.0f, 0.0f, 0.5f}) {
        SCOPED_TRACE(feedbacks);
        build();
        // Stereo mode makes each row show its own channel instead of the mean, which the exact
        // comparison with the displayed level at the end relies on.
        setRows({{"FX_Enable", 1}, {"FX_Level", 0.8f}, {"FX_StereoMode", 1}, {"FX_EnableFeedBacks", feedbacks}});
        fSource->fGen = networkTone;
        std::vector<float> out[2];
        std::vector<float> seen;
        for (int n = 1; n <= 48; ++n) {
            runFrames(64, out);
            seen.push_back(get("FX_R00_0"));
        }
        // Only exactly 1 switches the meters on; 0.5 counts as off, and the row then keeps its
        // starting 0.
        if (feedbacks != 1.0f) {
            for (float v : seen)
                ASSERT_EQ(v, 0.0f);
            continue;
        }
        for (size_t n = 1; n < seen.size(); ++n) {
            // seen[n] was read after batch n + 1, so a change is allowed only at batches 8, 16 and
            // so on. Batch 48 is the last of these, which is why the final value is current.
            if ((n + 1) % 8 != 0) {
                EXPECT_EQ(seen[n], seen[n - 1]) << "batch " << n + 1;
            }
        }
        EXPECT_GT(seen.back(), 0.01f);
        EXPECT_LE(seen.back(), 0.8f);
        EXPECT_EQ(seen.back(), fBlock->getDisplayedLevel(0, 0));
    }
}

TEST_F(ResoXTest, LevelZeroClearsTheNetworkAndTheMetersFallAway)
{
    build();
    setRows({{"FX_Enable", 1}, {"FX_Level", 0.9f}, {"FX_Decay", 0.99f}});
    fSource->fGen = networkTone;
    std::vector<float> out[2];
    runFrames(64 * 80, out);
    const float shown = fBlock->getDisplayedLevel(0, 0);
    ASSERT_GT(shown, 0.1f);
    const size_t from = out[0].size();
    // The largest step while the network still plays, taken before the change as a measure of what
    // is normal for this signal.
    const double own = largestStep(std::vector<float>(out[0].end() - 64 * 20, out[0].end()));
    set("FX_Level", 0.0f);
    runFrames(64, out);
    // Counted after the one batch that fades the network out, which still has to be processed;
    // from here on the count must stand still.
    const int64_t processed = fBlock->getProcessedBatches();
    // From the next batch the input passes unchanged, and the meters fall by their factor per batch.
    const double factor = 1.0 - std::exp(-2.0 * kPi * 20.0 / 44100.0);
    for (int n = 0; n < 20; ++n) {
        const float before = fBlock->getDisplayedLevel(0, 0);
        runFrames(64, out);
        EXPECT_NEAR(fBlock->getDisplayedLevel(0, 0), before * (1.0 - factor), 1e-6);
        // With level 0 the row follows the meter on every batch instead of every eighth. It is the
        // mean of both channels because stereo mode is 0.
        EXPECT_NEAR(get("FX_R00_0"), (fBlock->getDisplayedLevel(0, 0) + fBlock->getDisplayedLevel(1, 0)) * 0.5f, 1e-6);
    }
    EXPECT_EQ(fBlock->getProcessedBatches(), processed);
    for (size_t f = from + 64; f < out[0].size(); ++f)
        ASSERT_EQ(out[0][f], networkTone(static_cast<int64_t>(f), 0)) << f;
    // The batch that ramps the network out leaves no click.
    const double input = largestStep(std::vector<float>(out[0].begin() + from + 64, out[0].end()));
    // The window starts one batch before the change and ends one batch after the fade, so it
    // covers both joins. Its largest step may exceed the larger of the steps before and after by a
    // fifth.
    EXPECT_LT(largestStep(std::vector<float>(out[0].begin() + from - 64, out[0].begin() + from + 128)),
              std::max(own, input) * 1.2);

    // Back up from silence: the lines were cleared, so a silent input stays silent.
    fSource->sound(0.0f, fTick);
    set("FX_Level", 0.5f);
    // Output level 0 with a silent input shows that nothing from before the clearing comes back.
    runFrames(64 * 3, out);
    EXPECT_EQ(fLevels.back(), 0.0f);
}

TEST_F(ResoXTest, SilentInputRingsForTheDecayTimeThenTheBlockGoesQuiet)
{
    struct sTail {
        float rate, decay;
    };
    const sTail cases[] = {{8000.0f, 0.5f}, {16000.0f, 0.9f}, {44100.0f, 0.2f}};
    for (const sTail& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " decay " << c.decay);
        build("", c.rate);
        setRows({{"FX_Enable", 1}, {"FX_Decay", c.decay}, {"FX_Level", 0.7f}});
        fSource->fGen = networkTone;
        std::vector<float> out[2];
        runFrames(64 * 20, out);
        fSource->sound(0.0f, fTick);
        // Time to fall by 120 dB at (1 - decay) * 48 dB per second, which is 2.5 / (1 - decay)
        // seconds. At 8 kHz with decay 0.5 that is 5 s or about 40000 frames, and rounding up
        // gives 625 batches.
        const int tail = static_cast<int>(std::log10(1e-6) * (c.rate * 0.41666666) / (c.decay - 1.0));
        const int ringing = (tail + 63) / 64;
        fLevels.clear();
        out[0].clear();
        runFrames(64 * (ringing + 10), out);
        // fLevels has one entry per batch: the block must report sound for the whole tail and
        // silence straight after it.
        for (int n = 0; n < ringing; ++n)
            ASSERT_EQ(fLevels[n], 1.0f) << n;
        for (size_t n = ringing; n < fLevels.size(); ++n)
            ASSERT_EQ(fLevels[n], 0.0f) << n;
        EXPECT_GT(std::fabs(out[0][64]) + std::fabs(out[0][100]), 0.0f) << "rings on";
        // Quiet at the end of the tail, and no work once it is over.
        double late = 0.0;
        for (int f = (ringing - 2) * 64; f < ringing * 64; ++f)
            late = std::max(late, static_cast<double>(std::fabs(out[0][f])));
        EXPECT_LT(late, 1e-4);
        const int64_t processed = fBlock->getProcessedBatches();
        runFrames(64 * 20, out);
        EXPECT_EQ(fBlock->getProcessedBatches(), processed);
        // Sound again starts the network again.
        fSource->sound(1.0f, fTick);
        runFrames(64 * 2, out);
        EXPECT_EQ(fLevels.back(), 1.0f);
        EXPECT_GT(fBlock->getProcessedBatches(), processed);
    }

    // Decay 1 (or more) rings for ever, staying bounded.
    build("", 8000.0f);
    setRows({{"FX_Enable", 1}, {"FX_Decay", 1.5f}, {"FX_Level", 1.0f}});
    fSource->fGen = networkTone;
    std::vector<float> out[2];
    runFrames(64 * 20, out);
    // Decay 1.5 would give a loop gain above 1 and grow without end, so the block has to hold the
    // feedback at 1.
    EXPECT_FLOAT_EQ(fBlock->getFeedback(0, 0), 1.0f);
    fSource->sound(0.0f, fTick);
    fLevels.clear();
    runFrames(64 * 2000, out);
    for (float level : fLevels)
        ASSERT_EQ(level, 1.0f);
    for (float v : out[0])
        ASSERT_LT(std::fabs(v), 10.0f);
}

TEST_F(ResoXTest, PreDelayStaysWithinOneSampleAndATenthOfASecond)
{
    struct sPre {
        float raw;
        float samples;  // reached at 44.1 kHz
    };
    // Row 0.5 is 50 ms, 2205 samples plus the one extra. Row 1 would give 4411 and is cut to 4410;
    // values outside 0..1 end at the nearer limit.
    const sPre cases[] = {{0.0f, 1.0f},     {0.5f, 2206.0f},  {1.0f, 4410.0f},  {-3.0f, 1.0f},
                          {7.0f, 4410.0f}};
    for (const sPre& c : cases) {
        SCOPED_TRACE(c.raw);
        build();
        setRows({{"FX_Enable", 1}, {"FX_PreDelay", c.raw}});
        fSource->fGen = networkTone;
        std::vector<float> out[2];
        float low = 1e9f, high = 0.0f;
        // 3000 batches are about 4.4 s, long enough for the glide to settle. The extremes are
        // collected on the way, so the limits are checked during the glide as well as at its end.
        for (int n = 0; n < 3000; ++n) {
            runFrames(64, out);
            low = std::min(low, fBlock->getPreDelay());
            high = std::max(high, fBlock->getPreDelay());
        }
        EXPECT_GE(low, 1.0f);
        EXPECT_LE(high, 4410.0f);
        EXPECT_NEAR(fBlock->getPreDelay(), c.samples, 0.5f);
        for (float v : out[0])
            ASSERT_TRUE(std::isfinite(v));
    }
}

TEST_F(ResoXTest, SkippedBatchesMakeThePreDelayJumpToItsTarget)
{
    build();
    setRows({{"FX_Enable", 1}, {"FX_PreDelay", 0.5f}});
    fSource->fGen = networkTone;
    std::vector<float> out[2];
    runFrames(64 * 4, out);
    EXPECT_LT(fBlock->getPreDelay(), 1000.0f) << "glides while batches follow each other";
    // Moving the tick on by ten batches leaves a gap in the frames the block sees. Gliding from a
    // stale position would make no sense after it, so the target is taken at once.
    fTick += 64 * 10;
    runFrames(64, out);
    EXPECT_NEAR(fBlock->getPreDelay(), 0.05f * 44100.0f + 1.0f, 0.5f);
}

TEST_F(ResoXTest, WobbleRateChangesAtTheNextZeroCrossingAndTheResetCounterRestartsIt)
{
    build("", 8000.0f);
    setRows({{"FX_Enable", 1}, {"FX_PreWobbleNoiseAmount", 0.5f}, {"FX_PreWobbleNoise", 0.8f}});
    fSource->fGen = networkTone;
    std::vector<float> out[2];
    // From its lowest point at 0.1 Hz the sine crosses zero after 2.5 s (20000 samples).
    while (fTick < 19840) {
        runFrames(64, out);
        ASSERT_FLOAT_EQ(fBlock->getOscillatorFrequency(), 0.1f) << fTick;
    }
    runFrames(64 * 3, out);
    EXPECT_FLOAT_EQ(fBlock->getOscillatorFrequency(), 0.8f);
    EXPECT_NEAR(fBlock->getWobbleAmount(), 0.5f, 1e-6f);

    // The reset counter restarts the oscillator; the resonators keep ringing.
    incrementResetCounter();
    // With the input silent from this batch on, any output must come from resonators that kept
    // their contents through the reset.
    fSource->sound(0.0f, fTick);
    runFrames(64, out);
    EXPECT_FLOAT_EQ(fBlock->getOscillatorFrequency(), 0.1f);
    // One batch has passed since the restart at 0.75: 64 frames at 0.1 Hz and 8 kHz add 0.0008.
    EXPECT_NEAR(fBlock->getOscillatorPhase(), 0.75f + 64 * 0.1f / 8000.0f, 1e-5f);
    EXPECT_GT(std::fabs(out[0].back()), 0.0f);
}

// A wobble that reached 0 Hz has no zero crossing left to wait for: a new rate applies at once.
TEST_F(ResoXTest, AWobbleStoppedAtZeroHertzTakesTheNextRateAtOnce)
{
    build("", 8000.0f);
    setRows({{"FX_Enable", 1}, {"FX_PreWobbleNoise", 0.0f}, {"FX_PreWobbleNoiseAmount", 0.5f}});
    fSource->fGen = networkTone;
    std::vector<float> out[2];
    runFrames(64 * 320, out);  // past the first zero crossing (20000 samples)
    // The rate row of 0 took over at the crossing, so the phase now stands still and no further
    // crossing can occur.
    ASSERT_EQ(fBlock->getOscillatorFrequency(), 0.0f);
    const float phase = fBlock->getOscillatorPhase();
    set("FX_PreWobbleNoise", 0.6f);
    runFrames(64, out);
    EXPECT_FLOAT_EQ(fBlock->getOscillatorFrequency(), 0.6f);
    runFrames(64 * 4, out);
    EXPECT_NE(fBlock->getOscillatorPhase(), phase) << "the wobble moves again";
}

TEST_F(ResoXTest, OffPassesTheInputAndSwitchingNeverClicks)
{
    build();
    setRows({{"FX_Level", 1.0f}, {"FX_Decay", 0.95f}, {"FX_StereoMode", 1}});
    const auto [own, switching] =
        switchingSteps(fxtest::tone(0.5f, 220.0f, 44100.0f), "FX_Enable", {300, 80, 9, 64 * 100});
    // The second bound is the steepest step of a 220 Hz sine with amplitude 0.25, about 0.0078. It
    // keeps the limit from becoming too tight when the steady signal's own steps are small.
    EXPECT_LT(switching, std::max<double>(own, 0.25 * 6.2831853 * 220.0 / 44100.0) * 1.5);
}

TEST_F(ResoXTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Each entry lists only the rows it changes, the others keep their defaults. The taper pole
    // values lie almost on the points where the dampen and soften curves divide by zero, near
    // 1.1107 and -0.0987.
    const fxtest::sBadCase cases[] = {
        {"500 Hz", 500.0f, {{"FX_StereoMode", 1}, {"FX_DualMono", 1}, {"FX_PreWobbleNoiseAmount", 1}}},
        {"500 kHz", 500000.0f, {{"FX_StereoMode", 1}, {"FX_PreDelay", 1}, {"FX_PreWobbleNoiseAmount", 1}}},
        {"rate 0", 0.0f, {}},
        {"not-a-number rows", 44100.0f,
         {{"FX_Decay", nan}, {"FX_Level", nan}, {"FX_Dampen", nan}, {"FX_Soften", nan}, {"FX_PreDelay", nan},
          {"FX_StereoDetune", nan}, {"FX_StereoMode", nan}, {"FX_PreWobbleNoise", nan},
          {"FX_PreWobbleNoiseAmount", nan}}},
        {"rows far out of range", 44100.0f,
         {{"FX_Decay", 50}, {"FX_Level", 7}, {"FX_Dampen", 5}, {"FX_Soften", -4}, {"FX_PreDelay", -9},
          {"FX_StereoMode", 1}, {"FX_StereoDetune", 1000}, {"FX_PreWobbleNoise", 1e9f},
          {"FX_PreWobbleNoiseAmount", 1e9f}}},
        {"infinities", 48000.0f,
         {{"FX_Decay", -inf}, {"FX_Level", inf}, {"FX_Dampen", inf}, {"FX_Soften", inf}, {"FX_PreDelay", inf},
          {"FX_StereoMode", 1}, {"FX_StereoDetune", -inf}, {"FX_PreWobbleNoiseAmount", -inf}}},
        {"taper poles", 44100.0f, {{"FX_Dampen", 1.1107f}, {"FX_Soften", -0.0987f}, {"FX_Level", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build("", c.rate);
        set("FX_Enable", 1.0f);
        setRows(c.rows);
        // Noise reaches all the resonators at once. The limit of 100 is wide because the aim is to
        // catch runaway loops, not to check the sound.
        expectFiniteBoundedOutput(fxtest::runningNoise(12345), 100.0f);
        // The meters take a logarithm of the line's power, so a bad value inside the network could
        // reach the rows even when the output looks fine.
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 12; ++k)
                ASSERT_TRUE(std::isfinite(get(rowName(k, ch))));
    }
}

}  // namespace
