// Sample transient analysis: a sample built here from drum-like hits (decaying noise bursts and
// pitched thumps) at known places gives back those hits, their positions within a few
// milliseconds and their half-amplitude times near the known decays, at several rates; the
// spacing rule between close hits; the zero-crossing, peak and half-amplitude helpers against
// small hand-worked tables; the envelopes; and bad input (NaN, DC, full scale, silence, short
// samples, extreme rates, settings out of range) that must give finite, in-range results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "FxTestBasics.h"
#include "TransientAnalysis.h"

namespace {

using fxtest::kPi;

struct sHit {
    double at;     // seconds
    double decay;  // time constant, seconds
    bool noise;    // noise burst, else a pitched thump
    double gain;
    double gate = 1e9;  // seconds after which the hit stops dead
};

std::vector<float> drumSample(int rate, double seconds, const std::vector<sHit>& hits, uint32_t seed = 1)
{
    std::vector<float> x(static_cast<size_t>(rate * seconds), 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (const sHit& h : hits) {
        double phase = 0.0;
        for (size_t i = size_t(h.at * rate); i < x.size(); ++i) {
            const double t = double(i) / rate - h.at;
            if (t > h.gate || t > 12 * h.decay)
                break;
            const double env = h.gain * std::exp(-t / h.decay);
            if (h.noise) {
                x[i] += float(env * noise(rng));
            } else {
                // Pitch falling from 240 Hz to 90 Hz, starting at the top of its cycle.
                const double f = 90.0 + 150.0 * std::exp(-t / 0.03);
                x[i] += float(env * std::cos(phase));
                phase += 2.0 * kPi * f / rate;
            }
        }
    }
    return x;
}

void analyseMono(cTransientAnalysis& a, const std::vector<float>& x, int rate, int points, float u = 0.5f,
                 float v = 0.5f, float w = 0.5f)
{
    const float* ch[2] = {x.data(), nullptr};
    a.analyse(ch, 1, rate, static_cast<int>(x.size()), points, u, v, w);
}

void expectSane(const cTransientAnalysis& a, int count)
{
    for (size_t i = 0; i < a.transients.size(); ++i) {
        const cTransientInfo& t = a.transients[i];
        EXPECT_GE(t.samplePos, 0);
        EXPECT_LT(t.samplePos, count);
        EXPECT_TRUE(std::isfinite(t.samplePosFrac));
        for (float b : t.fingerPrint)
            EXPECT_TRUE(std::isfinite(b));
        for (float v : {t.spectralCentroid, t.fpEnergy, t.transVal, t.peakVal})
            EXPECT_TRUE(std::isfinite(v));
        EXPECT_TRUE(std::isfinite(a.getHalfAmpPos(int(i))));
        EXPECT_TRUE(std::isfinite(a.getTransientLength(int(i))));
    }
    for (float v : a.peakEnvelope)
        EXPECT_TRUE(std::isfinite(v));
    for (float v : a.transientEnvelope) {
        EXPECT_GE(v, 0.0f);
        EXPECT_LE(v, 1.0f);
    }
}

TEST(TransientAnalysis, FindsTheHitsOfADrumLoop)
{
    const std::vector<sHit> hits = {
        {0.10, 0.090, false, 0.9}, {0.55, 0.035, true, 0.6}, {0.95, 0.015, true, 0.4},
        {1.30, 0.120, false, 0.7}, {1.85, 0.060, true, 0.8},
    };
    for (int rate : {32000, 44100, 48000, 96000, 192000}) {
        const std::vector<float> x = drumSample(rate, 2.4, hits);
        cTransientAnalysis a;
        // Envelope steps of 5 ms.
        const int points = static_cast<int>(x.size() / (0.005 * rate));
        analyseMono(a, x, rate, points);
        expectSane(a, int(x.size()));
        ASSERT_EQ(a.transients.size(), hits.size()) << rate;
        float strongest = 0.0f, loudest = -1000.0f;
        for (size_t i = 0; i < hits.size(); ++i) {
            const cTransientInfo& t = a.transients[i];
            const double found = double(t.samplePos) / rate;
            EXPECT_NEAR(found, hits[i].at, 0.004) << rate << " hit " << i;
            EXPECT_NEAR(t.samplePosFrac * x.size() / rate, hits[i].at, 0.004) << rate << " hit " << i;
            const double half = a.getHalfAmpPos(int(i)) / rate;
            const double expected = hits[i].decay * std::log(2.0);
            // The envelope resolves the decay to its 5 ms steps: the hit may start a step early and
            // the step that falls to half is counted whole.
            EXPECT_NEAR(half, expected, 0.15 * expected + 0.010) << rate << " hit " << i;
            EXPECT_FLOAT_EQ(a.getTransientLength(int(i)), std::log(float(a.getHalfAmpPos(int(i)) / rate) + 1e-6f));
            EXPECT_NEAR(t.peakVal, hits[i].gain, 0.25 * hits[i].gain) << rate << " hit " << i;
            strongest = std::max(strongest, t.transVal);
            loudest = std::max(loudest, t.fpEnergy);
            EXPECT_GE(t.spectralCentroid, 0.0f);
            EXPECT_LE(t.spectralCentroid, 1.0f);
        }
        EXPECT_EQ(strongest, 1.0f);
        EXPECT_EQ(loudest, 0.0f);
        // Thumps sit low in the spectrum, noise bursts high.
        EXPECT_LT(a.transients[0].spectralCentroid, a.transients[1].spectralCentroid);
        EXPECT_LT(a.transients[3].spectralCentroid, a.transients[4].spectralCentroid);
        EXPECT_EQ(int(a.peakEnvelope.size()), points);
        EXPECT_EQ(int(a.transientEnvelope.size()), points);
        EXPECT_EQ(a.sampleCount, int(x.size()));
        EXPECT_EQ(a.sampleRate, rate);
    }
}

// Two bursts 30 ms apart, each with one spike (its peak) 5 ms in, cut off after 15 ms.
std::vector<float> closePair(int rate, float firstPeak, float secondPeak)
{
    std::vector<float> x(static_cast<size_t>(rate), 0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.2f, 0.2f);
    const float peaks[2] = {firstPeak, secondPeak};
    for (int h = 0; h < 2; ++h) {
        const int onset = int(0.2 * rate) + h * int(0.03 * rate);
        for (int i = 0; i < int(0.015 * rate); ++i)
            x[size_t(onset + i)] = peaks[h] * noise(rng);
        x[size_t(onset + int(0.005 * rate))] = peaks[h];
    }
    return x;
}

TEST(TransientAnalysis, CloseHitsKeepTheOneWithTheLargerPeak)
{
    const int rate = 44100;
    struct sCase {
        float first, second, spacing;
        std::vector<double> kept;  // onsets in seconds
    };
    const std::vector<sCase> cases = {
        {0.8f, 0.8f, 1.0f, {0.20}},        // equal peaks: the earlier one
        {0.5f, 0.9f, 1.0f, {0.23}},        // the louder later one wins
        {0.9f, 0.5f, 1.0f, {0.20}},
        {0.5f, 0.9f, 0.0f, {0.20, 0.23}},  // 20 ms spacing: both stay
    };
    for (const sCase& c : cases) {
        const std::vector<float> x = closePair(rate, c.first, c.second);
        cTransientAnalysis a;
        analyseMono(a, x, rate, 100, 0.5f, 0.5f, c.spacing);
        expectSane(a, int(x.size()));
        ASSERT_EQ(a.transients.size(), c.kept.size()) << c.first << " " << c.second << " " << c.spacing;
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_NEAR(double(a.transients[i].samplePos) / rate, c.kept[i], 0.003);
    }
}

TEST(TransientAnalysis, StereoReadsBothChannels)
{
    const int rate = 48000;
    const std::vector<float> hit = drumSample(rate, 1.0, {{0.4, 0.05, true, 0.7}});
    const std::vector<float> silent(hit.size(), 0.0f);
    const float* ch[2] = {silent.data(), hit.data()};
    cTransientAnalysis a;
    a.analyse(ch, 2, rate, int(hit.size()), 50, 0.5f, 0.5f, 0.5f);
    ASSERT_EQ(a.transients.size(), 1u);
    EXPECT_NEAR(double(a.transients[0].samplePos) / rate, 0.4, 0.003);
    EXPECT_NEAR(a.transients[0].peakVal, 0.7f, 0.15f);
    // Any other channel count reads channel 0 only: here silence.
    a.analyse(ch, 3, rate, int(hit.size()), 50, 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(a.transients.empty());
}

TEST(TransientAnalysis, SensitivityLowersTheThreshold)
{
    const int rate = 44100;
    // Soft, slow swells that only a sensitive setting takes for hits.
    std::vector<float> x(static_cast<size_t>(rate * 2), 0.0f);
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = double(i) / rate;
        x[i] = float(0.3 * std::sin(2 * kPi * 900 * t) * (0.5 - 0.5 * std::cos(2 * kPi * 2.0 * t)));
    }
    size_t found[3];
    const float sensitivity[3] = {0.0f, 0.5f, 1.0f};
    for (int k = 0; k < 3; ++k) {
        cTransientAnalysis a;
        analyseMono(a, x, rate, 100, 0.5f, sensitivity[k], 0.0f);
        expectSane(a, int(x.size()));
        found[k] = a.transients.size();
    }
    EXPECT_LE(found[0], found[1]);
    EXPECT_LE(found[1], found[2]);
    EXPECT_GT(found[2], 0u);
}

// The peak envelope worked out from the description: a float countdown from the step, one
// point each time it runs below 0, and the remainder at the end when points are missing.
std::vector<float> referencePeakEnvelope(const std::vector<float>& x, int points)
{
    std::vector<float> e;
    const float step = float(x.size()) / float(points);
    float c = step, p = 0.0f;
    for (float v : x) {
        p = std::max(p, std::fabs(v));
        c -= 1.0f;
        if (c < 0.0f) {
            e.push_back(p);
            p = 0.0f;
            c += step;
        }
    }
    if (int(e.size()) < points)
        e.push_back(p);
    return e;
}

TEST(TransientAnalysis, EnvelopesHaveTheRequestedPoints)
{
    const int rate = 44100;
    const std::vector<float> x = drumSample(rate, 1.0, {{0.3, 0.05, true, 0.8}, {0.6, 0.1, false, 0.5}});
    const int n = int(x.size());
    struct sCase {
        int points, expected;
    };
    for (const sCase c : {sCase{1, 1}, sCase{7, 7}, sCase{100, 100}, sCase{689, 689}, sCase{1000, 1000},
                          sCase{n, n}, sCase{2 * n, n + 1}, sCase{0, 0}, sCase{-5, 0}}) {
        cTransientAnalysis a;
        analyseMono(a, x, rate, c.points);
        EXPECT_EQ(int(a.peakEnvelope.size()), c.expected) << c.points;
        EXPECT_EQ(int(a.transientEnvelope.size()), c.expected) << c.points;
        EXPECT_EQ(a.envelopePoints, c.points);
        if (c.points > 0) {
            EXPECT_EQ(a.peakEnvelope, referencePeakEnvelope(x, c.points)) << c.points;
        }
        expectSane(a, n);
        // Hits are found whatever the envelope resolution.
        EXPECT_EQ(a.transients.size(), 2u) << c.points;
    }
}

TEST(TransientAnalysis, HalfAmplitudeFromAHandMadeEnvelope)
{
    cTransientAnalysis a;
    a.sampleCount = 1000;
    a.sampleRate = 1000;
    a.peakEnvelope = {0.0f, 1.0f, 0.9f, 0.7f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f};
    cTransientInfo hit;
    hit.samplePos = 100;  // envelope index trunc(10 * 100 / 1000 + 0.5) = 1
    a.transients = {hit};
    // Falls to 0.5 at index 4 and stays below: 3 steps of 100 samples.
    EXPECT_FLOAT_EQ(a.getHalfAmpPos(0), 300.0f);
    EXPECT_FLOAT_EQ(a.getTransientLength(0), std::log(0.3f + 1e-6f));

    // The next hit at index 4 cuts the scan at 3, still at 0.7 of a peak of 1: the decay is
    // carried on in a line, 3 / ((1 - 0.7) / (1 - 0.5)) = 5 steps.
    cTransientInfo next;
    next.samplePos = 380;
    a.transients = {hit, next};
    EXPECT_NEAR(a.getHalfAmpPos(0), 500.0f, 1e-3f);

    // A rise after the start raises the peak that the half level follows.
    a.peakEnvelope = {0.4f, 1.0f, 0.6f, 0.45f, 0.3f, 0.2f, 0.1f, 0.0f, 0.0f, 0.0f};
    hit.samplePos = 0;
    a.transients = {hit};
    EXPECT_FLOAT_EQ(a.getHalfAmpPos(0), 300.0f);

    // A dip of fewer than three points below half does not end the decay.
    a.peakEnvelope = {1.0f, 0.4f, 0.3f, 0.8f, 0.45f, 0.6f, 0.3f, 0.2f, 0.1f, 0.0f};
    EXPECT_FLOAT_EQ(a.getHalfAmpPos(0), 600.0f);

    EXPECT_EQ(a.getHalfAmpPos(-1), 0.0f);
    EXPECT_EQ(a.getHalfAmpPos(1), 0.0f);
    // A hit at the very end of a coarse envelope reads the last point, not past it.
    a.peakEnvelope = {1.0f};
    hit.samplePos = 990;
    a.transients = {hit};
    EXPECT_EQ(a.getHalfAmpPos(0), 1000.0f);
    a.peakEnvelope.clear();
    EXPECT_EQ(a.getHalfAmpPos(0), 0.0f);
}

TEST(TransientAnalysis, ZeroCrossingAndPeakHelpers)
{
    //                     0     1     2     3     4     5     6     7     8     9
    const float c0[10] = {0.1f, 0.2f, -0.3f, 0.0f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    const float c1[10] = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, -0.1f, 0.1f, 0.1f, 0.1f, -0.95f};
    const float* ch[2] = {c0, c1};
    struct sCase {
        int channels, maxSteps, index, expected;
    };
    for (const sCase c : {
             sCase{1, 10, 5, 2},  // from 7 back: 0 next to -0.3 is no crossing; 2 / 1 is
             sCase{1, 3, 5, 5},   // not within three pairs: the index itself
             sCase{2, 10, 5, 6},  // channel 1 crosses between 5 and 6
             sCase{1, 10, 0, 2},  // one pair only: (2, 1)
             sCase{1, 10, 1, 2},
             sCase{1, 0, 5, 5},
         })
        EXPECT_EQ(findZeroCrossingBefore(ch, c.channels, c.maxSteps, c.index), c.expected)
            << c.channels << " " << c.maxSteps << " " << c.index;

    EXPECT_FLOAT_EQ(peakInWindow(ch, 1, 3, 1, 10), 0.3f);
    EXPECT_FLOAT_EQ(peakInWindow(ch, 2, 3, 7, 10), 0.95f);  // cut to the sample end
    EXPECT_FLOAT_EQ(peakInWindow(ch, 1, 100, 8, 10), 0.9f);
    EXPECT_EQ(peakInWindow(ch, 1, 0, 3, 10), 0.0f);
    EXPECT_EQ(peakInWindow(ch, 1, 5, 10, 10), 0.0f);
}

TEST(TransientAnalysis, NoHitsInSilenceOrTooCloseToTheEnd)
{
    const int rate = 44100;
    cTransientAnalysis a;
    const std::vector<float> silence(static_cast<size_t>(rate), 0.0f);
    analyseMono(a, silence, rate, 64);
    EXPECT_TRUE(a.transients.empty());
    ASSERT_EQ(a.peakEnvelope.size(), 64u);
    for (float v : a.peakEnvelope)
        EXPECT_EQ(v, 0.0f);

    // Shorter than one analysis frame.
    const std::vector<float> shortHit = drumSample(rate, 0.02, {{0.001, 0.005, true, 0.9}});
    analyseMono(a, shortHit, rate, 8);
    EXPECT_TRUE(a.transients.empty());

    // At 44100 Hz a hit needs 2048 frames (a halved 1024-point frame) after it.
    for (int tailFrames : {1500, 2400}) {
        std::vector<float> x = drumSample(rate, 0.3, {{0.1, 0.01, true, 0.8}});
        x.resize(size_t(0.1 * rate) + size_t(tailFrames));
        analyseMono(a, x, rate, 8);
        EXPECT_EQ(a.transients.size(), tailFrames > 2048 ? 1u : 0u) << tailFrames;
    }
}

TEST(TransientAnalysis, BadInputGivesFiniteResults)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<float> loop = drumSample(44100, 1.0, {{0.2, 0.05, true, 0.9}, {0.6, 0.08, false, 0.9}});
    struct sCase {
        const char* name;
        int rate, points;
        float u, v, w;
        int fill;  // 0 loop, 1 NaN, 2 inf, 3 DC 1, 4 full-scale square, 5 NaNs in the loop, 6 huge
    };
    const std::vector<sCase> cases = {
        {"nan", 44100, 100, 0.5f, 0.5f, 0.5f, 1},       {"inf", 44100, 100, 0.5f, 0.5f, 0.5f, 2},
        {"dc", 44100, 100, 0.5f, 1.0f, 0.5f, 3},        {"square", 44100, 100, 1.0f, 1.0f, 0.0f, 4},
        {"nan amid hits", 44100, 100, 0.5f, 0.5f, 0.5f, 5}, {"huge", 44100, 100, 0.5f, 0.5f, 0.5f, 6},
        {"rate 500", 500, 100, 1.0f, 1.0f, 0.0f, 0},    {"rate 500000", 500000, 100, 0.0f, 1.0f, 1.0f, 0},
        {"rate 1", 1, 10, 0.5f, 0.5f, 0.5f, 0},         {"rate 0", 0, 10, 0.5f, 0.5f, 0.5f, 0},
        {"rate -44100", -44100, 10, 0.5f, 0.5f, 0.5f, 0}, {"settings nan", 44100, 10, nan, nan, nan, 0},
        {"settings out of range", 44100, 10, -3.0f, 7.0f, inf, 0}, {"points 0", 44100, 0, 0.5f, 0.5f, 0.5f, 0},
    };
    for (const sCase& c : cases) {
        std::vector<float> x = loop;
        for (size_t i = 0; i < x.size(); ++i) {
            const float square = (i / 50) % 2 ? 1.0f : -1.0f;
            const float fills[7] = {x[i], nan, inf, 1.0f, square, i % 997 == 0 ? nan : x[i], square * 3e38f};
            x[i] = fills[c.fill];
        }
        cTransientAnalysis a;
        analyseMono(a, x, c.rate, c.points, c.u, c.v, c.w);
        SCOPED_TRACE(c.name);
        expectSane(a, int(x.size()));
        for (float v : a.peakEnvelope)
            EXPECT_GE(v, 0.0f);
        EXPECT_LE(int(a.peakEnvelope.size()), std::max(c.points, 0));
    }

    cTransientAnalysis a;
    const float* none[2] = {nullptr, nullptr};
    a.analyse(none, 1, 44100, 1000, 10, 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(a.peakEnvelope.empty());
    a.analyse(nullptr, 1, 44100, 1000, 10, 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(a.transients.empty());
    // Two channels asked for with only one there: channel 0 alone.
    const float* one[2] = {loop.data(), nullptr};
    a.analyse(one, 2, 44100, int(loop.size()), 10, 0.5f, 0.5f, 0.5f);
    EXPECT_EQ(a.transients.size(), 2u);
    a.analyse(one, 1, 44100, 0, 10, 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(a.transients.empty());
    EXPECT_TRUE(a.peakEnvelope.empty());
    EXPECT_EQ(a.getTransientLength(0), std::log(1e-6f));
    a.analyse(one, 1, 44100, -5, 10, 0.5f, 0.5f, 0.5f);
    EXPECT_TRUE(a.peakEnvelope.empty());
}

}  // namespace
