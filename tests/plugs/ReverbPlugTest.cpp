// The reverb plug: internal rate and resampling, the four networks' decay at several host
// rates, the tail stop, the ambience's first reflection, stability at full decay, the plate at
// every host rate, hostile rates and parameter values, and the bypass and silence lifecycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "AEPlug.h"
#include "PlugTestSupport.h"
#include "ReverbNetworks.h"
#include "ReverbPlug.h"

namespace {

using plugtest::kFrames;

// The position in this array is the algorithm number used throughout the suite, and the same
// number selects the algorithm through parameter 0. Reordering the entries would change which plug
// makeReverb builds and what the numbered expectations refer to.
const char* const kKeywords[4] = {"ambienceVerb", "roomVerb", "hallVerb", "plateVerb"};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// White noise in -1..1, repeatable per seed.
struct sWhiteNoise {
    std::minstd_rand engine;
    std::uniform_real_distribution<float> spread{-1.0f, 1.0f};
    // The engine is multiplicative, so a seed of 0 would be replaced by 1 and repeat the stream of
    // seed 1. Adding one keeps the small seeds used here apart.
    explicit sWhiteNoise(uint32_t seed) : engine(seed + 1u) {}
    float next() { return spread(engine); }
};

// Builds a plug ready to process. The algorithm comes from the keyword alone, parameter 0 is not
// set, and the other three settings go in before prepare() is called with batches of 64 frames. No
// store is needed for a reverb.
std::shared_ptr<iAEPlug> makeReverb(int algorithm, float rate, float decay = 0.5f, float damp = 0.5f,
                                    float diffusion = 0.5f)
{
    std::shared_ptr<iAEPlug> plug = createAEPlug(kKeywords[algorithm], nullptr);
    EXPECT_TRUE(plug) << kKeywords[algorithm];
    plug->setParam(1, decay);
    plug->setParam(2, damp);
    plug->setParam(3, diffusion);
    plug->prepare(rate, kFrames, true);
    return plug;
}

// Output of a plug fed by a generator, batch by batch; the silent flag is set for batches
// whose input is all zero, as a chain would.
struct sRecording {
    // Batches are appended end to end, so frame i of batch b sits at index b * 64 + i in both
    // channels, which therefore have equal length.
    std::vector<float> left, right;
    std::vector<bool> silentAfter;  // the flag after each batch
    int firstStoppedBatch = -1;     // first silent-input batch left untouched with the flag set
};

// Calls gen with the absolute frame number and references to both samples, which it must write.
// With 64-frame batches, frame 3 of batch 2 is generated as number 131.
template <typename Gen>
sRecording record(iAEPlug& plug, int batches, Gen gen)
{
    sRecording rec;
    alignas(16) float l[kFrames], r[kFrames];
    for (int b = 0; b < batches; ++b) {
        // Silence has to be judged while the buffers still hold the input, because process()
        // writes its output over them.
        bool zero = true;
        for (int i = 0; i < kFrames; ++i) {
            gen(b * kFrames + i, l[i], r[i]);
            zero = zero && l[i] == 0.0f && r[i] == 0.0f;
        }
        // The flag works both ways: going in it says that the input is silent, coming out it says
        // whether the output is. Still set after a zero batch, it means the tail has ended.
        bool silent = zero;
        plug.process(kFrames, false, &silent, l, r);
        rec.left.insert(rec.left.end(), l, l + kFrames);
        rec.right.insert(rec.right.end(), r, r + kFrames);
        rec.silentAfter.push_back(silent);
        // Only the first such batch is kept. The index stays -1 when the tail outlasts the
        // recording, and the decay test treats that as a failure.
        if (zero && silent && rec.firstStoppedBatch < 0)
            rec.firstStoppedBatch = b;
    }
    return rec;
}

// Frame 0 carries 0.5 on both channels and the rest is zero, so record() passes batch 0 as
// sounding and each later batch as silent.
auto impulse = [](int i, float& l, float& r) {
    l = i == 0 ? 0.5f : 0.0f;
    r = i == 0 ? 0.5f : 0.0f;
};

bool allFiniteRecording(const sRecording& rec)
{
    for (size_t i = 0; i < rec.left.size(); ++i)
        if (!std::isfinite(rec.left[i]) || !std::isfinite(rec.right[i]))
            return false;
    return true;
}

// Largest magnitude in the half-open range from..to, cut off at the end of the vector; an empty
// range gives 0. A NaN loses the comparison inside std::max and is skipped, so finiteness has to
// be checked separately.
float peak(const std::vector<float>& v, size_t from = 0, size_t to = SIZE_MAX)
{
    float m = 0.0f;
    for (size_t i = from; i < std::min(to, v.size()); ++i)
        m = std::max(m, std::fabs(v[i]));
    return m;
}

// Seconds until the backward-integrated energy of the response has fallen by 30 dB.
double energyDecayTime(const sRecording& rec, double rate)
{
    // Entry i holds the energy of both channels from frame i to the end. The extra zero entry lets
    // the backward sum read i + 1 at the last frame.
    std::vector<double> tail(rec.left.size() + 1, 0.0);
    for (size_t i = rec.left.size(); i-- > 0;)
        tail[i] = tail[i + 1] + double(rec.left[i]) * rec.left[i] + double(rec.right[i]) * rec.right[i];
    // A drop of 30 dB in energy is a factor of 1000. For an all-zero recording the limit is 0, the
    // loop below stops at once and the time is 0 seconds.
    const double limit = tail[0] * 1e-3;
    size_t i = 0;
    while (i < tail.size() && tail[i] > limit)
        ++i;
    return static_cast<double>(i) / rate;
}

// ---------------------------------------------------------------------------------------------
// Internal rate and resampling

struct sRateCase {
    float host;
    float internal;
    // Not simply the number of halvings: 384000 reaches 48000 and 500000 reaches 62500, both by a
    // factor of 8, yet the expected modes are 2 and 1.
    int mode;
};

TEST(ReverbRate, InternalRateAndModeFollowTheHostRate)
{
    const sRateCase cases[] = {
        {22050.0f, 22050.0f, 0},   {44100.0f, 44100.0f, 0},  {48000.0f, 48000.0f, 0},  {66150.0f, 66150.0f, 0},
        {88200.0f, 44100.0f, 1},   {96000.0f, 48000.0f, 1},  {132300.0f, 66150.0f, 1}, {176400.0f, 44100.0f, 2},
        {192000.0f, 48000.0f, 2},  {384000.0f, 48000.0f, 2}, {8000.0f, 32000.0f, 0},   {500.0f, 32000.0f, 0},
        {500000.0f, 62500.0f, 1},
        // Unusable rates count as 44100 instead of halving or doubling for ever.
        {0.0f, 44100.0f, 0},       {kNaN, 44100.0f, 0},      {-96000.0f, 44100.0f, 0}, {kInf, 44100.0f, 0},
        {-kInf, 44100.0f, 0},
    };
    for (const sRateCase& c : cases) {
        // Starting from -1, which no row expects, exposes a call that leaves the mode unwritten.
        int mode = -1;
        EXPECT_FLOAT_EQ(reverbInternalRate(c.host, &mode), c.internal) << c.host;
        EXPECT_EQ(mode, c.mode) << c.host;
    }
    // Extreme but finite rates end up in range.
    for (float host : {1e-30f, std::numeric_limits<float>::denorm_min(), 3e38f}) {
        // Only the bounds are checked for these rates: 4800 Hz below, and above it 66150 Hz, the
        // highest internal rate in the table.
        int mode = -1;
        const float internal = reverbInternalRate(host, &mode);
        EXPECT_GE(internal, 19200.0f / 4.0f) << host;
        EXPECT_LE(internal, 66150.0f) << host;
    }
}

// The 15-tap half-band filter as a plain convolution: taps at distances 0..14 behind the newest
// sample, centre 7.
double halfBandTap(int j)
{
    // The nonzero taps other than the centre, from the outer edge inwards. They lie at odd
    // distances from the centre and are mirrored around it: j = 4 and j = 10 both read entry 2,
    // -0.146707.
    static const double odd[4] = {-0.00346141, 0.0392996, -0.146707, 0.61239};
    if (j == 7)
        return 1.0;
    if (j % 2 != 0)
        return 0.0;
    return odd[j <= 6 ? j / 2 : (14 - j) / 2];
}

TEST(ReverbResampling, HalfBandDecimatorAndInterpolatorMatchADirectConvolution)
{
    sWhiteNoise noise(3);
    std::vector<float> x(640);
    for (float& v : x)
        v = noise.next();
    // Streaming in calls of different lengths carries the ring index across calls.
    float ringD[64] = {}, ringI[64] = {};
    std::vector<float> dec(320), inter(1280);
    // Both rings start zeroed with the index at 63, and each call returns the index that the next
    // one must receive. The lengths count samples at the lower rate: a call with len reads 2 * len
    // inputs to decimate, or writes 2 * len outputs to interpolate. The last length, 88, is longer
    // than the 64-float ring.
    int a = 63, b = 63, done = 0;
    for (int len : {8, 32, 4, 60, 64, 32, 32, 88}) {
        a = reverb::decimate2(ringD, a, x.data() + 2 * done, dec.data() + done, len);
        b = reverb::interpolate2(ringI, b, x.data() + done, inter.data() + 2 * done, len);
        done += len;
    }
    ASSERT_EQ(done, 320);
    // Samples before the start read as zero, matching the cleared rings.
    auto at = [&](int i) { return i < 0 ? 0.0 : static_cast<double>(x[i]); };
    for (int i = 0; i < 320; ++i) {
        double d = 0.0;
        // The newest input for output i is 2 * i + 1, so output 0 reduces to 0.5 * -0.00346141 *
        // x[1]. The taps add up to about 2.003, and the factor 0.5 brings the gain at low
        // frequencies back to about 1.
        for (int j = 0; j < 15; ++j)
            d += halfBandTap(j) * at(2 * i + 1 - j);
        ASSERT_NEAR(dec[i], 0.5 * d, 1e-6) << i;
        // Upsampling: the odd outputs are the input 3 steps back, the even ones lie halfway
        // between the inputs 4 and 3 steps back.
        double e = 0.0;
        // Upsampling acts as if a zero stood between every two inputs. Even outputs therefore meet
        // only the even taps, and tap j reads the input j / 2 steps back.
        for (int j = 0; j < 15; j += 2)
            e += halfBandTap(j) * at(i - j / 2);
        ASSERT_NEAR(inter[2 * i], e, 1e-6) << i;
        // Odd outputs meet only the centre tap, which is exactly 1, so the input sample comes
        // through unchanged and can be compared without a tolerance.
        ASSERT_EQ(inter[2 * i + 1], static_cast<float>(at(i - 3))) << i;
    }
}

// Gain of a tone through decimation and interpolation by 2 or 4 (after the start-up).
double roundTripGain(int factor, double cyclesPerSample)
{
    const int n = 4096;
    std::vector<float> x(n), low(n / factor), y(n);
    for (int i = 0; i < n; ++i)
        x[i] = static_cast<float>(std::sin(2.0 * M_PI * cyclesPerSample * i));
    float r1[64] = {}, r2[64] = {};
    if (factor == 2) {
        reverb::decimate2(r1, 63, x.data(), low.data(), n / 2);
        reverb::interpolate2(r2, 63, low.data(), y.data(), n / 2);
    } else {
        reverb::decimate4(r1, 63, x.data(), low.data(), n / 4);
        reverb::interpolate4(r2, 63, low.data(), y.data(), n / 4);
    }
    double ein = 0.0, eout = 0.0;
    // Skipping the first 1024 host samples keeps the filters' start-up out of both sums.
    for (int i = 1024; i < n; ++i) {
        ein += double(x[i]) * x[i];
        eout += double(y[i]) * y[i];
    }
    return std::sqrt(eout / ein);
}

TEST(ReverbResampling, LowTonesPassAndTonesAboveTheReducedBandAreRejected)
{
    struct sCase {
        int factor;
        double cycles;  // per host sample
        double minGain, maxGain;
    };
    // The rejected tones lie above half the reduced rate: 40000 Hz and 80000 Hz against 24000 Hz.
    // Without filtering they would fold down to 8000 Hz and 16000 Hz. Because the gain is taken
    // from the whole output energy, such a folded tone counts as leakage.
    const sCase cases[] = {
        {2, 1000.0 / 96000.0, 0.95, 1.05},  {2, 5000.0 / 96000.0, 0.9, 1.1},  {2, 40000.0 / 96000.0, 0.0, 0.05},
        {4, 1000.0 / 192000.0, 0.95, 1.05}, {4, 80000.0 / 192000.0, 0.0, 0.1},
    };
    for (const sCase& c : cases) {
        const double g = roundTripGain(c.factor, c.cycles);
        EXPECT_GE(g, c.minGain) << c.factor << " " << c.cycles;
        EXPECT_LE(g, c.maxGain) << c.factor << " " << c.cycles;
    }
}

// ---------------------------------------------------------------------------------------------
// The networks

TEST(ReverbNetworks, EveryHeadLayoutFitsTheRingAtEveryInternalRate)
{
    // Lines that overlap in the ring would corrupt each other.
    for (int algorithm = 0; algorithm < 4; ++algorithm)
        for (double rate = 19200.0; rate <= 66150.0; rate += 150.0)
            ASSERT_LT(reverb::networkSpan(algorithm, rate), reverb::kRingFloats - 64) << algorithm << " " << rate;
}

// The ring has no seam: moving every head by the same amount, so that they cross the end of
// the ring at other times, changes no output sample.
TEST(ReverbNetworks, OutputDoesNotDependOnWhereTheHeadsSitInTheRing)
{
    for (int algorithm = 0; algorithm < 4; ++algorithm) {
        for (double rate : {19200.0, 44100.0, 66150.0}) {
            auto plain = std::make_unique<reverb::sNetwork>();
            reverb::setupNetwork(*plain, algorithm, rate);
            // These values are written after setupNetwork() so that nothing it stores can replace
            // them, and each algorithm and rate runs with the same gains.
            plain->feedback = 0.9f;
            plain->allpass = 0.5f;
            plain->damp = 0.7f;
            std::fill(plain->dampCoef, plain->dampCoef + 12, 0.8f);
            std::fill(plain->tapGain, plain->tapGain + 6, 0.2f);
            for (int32_t shift : {4, 40000, 65532}) {
                auto moved = std::make_unique<reverb::sNetwork>(*plain);
                for (int32_t& p : moved->pos)
                    p = (p + shift) & reverb::kRingMask;
                // Both copies come from the same network, which is itself never run, so each shift
                // starts from an identical state.
                auto reference = std::make_unique<reverb::sNetwork>(*plain);
                sWhiteNoise noise(static_cast<uint32_t>(shift));
                alignas(16) float in[2][kFrames], out[2][2][kFrames];
                // The first 96000 frames carry noise and the next 96000 are silent, so the
                // comparison covers the ringing tail as well as the driven network.
                for (int n = 0; n < 3000; ++n) {
                    for (int i = 0; i < kFrames; ++i) {
                        in[0][i] = n < 1500 ? noise.next() : 0.0f;
                        in[1][i] = n < 1500 ? noise.next() : 0.0f;
                    }
                    reverb::runNetwork(*reference, algorithm, in[0], in[1], out[0][0], out[0][1], kFrames);
                    reverb::runNetwork(*moved, algorithm, in[0], in[1], out[1][0], out[1][1], kFrames);
                    for (int i = 0; i < kFrames; ++i) {
                        // Exact equality is intended: both networks do the same arithmetic on the
                        // same values, and only the positions in the ring differ.
                        ASSERT_EQ(out[0][0][i], out[1][0][i])
                            << algorithm << " " << rate << " shift " << shift << " batch " << n << " frame " << i;
                        ASSERT_EQ(out[0][1][i], out[1][1][i]);
                    }
                }
            }
        }
    }
}

struct sDecayCase {
    int algorithm;
    float rate;
};

// Holds no state; it only lets each pair of algorithm and host rate run as a test of its own.
class ReverbImpulse : public ::testing::TestWithParam<sDecayCase> {};

// Decay grows with the setting, is about the same in seconds at every rate, and the tail
// stops cleanly.
TEST_P(ReverbImpulse, DecaysAsSetAtEveryRateAndStopsWithoutAClick)
{
    const sDecayCase c = GetParam();
    double times[3];
    const float decays[3] = {0.2f, 0.5f, 0.8f};
    // Each entry belongs to the decay at the same index. A slower tail needs a longer recording,
    // otherwise firstStoppedBatch stays -1 and the test fails.
    const double seconds[3] = {3.0, 6.0, 10.0};  // long enough for the tail to stop
    for (int k = 0; k < 3; ++k) {
        auto plug = makeReverb(c.algorithm, c.rate, decays[k]);
        const sRecording rec = record(*plug, static_cast<int>(seconds[k] * c.rate / kFrames), impulse);
        ASSERT_TRUE(allFiniteRecording(rec));
        ASSERT_GT(peak(rec.left), 1e-3f);
        ASSERT_GT(peak(rec.right), 1e-3f);
        times[k] = energyDecayTime(rec, c.rate);
        // The tail ends: the plug stops and leaves the flag set from then on.
        ASSERT_GE(rec.firstStoppedBatch, 0) << "decay " << decays[k];
        for (size_t b = rec.firstStoppedBatch; b < rec.silentAfter.size(); ++b)
            ASSERT_TRUE(rec.silentAfter[b]) << b;
        // No click: the last 2048 frames before the stop are all below the silence threshold.
        const size_t stop = static_cast<size_t>(rec.firstStoppedBatch) * kFrames;
        EXPECT_LT(peak(rec.left, stop - 2048, stop), 1e-7f);
        EXPECT_LT(peak(rec.right, stop - 2048, stop), 1e-7f);
        // The input is zero here and a stopped plug leaves the buffers alone, so the result must
        // be exactly zero, not merely quiet.
        EXPECT_EQ(peak(rec.left, stop), 0.0f);
    }
    EXPECT_LT(times[0], times[1]);
    EXPECT_LT(times[1], times[2]);

    // The same decay in seconds as at 44100 Hz.
    auto reference = makeReverb(c.algorithm, 44100.0f, decays[1]);
    // Only the middle setting is compared across rates, over 6 seconds of recording. The times may
    // differ by 15 percent: a reference of 2 seconds would accept 1.7 to 2.3.
    const double t44 = energyDecayTime(record(*reference, static_cast<int>(seconds[1] * 44100.0 / kFrames), impulse), 44100.0);
    EXPECT_NEAR(times[1], t44, 0.15 * t44);
}

std::vector<sDecayCase> decayCases()
{
    std::vector<sDecayCase> cases;
    for (int a = 0; a < 4; ++a)
        for (float rate : {44100.0f, 48000.0f, 96000.0f, 192000.0f})
            cases.push_back({a, rate});
    return cases;
}

// The generated names, such as hallVerb_96000, contain only letters, digits and an underscore
// because GoogleTest accepts nothing else. Casting the rate to int keeps a decimal point out.
INSTANTIATE_TEST_SUITE_P(Rates, ReverbImpulse, ::testing::ValuesIn(decayCases()),
                         [](const ::testing::TestParamInfo<sDecayCase>& i) {
                             return std::string(kKeywords[i.param.algorithm]) + "_"
                                    + std::to_string(static_cast<int>(i.param.rate));
                         });

TEST(ReverbNetworks, LargerAlgorithmsDecayLonger)
{
    double t[4];
    for (int a = 0; a < 4; ++a) {
        auto plug = makeReverb(a, 44100.0f, 0.5f);
        t[a] = energyDecayTime(record(*plug, 44100 * 10 / kFrames, impulse), 44100.0);
    }
    EXPECT_LT(t[0], t[1]);
    EXPECT_LT(t[1], t[2]);
    // Hall and plate are each compared with the room but not with each other, so their relative
    // order is left open.
    EXPECT_LT(t[1], t[3]);
}

TEST(ReverbNetworks, AmbienceFirstReflectionArrivesAfterTheShortestTap)
{
    const double size = reverb::networkSize(0);
    for (float rate : {44100.0f, 48000.0f, 96000.0f, 192000.0f, 22050.0f}) {
        auto plug = makeReverb(0, rate, 0.5f, 0.0f);
        const sRecording rec = record(*plug, 40, impulse);
        size_t first = 0;
        // The first frame where both channels together reach 1e-6 counts as the arrival. If none
        // does, the count runs to 2560 frames, the length of the recording.
        while (first < rec.left.size() && std::fabs(rec.left[first]) + std::fabs(rec.right[first]) < 1e-6f)
            ++first;
        const double seconds = static_cast<double>(first) / rate;
        EXPECT_GE(seconds, 0.00723 * size - 0.0002) << rate;
        EXPECT_LE(seconds, 0.00723 * size + 0.0008) << rate;
    }
}

// Share of a signal's energy in its first difference (2 for white noise): smaller for darker sounds.
double brightness(const std::vector<float>& v, size_t from)
{
    // Both sums start one frame after from, so they cover the same samples and the difference
    // always has a predecessor. An all-zero range gives 0 / 0, and the resulting NaN makes the
    // caller's comparison fail.
    double all = 0.0, diff = 0.0;
    for (size_t i = from + 1; i < v.size(); ++i) {
        all += double(v[i]) * v[i];
        diff += (double(v[i]) - v[i - 1]) * (double(v[i]) - v[i - 1]);
    }
    return diff / all;
}

TEST(ReverbNetworks, DampingDarkensTheTail)
{
    for (int a = 0; a < 4; ++a) {
        for (float rate : {44100.0f, 96000.0f}) {
            double b[2];
            for (int k = 0; k < 2; ++k) {
                auto plug = makeReverb(a, rate, 0.7f, k == 0 ? 0.0f : 1.0f);
                const sRecording rec = record(*plug, static_cast<int>(rate) / kFrames, impulse);
                // Measuring starts 0.3 seconds in, leaving out the early response. Full damping
                // must then lower the figure by at least 30 percent.
                b[k] = brightness(rec.left, static_cast<size_t>(0.3 * rate));
            }
            EXPECT_LT(b[1], 0.7 * b[0]) << kKeywords[a] << " " << rate;
        }
    }
}

TEST(ReverbNetworks, FullDecayStaysBoundedUnderLongNoise)
{
    for (int a = 0; a < 4; ++a) {
        for (float damp : {0.0f, 1.0f}) {
            auto plug = makeReverb(a, 44100.0f, 1.0f, damp, 1.0f);
            sWhiteNoise noise(static_cast<uint32_t>(a + 7));
            const int batches = 44100 * 12 / kFrames;
            const sRecording rec = record(*plug, batches, [&](int, float& l, float& r) {
                l = 0.5f * noise.next();
                r = 0.5f * noise.next();
            });
            ASSERT_TRUE(allFiniteRecording(rec)) << a;
            const size_t second = 44100;
            // Seconds 2 to 4 serve as the reference level, after the network has had time to fill.
            // The last 2 of 12 seconds may not reach twice that peak, which would show a loop that
            // keeps gaining energy.
            const float early = std::max(peak(rec.left, 2 * second, 4 * second), peak(rec.right, 2 * second, 4 * second));
            const float late = std::max(peak(rec.left, rec.left.size() - 2 * second), peak(rec.right, rec.left.size() - 2 * second));
            EXPECT_LT(late, 2.0f * early) << kKeywords[a] << " damp " << damp;
            EXPECT_LT(late, 50.0f) << kKeywords[a] << " damp " << damp;
        }
    }
}

TEST(ReverbNetworks, PlateStaysBoundedAtEveryHostRate)
{
    for (float diffusion : {0.5f, 0.0f}) {
        // The sweep visits 113 host rates from 8000 to 198400 Hz for each diffusion, far more than
        // the handful used elsewhere in the suite.
        for (float rate = 8000.0f; rate <= 200000.0f; rate += 1700.0f) {
            auto plug = makeReverb(3, rate, 1.0f, 0.0f, diffusion);
            sWhiteNoise noise(static_cast<uint32_t>(rate));
            const int batches = static_cast<int>(rate * 0.6f) / kFrames;
            const sRecording rec = record(*plug, batches, [&](int i, float& l, float& r) {
                // Noise fills the first half of the 0.6 seconds and silence the rest, so the peak
                // limits cover the free-running loop too.
                l = i < rate * 0.3f ? 0.5f * noise.next() : 0.0f;
                r = l;
            });
            ASSERT_TRUE(allFiniteRecording(rec)) << rate;
            ASSERT_LT(peak(rec.left), 20.0f) << rate;
            ASSERT_GT(peak(rec.left), 1e-3f) << rate;
        }
    }
}

TEST(ReverbNetworks, HostileRatesGiveFiniteOutputAtOnce)
{
    // The zero, negative, infinite and NaN entries count as 44100 Hz; the other three are finite
    // and get scaled into range. The impulse must still produce an audible response, so returning
    // silence does not pass.
    for (float rate : {0.0f, kNaN, -44100.0f, kInf, -kInf, 1e-30f, 3e38f, 1.0f}) {
        for (int a = 0; a < 4; ++a) {
            auto plug = makeReverb(a, rate);
            const sRecording rec = record(*plug, 200, impulse);
            ASSERT_TRUE(allFiniteRecording(rec)) << rate << " " << a;
            EXPECT_GT(peak(rec.left), 1e-4f) << rate << " " << a;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(ReverbParams, NamesCountsAndRanges)
{
    auto plug = createAEPlug("roomVerb", nullptr);
    ASSERT_TRUE(plug);
    EXPECT_TRUE(plug->isStereo());
    EXPECT_EQ(plug->getNumParams(), 4);
    EXPECT_EQ(plug->getNumFeedbacks(), 0);
    EXPECT_EQ(plug->getFeedback(0), 0.0f);
    const std::pair<const char*, int> names[] = {{"Algorithm", 0}, {"Decay", 1},    {"Damp", 2}, {"Diffusion", 3},
                                                 {"decay", -1},    {"Decay ", -1}, {"", -1},    {"Size", -1}};
    for (const auto& n : names)
        EXPECT_EQ(plug->findParam(n.first), n.second) << n.first;
    for (int i = 0; i < 4; ++i) {
        // These markers show that getParamRange() leaves both outputs untouched for this plug, so
        // a caller has to initialise them first.
        float lo = -7.0f, hi = 7.0f;
        plug->getParamRange(i, &lo, &hi);
        EXPECT_EQ(lo, -7.0f);
        EXPECT_EQ(hi, 7.0f);
    }
}

TEST(ReverbParams, DisplayTextsPerAlgorithmInAnyLocale)
{
    struct sCase {
        int algorithm, index;
        float value;
        const char* text;
    };
    // The decay text grows by ratio, not by difference: the ambience shows 0.250, 0.500 and 1.000
    // at 0, 0.5 and 1, where a straight line would give 0.625 in the middle. A value of 5 is shown
    // as the maximum and NaN as the minimum. The algorithm parameter and indexes outside the range
    // give an empty text, though the call still returns true.
    const sCase cases[] = {
        {0, 1, 1.0f, "1.000"},  {1, 1, 1.0f, "10.000"}, {2, 1, 1.0f, "15.000"}, {3, 1, 1.0f, "30.000"},
        {0, 1, 0.0f, "0.250"},  {1, 1, 0.0f, "0.500"},  {2, 1, 0.0f, "0.750"},  {3, 1, 0.0f, "0.500"},
        {0, 1, 0.5f, "0.500"},  {1, 2, 0.5f, "50"},     {2, 3, 0.25f, "25"},    {3, 2, 1.0f, "100"},
        {1, 0, 2.0f, ""},       {1, 4, 0.5f, ""},       {1, -1, 0.5f, ""},      {1, 1, 5.0f, "10.000"},
        {1, 1, kNaN, "0.500"},
    };
    const char* old = std::setlocale(LC_ALL, nullptr);
    // A later setlocale() call may overwrite the returned string, so it is copied before the
    // locale changes.
    const std::string saved = old ? old : "C";
    // The German locale writes a decimal comma, which the texts must not pick up. Where it is not
    // installed the call returns null and the cases run in the current locale.
    const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    for (const sCase& c : cases) {
        auto plug = createAEPlug(kKeywords[c.algorithm], nullptr);
        std::string text = "junk";
        EXPECT_TRUE(plug->getParamText(c.index, c.value, text));
        EXPECT_EQ(text, c.text) << c.algorithm << " " << c.index << " " << c.value << (comma ? " (de_DE)" : "");
    }
    // The locale belongs to the whole process, so it has to be put back for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
}

// Two plugs produce the same output for the same input when their settings are the same.
void expectSameSound(iAEPlug& a, iAEPlug& b, const char* what)
{
    // Feeds 20 batches of noise and then 380 silent ones, comparing samples and silence flags
    // exactly, so a difference that appears only in the decay is found too. A failed ASSERT leaves
    // this helper, not the test that called it.
    sWhiteNoise noise(11);
    alignas(16) float la[kFrames], ra[kFrames], lb[kFrames], rb[kFrames];
    for (int n = 0; n < 400; ++n) {
        for (int i = 0; i < kFrames; ++i) {
            la[i] = lb[i] = n < 20 ? noise.next() : 0.0f;
            ra[i] = rb[i] = n < 20 ? noise.next() : 0.0f;
        }
        bool sa = n >= 20, sb = n >= 20;
        a.process(kFrames, false, &sa, la, ra);
        b.process(kFrames, false, &sb, lb, rb);
        for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(la[i], lb[i]) << what << " batch " << n;
            ASSERT_EQ(ra[i], rb[i]) << what << " batch " << n;
        }
        ASSERT_EQ(sa, sb);
    }
}

TEST(ReverbParams, OutOfRangeAndNaNValuesClampOrKeepTheOldValue)
{
    struct sCase {
        int index;
        float hostile, same;  // the hostile value behaves like the plain one
    };
    // Values outside the range go to the nearest end, and NaN keeps the current setting: 0.5 for
    // the last three, 1 for the algorithm, since both plugs start as rooms. An algorithm value
    // loses its fraction, so 2.9 selects 2.
    const sCase cases[] = {
        {1, 5.0f, 1.0f},  {1, -3.0f, 0.0f}, {1, kInf, 1.0f}, {1, kNaN, 0.5f},  {2, kNaN, 0.5f},
        {2, -kInf, 0.0f}, {3, 9.0f, 1.0f},  {3, kNaN, 0.5f}, {0, kNaN, 1.0f},  {0, 7.0f, 3.0f},
        {0, -2.0f, 0.0f}, {0, 1e30f, 3.0f}, {0, 2.9f, 2.0f}, {0, -kInf, 0.0f},
    };
    for (const sCase& c : cases) {
        // Both start as rooms with every setting at 0.5.
        auto a = makeReverb(1, 48000.0f);
        auto b = makeReverb(1, 48000.0f);
        a->setParam(c.index, c.hostile);
        b->setParam(c.index, c.same);
        expectSameSound(*a, *b, (std::to_string(c.index) + " " + std::to_string(c.hostile)).c_str());
    }
}

TEST(ReverbParams, DefaultsAreTheMiddleOfEveryRange)
{
    for (int a = 0; a < 4; ++a) {
        // This plug gets no setParam() call at all, so what it plays comes purely from its
        // defaults.
        auto plain = createAEPlug(kKeywords[a], nullptr);
        plain->prepare(44100.0f, kFrames, true);
        auto set = makeReverb(a, 44100.0f, 0.5f, 0.5f, 0.5f);
        expectSameSound(*plain, *set, kKeywords[a]);
    }
}

TEST(ReverbParams, TheSameAlgorithmKeepsTheTailAnotherClearsIt)
{
    for (int from = 0; from < 4; ++from) {
        for (int to = 0; to < 4; ++to) {
            auto plug = makeReverb(from, 44100.0f);
            record(*plug, 20, impulse);  // ringing now
            // Setting the algorithm that is already active must not count as a change. The four
            // silent batches that follow can contain only what was ringing before.
            plug->setParam(0, static_cast<float>(to));
            const sRecording rest = record(*plug, 4, [](int, float& l, float& r) { l = r = 0.0f; });
            const float level = std::max(peak(rest.left), peak(rest.right));
            if (to == from)
                EXPECT_GT(level, 1e-4f) << from << " -> " << to;
            else
                EXPECT_EQ(level, 0.0f) << from << " -> " << to;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Lifecycle

TEST(ReverbLifecycle, BypassLeavesAudioAndFlagAloneAndLeavingItClearsTheTail)
{
    auto plug = makeReverb(2, 44100.0f);
    alignas(16) float l[kFrames], r[kFrames];
    // A new plug is bypassed.
    for (bool flag : {false, true}) {
        std::fill(l, l + kFrames, 0.25f);
        std::fill(r, r + kFrames, -0.25f);
        bool silent = flag;
        plug->process(kFrames, true, &silent, l, r);
        EXPECT_EQ(silent, flag);
        EXPECT_EQ(l[5], 0.25f);
        EXPECT_EQ(r[63], -0.25f);
    }
    record(*plug, 20, impulse);
    // Bypass while ringing, then come back: the tail is gone.
    bool silent = true;
    // A single bypassed batch is enough to drop the tail. The next active call has silent input
    // and nothing left to ring, so it keeps the flag set and the output at zero.
    plug->process(kFrames, true, &silent, l, r);
    std::fill(l, l + kFrames, 0.0f);
    std::fill(r, r + kFrames, 0.0f);
    silent = true;
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_TRUE(silent);
    EXPECT_EQ(peak(std::vector<float>(l, l + kFrames)), 0.0f);
}

TEST(ReverbLifecycle, SilentInputIsSkippedOnlyAfterTheTailDied)
{
    auto plug = makeReverb(1, 44100.0f);
    alignas(16) float l[kFrames], r[kFrames];
    // After a reset nothing rings: a silent batch returns at once, buffers untouched.
    std::fill(l, l + kFrames, 0.0f);
    std::fill(r, r + kFrames, 0.0f);
    // The flag says silent while the buffer is not, which shows that the plug goes by the flag
    // when nothing rings and returns without reading or writing the samples.
    l[3] = 0.125f;  // a marker the plug must not touch
    bool silent = true;
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_TRUE(silent);
    EXPECT_EQ(l[3], 0.125f);
    // A non-silent batch runs and clears the flag; silent batches after it keep running.
    silent = false;
    // The same marker is now real input because the flag is clear. It starts a tail, which is why
    // the plug clears the flag on the silent batch that follows.
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_FALSE(silent);
    std::fill(l, l + kFrames, 0.0f);
    std::fill(r, r + kFrames, 0.0f);
    silent = true;
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_FALSE(silent);
    // reset() ends the tail at once.
    plug->reset();
    l[3] = 0.125f;
    silent = true;
    plug->process(kFrames, false, &silent, l, r);
    EXPECT_TRUE(silent);
    EXPECT_EQ(l[3], 0.125f);
}

TEST(ReverbLifecycle, MonoChainKeepsTheRightOutputOfTwiceTheSignal)
{
    for (int a = 0; a < 4; ++a) {
        for (float rate : {44100.0f, 96000.0f}) {
            auto mono = makeReverb(a, rate);
            auto stereo = makeReverb(a, rate);
            sWhiteNoise noise(5);
            alignas(16) float m[kFrames], l[kFrames], r[kFrames];
            for (int n = 0; n < 100; ++n) {
                for (int i = 0; i < kFrames; ++i)
                    m[i] = l[i] = r[i] = n < 10 ? noise.next() : 0.0f;
                bool s1 = false, s2 = false;
                // Both channel pointers name the same buffer, so each output lands on the other
                // and the one written last remains. The match with the stereo plug's right channel
                // holds only if inputs are read before they are overwritten and right is stored
                // after left.
                mono->process(kFrames, false, &s1, m, m);
                stereo->process(kFrames, false, &s2, l, r);
                for (int i = 0; i < kFrames; ++i)
                    ASSERT_EQ(m[i], r[i]) << kKeywords[a] << " " << rate << " batch " << n;
            }
        }
    }
}

TEST(ReverbLifecycle, LongAndShortCallsGiveTheSameOutput)
{
    for (int a = 0; a < 4; ++a) {
        for (float rate : {44100.0f, 96000.0f, 192000.0f}) {
            auto whole = makeReverb(a, rate);
            auto parts = makeReverb(a, rate);
            sWhiteNoise noise(9);
            alignas(16) float l1[256], r1[256], l2[256], r2[256];
            for (int n = 0; n < 30; ++n) {
                for (int i = 0; i < 256; ++i) {
                    l1[i] = l2[i] = n < 4 ? noise.next() : 0.0f;
                    r1[i] = r2[i] = n < 4 ? noise.next() : 0.0f;
                }
                bool s1 = false, s2 = false;
                // A call may be longer than the 64 frames given to prepare(): here 256 frames go
                // through at once.
                whole->process(256, false, &s1, l1, r1);
                // The pieces are 64, 32, 32 and 128 frames long and cover the 256 without a gap.
                // Each offset is a multiple of 4 floats, which keeps the pointers 16-byte aligned.
                for (int off : {0, 64, 96, 128}) {
                    const int len = off == 64 ? 32 : off == 96 ? 32 : off == 0 ? 64 : 128;
                    // The plug can change the flag, so it is cleared again before each piece to
                    // present them all as sounding input, like the single long call.
                    s2 = false;
                    parts->process(len, false, &s2, l2 + off, r2 + off);
                }
                for (int i = 0; i < 256; ++i) {
                    ASSERT_EQ(l1[i], l2[i]) << kKeywords[a] << " " << rate << " batch " << n << " frame " << i;
                    ASSERT_EQ(r1[i], r2[i]);
                }
            }
        }
    }
}

}  // namespace
