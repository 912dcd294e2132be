// The transient shaper effect in a graph: its output in both modes against a shaper worked out
// here frame by frame, the look-ahead delay, the signal and gain histories, sleeping after the
// input falls silent and waking with fresh followers, switching without clicks, and bad samples,
// rows and rates that must still give finite output.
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
#include "TransientShaperFXBlock.h"
#include "TransientShaperTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using fxtest::kRate;
using fxtest::kTwoPi;

using tGen = std::function<float(int64_t, int)>;

// Decaying sine bursts: a hit every period samples, a little quiet noise between.
tGen shaperFXHits(double rate = kRate, int64_t period = 4800, double amplitude = 0.8, double tau = 0.03)
{
    // The period counts samples: 4800 is 0.1 s at 48 kHz and 0.05 s at 96 kHz.
    return fxtest::decayingHits(rate, period, amplitude, tau, 700.0);
}

using shapertest::sine;

double tension(double k, double x) { return fxtest::tensionCurveRef(k, x); }

using shapertest::curve;

// The defaults equal those of the block's rows, so a test states only what it changes. hold is
// used in classic mode alone, d1, f1, f2, f3 and sm in natural mode alone, and latency is in
// seconds: 0.004 is 192 samples at 48 kHz.
struct sSettings {
    bool natural = false;
    double attack = 0.5, sustain = 0.5;
    double attackTime = 0.66, sustainTime = 0.49, hold = 0.0;
    double d1 = 0.5, f1 = 1.0, f2 = 0.15, f3 = 1.0, sm = 0.5;
    double latency = 0.004;
};

// The shaper restated in double precision: per batch the ramped amounts, the coefficients of the
// mode, the side filters and the followers give one gain per frame.
struct sShaperFXReference {
    double rate;
    sSettings p;
    // Index 0 is the attack amount and index 1 the sustain amount, each with its own ramp length
    // counted in batches.
    int rampSteps[2];
    double rampStart[2], rampTarget[2], rampValue[2];
    // An index of -1 marks a ramp that has had no value yet; ramp() then takes the first one
    // without moving towards it.
    int rampIndex[2] = {-1, -1}, rampCount[2] = {0, 0};
    // Classic.
    double cFast, cSlow, cRel, dir, comp, cSus, cUp, cDn, holdFactor;
    // Natural.
    double ea, es, cAtt, cHold, nA, nR, nS, m, gPole;
    double hpC, hpB, b0, b1, b2, a1, a2;
    double hpIn = 0, hpOut = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    // In classic mode st holds the same four follower pairs for attack and sustain that batch()
    // reads as e. Natural mode leaves st alone and uses the separate values below.
    double st[8], held = 1;
    double n1, n2, s1, s2, h, pa, g1, g2, lastGain;

