// The 1024-point analyser against a reference worked out here from the description (the
// half-band decimators as FIR sums over their inputs, the raised-cosine window, a double DFT
// and the octave-band sums) for a table of rates and channel counts; tones land in their
// bands; the decimation rule per rate; fingerprint scores; and bad input (NaN, inf, DC, full
// scale, overfeeding, feeding before prepare) that must give finite results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "FxTestBasics.h"
#include "SpectralAnalyser.h"
#include "SpectralFingerprint.h"

namespace {

using fxtest::kPi;
// The seven taps add up to about 1: 2 x (0.01300578 - 0.063583814 + 0.30057803) + 0.5 =
// 0.99999999. A constant input therefore comes out of each stage at its own height.
constexpr double kTaps[4] = {0.5, 0.30057803, -0.063583814, 0.013005780};  // h0 .. h3

// y[t] = h3 (e[t] + e[t-5]) + h2 (e[t-1] + e[t-4]) + h1 (e[t-2] + e[t-3]) + h0 o[t-3].
std::vector<double> halfBand(const std::vector<double>& e, const std::vector<double>& o)
{
    // Reads before the start count as 0, which stands for a filter with empty history. There is no
    // upper check: o is read up to t - 3, so it may be at most three entries shorter than e.
    auto at = [](const std::vector<double>& v, long i) { return i < 0 ? 0.0 : v[size_t(i)]; };
    std::vector<double> y(e.size());
    for (long t = 0; t < long(e.size()); ++t)
        y[size_t(t)] = kTaps[3] * (at(e, t) + at(e, t - 5)) + kTaps[2] * (at(e, t - 1) + at(e, t - 4)) +
                       kTaps[1] * (at(e, t - 2) + at(e, t - 3)) + kTaps[0] * at(o, t - 3);
    return y;
}

// The whole input stream from prepare on, brought down by d: the first stage sees only even
// samples (each as both halves of its pair); later stages take pairs of outputs.
std::vector<double> decimate(const std::vector<double>& x, int d)
{
    if (d == 1)
        return x;
    std::vector<double> u;
    // The odd samples are dropped here with no filtering first. An odd length still yields an
    // output for its last, even-indexed sample.
    for (size_t i = 0; i < x.size(); i += 2)
        u.push_back(x[i]);
    std::vector<double> y = halfBand(u, u);
    // The first halving is already done, so this loop runs only while 2^stage fits in d: not at
    // all for d = 2, once for d = 4 and twice for d = 8.
    for (int stage = 2; (1 << stage) <= d; ++stage) {
        std::vector<double> e, o;
        // An output left without a partner at the end is dropped, so the length halves rounding
        // down.
        for (size_t i = 0; i + 1 < y.size(); i += 2) {
            e.push_back(y[i]);
            o.push_back(y[i + 1]);
        }
        y = halfBand(e, o);
    }
    return y;
}

struct sRefPrint {
    double band[9];
    double level;
    bool valid;
};

sRefPrint referencePrint(const double* frame)
{
    std::vector<double> w(1024);
    // The index is mirrored at the middle: k = 0 and k = 1023 both use 1, and k = 511 and k = 512
    // both use 512. The window is thus symmetric, and its end points are small but not zero.
    for (int k = 0; k < 1024; ++k)
        w[size_t(k)] = 0.5 * (1.0 - std::cos((k < 512 ? k + 1 : 1024 - k) * 2.0 * kPi / 1025.0));
    sRefPrint r{};
    double total = 0.0;
    for (int j = 0; j < 9; ++j) {
        double e = 0.0;
        // Band j holds bins 2^j to 2^(j+1) - 1: band 0 is bin 1 alone and band 8 is bins 256 to
        // 511. DC (bin 0) and bin 512 belong to no band, so they count neither in the total nor in
        // the level.
        for (int m = 1 << j; m < (2 << j); ++m) {
            double re = 0.0, im = 0.0;
            for (int t = 0; t < 1024; ++t) {
                // Taking m x t modulo 1024 leaves the angle unchanged but keeps it within one
                // turn, where sine and cosine lose no accuracy to a large argument.
                const double a = 2.0 * kPi * ((m * t) % 1024) / 1024.0;
                re += frame[t] * w[size_t(t)] * std::cos(a);
                im += frame[t] * w[size_t(t)] * std::sin(a);
            }
            e += re * re + im * im;
        }
        r.band[j] = std::sqrt(e);
        total += e;
    }
    r.valid = total > 0.0;
    // Dividing by the root of the total makes the squares of the bands add up to 1, so the shape
    // no longer depends on loudness, which only level keeps. A silent frame skips the division,
    // which would be 0 / 0.
    for (double& b : r.band)
        b = r.valid ? b / std::sqrt(total) : b;
    // A sine of amplitude 1 in the middle of the range peaks at about 256 under this window, with
    // a quarter of that power in each neighbouring bin, so its level is about 256 x sqrt(1.5) /
    // 512 = 0.61.
    r.level = std::sqrt(total) / 512.0;
    return r;
}

// Feeds 1024 x D frames of the signal in chunks and returns each frame's fingerprint, with the
// frame contents (before analysis) kept for inspection.
std::vector<cSpectralFingerprint> analyseFrames(cSpectralAnalyser& a, const std::vector<float>& c0,
                                                const std::vector<float>& c1, int frames, int chunk,
                                                std::vector<std::vector<float>>* framesSeen = nullptr)
{
    std::vector<cSpectralFingerprint> prints;
    // One frame takes 1024 x D input samples, so both channel vectors must hold at least frames x
    // per samples; nothing here checks it.
    const int per = 1024 * a.getDecimation();
    for (int f = 0; f < frames; ++f) {
        // Tags count up from 100, so a test can tell that a print carries the tag of its own
        // frame.
        a.beginFrame(100 + f);
        for (int i = 0; i < per; i += chunk)
            a.feedSamples(c0.data() + f * per + i, c1.data() + f * per + i, std::min(chunk, per - i));
        if (framesSeen)
            framesSeen->emplace_back(a.frame, a.frame + 1024);
        cSpectralFingerprint p;
        a.computeFingerprint(p);
        prints.push_back(p);
    }
    return prints;
}

std::vector<float> mixOfTones(int n, uint32_t seed, double scale)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(0.0, 1.0);
    const double f1 = 0.002 + 0.01 * d(rng), f2 = 0.05 + 0.1 * d(rng), f3 = 0.2 + 0.2 * d(rng);
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        x[size_t(i)] = float(scale * (0.5 * std::sin(2 * kPi * f1 * i) + 0.3 * std::sin(2 * kPi * f2 * i + 1) +
                                      0.15 * std::sin(2 * kPi * f3 * i + 2) + 0.05 * (d(rng) - 0.5)));
    return x;
}

