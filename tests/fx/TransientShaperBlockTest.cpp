// The transient shaper in a graph: its output against a detector and envelope followers worked
// out here for a table of settings, what its settings do to the attack and the tail of a hit,
// the make-up gain and its ramp, the meter row, the reset row and skipped batches, silence,
// switching without clicks, and bad samples, rows and rates that must still give finite output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "TransientShaperBlock.h"
#include "TransientShaperTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kRate;
using fxtest::kTwoPi;

using tGen = std::function<float(int64_t, int)>;

// Decaying sine bursts: a hit every period samples, tau seconds of decay, a little quiet noise between.
tGen shaperHits(double rate = kRate, int64_t period = 9600, double amplitude = 0.8, double tau = 0.08)
{
    // The period counts samples, not time: the default 9600 is 0.2 s at 48 kHz but 0.1 s at 96
    // kHz, while tau stays in seconds.
    return fxtest::decayingHits(rate, period, amplitude, tau, 900.0);
}

using shapertest::sine;

using shapertest::curve;

// The shaper's gain per frame, restated in double precision from its description.
struct sShaperReference {
    double rate;
    // Kept in double precision, while setShape() hands the block the same settings rounded to
    // float; the tolerances of the tests have to cover that difference.
    double attack, decay, hold;
    // c1 and c2 are the rise rates of the two attack followers and c3 is their shared fall rate;
    // c4 is the shared rise rate of the two sustain followers, c5 and c6 their fall rates. s is +1
    // or -1 for raising or softening the attack, and h is the factor by which a held ratio drifts
    // per frame.
    double c1, c2, c3, c4, c5, c6, s, h, makeUp;
    double hpC, hpB, b0, b1, b2, a1, a2;
    double hpIn = 0, hpOut = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // Four pairs: the even entries follow the detector, and the odd entry after each one jumps up
    // to its partner and falls slowly. e[3] / e[1] shapes the attack, e[7] / e[5] the tail.
    double e[8];
    // Starts at 1, the ratio of two equal followers, and matters only when hold is above 0.
    double held = 1.0;