    sShaperFXReference(double r, const sSettings& s) : rate(r), p(s)
    {
        // Computed in float, because the cut to a whole number depends on rounding when the
        // quotient lies close to one. 48 kHz gives 3 batches for attack (from 3.75) and 15 for
        // sustain; 500 Hz gives 0, which means no ramp.
        rampSteps[0] = static_cast<int>(static_cast<float>(r) * 0.005f / 64.0f);
        rampSteps[1] = static_cast<int>(static_cast<float>(r) * 0.02f / 64.0f);
        hpC = std::exp(-kTwoPi * 80.0 / rate);
        hpB = (1 + hpC) / 2;
        // The corner is held just below half the sample rate. At a rate of 500 the plain quotient
        // would be 6, far past what the filter can represent.
        const double w = kTwoPi * std::min(3000.0 / rate, 0.49);
        const double alpha = std::sin(w) / (2 * 0.2), cw = std::cos(w), Ag = std::pow(10.0, 12.3 / 40);
        const double a0 = 1 + alpha / Ag;
        b0 = (1 + alpha * Ag) / a0;
        b1 = -2 * cw / a0;
        b2 = (1 - alpha * Ag) / a0;
        a1 = -2 * cw / a0;
        a2 = (1 - alpha / Ag) / a0;
        resetEnvelopes();
    }
    // Puts the followers and the gain back to rest but leaves the filter memory, held and the
    // ramps as they are. Waking from sleep relies on that split: the filters go on while the
    // followers start afresh.
    void resetEnvelopes()
    {
        for (double& v : st)
            v = 1e-5;
        n1 = n2 = s1 = s2 = 0;
        // These two start above n1, n2, s1 and s2, which start at 0. By the time batch() divides
        // by s2, the first frame has already raised it above 0.
        h = pa = 0.001;
        // lastGain at exactly 1 also lets batch() take its neutral shortcut again.
        g1 = g2 = lastGain = 1;
    }
    // Called once per batch for each amount. A change to x is spread over rampSteps + 1 equal
    // parts: at 48 kHz attack going from 0.7 to 0.2 yields 0.575, 0.45, 0.325 and then 0.2.
    double ramp(int k, double x)
    {
        if (rampIndex[k] < 0) {
            rampIndex[k] = rampCount[k] = 0;
            rampStart[k] = rampTarget[k] = rampValue[k] = x;
        } else if (x != rampTarget[k]) {
            // A target that changes in the middle of a ramp starts the new ramp from the value
            // reached so far, so the amount does not jump.
            rampStart[k] = rampValue[k];
            rampTarget[k] = x;
            rampCount[k] = rampSteps[k];
            rampIndex[k] = rampCount[k] > 0 ? 1 : 0;
            // The batch that brings the new target already takes the first part of the way.
            // Without any ramp steps it takes the target itself.
            rampValue[k] = rampCount[k] > 0 ? rampStart[k] + (x - rampStart[k]) / (rampSteps[k] + 1) : x;
        } else if (rampIndex[k] >= rampCount[k]) {
            rampValue[k] = x;
        } else {
            ++rampIndex[k];
            rampValue[k] = rampStart[k] + rampIndex[k] * (x - rampStart[k]) / (rampSteps[k] + 1);
        }
        return rampValue[k];
    }
    static double k(double hz, double r) { return 1 - std::exp(-kTwoPi * hz / r); }
    // Runs for every batch, since the ramped amounts can differ each time. It fills only the
    // values of the active mode.
    void coefficients(double a, double s)
    {
        if (!p.natural) {
            const double T = curve(a, 0.0125, 0.23809525, 1, 4, 40);
            // The time setting enters squared, as a factor on the corner frequencies: the default
            // 0.66 gives 1.7424, while 0.3 gives 0.36 and so followers almost five times slower.
            const double D = p.attackTime * p.attackTime * 4;
            const double u = (a > 0.5 ? 5 : 10) * D;
            // One follower keeps the corner u and the other is sped up by the curve. At a = 1
            // cSlow, despite its name, runs 40 times faster than cFast, and the attack ratio rises
            // above 1.
            cFast = k(u * std::max(1 / T, 1.0), rate);
            cSlow = k(u * std::max(T, 1.0), rate);
            cRel = k((a > 0.5 ? 1.5 : 2.5) * D, rate);
            dir = a >= 0.5 ? 1 : -1;
            const double S = curve(s, 0.33333334, 0.7407407, 1, 1.8, 3.4);
            const double O = std::pow(2 * std::fabs(0.5 - s), 2.5);
            // Between the middle and the ends of sustain the factor goes from 3 to 2.82, so the
            // fall rates depend on the amount a little even before S scales them.
            const double Q = (3 - 0.18 * O) * p.sustainTime * 1.24;
            cSus = k(std::pow(0.65, 4) * 800, rate);
            cUp = k(Q * std::max(S, 1.0), rate);
            cDn = k(Q * std::max(1 / S, 1.0), rate);
            // Hold pushes the position on the make-up curve away from the middle: 0.8 with hold
            // 0.2 reads it at 0.824.
            comp = curve(p.hold * dir * 0.12 + a, 1.92, 1.36, 1, 0.55, 0.32);
            holdFactor = p.hold > 0 ? std::exp(-dir / (p.hold * 0.5 * rate)) : 1;
        } else {
            // This simplifies to 1 - 2a: 1 at attack 0, 0 at 0.5 and -1 at 1. The base pa / B is
            // at most 1, so a negative exponent raises the attack and a positive one softens it.
            ea = 2 - 4 * ((a + 0.5) / 2);
            // The exponent is 0 where the tension curve yields 0.41667, since 0.6 * 0.41667 + 0.25
            // is 0.5. Above that it is positive and lifts the tail, because h / B is at least 1.
            es = 2 * (0.6 * tension(0.41666666, s) + 0.25) - 1;
            // The added 1e-5 seconds keeps the time above zero, so the division by time and rate
            // stays finite even when the curve yields 0.
            cAtt = 1 - std::exp(-kTwoPi / ((tension(0.045445003, p.attackTime) * 0.99999 + 1e-5) * rate));
            cHold = 1 - std::exp(-kTwoPi / ((tension(1.99999e-5, p.sustainTime) * 100000 + 1e-5) * rate));
            // A curve result from 0 to 1 maps to 4 Hz up to 20 kHz, and for nR below to 1 Hz up to
            // 20 kHz.
            nA = k(tension(0.014802961, p.f1) * 19996 + 4, rate);
            nR = k(tension(0.0004500225, p.d1) * 19999 + 1, rate);
            nS = k(tension(0.014802961, p.f2) * 19996 + 4, rate);
            // Between 1 and 7 for curve results from 0 to 1. The first two natural followers fall
            // towards m times the level, so a larger m keeps them up longer.
            m = tension(0.06666666, p.sm) * 6 + 1;
            gPole = std::exp(-kTwoPi * std::min((tension(0.099819966, p.f3) * 19996 + 4) / rate, 0.5));
        }
    }
    // High-pass first, then the peaking stage on its result. The state moves on with every call,
    // so it must see each detector frame exactly once and in order.
    double filter(double r)
    {
        hpOut = (r - hpIn) * hpB + hpC * hpOut;
        hpIn = r;
        const double x = hpOut;
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
    // Switching on: every follower starts at the mean filtered level of the batch (filters from rest).
    void warm(const double* side)
    {
        // A second reference supplies filters at rest, so measuring the batch does not advance the
        // filters of this one, which are about to process the same 64 frames.
        sShaperFXReference f(rate, p);
        double sum = 0;
        for (int i = 0; i < 64; ++i)
            sum += std::fabs(f.filter(side[i]));
        const double level = sum / 64 + 1e-5;
        for (double& v : st)
            v = level;
        // With all followers at one level their ratios are 1. The first shaped gain therefore
        // starts near 1, apart from the make-up, instead of shooting up from the 1e-5 floor.
        held = 1;
        n1 = n2 = s1 = s2 = h = pa = level;
        g1 = g2 = 1;
    }
    // One batch: side holds the channel sum (undelayed in natural mode, delayed in classic).
    void batch(double attackRow, double sustainRow, const double* side, double* gain, bool switchOn = false)
    {
        // The ramps move before the neutral check, so they also advance in batches that are not
        // shaped.
        const double a = ramp(0, attackRow), s = ramp(1, sustainRow);
        coefficients(a, s);
        // Both ramps must have arrived and the last gain must be exactly 1 before shaping stops;
        // otherwise the gain would jump to 1. Filters and followers stand still during such
        // batches.
        if (lastGain == 1 && a == 0.5 && s == 0.5) {
            std::fill(gain, gain + 64, 1.0);
            return;
        }
        if (switchOn)
            warm(side);
        for (int i = 0; i < 64; ++i) {
            const double A = std::fabs(filter(side[i])) + 1e-5;
            if (!p.natural) {
                double* e = st;
                e[0] += (A - e[0]) * (e[0] < A ? cFast : cRel);
                // A factor of 1 means that the second follower jumps to the first when that is
                // higher; otherwise it sinks at cRel.
                e[1] += (e[0] - e[1]) * (e[1] < e[0] ? 1 : cRel);
                e[2] += (A - e[2]) * (e[2] < A ? cSlow : cRel);
                e[3] += (e[2] - e[3]) * (e[3] < e[2] ? 1 : cRel);
                // The make-up is multiplied in before the comparison with 1 and before holding, so
                // held already contains it and must not be multiplied by it again.
                const double C = e[3] / e[1] * comp;
                double f;
                if (p.hold <= 0) {
                    // The gain may leave 1 only in the direction of the setting. For a raised
                    // attack C = 3.2 is used as it is and C = 0.64 becomes 1; for a softened one
                    // it is the other way round.
                    f = (C - 1) * dir >= 0 ? C : 1;
                } else {
                    // Holds the most extreme value in the wanted direction and then lets it drift
                    // by holdFactor: down when raising, up when softening.
                    if ((C - held) * dir >= 0)
                        held = C;
                    f = held;
                    held *= holdFactor;
                }
                // The two sustain pairs rise alike and differ only in how fast they fall, cUp
                // against cDn. That difference makes e[7] / e[5] leave 1 in the tail.
                e[4] += e[4] <= A ? (A - e[4]) * cSus : (1.4 * A - e[4]) * cUp;
                e[5] = e[5] <= e[4] ? e[4] : e[5] + (1.4 * e[4] - e[5]) * cUp;
                e[6] += e[6] <= A ? (A - e[6]) * cSus : (1.4 * A - e[6]) * cDn;
                e[7] = e[7] <= e[6] ? e[6] : e[7] + (1.4 * e[6] - e[7]) * cDn;
                gain[i] = e[7] / e[5] * f;
            } else {
                // The level is smoothed in stages: n1 rises at nA, n2 jumps up to n1, and both
                // fall at nR towards m times their input. s1 and s2 then round off the corners at
                // nS.
                n1 += n1 <= A ? (A - n1) * nA : (A * m - n1) * nR;
                n2 = n2 <= n1 ? n1 : n2 + (n1 * m - n2) * nR;
                s1 += (n2 - s1) * nS;
                s2 += (s1 - s2) * nS;
                const double B = s2;
                // h jumps up with B and sinks slowly, so it stays at or above B, most clearly in a
                // tail.
                h = B >= h ? B : h + (B - h) * cHold;
                // The mirror image of h: pa climbs slowly and drops at once, so it stays at or
                // below B, most clearly in an attack.
                pa = B > pa ? pa + (B - pa) * cAtt : B;
                const double g = std::pow(pa / B, ea) * std::pow(h / B, es);
                // Two equal one-pole stages smooth the finished gain, the second working on the
                // new value of the first.
                g1 = (1 - gPole) * g + gPole * g1;
                g2 = (1 - gPole) * g1 + gPole * g2;
                gain[i] = g2;
            }
        }
        // Tells the next batch whether it may skip the shaping.
        lastGain = gain[63];
    }
};

// What the block should give for a generator and settings: out[ch][frame]. Rows can change per
// batch through rowsAt; enabled batches only (the first batch fades in from the undelayed input).
struct sExpected {
    std::vector<double> out[2];
    std::vector<double> gains;
};

sExpected expectedOutput(double rate, const sSettings& s, const tGen& gen, int batches, int channels,
                         const std::function<void(int, sSettings&)>& rowsAt = nullptr)
{
    sShaperFXReference ref(rate, s);
    // Rounded to the nearest sample in float: 0.004 s at 44.1 kHz is 176.4, which gives 176.
    // Negative latencies are not handled here.
    const int L = static_cast<int>(static_cast<float>(s.latency) * static_cast<float>(rate) + 0.5f);
    sExpected e;
    // Changes made by rowsAt stay for the following batches. Only attack and sustain of this copy
    // reach the reference; the other settings are fixed when ref is built.
    sSettings now = s;
    for (int b = 0; b < batches; ++b) {
        if (rowsAt)
            rowsAt(b, now);
        double side[64], gain[64];
        for (int i = 0; i < 64; ++i) {
            const int64_t n = static_cast<int64_t>(b) * 64 + i;
            side[i] = 0;
            // This is the difference between the modes: natural listens to the undelayed input, so
            // its gain sees a hit L frames before the audio arrives, while classic listens to the
            // same delayed samples that it scales.
            for (int c = 0; c < channels; ++c)
                side[i] += s.natural ? gen(n, c) : (n >= L ? gen(n - L, c) : 0.0f);
        }
        ref.batch(now.attack, now.sustain, side, gain, b == 0);
        for (int i = 0; i < 64; ++i) {
            const int64_t n = static_cast<int64_t>(b) * 64 + i;
            e.gains.push_back(gain[i]);
            for (int c = 0; c < channels; ++c) {
                const double delayed = n >= L ? gen(n - L, c) : 0.0f;
                double y = delayed * gain[i];
                // The fade starts from the undelayed input, as that is what the block passed on
                // while it was off.
                if (b == 0)
                    y = gen(n, c) + (y - gen(n, c)) * (i + 1) / 64.0;
                e.out[c].push_back(y);
            }
        }
    }
    return e;
}

class TransientShaperFXTest : public fxtest::cFxGraphFixture {
protected:
    // The rows are written before prepare(), because the latency in samples is fixed there:
    // getLatency() is read straight after a build. Level and tick records are cleared, so frame 0
    // of the generator is the first frame of the new graph.
    Block::cTransientShaperFXBlock* build(const std::string& conf = "", float rate = kRate,
                                          const sSettings* s = nullptr)
    {
        freshGraph();
        fTick = 0;
        fLevels.clear();
        fSource = addTest<cSignalSource>("Src");
        auto b = add("FX", "cTransientShaperFX", conf, "SX_");
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        if (s)
            setRows(*s);
        prepare(rate);
        fBlock = dynamic_cast<Block::cTransientShaperFXBlock*>(b.get());
        return fBlock;
    }
    void setRows(const sSettings& s)
    {
        set("SX_Natural", s.natural ? 1.0f : 0.0f);
        set("SX_Attack", static_cast<float>(s.attack));
        set("SX_Sustain", static_cast<float>(s.sustain));
        set("SX_AttackTime", static_cast<float>(s.attackTime));
        set("SX_SustainTime", static_cast<float>(s.sustainTime));
        set("SX_AttackDecayEnvTime", static_cast<float>(s.hold));
        set("SX_Nat_D1", static_cast<float>(s.d1));
        set("SX_Nat_F1", static_cast<float>(s.f1));
        set("SX_Nat_F2", static_cast<float>(s.f2));
        set("SX_Nat_F3", static_cast<float>(s.f3));
        set("SX_Nat_Sm", static_cast<float>(s.sm));
        set("SX_Nat_Latency", static_cast<float>(s.latency));
    }
    // The largest error relative to the sample, or to scale where the sample is smaller.
    static double worstRelative(const std::vector<float>& out, const std::vector<double>& want, double scale)
    {
        // The length of want sets the range, so out must be at least as long.
        double worst = 0.0;
        for (size_t n = 0; n < want.size(); ++n)
            worst = std::max(worst, std::fabs(out[n] - want[n]) / std::max(scale, std::fabs(want[n])));
        return worst;
    }
    // The history value written last.
    float lastPoint(const std::string& name)
    {
        // The row named after the history holds the zero-based place of the newest point, while
        // the point rows count from 1, hence the added 1.
        const int index = static_cast<int>(get("SX_" + name));
        return get("SX_" + name + "_" + std::to_string(index + 1));
    }