void expectFinite(const cSpectralFingerprint& p)
{
    for (float b : p.band)
        EXPECT_TRUE(std::isfinite(b));
    EXPECT_TRUE(std::isfinite(p.level));
    EXPECT_GE(p.level, 0.0f);
}

TEST(SpectralAnalyser, DecimationRulePerRate)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct sCase {
        float rate;
        int d;
    };
    // The factor steps up at exactly 36000, 72000 and 144000, and each step is tested on both
    // sides. NaN and negative rates fall back to 1.
    for (const sCase c : {sCase{nan, 1}, sCase{500, 1}, sCase{-44100, 1}, sCase{35999, 1}, sCase{36000, 2},
                          sCase{48000, 2}, sCase{71999, 2}, sCase{72000, 4}, sCase{96000, 4}, sCase{143999, 4},
                          sCase{144000, 8}, sCase{500000, 8}}) {
        // The expected factor and fill count are the same for each channel count, including 6.
        for (int channels : {1, 2, 6}) {
            cSpectralAnalyser a;
            EXPECT_EQ(a.feed, nullptr);
            a.prepare(c.rate, channels);
            EXPECT_EQ(a.getDecimation(), c.d) << c.rate;
            EXPECT_NE(a.feed, nullptr);
            // n / D samples are appended; a trailing partial group is ignored.
            std::vector<float> x(64 * 8 + 7, 0.25f);
            a.beginFrame(0);
            // With d = 8 this feeds 519 samples, the full length of x: 64 groups of 8 and 7 left
            // over, which must not add a 65th output.
            a.feedSamples(x.data(), x.data(), 64 * c.d + c.d - 1);
            EXPECT_EQ(a.getFilled(), 64) << c.rate;
        }
    }
}