    // Works out the coefficients once, since the settings of one reference stay fixed. Afterwards
    // only the filter memory, e and held change, so gain() must be called once per frame and in
    // order.
    sShaperReference(double r, double at, double dc, double hd) : rate(r), attack(at), decay(dc), hold(hd)
    {
        // Coefficient of a one-pole follower with its corner at f Hz: the share of the remaining
        // distance covered in one frame. At 48 kHz, f = 142.8 gives 1 - exp(-0.0187), about
        // 0.0185.
        const auto k = [&](double f) { return 1.0 - std::exp(-kTwoPi * f / rate); };
        // A is 1 at attack 0.5, 40 at attack 1 and 0.0125 at attack 0, so it tells which of the
        // two attack followers is sped up, and by how much.
        const double A = curve(attack, 0.0125, 0.23809525, 1, 4, 40);
        const double base = 4 * 0.66 * 0.66;
        const double fa = base * (attack > 0.5 ? 5 : 10);
        // Only one of the two rates moves away from fa. Attack 1 gives fa = 1.7424 * 5 = 8.7 Hz
        // for c1 and 40 times that, 348 Hz, for c2; attack 0 gives fa = 17.4 Hz for c2 and 80
        // times that, 1394 Hz, for c1. At attack 0.5 both are equal and their ratio stays 1.
        c1 = k(fa * std::max(1 / A, 1.0));
        c2 = k(fa * std::max(A, 1.0));
        c3 = k(base * (attack > 0.5 ? 1.5 : 2.5));
        s = attack >= 0.5 ? 1 : -1;
        const double D = curve(decay, 1.0 / 3.0, 0.7407407, 1, 1.8, 3.4);
        // q is 0 at decay 0.5 and 1 at either end, so m below slides from 3 * 0.6076 = 1.82 Hz to
        // 2.82 * 0.6076 = 1.71 Hz.
        const double q = std::pow(std::fabs(0.5 - decay) * 2, 2.5);
        const double m = (3 - 0.18 * q) * 0.49 * 1.24;
        // The rise rate of the sustain followers does not depend on the settings: 0.65^4 * 800 is
        // 142.8 Hz. Only their fall rates differ, which is why decay works on the tail and hardly
        // on the onset.
        c4 = k(std::pow(0.65, 4) * 16 * 50);
        // Decay above 0.5 makes e[4] and e[5] fall faster, up to 3.4 times, so e[7] / e[5] exceeds
        // 1 in the tail. Below 0.5 it is c6 that speeds up, up to 3 times, and the ratio drops
        // below 1.
        c5 = k(m * std::max(D, 1.0));
        c6 = k(m * std::max(1 / D, 1.0));
        // With hold 0.3 the held ratio has a time constant of 0.15 s, 7200 frames at 48 kHz. The
        // sign makes a raised attack shrink and a softened one grow back. Hold 0 would divide by
        // zero, so it gets the neutral factor 1.
        h = hold > 0 ? std::exp(-s * (1 / rate) / (hold * 0.5)) : 1.0;
        // Hold shifts the position on the curve away from the middle: attack 1 with hold 0.5 reads
        // it at 1.06 and attack 0 with hold 0.5 at -0.06, both outside the five points.
        makeUp = curve(attack + hold * 0.12 * s, 1.92, 1.36, 1, 0.55, 0.32);
        hpC = std::exp(-kTwoPi * std::min(80.0 / rate, 0.5));
        // This scale gives the high-pass a gain of exactly 1 at half the sample rate, where the
        // input difference is doubled.
        hpB = (1 + hpC) / 2;
        // Peaking biquad, +12.3 dB at 3 kHz, Q 0.2.
        const double w = kTwoPi * std::min(3000.0 / rate, 0.49);
        // Ag is the square root of the peak's linear gain, hence 40 and not 20 under the decibels.
        // Numerator and denominator each contribute one factor of it.
        const double alpha = std::sin(w) / (2 * 0.2), cw = std::cos(w), Ag = std::pow(10.0, 12.3 / 40);
        const double a0 = 1 + alpha / Ag;
        b0 = (1 + alpha * Ag) / a0;
        b1 = -2 * cw / a0;
        b2 = (1 - alpha * Ag) / a0;
        a1 = -2 * cw / a0;
        a2 = (1 - alpha / Ag) / a0;
        restart();
    }
    // The followers start at the same 1e-5 that gain() adds to the detector. In silence they all
    // stay there, every ratio is 1, and no division meets a zero.
    void restart()
    {
        hpIn = hpOut = x1 = x2 = y1 = y2 = 0;
        for (double& v : e)
            v = 1e-5;
    }
    // Compares exactly, which works because 0.5 has an exact binary form. Hold is left out on
    // purpose of the comparison: with hold 0.4 the settings still count as neutral, yet the
    // make-up is read at 0.548 and is not 1.
    bool neutral() const { return attack == 0.5 && decay == 0.5; }

    // The gain of the next frame for the detector input r.
    double gain(double r)
    {
        // The result is a product of three parts: the sustain ratio, the attack ratio (free or
        // held) and the make-up. Neutral settings return before the filters and followers move, so
        // their state stands still.
        const double o = makeUp;
        if (neutral())
            return o;
        hpOut = (r - hpIn) * hpB + hpC * hpOut;
        hpIn = r;
        const double x = hpOut;
        // The peaking stage works on the high-passed sample and keeps two past inputs and two past
        // outputs. They must be shifted after y is computed, oldest first.
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        // The added 1e-5 keeps the followers above zero, and it also sets how quiet a hit may be
        // before its ratios shrink towards 1.
        const double v = std::fabs(y) + 1e-5;
        e[0] += (v - e[0]) * (v > e[0] ? c1 : c3);
        // Takes a higher e[0] at once and otherwise sinks towards it at c3, which smooths out the
        // ripple of the rectified signal that e[0] still carries.
        e[1] = e[0] > e[1] ? e[0] : e[1] + (e[0] - e[1]) * c3;
        e[2] += (v - e[2]) * (v > e[2] ? c2 : c3);
        e[3] = e[2] > e[3] ? e[2] : e[3] + (e[2] - e[3]) * c3;
        const double t = e[3] / e[1];
        double b;
        if (hold > 0) {
            // Keeps the most extreme ratio seen so far: the largest when raising, the smallest
            // when softening. A new extreme replaces the drifting value at once.
            if ((t - held) * s >= 0)
                held = t;
            b = held;
            // The drift comes after the value is used, so a fresh extreme acts at full strength
            // for its own frame.
            held *= h;
        } else {
            // Without hold the make-up may not push the gain to the wrong side of 1. At attack 1
            // (make-up 0.32) a ratio of 10 gives 3.2, but a ratio of 2 would give 0.64, so 1 /
            // 0.32 is used and the product is 1.
            b = (t * o - 1) * s >= 0 ? t : 1 / o;
        }
        // When falling, the target is 1.4 times the detector, so the follower levels off above the
        // signal instead of dropping to it. e[6] does the same with its own fall rate.
        e[4] += e[4] <= v ? (v - e[4]) * c4 : (1.4 * v - e[4]) * c5;
        e[5] = e[5] <= e[4] ? e[4] : e[5] + (1.4 * e[4] - e[5]) * c5;
        e[6] += e[6] <= v ? (v - e[6]) * c4 : (1.4 * v - e[6]) * c6;
        e[7] = e[7] <= e[6] ? e[6] : e[7] + (1.4 * e[6] - e[7]) * c6;
        return (e[7] / e[5]) * b * o;
    }
};