    Block::cTransientShaperFXBlock* fBlock = nullptr;
};

}  // namespace

TEST_F(TransientShaperFXTest, OutputFollowsTheWorkedOutShaperInBothModes)
{
    struct sCase {
        const char* name;
        sSettings s;
        float rate;
        std::string conf;
    };
    auto classic = [](double a, double s, double hold = 0.0) {
        sSettings r;
        r.attack = a;
        r.sustain = s;
        r.hold = hold;
        return r;
    };
    auto natural = [](double a, double s) {
        sSettings r;
        r.natural = true;
        r.attack = a;
        r.sustain = s;
        return r;
    };
    // Moves every natural setting away from its default, so a swapped or ignored row would show up
    // as a difference in the output.
    sSettings tuned = natural(0.9, 0.2);
    tuned.f1 = 0.6;
    tuned.f2 = 0.3;
    tuned.f3 = 0.5;
    tuned.d1 = 0.7;
    tuned.sm = 0.8;
    tuned.attackTime = 0.3;
    tuned.sustainTime = 0.7;
    tuned.latency = 0.002;
    sSettings slowClassic = classic(0.7, 0.8);
    slowClassic.attackTime = 0.3;
    slowClassic.sustainTime = 0.9;
    slowClassic.latency = 0.0;
    // Each mode appears with both directions of attack and sustain and at more than one rate. The
    // last entry is neutral and expects no gain swing at all.
    const sCase cases[] = {
        {"classic attack up, sustain down", classic(0.8, 0.3), kRate, ""},
        {"classic attack down, sustain up", classic(0.2, 0.8), kRate, ""},
        {"classic held attack up", classic(0.8, 0.5, 0.2), kRate, ""},
        {"classic held attack down", classic(0.3, 0.6, 0.1), 44100.0f, ""},
        {"classic other times, no delay", slowClassic, kRate, ""},
        {"classic mono", classic(0.9, 0.1), kRate, "ch,1"},
        {"natural attack and sustain up", natural(0.8, 0.7), kRate, ""},
        {"natural attack and sustain down", natural(0.2, 0.3), 44100.0f, ""},
        {"natural attack 1 only", natural(1.0, 0.5), kRate, ""},
        {"natural with its filters moved", tuned, 96000.0f, ""},
        {"neutral: the delayed input", classic(0.5, 0.5), 44100.0f, ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf, c.rate, &c.s);
        set("SX_Enable", 1.0f);
        const tGen gen = shaperFXHits(c.rate);
        fSource->fGen = gen;
        std::vector<float> out[2];
        const int batches = 300;
        runFrames(64 * batches, out);
        const int channels = c.conf == "ch,1" ? 1 : 2;
        const sExpected e = expectedOutput(c.rate, c.s, gen, batches, channels);
        // Samples below 0.02 are judged against 0.02, so the quiet stretches between hits do not
        // blow up the relative error.
        for (int ch = 0; ch < channels; ++ch)
            EXPECT_LT(worstRelative(out[ch], e.out[ch], 0.02), 2e-4) << "channel " << ch;
        // The settings really shape: the worked-out gain swings by more than 1 dB (none when neutral).
        double swing = 0.0;
        for (double g : e.gains)
            swing = std::max(swing, std::fabs(std::log(g)));
        if (c.s.attack == 0.5 && c.s.sustain == 0.5)
            EXPECT_EQ(swing, 0.0);
        else
            EXPECT_GT(swing, 0.115);
        // Batches whose delayed samples are all still zeros are silent (the first one fades in).
        const int latency = static_cast<int>(static_cast<float>(c.s.latency) * c.rate + 0.5f);
        // With 192 samples of delay, batches 1 and 2 hold nothing but zeros and report level 0,
        // while batch 3 starts with input sample 0. With 176 samples only batch 1 is silent.
        for (size_t b = 0; b < fLevels.size(); ++b)
            EXPECT_EQ(fLevels[b], b > 0 && static_cast<int>(b + 1) * 64 <= latency ? 0.0f : 1.0f) << b;
    }
}