TEST(SpectralAnalyser, DecimatedFrameMatchesTheHalfBandSums)
{
    for (float rate : {48000.0f, 96000.0f, 192000.0f}) {
        for (int channels : {1, 2}) {
            cSpectralAnalyser a;
            a.prepare(rate, channels);
            const int d = a.getDecimation();
            const int n = 2 * 1024 * d;
            const std::vector<float> c0 = mixOfTones(n, 1, 0.8), c1 = mixOfTones(n, 2, 0.5);
            std::vector<double> x(static_cast<size_t>(n));
            // For two channels the reference takes the plain sum, not the average, and adds in
            // float before widening, so a rounding error of that sum is not counted as a filter
            // error.
            for (int i = 0; i < n; ++i)
                x[size_t(i)] = channels == 1 ? c0[size_t(i)] : double(c0[size_t(i)] + c1[size_t(i)]);
            // Both frames are decimated in one run, so the second half of ref contains the filter
            // history left by the first. An analyser that cleared its stages at beginFrame would
            // miss it at index 1024 and just after.
            const std::vector<double> ref = decimate(x, d);
            std::vector<std::vector<float>> seen;
            // States carry over from chunk to chunk and from the first frame into the second.
            analyseFrames(a, c0, c1, 2, 64, &seen);
            double worst = 0.0;
            for (int f = 0; f < 2; ++f)
                for (int i = 0; i < 1024; ++i)
                    worst = std::max(worst, std::fabs(seen[size_t(f)][size_t(i)] - ref[size_t(f * 1024 + i)]));
            EXPECT_LT(worst, 2e-6) << rate << " Hz, " << channels << " channels";
        }
    }
}