class TransientShaperTest : public fxtest::cFxGraphFixture {
protected:
    // Builds a new graph, so a test can call it once per table entry. The returned pointer is not
    // owned by the test, is null if the block has another type, and is replaced by the next call.
    Block::cTransientShaperBlock* build(const std::string& conf = "", float rate = kRate)
    {
        restart();
        fBlock = dynamic_cast<Block::cTransientShaperBlock*>(addFx("cTransientShaper", conf, rate, "TS_").get());
        return fBlock;
    }
    void setShape(double attack, double decay, double hold = 0.0)
    {
        set("TS_Attack", static_cast<float>(attack));
        set("TS_Decay", static_cast<float>(decay));
        set("TS_AttackDecayEnvTime", static_cast<float>(hold));
    }

    // The largest error relative to the sample, or to scale where the sample is smaller.
    static double worstRelative(const std::vector<float>& out, const std::vector<double>& want, size_t offset = 0,
                                double scale = 1.0)
    {
        // Walks over want, so out must hold at least offset + want.size() samples; a longer out is
        // compared only in part.
        double worst = 0.0;
        for (size_t n = 0; n < want.size(); ++n)
            worst = std::max(worst, std::fabs(out[offset + n] - want[n]) / std::max(scale, std::fabs(want[n])));
        return worst;
    }

    Block::cTransientShaperBlock* fBlock = nullptr;
};