TEST_F(TransientShaperFXTest, RampedAmountsFollowTheWorkedOutShaper)
{
    for (bool nat : {false, true}) {
        SCOPED_TRACE(nat ? "natural" : "classic");
        sSettings s;
        s.natural = nat;
        s.attack = 0.7;
        s.sustain = 0.4;
        build("", kRate, &s);
        set("SX_Enable", 1.0f);
        const tGen gen = shaperFXHits();
        fSource->fGen = gen;
        std::vector<float> out[2];
        // At batch 60 both amounts cross 0.5, which reverses the direction of the shaping while
        // the ramps run. At 160 both return to neutral, so the end of the shaping is compared as
        // well.
        const auto rowsAt = [](int b, sSettings& now) {
            if (b == 60) {
                now.attack = 0.2;
                now.sustain = 0.9;
            }
            if (b == 160)
                now.attack = now.sustain = 0.5;
        };
        for (int b = 0; b < 250; ++b) {
            sSettings now = s;
            // Replays the changes from the beginning up to this batch, so the rows match the
            // running copy that expectedOutput() keeps.
            for (int k = 0; k <= b; ++k)
                rowsAt(k, now);
            set("SX_Attack", static_cast<float>(now.attack));
            set("SX_Sustain", static_cast<float>(now.sustain));
            runFrames(64, out);
        }
        const sExpected e = expectedOutput(kRate, s, gen, 250, 2, rowsAt);
        EXPECT_LT(worstRelative(out[0], e.out[0], 0.02), 2e-4);
        EXPECT_LT(worstRelative(out[1], e.out[1], 0.02), 2e-4);
    }
}