TEST(SpectralAnalyser, FingerprintMatchesReference)
{
    struct sCase {
        float rate;
        int channels, chunk;
        double scale;
    };
    // The chunk sizes include whole frames in one call (1024 at 22050 Hz, 4096 at 96000 Hz) as
    // well as small pieces, and the result must not depend on that.
    for (const sCase c : {sCase{22050, 1, 1024, 1.0}, sCase{44100, 1, 64, 0.5}, sCase{44100, 2, 32, 0.3},
                          sCase{48000, 2, 64, 1.0}, sCase{96000, 1, 4096, 0.1}, sCase{192000, 2, 64, 0.9}}) {
        cSpectralAnalyser a;
        a.prepare(c.rate, c.channels);
        const int d = a.getDecimation(), n = 1024 * d;
        const std::vector<float> c0 = mixOfTones(n, 7, c.scale), c1 = mixOfTones(n, 8, c.scale);
        std::vector<double> x(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            x[size_t(i)] = c.channels == 1 ? c0[size_t(i)] : double(c0[size_t(i)] + c1[size_t(i)]);
        const std::vector<double> frame = decimate(x, d);
        const sRefPrint ref = referencePrint(frame.data());
        const cSpectralFingerprint p = analyseFrames(a, c0, c1, 1, c.chunk)[0];
        ASSERT_TRUE(p.valid);
        EXPECT_EQ(p.tag, 100);
        for (int j = 0; j < 9; ++j)
            EXPECT_NEAR(p.band[j], ref.band[j], 2e-5) << c.rate << " band " << j;
        // The level scales with the input, so its tolerance is relative; the bands are normalised
        // and can use a fixed one.
        EXPECT_NEAR(p.level, ref.level, 1e-5 * ref.level) << c.rate;
        double squares = 0.0;
        for (float b : p.band)
            squares += double(b) * b;
        EXPECT_NEAR(squares, 1.0, 1e-5);
    }
}

TEST(SpectralAnalyser, ToneLandsInItsOctaveBand)
{
    for (float rate : {22050.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f, 192000.0f}) {
        // At 48000 Hz, band 3 gives bin 12, or 12 x 24000 / 1024 = 281.25 Hz. From band 2 up, the
        // bins next to the tone stay inside its band. In band 1 the tone would sit at bin 3 and
        // spill into bin 4, leaving about 0.91, below the limit of 0.99.
        for (int band : {2, 3, 5, 7, 8}) {
            cSpectralAnalyser a;
            a.prepare(rate, 1);
            const int d = a.getDecimation();
            // Bin 1.5 x 2^band of the analysed rate: the middle of the band.
            const double hz = 1.5 * (1 << band) * (rate / d) / 1024.0;
            std::vector<float> x(static_cast<size_t>(1024 * d));
            for (size_t i = 0; i < x.size(); ++i)
                x[i] = float(0.7 * std::sin(2 * kPi * hz * i / rate));
            const cSpectralFingerprint p = analyseFrames(a, x, x, 1, 64)[0];
            ASSERT_TRUE(p.valid);
            EXPECT_GT(p.band[band], 0.99f) << rate << " Hz, band " << band;
        }
    }
}

TEST(SpectralAnalyser, CosineAtBinEightFillsBandThree)
{
    // 32000 Hz is analysed as it is (44100 and 48000 are halved first).
    cSpectralAnalyser a;
    a.prepare(32000.0f, 1);
    std::vector<float> x(1024);
    for (int i = 0; i < 1024; ++i)
        x[size_t(i)] = float(std::cos(2 * kPi * 8 * i / 1024.0));
    const cSpectralFingerprint p = analyseFrames(a, x, x, 1, 1024)[0];
    // The window spreads bin 8 over bins 7 and 9 at a quarter of its power each: band 3 holds
    // 1.25 of the 1.5 in total.
    EXPECT_TRUE(p.valid);
    // Bins 8 and 9 lie in band 3, bin 7 in band 2, which gives about 0.913 here and 0.408 below.
    // The tolerance is needed because the window is built on 1025 points, not 1024, so the quarter
    // shares are only approximate.
    EXPECT_NEAR(p.band[3], std::sqrt(1.25 / 1.5), 2e-3);
    EXPECT_NEAR(p.band[2], std::sqrt(0.25 / 1.5), 2e-3);
    EXPECT_EQ(cSpectralFingerprint::similarity(p, p), 1.0f);
}

TEST(SpectralAnalyser, SilentFrameIsInvalidAndScoresZero)
{
    cSpectralAnalyser a;
    a.prepare(44100.0f, 2);
    // At 44100 Hz the factor is 2, so 2048 samples make exactly one frame.
    const std::vector<float> zero(2048, 0.0f);
    const cSpectralFingerprint p = analyseFrames(a, zero, zero, 1, 64)[0];
    EXPECT_FALSE(p.valid);
    EXPECT_EQ(p.level, 0.0f);
    // Validity is decided before distance: two identical silent prints would be at distance 0 and
    // score 1 if only their bands were compared. The checks below put the invalid print on either
    // side.
    EXPECT_EQ(cSpectralFingerprint::similarity(p, p), 0.0f);
    cSpectralFingerprint other;
    other.valid = true;
    other.band[0] = 1.0f;
    EXPECT_EQ(cSpectralFingerprint::similarity(p, other), 0.0f);
    EXPECT_EQ(cSpectralFingerprint::similarity(other, p), 0.0f);
}

TEST(SpectralAnalyser, SimilarityScores)
{
    cSpectralFingerprint low, high, mid;
    low.valid = high.valid = mid.valid = true;
    low.band[0] = 1.0f;
    high.band[8] = 1.0f;
    mid.band[0] = 0.6f;
    mid.band[1] = 0.8f;
    // The score is 1 minus the Euclidean distance between the bands. Two unit prints with no band
    // in common are sqrt(2) apart, so the score goes down to about -0.414 and callers must not
    // take 0 as its lower end.
    EXPECT_EQ(cSpectralFingerprint::similarity(low, high), static_cast<float>(1.0 - std::sqrt(2.0)));
    // 1 - sqrt(0.4^2 + 0.8^2), the differences taken in double.
    const double d0 = 1.0 - double(0.6f), d1 = double(0.8f);
    EXPECT_EQ(cSpectralFingerprint::similarity(low, mid), static_cast<float>(1.0 - std::sqrt(d0 * d0 + d1 * d1)));
    EXPECT_EQ(cSpectralFingerprint::similarity(mid, mid), 1.0f);
}

TEST(SpectralAnalyser, AssignmentCopiesBandsOnlyFromValidPrints)
{
    cSpectralFingerprint target;
    target.band[2] = 0.5f;
    cSpectralFingerprint invalid;
    invalid.level = 0.25f;
    invalid.tag = 7;
    invalid.band[2] = 0.9f;
    // Tag, level and the valid flag are taken over from an invalid print, but the target keeps its
    // earlier bands. After this the bands are old data beside a new tag, and valid is what tells
    // them apart.
    target = invalid;
    EXPECT_EQ(target.band[2], 0.5f);
    EXPECT_EQ(target.tag, 7);
    EXPECT_EQ(target.level, 0.25f);
    EXPECT_FALSE(target.valid);
    invalid.valid = true;
    target = invalid;
    EXPECT_EQ(target.band[2], 0.9f);
    EXPECT_TRUE(target.valid);
}

TEST(SpectralAnalyser, OddSamplesNeverReachTheResultAt48k)
{
    std::vector<float> c0 = mixOfTones(2048, 3, 0.6), c1 = mixOfTones(2048, 4, 0.6);
    cSpectralAnalyser a, b;
    a.prepare(48000.0f, 2);
    b.prepare(48000.0f, 2);
    const cSpectralFingerprint pa = analyseFrames(a, c0, c1, 1, 64)[0];
    // Only odd samples change, and by far more than the signal's own height. The batches below
    // hold 64 samples, an even number, so each one starts on an even sample and the parity holds
    // across calls.
    for (size_t i = 1; i < c0.size(); i += 2) {
        c0[i] = 5.0f;
        c1[i] = -3.0f;
    }
    // 32 batches of 64 fill the frame.
    b.beginFrame(100);
    for (int batch = 0; batch < 32; ++batch)
        b.feedSamples(c0.data() + batch * 64, c1.data() + batch * 64, 64);
    EXPECT_EQ(b.getFilled(), 1024);
    cSpectralFingerprint pb;
    b.computeFingerprint(pb);
    // The comparison is bit for bit, so even a tiny contribution from an odd sample would show.
    EXPECT_EQ(std::memcmp(pa.band, pb.band, sizeof pa.band), 0);
    EXPECT_EQ(pa.level, pb.level);
}

TEST(SpectralAnalyser, PrepareAtLowerRateLeavesOldStagesUntouched)
{
    cSpectralAnalyser a;
    a.prepare(96000.0f, 1);
    const std::vector<float> x = mixOfTones(4096, 5, 0.5);
    a.beginFrame(0);
    a.feedSamples(x.data(), nullptr, 4096);
    // These are copies taken after a full frame of 4 x 1024 samples has run through both stages.
    // The nonzero s3 shows there is real state to compare; with all zeros, a prepare that cleared
    // the stages would pass unnoticed.
    const cHalfBandStage s0 = a.stages[0], s1 = a.stages[1];
    EXPECT_NE(s0.s3, 0.0f);
    a.prepare(32000.0f, 1);
    EXPECT_EQ(a.getDecimation(), 1);
    EXPECT_EQ(std::memcmp(&a.stages[0], &s0, sizeof s0), 0);
    EXPECT_EQ(std::memcmp(&a.stages[1], &s1, sizeof s1), 0);
    // The copy kernel runs no stage.
    a.beginFrame(0);
    a.feedSamples(x.data(), nullptr, 1024);
    EXPECT_EQ(std::memcmp(&a.stages[0], &s0, sizeof s0), 0);
    EXPECT_EQ(a.frame[17], x[17]);
}

TEST(SpectralAnalyser, BadInputGivesFiniteResults)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct sCase {
        const char* name;
        float value;      // every sample, or
        bool alternate;   // +value / -value
        bool poisonOne;   // one NaN amid a tone
    };
    // These rates give factors of 2, 4 and 8, so bad values pass through one, two and three
    // stages.
    for (float rate : {44100.0f, 96000.0f, 500000.0f}) {
        for (const sCase c : {sCase{"dc", 1.0f, false, false}, sCase{"full-scale square", 1.0f, true, false},
                              sCase{"huge", 3e38f, true, false}, sCase{"nan", nan, false, false},
                              sCase{"inf", inf, false, false}, sCase{"one nan", 0.0f, false, true}}) {
            cSpectralAnalyser a;
            a.prepare(rate, 2);
            const int n = 1024 * a.getDecimation();
            std::vector<float> x(static_cast<size_t>(n));
            // The sign flips every two samples, as + + - -. The first stage reads only even
            // samples, and a flip at each sample would reach it as a constant. The value 3e38 is
            // finite, but twice that exceeds the float range, and both channels carry it.
            for (int i = 0; i < n; ++i)
                x[size_t(i)] = c.poisonOne ? float(0.5 * std::sin(0.05 * i)) : (c.alternate && (i & 2) ? -c.value : c.value);
            // n / 2 is even, so the NaN sits on a sample that the first stage does read.
            if (c.poisonOne)
                x[size_t(n / 2)] = nan;
            const cSpectralFingerprint p = analyseFrames(a, x, x, 1, 64)[0];
            expectFinite(p);
            // A frame after the bad one is analysed normally again (the decimators recover).
            const std::vector<float> tone = mixOfTones(n, 9, 0.5);
            // The same analyser goes on without a new prepare, so any NaN or infinity left in its
            // filter history has to be shed by the analyser itself.
            const cSpectralFingerprint next = analyseFrames(a, tone, tone, 1, 64)[0];
            expectFinite(next);
            EXPECT_TRUE(next.valid) << c.name << " at " << rate;
        }
    }
}

TEST(SpectralAnalyser, OverfeedingAndFeedingUnpreparedStayInsideTheFrame)
{
    cSpectralAnalyser a;
    const std::vector<float> x = mixOfTones(8192, 11, 0.5);
    a.beginFrame(0);
    a.feedSamples(x.data(), x.data(), 64);  // not prepared: nothing happens
    EXPECT_EQ(a.getFilled(), 0);
    for (float rate : {44100.0f, 48000.0f, 192000.0f}) {
        a.prepare(rate, 2);
        a.beginFrame(0);
        // 8192 samples are just one frame at 192000 Hz (1024 x 8) but four at 48000 Hz, so the
        // frame fills up within this call or exactly at its end. The second call then starts with
        // a full frame.
        a.feedSamples(x.data(), x.data(), 8192);
        a.feedSamples(x.data(), x.data(), 8192);
        EXPECT_EQ(a.getFilled(), 1024);
        a.feedSamples(x.data(), x.data(), -64);
        cSpectralFingerprint p;
        a.computeFingerprint(p);
        expectFinite(p);
        // Feeding after the analysis without a new frame writes nothing either.
        a.feedSamples(x.data(), x.data(), 64);
        EXPECT_EQ(a.getFilled(), 1024);
    }
}

}  // namespace