// Root-mean-square of v over [from, to).
double rms(const std::vector<float>& v, size_t from, size_t to)
{
    // Needs from < to, since the sum is divided by their distance. The products are formed in
    // double, so long stretches of small samples keep their precision.
    double sum = 0.0;
    for (size_t n = from; n < to; ++n)
        sum += static_cast<double>(v[n]) * v[n];
    return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace

TEST_F(TransientShaperTest, OutputFollowsTheDetectorAndFollowersForATableOfSettings)
{
    struct sCase {
        const char* name;
        double attack, decay, hold;
        std::string conf;
        float rate;
        float level;
    };
    // The entries lie on both sides of 0.5 for attack and decay, because the reference switches
    // rates, directions and exponents there, and they cover the free and the held attack ratio
    // separately.
    const sCase cases[] = {
        {"attack up", 1.0, 0.5, 0.0, "", kRate, 1.0f},
        {"attack down", 0.0, 0.5, 0.0, "", kRate, 1.0f},
        {"sustain up", 0.5, 1.0, 0.0, "", kRate, 1.0f},
        {"sustain down", 0.5, 0.0, 0.0, "", kRate, 1.0f},
        {"both, held attack up", 0.8, 0.2, 0.3, "", kRate, 1.0f},
        {"both, held attack down", 0.2, 0.9, 0.5, "", kRate, 1.0f},
        {"mono", 0.7, 0.7, 0.0, "mono", kRate, 1.0f},
        {"96 kHz", 0.3, 0.4, 0.0, "", 96000.0f, 1.0f},
        {"44.1 kHz, held", 0.9, 0.6, 0.1, "", 44100.0f, 1.0f},
        {"source level 0.5", 0.65, 0.35, 0.0, "", kRate, 0.5f},
        {"quiet hits, near the followers' floor", 0.8, 0.3, 0.0, "", kRate, 0.01f},
        {"neutral with hold: make-up only", 0.5, 0.5, 0.4, "", kRate, 1.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf, c.rate);
        set("TS_Enable", 1.0f);
        setShape(c.attack, c.decay, c.hold);
        const tGen gen = shaperHits(c.rate);
        fSource->fGen = gen;
        fSource->fLevel = c.level;
        std::vector<float> out[2];
        runFrames(64 * 600, out);
        const int channels = c.conf == "mono" ? 1 : 2;
        for (int ch = 0; ch < channels; ++ch) {
            // Each channel needs its own fresh reference: gain() carries state from frame to frame
            // and cannot be run twice over the same input.
            sShaperReference ref(c.rate, c.attack, c.decay, c.hold);
            std::vector<double> want;
            // Both channels share one gain: recompute it, then apply it to this channel.
            for (int64_t n = 0; n < static_cast<int64_t>(out[0].size()); ++n) {
                const double l = gen(n, 0) * c.level;
                const double x = gen(n, ch) * c.level;
                // The detector gets the sum of both channels, not their mean, so the same signal
                // on two channels drives the followers twice as hard as in mono. The ratios cancel
                // that except near the 1e-5 floor.
                const double g = ref.gain(channels > 1 ? (static_cast<double>(gen(n, 0)) + gen(n, 1)) * c.level : l);
                double y = x * g;
                // The first batch fades from the dry input to the shaped one: frame 0 has a weight
                // of 1/64 and frame 63 the full 1.
                if (n < 64)
                    y = x + (y - x) * static_cast<double>(n + 1) / 64.0;
                want.push_back(y);
            }
            EXPECT_LT(worstRelative(out[ch], want, 0, c.level), 2e-4) << "channel " << ch;
        }
        // The source level is already multiplied into the output samples, so the block must report
        // level 1 even for the entry with level 0.5.
        for (float l : fLevels)
            EXPECT_EQ(l, 1.0f);
    }
}

TEST_F(TransientShaperTest, SettingsRaiseOrLowerTheAttackAndTheTailOfAHit)
{
    // Gains of the first 4 ms of each hit and of 60..160 ms after it, relative to the input.
    struct sCase {
        const char* name;
        double attack, decay;
        int attackWay, tailWay;  // +1 louder than the input, -1 softer, 0 not the one that moves
    };
    const sCase cases[] = {
        {"attack up", 1.0, 0.5, +1, 0},
        {"attack down", 0.0, 0.5, -1, 0},
        {"sustain up", 0.5, 1.0, 0, +1},
        {"sustain down", 0.5, 0.0, 0, -1},
    };
    // 0.4 s between hits at 48 kHz, twice the default, which gives the followers time to settle
    // before the next attack is measured.
    const int64_t period = 19200;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        set("TS_Enable", 1.0f);
        setShape(c.attack, c.decay);
        fSource->fGen = shaperHits(kRate, period);
        std::vector<float> out[2];
        runFrames(static_cast<int>(period * 6), out);
        std::vector<float> in;
        for (size_t n = 0; n < out[0].size(); ++n)
            in.push_back(fSource->fGen(static_cast<int64_t>(n), 0));
        double attackGain = 0.0, tailGain = 0.0;
        // The first two hits are left out while the followers settle. The other four are averaged,
        // hence the division by 4. At 48 kHz 192 frames are 4 ms, and 2880 to 7680 are 60 to 160
        // ms.
        for (int hit = 2; hit < 6; ++hit) {
            const size_t at = static_cast<size_t>(hit * period);
            attackGain += rms(out[0], at, at + 192) / rms(in, at, at + 192) / 4.0;
            tailGain += rms(out[0], at + 2880, at + 7680) / rms(in, at + 2880, at + 7680) / 4.0;
        }
        // Multiplying the logarithm by the direction lets one check serve both ways: for +1 the
        // gain must exceed 1.5, for -1 it must lie below 1 / 1.5 = 0.667.
        if (c.attackWay != 0) {
            // The attack moves by half or more; the tail stays.
            EXPECT_GT(std::log(attackGain) * c.attackWay, std::log(1.5)) << "attack gain " << attackGain;
            EXPECT_NEAR(tailGain, 1.0, 0.05);
        } else {
            // The tail moves by a tenth or more, and more than the attack does.
            EXPECT_GT(std::log(tailGain) * c.tailWay, std::log(1.1)) << "tail gain " << tailGain;
            EXPECT_GT(std::fabs(std::log(tailGain)), std::fabs(std::log(attackGain))) << "attack gain " << attackGain;
        }
    }
}