TEST_F(TransientShaperFXTest, NeutralSettingsGiveTheInputDelayedByTheLatencyBitExact)
{
    struct sCase {
        float latency, rate;
        int samples;
    };
    // A negative latency is counted in batches: -2 gives 128 samples, and even -0.001 gives a
    // whole batch of 64.
    const sCase cases[] = {
        {0.004f, 44100.0f, 176}, {0.002f, 48000.0f, 96}, {-2.0f, 48000.0f, 128},
        {-0.001f, 48000.0f, 64}, {0.0f, 48000.0f, 0},    {0.0003f, 500000.0f, 150},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.latency);
        sSettings s;
        s.latency = c.latency;
        build("", c.rate, &s);
        EXPECT_EQ(fBlock->getLatency(), c.samples);
        set("SX_Enable", 1.0f);
        const tGen gen = sine(0.7, 440.0, c.rate);
        fSource->fGen = gen;
        // The batch that fades in is left out because it mixes in undelayed input. From there on
        // the test expects zeros until the delay has passed and exact copies afterwards.
        std::vector<float> out[2];
        runFrames(64 * 20, out);
        // After the batch that fades in, every sample is the input of `samples` frames before.
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 64; n < 64 * 20; ++n)
                ASSERT_EQ(out[ch][n], n >= c.samples ? gen(n - c.samples, ch) : 0.0f) << ch << " " << n;
        // Neutral batches must bypass the shaper altogether; a computed gain of about 1 would not
        // do.
        EXPECT_EQ(fBlock->getShapedBatches(), 0);
    }
}

TEST_F(TransientShaperFXTest, NaturalExponentsSoftenOrBoostTheAttacks)
{
    struct sCase {
        double attack;
        bool boosts;
    };
    const sCase cases[] = {{0.0, false}, {0.25, false}, {0.75, true}, {1.0, true}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.attack);
        sSettings s;
        s.natural = true;
        s.attack = c.attack;
        build("", kRate, &s);
        set("SX_Enable", 1.0f);
        const tGen gen = shaperFXHits();
        fSource->fGen = gen;
        std::vector<float> out[2];
        runFrames(64 * 400, out);
        // The first 2 ms of every hit after the first, against the same stretch of the input.
        double outEnergy = 0.0, inEnergy = 0.0;
        // The output is read 192 frames later than the input, the default latency at 48 kHz, so
        // both sums cover the same 96 frames of the hit. The loop condition keeps the shifted
        // index inside the output, and the hit at frame 0 is skipped.
        for (int64_t hit = 4800; hit + 192 + 96 < static_cast<int64_t>(out[0].size()); hit += 4800)
            for (int64_t n = hit; n < hit + 96; ++n) {
                outEnergy += static_cast<double>(out[0][static_cast<size_t>(n + 192)]) * out[0][static_cast<size_t>(n + 192)];
                inEnergy += static_cast<double>(gen(n, 0)) * gen(n, 0);
            }
        const double ratio = std::sqrt(outEnergy / inEnergy);
        if (c.boosts)
            EXPECT_GT(ratio, 1.05);
        else
            EXPECT_LT(ratio, 0.95);
    }
}

TEST_F(TransientShaperFXTest, HistoriesShowTheDelayedSignalAndHalfTheLogGainPerPoint)
{
    for (bool nat : {false, true}) {
        SCOPED_TRACE(nat ? "natural" : "classic");
        sSettings s;
        s.natural = nat;
        s.attack = 0.85;
        s.sustain = 0.25;
        freshGraph();
        build("wsize,8", kRate, &s);
        set("SX_AudioPeakBufMsPP", 64.0f / kRate * 1000.0f);  // one point per batch
        // A second prepare() is needed because the time per point was changed after the build; the
        // step is asserted right after it.
        prepare(kRate);
        ASSERT_EQ(fBlock->getVisualisationStep(), 64);
        set("SX_Enable", 1.0f);
        // Loud hits so that the signal points reach the clamp.
        const tGen gen = shaperFXHits(kRate, 4800, 1.2);
        fSource->fGen = gen;
        const sExpected e = expectedOutput(kRate, s, gen, 120, 2);
        const int L = 192;
        std::vector<float> out[2];
        for (int b = 0; b < 120; ++b) {
            runFrames(64, out);
            // Reset for each batch, since one batch fills exactly one history point.
            double signal = 0.0, hi = 0.0, lo = 100000.0;
            for (int i = 0; i < 64; ++i) {
                const int64_t n = static_cast<int64_t>(b) * 64 + i;
                const double d0 = n >= L ? gen(n - L, 0) : 0.0, d1 = n >= L ? gen(n - L, 1) : 0.0;
                const double mean = (d0 + d1) / 2;
                // Keeps the sign of the sample with the largest magnitude, so the history shows
                // the signal's direction and not just its peak.
                if (std::fabs(mean) > std::fabs(signal))
                    signal = mean;
                // A frame whose delayed left sample is zero counts as gain 1. While the delay
                // still holds only zeros, the gain history therefore shows 0 whatever the
                // followers do.
                const double g = d0 != 0.0 ? e.gains[static_cast<size_t>(n)] : 1.0;
                hi = std::max(hi, g);
                lo = std::min(lo, g);
            }
            // The extreme farther from gain 1 wins. Half its logarithm is shown, so gain 2 becomes
            // 0.347, and the clamp at 1.05 is reached at a gain of about 8.2.
            const double lg = std::fabs(std::log(hi)) > std::fabs(std::log(lo)) ? std::log(hi) : std::log(lo);
            ASSERT_NEAR(lastPoint("AudioPeakBufL"), std::max(-1.05, std::min(signal, 1.05)), 1e-6) << b;
            ASSERT_NEAR(lastPoint("AudioPeakBufR"), std::max(-1.05, std::min(lg * 0.5, 1.05)), 2e-4) << b;
        }
        EXPECT_EQ(get("SX_AudioPeakBufL.Size"), 8.0f);
    }
}

TEST_F(TransientShaperFXTest, SleepsAfterTheTailAndWakesWithFreshFollowers)
{
    for (bool nat : {false, true}) {
        SCOPED_TRACE(nat ? "natural" : "classic");
        sSettings s;
        s.natural = nat;
        s.attack = 0.75;
        s.sustain = 0.3;
        build("wsize,4", kRate, &s);
        set("SX_AudioPeakBufMsPP", 64.0f / kRate * 1000.0f);
        prepare(kRate);
        set("SX_Enable", 1.0f);
        const int loud = 100, quiet = 20, again = 80;
        const tGen hit = shaperFXHits();
        // The input as the block sees it: silent between batch 100 and batch 120.
        const tGen gen = [&](int64_t n, int c) {
            return n >= loud * 64 && n < (loud + quiet) * 64 ? 0.0f : hit(n, c);
        };
        fSource->fGen = gen;
        std::vector<float> out[2];
        runFrames(64 * loud, out);
        fSource->fLevel = 0.0f;
        std::vector<float> ticks, indexes, points;
        // Taken at the fifth silent batch, when the block already sleeps. The same count after the
        // last one proves that no batch was shaped in between.
        int64_t shapedAtSleep = -1;
        for (int b = 0; b < quiet; ++b) {
            runFrames(64, out);
            ticks.push_back(get("SX_NonSilenceTick"));
            indexes.push_back(get("SX_AudioPeakBufL"));
            points.push_back(lastPoint("AudioPeakBufL") + lastPoint("AudioPeakBufR"));
            if (b == 4)
                shapedAtSleep = fBlock->getShapedBatches();
        }
        // 192 samples of delay: three batches of tail, then the fourth silent batch sleeps.
        for (int b = 0; b < quiet; ++b)
            EXPECT_EQ(fLevels[static_cast<size_t>(loud + b)], b < 3 ? 1.0f : 0.0f) << b;
        EXPECT_TRUE(fBlock->isDrained());
        EXPECT_EQ(fBlock->getShapedBatches(), shapedAtSleep);
        // Zero points for one history span after sleeping (five batches), then nothing moves.
        EXPECT_TRUE(fBlock->isVisualisationDrained());
        // For these five batches the index still moves while the new points are zero, which clears
        // a history of four points from the display.
        for (int b = 3; b < 8; ++b) {
            EXPECT_EQ(points[static_cast<size_t>(b)], 0.0f) << b;
            EXPECT_NE(indexes[static_cast<size_t>(b)], indexes[static_cast<size_t>(b - 1)]) << b;
        }
        // Once the history is empty, neither its index nor the tick row may change, so a sleeping
        // block causes no further row updates.
        for (int b = 8; b < quiet; ++b) {
            EXPECT_EQ(indexes[static_cast<size_t>(b)], indexes[7]) << b;
            EXPECT_EQ(ticks[static_cast<size_t>(b)], ticks[7]) << b;
        }
        EXPECT_NE(ticks[0], ticks[7]);

        fSource->sound(1.0f, fTick);
        runFrames(64 * again, out);
        // One silence has to cause one restart of the followers, not one per batch.
        EXPECT_EQ(fBlock->getWakeResets(), 1);
        EXPECT_FALSE(fBlock->isDrained());

        // The same run worked out: the followers start again from rest when the input returns.
        sShaperFXReference ref(kRate, s);
        for (int b = 0; b < loud + quiet + again; ++b) {
            // The reference skips the batches in which the block sleeps, so its filters stand
            // still for the same stretch as those of the block.
            const bool sleeping = b >= loud + 3 && b < loud + quiet;
            if (sleeping)
                continue;
            // Waking starts the followers from rest and not from the mean level of the batch as
            // switching on does. held is left as it was, which has no effect here because hold is
            // 0.
            if (b == loud + quiet)
                ref.resetEnvelopes();
            double side[64], gain[64];
            for (int i = 0; i < 64; ++i) {
                const int64_t n = static_cast<int64_t>(b) * 64 + i;
                side[i] = 0;
                for (int c = 0; c < 2; ++c)
                    side[i] += nat ? gen(n, c) : (n >= 192 ? gen(n - 192, c) : 0.0f);
            }
            ref.batch(s.attack, s.sustain, side, gain, b == 0);
            if (b == 0)
                continue;  // fades in
            for (int i = 0; i < 64; ++i) {
                const int64_t n = static_cast<int64_t>(b) * 64 + i;
                const double want = (n >= 192 ? gen(n - 192, 0) : 0.0f) * gain[i];
                ASSERT_NEAR(out[0][static_cast<size_t>(n)], want, 2e-4 * std::max(0.02, std::fabs(want))) << b << " " << i;
            }
        }
    }
}