// Relies on the default rows of 0.5 for attack and decay, since setShape() is not called. The
// equality also covers the first batch, because a fade between two equal signals changes nothing.
TEST_F(TransientShaperTest, NeutralSettingsLeaveTheSignalBitExact)
{
    for (float level : {1.0f, 0.25f}) {
        SCOPED_TRACE(level);
        build();
        set("TS_Enable", 1.0f);
        const tGen gen = shaperHits();
        fSource->fGen = gen;
        fSource->fLevel = level;
        std::vector<float> out[2];
        runFrames(64 * 200, out);
        for (int ch = 0; ch < 2; ++ch)
            for (size_t n = 0; n < out[ch].size(); ++n)
                ASSERT_EQ(out[ch][n], gen(static_cast<int64_t>(n), ch) * level) << n;
        EXPECT_EQ(fBlock->getMakeUpGain(), 1.0f);
    }
}

TEST_F(TransientShaperTest, MakeUpFollowsItsCurveAndRampsToANewTarget)
{
    // The curve passes through its five points.
    const float pts[] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    const float vals[] = {1.92f, 1.36f, 1.0f, 0.55f, 0.32f};
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(Block::quarterPointCurve(pts[i], 1.92f, 1.36f, 1.0f, 0.55f, 0.32f), vals[i], 1e-6f) << pts[i];

    struct sCase {
        double attack, hold, makeUp;
    };
    const sCase cases[] = {{1.0, 0.0, 0.32}, {0.0, 0.0, 1.92}, {0.75, 0.0, 0.55}, {1.0, 0.5, curve(1.06, 1.92, 1.36, 1, 0.55, 0.32)},
                           {0.0, 0.5, curve(-0.06, 1.92, 1.36, 1, 0.55, 0.32)}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.attack);
        build();
        set("TS_Enable", 1.0f);
        setShape(c.attack, 0.5, c.hold);
        fSource->fGen = shaperHits();
        std::vector<float> out[2];
        // One batch is enough: after a build the make-up must stand at its target at once, without
        // a ramp from 1.
        runFrames(64, out);
        EXPECT_NEAR(fBlock->getMakeUpGain(), c.makeUp, 1e-5);
    }

    // From 1 to 0.32 in trunc(48000 * 0.04 / 64) + 1 = 31 batches, evenly.
    build();
    set("TS_Enable", 1.0f);
    fSource->fGen = shaperHits();
    std::vector<float> out[2];
    runFrames(64 * 4, out);
    set("TS_Attack", 1.0f);
    // Each batch moves by 0.68 / 31 = 0.0219, so k = 10 expects 0.781 and k = 30 expects 0.342.
    // The batches from 31 to 34 check that the value lands on 0.32 and stays.
    for (int k = 1; k <= 34; ++k) {
        runFrames(64, out);
        const double want = k <= 30 ? 1.0 + (0.32 - 1.0) / 31.0 * k : 0.32;
        ASSERT_NEAR(fBlock->getMakeUpGain(), want, 1e-5) << k;
    }

    // A skipped batch takes the target at once.
    set("TS_Attack", 0.0f);
    // The first step of the new ramp is (1.92 - 0.32) / 31, giving about 0.372. That shows the
    // ramp is under way before the tick jump cuts it short.
    runFrames(64, out);
    EXPECT_LT(fBlock->getMakeUpGain(), 0.4f);
    fTick += 64 * 3;
    runFrames(64, out);
    EXPECT_NEAR(fBlock->getMakeUpGain(), 1.92f, 1e-5f);
}

TEST_F(TransientShaperTest, MeterShowsTheGainSwingEverySixteenBatchesWhileTheWindowIsOpen)
{
    struct sCase {
        const char* name;
        double attack, decay;
        float guiOpen;
    };
    const sCase cases[] = {
        {"attack up, open", 1.0, 0.5, 1.0f},
        {"attack down, open", 0.0, 0.5, 1.0f},
        {"sustain up, open", 0.5, 1.0, 1.0f},
        {"attack up, closed", 1.0, 0.5, 0.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        EXPECT_EQ(get("TS_GuiFeedback"), 0.5f);
        set("GuiWindowIsOpen", c.guiOpen);
        set("TS_Enable", 1.0f);
        setShape(c.attack, c.decay);
        // A hit every 1024 samples puts exactly one into each window of 16 batches of 64, and the
        // short decay makes the gain swing inside it.
        const tGen gen = shaperHits(kRate, 1024, 0.8, 0.004);
        fSource->fGen = gen;
        sShaperReference ref(kRate, c.attack, c.decay, 0.0);
        std::vector<float> out[2];
        float written = 0.5f;
        for (int window = 0; window < 4; ++window) {
            double peak = 0.0;
            for (int batch = 0; batch < 16; ++batch) {
                // Start values outside the gains that occur here, so the first frame replaces
                // both.
                double lo = 100000.0, hi = 0.0;
                for (int i = 0; i < 64; ++i) {
                    const int64_t n = (window * 16 + batch) * 64 + i;
                    const double g = ref.gain(static_cast<double>(gen(n, 0)) + gen(n, 1));
                    lo = std::min(lo, g);
                    hi = std::max(hi, g);
                }
                // Picks whichever extreme lies farther from gain 1 on a logarithmic scale and
                // keeps its sign, so a cut to 0.25 outweighs a boost to 2.
                const double p = std::fabs(std::log(hi)) > std::fabs(std::log(lo)) ? std::log(hi) : std::log(lo);
                if (std::fabs(p) > std::fabs(peak))
                    peak = p;
            }
            // Stops one batch short of the window's end, so the row can be read just before and
            // just after the batch that writes it.
            runFrames(64 * 15, out);
            const float before = get("TS_GuiFeedback");
            runFrames(64, out);
            // Gain 1 sits at 0.5, and gain 2 gives 0.693 * 0.2 + 0.5 = 0.639. The scale ends at
            // about 12 times or a twelfth. With the window closed the row stays at its default.
            const double want = c.guiOpen != 0.0f ? std::clamp(peak * 0.2 + 0.5, 0.0, 1.0) : 0.5;
            EXPECT_NEAR(get("TS_GuiFeedback"), want, 1e-3) << "window " << window;
            EXPECT_EQ(before, written) << "only written on the 16th batch";
            written = get("TS_GuiFeedback");
        }
        if (c.guiOpen != 0.0f) {
            // Makes sure the meter really moved; otherwise a row stuck at 0.5 could pass for
            // settings with little swing.
            EXPECT_GT(std::fabs(get("TS_GuiFeedback") - 0.5f), 0.02f);
        }

        // Off, then silent input: back to 0.5.
        set("TS_Enable", 0.0f);
        runFrames(64 * 2, out);
        EXPECT_EQ(get("TS_GuiFeedback"), 0.5f);
        set("TS_Enable", 1.0f);
        runFrames(64 * 16, out);
        fSource->sound(0.0f, fTick);
        runFrames(64, out);
        EXPECT_EQ(get("TS_GuiFeedback"), 0.5f);
    }
}

TEST_F(TransientShaperTest, ResetRowAndSilenceRestartTheDetector)
{
    const double attack = 0.9, decay = 0.2;
    // 4000 is no multiple of 64, so the hits fall at changing places within the batches and the
    // restart does not line up with one.
    const tGen gen = shaperHits(kRate, 4000);
    for (const char* how : {"reset row", "silent batch", "disabled batch"}) {
        SCOPED_TRACE(how);
        build();
        set("TS_Enable", 1.0f);
        setShape(attack, decay);
        fSource->fGen = gen;
        std::vector<float> out[2];
        runFrames(64 * 150, out);
        const std::string h = how;
        if (h == "reset row") {
            set("FX_ResetCounter", get("FX_ResetCounter") + 1.0f);
        } else if (h == "silent batch") {
            fSource->sound(0.0f, fTick);
            // Cleared so that the last entry can only come from the silent batch that follows.
            fLevels.clear();
            runFrames(64, out);
            EXPECT_EQ(fLevels.back(), 0.0f) << "no tail: silent at once";
            fSource->sound(1.0f, fTick);
        } else {
            set("TS_Enable", 0.0f);
            runFrames(64 * 2, out);
            set("TS_Enable", 1.0f);
        }
        // fTick places the next frame in the generator, while the size of out tells where its
        // samples will be appended; both are taken before the second run.
        const int64_t from = fTick;
        const size_t offset = out[0].size();
        runFrames(64 * 150, out);
        // From the restart on the output is that of fresh followers.
        sShaperReference ref(kRate, attack, decay, 0.0);
        std::vector<double> want;
        for (int64_t n = from; n < from + 64 * 150; ++n) {
            const double x = gen(n, 0);
            double y = x * ref.gain(static_cast<double>(gen(n, 0)) + gen(n, 1));
            // Only switching off and on brings the fade back. After the reset row or a silent
            // batch the shaped signal must be there from the first frame.
            if (h == "disabled batch" && n < from + 64)
                y = x + (y - x) * static_cast<double>(n - from + 1) / 64.0;
            want.push_back(y);
        }
        EXPECT_LT(worstRelative(out[0], want, offset), 2e-4);
    }
}

TEST_F(TransientShaperTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    struct sCase {
        const char* name;
        double attack, decay, hold;
        tGen gen;
    };
    const sCase cases[] = {
        {"held attack down (gain 2.3)", 0.0, 0.5, 1.0, sine(0.4, 220.0)},
        {"attack up on hits", 1.0, 0.5, 0.0, shaperHits(kRate, 3000, 0.5)},
        {"sustain down on hits", 0.5, 0.0, 0.0, shaperHits(kRate, 2000, 0.5)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        setShape(c.attack, c.decay, c.hold);
        fSource->fGen = c.gen;
        std::vector<float> out[2];
        const std::vector<int> switches = runSwitching("TS_Enable", 0.0f, 1.0f, 6, 23, out);
        expectInputOnStretches(out, switches, 0, 23, c.gen);
        // A click would show as a sample step at a switch well above the steps the signal makes
        // anyway, so the limit is relative: a steady step of 0.02 allows less than 0.03.
        const auto [steady, atSwitch] = fxtest::stepsAwayAndAtSwitches(out, switches);
        EXPECT_LT(atSwitch, steady * 1.5) << "steady " << steady;
    }
}

TEST_F(TransientShaperTest, RowsAreMadeWithTheirDefaultsAndConfChoosesChannels)
{
    build();
    const std::pair<const char*, float> rows[] = {
        {"TS_Enable", 0.0f},      {"TS_Attack", 0.5f},         {"TS_AttackDecayEnvTime", 0.0f},
        {"TS_Decay", 0.5f},       {"TS_GuiFeedback", 0.5f},    {"TS_GuiFeedback.AudioToGui", 1.0f},
        {"GuiWindowIsOpen", 0.0f}, {"FX_ResetCounter", 0.0f}, {"TS_Attack.Default", 0.5f}};
    for (const auto& [name, value] : rows) {
        // A negative index means that the row does not exist. This is checked first, so a missing
        // row is not mistaken for one with a wrong value.
        ASSERT_GE(fStore->find(name), 0) << name;
        EXPECT_EQ(get(name), value) << name;
    }
    EXPECT_EQ(fBlock->getChannelCount(), 2);
    build("mono");
    EXPECT_EQ(fBlock->getChannelCount(), 1);
    // The word is matched with its case: "Mono" is not recognised and leaves the block at two
    // channels.
    build("Mono");
    EXPECT_EQ(fBlock->getChannelCount(), 2);
}

TEST_F(TransientShaperTest, BadSamplesRowsAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Noise from a hash of frame and channel, the same in every run. The top 24 bits divided by
    // 2^23 give 0 to just under 2, shifted to -1 up to just under 1.
    const auto noise = [](int64_t n, int ch) {
        uint32_t h = static_cast<uint32_t>(n * 2246822519u) ^ static_cast<uint32_t>(ch * 3266489917u);
        h ^= h >> 15;
        h *= 2654435761u;
        h ^= h >> 13;
        return static_cast<float>(h >> 8) / 8388608.0f - 1.0f;
    };
    struct sCase {
        const char* name;
        std::vector<std::pair<const char*, float>> rows;
        tGen gen;
        float rate;
        float level;
    };
    const tGen held = shaperHits();
    // The tiny holds drive the drift factor per frame to its limits, 0 when raising and infinity
    // when softening. Hold 40 moves the make-up position to -4.8 or 5.8, and a rate of 500 puts
    // the 3 kHz peak far above half the sample rate.
    const sCase cases[] = {
        {"silence", {{"TS_Attack", 1.0f}, {"TS_Decay", 0.0f}}, [](int64_t, int) { return 0.0f; }, kRate, 1.0f},
        {"DC", {{"TS_Attack", 0.0f}, {"TS_Decay", 1.0f}}, [](int64_t, int) { return 1.0f; }, kRate, 1.0f},
        {"full-scale noise, attack up", {{"TS_Attack", 1.0f}, {"TS_Decay", 1.0f}}, noise, kRate, 1.0f},
        {"full-scale noise, held", {{"TS_Attack", 0.0f}, {"TS_AttackDecayEnvTime", 1.0f}}, noise, kRate, 1.0f},
        {"clipped input",
         {{"TS_Attack", 1.0f}, {"TS_Decay", 1.0f}},
         [](int64_t n, int ch) { return std::clamp(8.0f * std::sin(0.05f * n + ch), -1.0f, 1.0f); },
         kRate,
         1.0f},
        {"NaN and infinite samples",
         {{"TS_Attack", 0.9f}, {"TS_Decay", 0.1f}},
         [noise](int64_t n, int ch) {
             if (n % 97 == 3)
                 return std::numeric_limits<float>::quiet_NaN();
             if (n % 89 == 5)
                 return ch ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
             if (n % 83 == 7)
                 return 1e30f;
             return noise(n, ch);
         },
         kRate,
         1.0f},
        {"NaN samples, neutral", {}, [](int64_t n, int) { return n % 50 == 1 ? std::numeric_limits<float>::quiet_NaN() : 0.3f; },
         kRate, 1.0f},
        {"rows beyond range", {{"TS_Attack", 7.0f}, {"TS_Decay", -5.0f}, {"TS_AttackDecayEnvTime", 1e9f}}, held, kRate, 1.0f},
        {"rows below range", {{"TS_Attack", -7.0f}, {"TS_Decay", 5.0f}, {"TS_AttackDecayEnvTime", -3.0f}}, held, kRate, 1.0f},
        {"NaN rows", {{"TS_Attack", nan}, {"TS_Decay", nan}, {"TS_AttackDecayEnvTime", nan}, {"GuiWindowIsOpen", nan}}, held,
         kRate, 1.0f},
        {"infinite rows", {{"TS_Attack", inf}, {"TS_Decay", -inf}, {"TS_AttackDecayEnvTime", inf}}, held, kRate, 1.0f},
        {"tiny hold, attack down", {{"TS_Attack", 0.0f}, {"TS_AttackDecayEnvTime", 1e-30f}}, held, kRate, 1.0f},
        {"tiny hold, attack up", {{"TS_Attack", 1.0f}, {"TS_AttackDecayEnvTime", 1e-30f}}, held, kRate, 1.0f},
        {"long hold past the make-up curve", {{"TS_Attack", 0.0f}, {"TS_AttackDecayEnvTime", 40.0f}}, held, kRate, 1.0f},
        {"long hold, attack up", {{"TS_Attack", 1.0f}, {"TS_AttackDecayEnvTime", 40.0f}}, held, kRate, 1.0f},
        {"infinite level", {{"TS_Attack", 1.0f}}, held, kRate, inf},
        {"rate 500", {{"TS_Attack", 1.0f}, {"TS_Decay", 0.0f}, {"TS_AttackDecayEnvTime", 0.01f}}, held, 500.0f, 1.0f},
        {"rate 500000", {{"TS_Attack", 0.0f}, {"TS_Decay", 1.0f}, {"TS_AttackDecayEnvTime", 0.01f}}, held, 500000.0f, 1.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("", c.rate);
        set("TS_Enable", 1.0f);
        set("GuiWindowIsOpen", 1.0f);
        setRows(c.rows);
        fSource->fGen = c.gen;
        fSource->fLevel = c.level;
        std::vector<float> out[2];
        runFrames(64 * 300, out);
        // Huge samples stay huge (scaled by the gain); everything else stays in a sane range.
        const bool huge = std::string(c.name).find("infinite samples") != std::string::npos;
        for (int ch = 0; ch < 2; ++ch)
            for (float v : out[ch]) {
                ASSERT_TRUE(std::isfinite(v));
                if (!huge) {
                    ASSERT_LT(std::fabs(v), 1000.0f);
                }
            }
        // Both comparisons are false for a NaN, so this one check also demands a number.
        const float meter = get("TS_GuiFeedback");
        EXPECT_TRUE(meter >= 0.0f && meter <= 1.0f) << meter;
        EXPECT_TRUE(std::isfinite(fBlock->getMakeUpGain()));
        EXPECT_GT(fBlock->getMakeUpGain(), 0.0f);
        // Good input afterwards gives good output again.
        fSource->fGen = shaperHits(c.rate);
        fSource->fLevel = 1.0f;
        std::vector<float> after[2];
        runFrames(64 * 50, after);
        for (int ch = 0; ch < 2; ++ch)
            for (float v : after[ch]) {
                ASSERT_TRUE(std::isfinite(v));
                ASSERT_LT(std::fabs(v), 100.0f);
            }
    }
}