TEST_F(TransientShaperFXTest, OffPassesTheInputUnchangedAndSwitchingNeverClicks)
{
    struct sCase {
        const char* name;
        bool natural;
        double attack, sustain;
        tGen gen;
    };
    const sCase cases[] = {
        {"classic on a sine", false, 0.9, 0.2, sine(0.5, 220.0)},
        {"classic on hits", false, 0.2, 0.9, shaperFXHits(kRate, 3000, 0.5)},
        {"natural on a sine", true, 0.9, 0.8, sine(0.5, 220.0)},
        {"natural on hits", true, 1.0, 0.2, shaperFXHits(kRate, 2000, 0.5)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        sSettings s;
        s.natural = c.natural;
        s.attack = c.attack;
        s.sustain = c.sustain;
        build("", kRate, &s);
        fSource->fGen = c.gen;
        std::vector<float> out[2];
        std::vector<int> switches;
        // Eight stretches of 23 batches, off in the even ones and on in the odd ones, beginning
        // with off.
        for (int k = 0; k < 8; ++k) {
            set("SX_Enable", k % 2 ? 1.0f : 0.0f);
            switches.push_back(static_cast<int>(out[0].size()));
            runFrames(64 * 23, out);
        }
        // Checks the off stretches. The first 64 frames of each later one are left out because the
        // fade back to the input is still running there; the very first stretch has no fade.
        for (int k = 0; k < 8; k += 2)
            for (int n = switches[k] + (k ? 64 : 0); n < switches[k] + 64 * 23; ++n)
                ASSERT_EQ(out[0][n], c.gen(n, 0)) << n;
        double steady = 0.0, atSwitch = 0.0, peak = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (size_t n = 1; n < out[ch].size(); ++n) {
                const double step = std::fabs(out[ch][n] - out[ch][n - 1]);
                peak = std::max(peak, static_cast<double>(std::fabs(out[ch][n])));
                // A step counts as near from one sample before a switch to the end of the fade
                // batch. The first entry is skipped, as it marks the start of the run and not a
                // change.
                const bool near = std::any_of(switches.begin() + 1, switches.end(), [&](int sw) {
                    return static_cast<int>(n) >= sw - 1 && static_cast<int>(n) < sw + 64;
                });
                (near ? atSwitch : steady) = std::max(near ? atSwitch : steady, step);
            }
        // The fade moves between two continuous signals over one batch; a click would jump.
        EXPECT_LT(atSwitch, steady + 2.0 * peak / 64.0) << "steady " << steady << " peak " << peak;

    }
}

TEST_F(TransientShaperFXTest, BadSamplesRowsAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct sSignal {
        const char* name;
        tGen gen;
        float level;
        bool unit;  // samples within -1..1
    };
    // The unit flag selects the output limit used below. The NaN level counts as unit because its
    // samples are ordinary, so the strict limit applies there too.
    const sSignal signals[] = {
        {"silence", [](int64_t, int) { return 0.0f; }, 0.0f, true},
        {"zeros at level 1", [](int64_t, int) { return 0.0f; }, 1.0f, true},
        {"DC", [](int64_t, int) { return 0.5f; }, 1.0f, true},
        {"full-scale noise",
         [](int64_t n, int c) {
             uint32_t h = static_cast<uint32_t>(n * 2654435761u + static_cast<uint32_t>(c) * 977u);
             h ^= h >> 15;
             h *= 2246822519u;
             h ^= h >> 13;
             return static_cast<float>(h & 0xFFFF) / 32768.0f - 1.0f;
         },
         1.0f, true},
        {"clipped", [](int64_t n, int) { return (n / 37) % 2 ? 1.0f : -1.0f; }, 1.0f, true},
        {"NaN samples", [=](int64_t n, int) { return n % 50 == 3 ? nan : 0.3f * std::sin(0.05f * n); }, 1.0f, false},
        {"infinite samples", [=](int64_t n, int) { return n % 70 == 5 ? -inf : 0.3f; }, 1.0f, false},
        {"huge samples", [](int64_t n, int) { return n % 2 ? 1e30f : -1e30f; }, 1.0f, false},
        {"NaN level", [](int64_t, int) { return 0.3f; }, nan, true},
    };
    struct sRows {
        const char* name;
        std::vector<std::pair<const char*, float>> rows;
    };
    // The tiny hold makes the drift factor overflow: 1 / (1e-9 * 0.5 * 48000) is about 41667, and
    // its exponential is infinite. A latency of 100 s would be 4.8 million samples at 48 kHz and
    // has to be capped.
    const sRows rowSets[] = {
        {"classic", {{"SX_Attack", 0.9f}, {"SX_Sustain", 0.1f}}},
        {"natural", {{"SX_Natural", 1.0f}, {"SX_Attack", 1.0f}, {"SX_Sustain", 1.0f}}},
        {"rows beyond their ranges",
         {{"SX_Attack", 5.0f}, {"SX_Sustain", -3.0f}, {"SX_AttackTime", 40.0f}, {"SX_SustainTime", -1.0f},
          {"SX_AttackDecayEnvTime", 1e9f}}},
        {"rows not numbers",
         {{"SX_Attack", nan}, {"SX_Sustain", inf}, {"SX_AttackTime", nan}, {"SX_Nat_F3", nan}, {"SX_Enable", nan},
          {"SX_AudioPeakBufMsPP", nan}}},
        {"natural, rows not numbers",
         {{"SX_Natural", 1.0f}, {"SX_Attack", 0.0f}, {"SX_Nat_F1", nan}, {"SX_Nat_F2", -inf}, {"SX_Nat_D1", inf},
          {"SX_Nat_Sm", nan}, {"SX_SustainTime", nan}}},
        {"a tiny hold, attack down", {{"SX_Attack", 0.1f}, {"SX_AttackDecayEnvTime", 1e-9f}}},
        {"a huge latency", {{"SX_Attack", 0.8f}, {"SX_Nat_Latency", 100.0f}}},
        {"a latency not a number", {{"SX_Natural", 1.0f}, {"SX_Sustain", 0.9f}, {"SX_Nat_Latency", nan}}},
        {"a huge negative latency", {{"SX_Attack", 0.8f}, {"SX_Nat_Latency", -1e9f}}},
    };
    // Every row set meets every signal at every rate, 243 runs in all, so a bad row is also tried
    // together with bad samples.
    for (float rate : {48000.0f, 500.0f, 500000.0f})
        for (const sRows& r : rowSets)
            for (const sSignal& sig : signals) {
                SCOPED_TRACE(std::string(r.name) + ", " + sig.name + ", rate " + std::to_string(rate));
                build("wsize,4", rate);
                for (const auto& kv : r.rows)
                    set(kv.first, kv.second);
                // Prepares again, since the rows were changed after the build and the latency
                // among them must be worked out anew.
                prepare(rate);
                // This row set puts a NaN into SX_Enable, which has to stay in place. The natural
                // set has a longer name, does not match and is enabled like the others.
                if (std::string(r.name) != "rows not numbers")
                    set("SX_Enable", 1.0f);
                EXPECT_LE(fBlock->getLatency(), Block::cTransientShaperFXBlock::kMaxLatencySamples);
                fSource->fGen = sig.gen;
                fSource->fLevel = sig.level;
                std::vector<float> out[2];
                runFrames(64 * 60, out);
                // Ordinary samples must stay below 1000 even at extreme settings. For the NaN,
                // infinite and huge samples the limit is 1e8, well under the 1e30 that goes in.
                const float bound = sig.unit ? 1000.0f : 1e8f;
                for (int ch = 0; ch < 2; ++ch)
                    for (size_t n = 0; n < out[ch].size(); ++n)
                        ASSERT_TRUE(std::isfinite(out[ch][n]) && std::fabs(out[ch][n]) <= bound)
                            << ch << " " << n << " " << out[ch][n];
                // The history rows must hold finite numbers as well, including for the row set
                // with a NaN as the time per point.
                for (const char* h : {"SX_AudioPeakBufL", "SX_AudioPeakBufR"})
                    for (int i = 1; i <= 4; ++i)
                        ASSERT_TRUE(std::isfinite(get(std::string(h) + "_" + std::to_string(i))));
                EXPECT_TRUE(std::isfinite(fBlock->getLastGain()));
            }
}

TEST_F(TransientShaperFXTest, RowsPortsAndDriveFollowTheConf)
{
    build();
    const std::pair<const char*, float> defaults[] = {
        {"SX_Enable", 0.0f},      {"SX_Natural", 0.0f},        {"SX_Attack", 0.5f},   {"SX_Sustain", 0.5f},
        {"SX_AttackTime", 0.66f}, {"SX_SustainTime", 0.49f},   {"SX_AttackDecayEnvTime", 0.0f},
        {"SX_Nat_Latency", 0.004f}, {"SX_Nat_F1", 1.0f},       {"SX_Nat_F2", 0.15f},  {"SX_Nat_F3", 1.0f},
        {"SX_Nat_D1", 0.5f},      {"SX_Nat_Sm", 0.5f},
    };
    for (const auto& d : defaults)
        EXPECT_EQ(get(d.first), d.second) << d.first;
    // Without wsize there is no history, so even its settings row must be absent.
    EXPECT_LT(fStore->find("SX_AudioPeakBufMsPP"), 0);
    EXPECT_FALSE(fBlock->hasVisualisation());
    EXPECT_EQ(fBlock->getChannelCount(), 2);
    EXPECT_TRUE(fBlock->isDriven());
    // (int)(48000 / 64 * 0.033333335) / 3
    EXPECT_EQ(fBlock->getTickInterval(), 8);

    build("wsize,16,driverprio,3");
    EXPECT_FLOAT_EQ(get("SX_AudioPeakBufMsPP"), 8.333333f);
    EXPECT_EQ(get("SX_NonSilenceTick"), 1.0f);
    EXPECT_EQ(get("SX_AudioPeakBufR.Size"), 16.0f);
    // 8.333333 ms at 48 kHz are 400 samples per history point.
    EXPECT_EQ(fBlock->getVisualisationStep(), 400);
    const std::vector<int32_t> keys = fDrives->getListKeys();
    // Asserted before keys[0] is read, so an empty list ends the test instead of being read past
    // its end.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_GE(keys[0], 83001);
    EXPECT_LT(keys[0], 84000);

    struct sCase {
        std::string conf;
        float inChannels;
        int channels;
    };
    // A fixed count ignores NumInChannels and is capped at 256, while "in" takes the count from
    // that row and turns -4 into 1. A negative wsize gives no history, and "ch" without a value
    // keeps two channels.
    const sCase cases[] = {{"ch,1", 2, 1}, {"ch,300", 2, 256}, {"ch,in", 1, 1}, {"ch,in", 6, 6}, {"ch,in", -4, 1},
                           {"wsize,-3,ch", 2, 2}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.conf + " " + std::to_string(c.inChannels));
        build(c.conf);
        set("NumInChannels", c.inChannels);
        // The row is set after the build, so a further prepare() is what makes the block read it.
        prepare(kRate);
        EXPECT_EQ(fBlock->getChannelCount(), c.channels);
        EXPECT_FALSE(fBlock->hasVisualisation());
    }
    // "ch","in" is read again at every prepare.
    build("ch,in");
    set("NumInChannels", 1.0f);
    prepare(kRate);
    EXPECT_EQ(fBlock->getChannelCount(), 1);
    set("NumInChannels", 2.0f);
    prepare(kRate);
    EXPECT_EQ(fBlock->getChannelCount(), 2);
}
