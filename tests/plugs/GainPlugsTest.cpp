// The gain, fader-curve gain, pan/width and delay plugs, each against a model of its
// formulas written here, over a table of settings.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AEPlug.h"
#include "PlugTestSupport.h"

namespace {

using plugtest::allFinite;
using plugtest::kFrames;
using plugtest::sBatch;
using plugtest::sNoise;

// Turns a cutoff in hertz into the exponent of a one-pole smoother. coef uses it for the gain and
// pan glides, and the delay glide test uses it directly.
constexpr double kTwoPi = 6.283185307179586;

// A failed creation is recorded with EXPECT_TRUE, which does not stop the test, so the empty
// pointer still reaches the caller. The keyword in the message tells which plug was not made.
std::shared_ptr<iAEPlug> make(const std::string& keyword)
{
    auto plug = createAEPlug(keyword, nullptr);
    EXPECT_TRUE(plug) << keyword;
    return plug;
}

// Share of the remaining distance that a one-pole smoother covers in one step. For 40 Hz at 44100
// it is 1 - exp(-0.0057), about 0.00568. The cap on hz / rate keeps the result below about 0.957:
// 640 Hz at a rate of 500 would be a ratio of 1.28 and is held at 0.49999.
float coef(double hz, double rate) { return static_cast<float>(1.0 - std::exp(-kTwoPi * std::min(hz / rate, 0.49999))); }

// Compares by value, so -0.0 counts as zero while a NaN makes the answer false.
bool allZero(const float* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] != 0.0f)
            return false;
    return true;
}

// The tolerance grows with the expected value above 1 and is fixed below it: 8e-6 for a value of
// 4, 2e-6 for 0.01. ASSERT_NEAR returns from this helper alone, so a bad buffer reports its first
// wrong frame and the calling test goes on.
void expectNear(const float* got, const float* want, int n, const std::string& what)
{
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR(got[i], want[i], 2e-6f * std::max(1.0f, std::fabs(want[i]))) << what << " frame " << i;
}

// ---------------------------------------------------------------------------------------------
// Names, ranges and texts

TEST(GainPlugs, NamesCountsAndRanges)
{
    struct sCase {
        const char* keyword;
        std::vector<const char*> names;
        std::vector<std::pair<float, float>> ranges;
        // True when the plug gives one range whatever the index. False when an index past the last
        // parameter must leave both outputs as they were.
        bool sameRangeForAnyIndex;
    };
    const sCase cases[] = {
        {"gain", {"gain", "db"}, {{-100, 100}, {-100, 100}}, true},
        {"vqgain", {"x", "n", "k"}, {{0, 1}, {-10000, 10000}, {-10000, 10000}}, false},
        {"panWidth", {"pan", "width", "type", "phaseinv"}, {{-1, 1}, {-1, 1}, {0, 4}, {0, 1}}, false},
        {"delay", {"time", "maxTime", "roundTo"}, {{0, 10000}, {0, 10000}, {0, 10000}}, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.keyword);
        auto plug = make(c.keyword);
        // A fatal check, since everything below dereferences the plug.
        ASSERT_TRUE(plug);
        EXPECT_TRUE(plug->isStereo());
        EXPECT_EQ(plug->getNumParams(), static_cast<int>(c.names.size()));
        EXPECT_EQ(plug->getNumFeedbacks(), 0);
        // With no feedbacks at all, asking for the first one must still answer 0.
        EXPECT_EQ(plug->getFeedback(0), 0.0f);
        for (size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(plug->findParam(c.names[i]), static_cast<int>(i));
            // Lookup has to be exact. A name with its first letter in upper case, or with a
            // trailing space, must give -1 and not the index of the near match.
            std::string upper = c.names[i];
            upper[0] = static_cast<char>(std::toupper(upper[0]));
            EXPECT_EQ(plug->findParam(upper), -1) << upper;
            EXPECT_EQ(plug->findParam(std::string(c.names[i]) + " "), -1);
            // 7 and 8 are no bound of any range in the table, so a call that writes nothing cannot
            // pass for a correct answer.
            float lo = 7, hi = 8;
            plug->getParamRange(static_cast<int>(i), &lo, &hi);
            EXPECT_EQ(lo, c.ranges[i].first) << c.names[i];
            EXPECT_EQ(hi, c.ranges[i].second) << c.names[i];
        }
        float lo = 7, hi = 8;
        // The first index past the end, which shows how the plug treats an unknown parameter.
        plug->getParamRange(static_cast<int>(c.names.size()), &lo, &hi);
        if (c.sameRangeForAnyIndex) {
            EXPECT_EQ(lo, c.ranges[0].first);
            EXPECT_EQ(hi, c.ranges[0].second);
        } else {
            EXPECT_EQ(lo, 7);
            EXPECT_EQ(hi, 8);
        }
    }
}

// Texts are asked for a value passed in, not for the stored one. The fader text still depends on
// stored state, because its formula takes n and k from the plug.
TEST(GainPlugs, ParameterTexts)
{
    struct sCase {
        const char* keyword;
        // Parameters set before the question. For x = 0.5 with n = 40 and k = -29 the level is 0.5
        // * 40 - 29 - 1 / 0.5 = -11 dB, while the default n and k of 0 leave just the -1 / x term.
        std::vector<std::pair<int, float>> setup;
        int index;
        float value;
        // The expected return value. It is checked apart from the text: a false answer must also
        // leave the string as it was.
        bool answers;
        const char* text;  // what `out` holds afterwards (it starts as "?")
    };
    // The closed-fader limit lies between two neighbouring rows: -1 / 0.0039 is -256.4 dB and
    // reads as "-oo", -1 / 0.0041 is -243.9 dB and is printed. For the pan type the fraction is
    // dropped, so 3.9 still names type 3, and the phase switch turns over at 0.5.
    const sCase cases[] = {
        {"gain", {}, 0, 0.5f, false, "?"},
        {"gain", {}, 1, -6.0f, false, "?"},
        {"delay", {}, 0, 100.0f, false, "?"},
        {"vqgain", {}, 0, 0.0f, true, "-oo"},
        {"vqgain", {}, 0, 1.0f, true, "-1.00"},
        {"vqgain", {{1, 40.0f}, {2, -29.0f}}, 0, 0.5f, true, "-11.00"},
        {"vqgain", {{1, 40.0f}, {2, -29.0f}}, 0, 1.0f, true, "10.00"},
        {"vqgain", {}, 0, 0.0039f, true, "-oo"},  // below -250 dB reads as closed
        {"vqgain", {}, 0, 0.0041f, true, "-243.90"},
        {"vqgain", {}, 0, std::nanf(""), true, "-oo"},
        {"vqgain", {}, 1, 0.5f, false, "?"},
        {"vqgain", {}, 2, 0.5f, false, "?"},
        {"panWidth", {}, 0, -0.5f, true, "<50"},
        {"panWidth", {}, 0, 0.25f, true, ">25"},
        {"panWidth", {}, 0, 0.0f, true, " 0"},
        {"panWidth", {}, 0, -1.0f, true, "<100"},
        {"panWidth", {}, 1, 0.3f, true, "+30"},
        {"panWidth", {}, 1, -1.0f, true, "-100"},
        {"panWidth", {}, 1, 0.0f, true, "+0"},
        {"panWidth", {}, 2, 0.0f, true, "CrossMix"},
        {"panWidth", {}, 2, 1.5f, true, "Stereo"},
        {"panWidth", {}, 2, 2.0f, true, "Reversed"},
        {"panWidth", {}, 2, 3.9f, true, "Only Left Source"},
        {"panWidth", {}, 2, 4.0f, true, "Only Right Source"},
        {"panWidth", {}, 2, 5.0f, true, "?"},
        {"panWidth", {}, 2, 1e30f, true, "?"},
        {"panWidth", {}, 2, std::nanf(""), true, "?"},
        {"panWidth", {}, 3, 0.5f, true, "Inverted"},
        {"panWidth", {}, 3, 0.49f, true, "Normal"},
        {"panWidth", {}, 4, 0.0f, false, "?"},
    };
    for (const sCase& c : cases) {
        auto plug = make(c.keyword);
        for (auto& p : c.setup)
            plug->setParam(p.first, p.second);
        // Set again for each case, so that text left by an earlier case cannot satisfy a later
        // one.
        std::string out = "?";
        EXPECT_EQ(plug->getParamText(c.index, c.value, out), c.answers) << c.keyword << " " << c.index << " " << c.value;
        EXPECT_EQ(out, c.text) << c.keyword << " " << c.index << " " << c.value;
    }
}

// ---------------------------------------------------------------------------------------------
// Gain ramp

// The ramp as the formulas give it, producing the gain of every frame.
struct sRampModel {
    // current is the gain reached so far and carries over from batch to batch. rampCoef is applied
    // once per four frames while audio is processed, blockCoef once per batch when the batch is
    // skipped.
    float current, target, rampCoef, blockCoef;

    // What one process call does: gains per frame, or "untouched" / "cleared".
    enum eResult { kUntouched, kGains, kCleared };
    // Fills gains only when it returns kGains; for the other two results the array is left unset
    // and must not be read. Each call moves the state by one batch, so it has to be called exactly
    // once for every process call of the plug.
    eResult run(bool bypass, bool silent, float* gains)
    {
        // Works on a copy, so the snapping below never changes the stored target.
        float t = target;
        // A target this close to zero becomes exactly zero, which the equality test further down
        // needs to recognise a muted gain.
        if (std::fabs(t) < 1e-9f)
            t = 0.0f;
        if (std::fabs(t - 1.0f) < 1e-9f)
            t = 1.0f;
        // The choice between ramping and settled is made once per batch. A ramp that comes within
        // 1e-4 in mid-batch still runs to the end of that batch, and the next one snaps.
        if (std::fabs(current - t) >= 1e-4f) {
            if (bypass || silent) {
                // A skipped batch leaves the audio alone but the gain keeps moving, in one large
                // step, so that it has not fallen behind when processing resumes.
                current = current + (t - current) * blockCoef;
                return kUntouched;
            }
            // The distance to the target is measured once per group of four frames and the gain
            // runs in a straight line inside the group. From 0 to a target of 1 with a coefficient
            // of 0.25, the first group gets 0, 0.0625, 0.125 and 0.1875, and the next one starts
            // at 0.25.
            for (int g = 0; g < kFrames / 4; ++g) {
                const float step = (t - current) * rampCoef;
                for (int k = 0; k < 4; ++k)
                    gains[4 * g + k] = current + step * (static_cast<float>(k) / 4.0f);
                current = current + step;
            }
            return kGains;
        }
        // Drops the last remainder below 1e-4, so a settled gain is exactly the target and the
        // tests for 1 and 0 can use equality.
        current = t;
        // Tested before the zero case: a bypassed batch must pass through even when the gain is 0,
        // and an input already marked silent needs no clearing.
        if (bypass || silent || t == 1.0f)
            return kUntouched;
        if (t == 0.0f)
            return kCleared;
        for (int i = 0; i < kFrames; ++i)
            gains[i] = t;
        return kGains;
    }
};

// Runs the plug and the model side by side over a schedule of batches.
struct sBatchStep {
    bool bypass = false;
    bool silent = false;
    std::vector<std::pair<int, float>> params;  // set before this batch
};

// paramValues must start with the plug's own defaults and have an entry for each index used,
// because targetOf computes the model's gain from it and not from the plug. It is passed by value
// and updated here beside each setParam call.
void runAgainstRamp(const std::string& keyword, float rate, bool mono, std::vector<std::pair<int, float>> setup,
                    float (*targetOf)(const std::vector<float>&), std::vector<float> paramValues,
                    const std::vector<sBatchStep>& steps)
{
    auto plug = make(keyword);
    for (auto& p : setup) {
        plug->setParam(p.first, p.second);
        paramValues[p.first] = p.second;
    }
    // Called after the setup parameters, so the plug starts settled on their target. The model
    // matches this by starting with current equal to target.
    plug->prepare(rate, kFrames, !mono);
    sRampModel model;
    model.target = targetOf(paramValues);
    model.current = model.target;
    // The ramp takes kFrames / 4 steps at 40 Hz in a batch.
    model.rampCoef = coef(40.0, rate);
    // One step at 10 * kFrames Hz equals kFrames / 4 steps at 40 Hz, since the exponents add up.
    // With 64 frames that is 16 * 40 = 640 Hz, so a skipped batch moves the gain as far as a
    // processed one. At a rate of 500 the cap in coef makes the skipped step smaller.
    model.blockCoef = coef(10.0 * kFrames, rate);

    sNoise noise(7);
    int batchNo = 0;
    for (const sBatchStep& step : steps) {
        SCOPED_TRACE(keyword + " rate " + std::to_string(rate) + (mono ? " mono" : " stereo") + " batch " +
                     std::to_string(batchNo++));
        for (auto& p : step.params) {
            plug->setParam(p.first, p.second);
            paramValues[p.first] = p.second;
        }
        // Computed again for every batch after its parameter changes, so the model sees a new
        // target in the same batch as the plug.
        model.target = targetOf(paramValues);
        sBatch in, out;
        noise.fill(in);
        if (step.silent) {
            std::memset(in.l, 0, sizeof in.l);
            std::memset(in.r, 0, sizeof in.r);
        }
        // The plug works in place on out, so in is kept as the source for the expected values.
        out = in;
        bool silent = step.silent;
        // In mono both pointers name the left buffer. The gain must then be applied once, which
        // shows because the expected left channel is multiplied once.
        plug->process(kFrames, step.bypass, &silent, out.l, mono ? out.l : out.r);

        float gains[kFrames];
        const auto result = model.run(step.bypass, step.silent, gains);
        sBatch want = in;
        if (result == sRampModel::kCleared) {
            std::memset(want.l, 0, sizeof want.l);
            std::memset(want.r, 0, sizeof want.r);
        } else if (result == sRampModel::kGains) {
            for (int i = 0; i < kFrames; ++i) {
                want.l[i] *= gains[i];
                want.r[i] *= gains[i];
            }
        }
        // The flag may be raised by a clearing batch but an incoming true must never be lowered.
        EXPECT_EQ(silent, step.silent || result == sRampModel::kCleared);
        expectNear(out.l, want.l, kFrames, "left");
        if (!mono)
            expectNear(out.r, want.r, kFrames, "right");
        // A stricter check than the tolerance above: where the model says untouched, even a
        // rounding difference counts as a failure.
        if (result == sRampModel::kUntouched) {
            EXPECT_EQ(std::memcmp(out.l, in.l, sizeof out.l), 0) << "an untouched batch keeps every bit";
            if (!mono) {
                EXPECT_EQ(std::memcmp(out.r, in.r, sizeof out.r), 0) << "an untouched batch keeps every bit";
            }
        }
    }
}

// Linear gain times the decibel gain, so a negative linear value flips the phase. At gain 1 and -6
// dB the result is 10^-0.3, about 0.501.
float gainTarget(const std::vector<float>& v) { return static_cast<float>(v[0] * std::pow(10.0, v[1] / 20.0)); }

float vqTarget(const std::vector<float>& v)
{
    const double x = v[0];
    // Has to come before the division by x. A fader at 0 is closed whatever n and k are.
    if (x < 1e-9)
        return 0.0f;
    const float g = static_cast<float>(std::pow(10.0, (x * v[1] + v[2] - 1.0 / x) / 20.0));
    // 3.1622776e-13 is 10^(-250 / 20), so anything under -250 dB counts as mute. This is the same
    // limit at which the parameter text turns to "-oo".
    return std::fabs(g) < 3.1622776e-13f ? 0.0f : g;
}

std::vector<sBatchStep> rampSchedule(int index, std::vector<float> values)
{
    // A change, a few ramping batches, bypassed and silent batches while moving, then settled.
    std::vector<sBatchStep> s;
    // One batch at the setup values, to check the settled state before anything moves.
    s.push_back({});
    for (size_t v = 0; v < values.size(); ++v) {
        sBatchStep change;
        // The change rides on the first batch of its group and stays in force until the next
        // value.
        change.params = {{index, values[v]}};
        s.push_back(change);
        for (int i = 0; i < 3; ++i)
            s.push_back({});
        // Bypass alone, silence alone, then both. They come three batches after the change, when
        // the ramp is normally still under way, so the single-step path of the model gets used.
        s.push_back({true, false, {}});
        s.push_back({false, true, {}});
        s.push_back({true, true, {}});
        // Long enough at ordinary rates to reach the target: 400 batches of 16 steps are 6400
        // steps, while the fall from 1 to 1e-4 at 44100 takes about 1620.
        for (int i = 0; i < 400; ++i)
            s.push_back({});
    }
    return s;
}

TEST(GainPlug, RampsAndSettlesLikeItsFormulas)
{
    struct sCase {
        std::vector<std::pair<int, float>> setup;
        // Index of the one parameter that the schedule changes.
        int moving;
        std::vector<float> values;
        float rate;
    };
    // The rates 500 and 500000 are there for the ends of the smoothing. At 500 the per-batch
    // coefficient hits the cap in coef, and at 500000 a step covers only about 0.0005 of the
    // distance.
    const sCase cases[] = {
        {{}, 1, {-6.0f, 6.0f, 0.0f}, 44100.0f},
        {{{1, -6.0f}}, 0, {0.0f, -2.0f, 1.0f}, 48000.0f},  // through mute, a phase flip, and back
        {{{0, 0.25f}}, 0, {4.0f}, 96000.0f},
        {{}, 1, {-100.0f, 20.0f}, 500.0f},
        {{}, 1, {-20.0f}, 500000.0f},
    };
    // The starting list {1, 0} stands for the plug's default gain and db. A changed default would
    // have to be changed here too, or the model starts from the wrong target.
    for (const sCase& c : cases)
        for (bool mono : {false, true})
            runAgainstRamp("gain", c.rate, mono, c.setup, gainTarget, {1.0f, 0.0f}, rampSchedule(c.moving, c.values));
}

TEST(GainPlug, EdgeTargets)
{
    auto plug = make("gain");
    // db -6 gives gain * 10^-0.3.
    plug->setParam(1, -6.0f);
    // Prepared after the parameter is set, so the first batch is already at the final gain and can
    // be compared with one constant.
    plug->prepare(44100.0f, kFrames, true);
    sBatch b;
    sNoise(3).fill(b);
    const sBatch in = b;
    bool silent = false;
    plug->process(kFrames, false, &silent, b.l, b.r);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_FLOAT_EQ(b.l[i], in.l[i] * 0.50118723f);

    // A NaN keeps the value it would replace.
    plug->setParam(1, std::nanf(""));
    b = in;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_FLOAT_EQ(b.l[7], in.l[7] * 0.50118723f);

    // A target a hair from 1 counts as 1 and leaves every bit alone.
    plug->setParam(1, 0.0f);
    plug->setParam(0, 1.0000000001f);
    // Preparing again puts the gain straight on the new target. Without it this batch would still
    // be ramping up from 0.501 and the bits would differ.
    plug->prepare(44100.0f, kFrames, true);
    b = in;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_EQ(std::memcmp(&b, &in, sizeof b), 0);

    // Gain 0 clears and reports silence only once the ramp has arrived.
    plug->setParam(0, 0.0f);
    int batches = 0;
    // The limit on batches ends the loop if the flag is never raised; the range check on the count
    // below then fails.
    for (silent = false; !silent && batches < 10000; ++batches) {
        // The last call scaled b in place, so each round needs fresh input. Otherwise the buffer
        // would fade out by itself and hide a missing clear.
        b = in;
        plug->process(kFrames, false, &silent, b.l, b.r);
    }
    EXPECT_TRUE(silent);
    EXPECT_TRUE(allZero(b.l, kFrames) && allZero(b.r, kFrames));
    // From 1 to within 1e-4 at 40 Hz smoothing, 16 steps a batch: ln(1e4) / (16 * 0.00568),
    // about 101 batches of ramp at 44.1 kHz, then the one that clears.
    EXPECT_GE(batches, 100);
    EXPECT_LE(batches, 105);
    // A silent input stays silent and untouched.
    std::memset(&b, 0, sizeof b);
    silent = true;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_TRUE(silent);
}

TEST(VqGainPlug, RampsAndSettlesLikeItsCurve)
{
    struct sCase {
        std::vector<std::pair<int, float>> setup;
        int moving;
        std::vector<float> values;
        float rate;
    };
    // The second and third cases leave x at its default of 0, so they open from a muted gain. The
    // second also closes the fader again halfway, which takes the ramp down to zero and through
    // the clearing path.
    const sCase cases[] = {
        {{{0, 1.0f}}, 2, {6.0f, -20.0f}, 44100.0f},
        {{{1, 40.0f}, {2, -29.0f}}, 0, {0.5f, 0.0f, 0.9f}, 48000.0f},
        {{{1, 40.0f}, {2, -29.0f}}, 0, {0.1f, 1.0f}, 500.0f},
        {{{0, 0.7f}, {1, 10.0f}}, 2, {3.0f}, 500000.0f},
    };
    // The fader's defaults are all 0, so the starting list holds three zeros, one for each of x, n
    // and k.
    for (const sCase& c : cases)
        for (bool mono : {false, true})
            runAgainstRamp("vqgain", c.rate, mono, c.setup, vqTarget, {0.0f, 0.0f, 0.0f}, rampSchedule(c.moving, c.values));
}

// Here the gain is zero at prepare time, so there is no ramp to wait for, unlike the plain gain
// that had to glide down first.
TEST(VqGainPlug, ClosedFaderMutesFromTheStart)
{
    // The defaults leave the fader closed: the first batch is cleared and silent.
    auto plug = make("vqgain");
    plug->prepare(44100.0f, kFrames, true);
    sBatch b;
    sNoise(5).fill(b);
    bool silent = false;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_TRUE(silent);
    EXPECT_TRUE(allZero(b.l, kFrames) && allZero(b.r, kFrames));

    // x = 1, n = k = 0 is -1 dB.
    plug->setParam(0, 1.0f);
    // Restarts the gain on the new target. A ramp from the closed state would not match a constant
    // factor from the first frame on.
    plug->prepare(44100.0f, kFrames, true);
    sNoise(5).fill(b);
    const sBatch in = b;
    silent = false;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_FALSE(silent);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_FLOAT_EQ(b.r[i], in.r[i] * 0.89125094f);
}

// ---------------------------------------------------------------------------------------------
// Pan/width

// The target gains gLL, gRL, gLR, gRR of a setting, straight from the formulas.
void panTargets(float P, float W, int type, bool inverted, float g[4])
{
    // Gain towards the left output: 1 at P = -1, 0.75 in the centre and 0 at P = 1. dR is its
    // mirror image, so the centre sends 0.75 to each side.
    const float dL = (1.0f - P) * (P + 3.0f) / 4.0f;
    const float dR = (3.0f - P) * (1.0f + P) / 4.0f;
    switch (type) {
    case 0: {
        // Each input gets its own pan position, e to the left and to the right of P. Limiting e to
        // 1 - |P| keeps both positions within -1 to 1: with P = -0.4 and W = 1, e is 0.6, which
        // gives p = -1 and q = 0.2. A negative W swaps the two sides.
        const float e = std::copysign(std::min(std::fabs(W), 1.0f - std::fabs(P)), W);
        const float p = P - e, q = P + e;
        g[0] = (1.0f - p) * (p + 3.0f) / 4.0f;
        g[1] = (1.0f - q) * (q + 3.0f) / 4.0f;
        g[2] = (1.0f + p) * (3.0f - p) / 4.0f;
        g[3] = (1.0f + q) * (3.0f - q) / 4.0f;
        break;
    }
    // W blends between straight and crossed channels: 0 keeps them apart, 1 swaps them. Below 0
    // the crossed part turns negative, so W = -1 in the centre gives 1.5 of the own channel and
    // -0.75 of the other.
    case 1: g[0] = dL * (1 - W), g[1] = dL * W, g[2] = dR * W, g[3] = dR * (1 - W); break;
    // The same gains as type 1 with W = 1; the width has no effect here.
    case 2: g[0] = 0, g[1] = dL, g[2] = dR, g[3] = 0; break;
    // The left input alone feeds both outputs, shared out by the pan position.
    case 3: g[0] = dL, g[1] = 0, g[2] = dR, g[3] = 0; break;
    case 4: g[0] = 0, g[1] = 0, g[2] = dL, g[3] = dR; break;
    }
    // Flips all four gains, so both outputs change sign together and their balance stays as it
    // was.
    if (inverted)
        for (int i = 0; i < 4; ++i)
            g[i] = -g[i];
}

// g is ordered by output: the first two gains make the left output, the last two the right. in and
// out must be different batches, because the right output needs the left input unchanged.
void mix(const sBatch& in, const float g[4], sBatch& out)
{
    for (int i = 0; i < kFrames; ++i) {
        out.l[i] = in.l[i] * g[0] + in.r[i] * g[1];
        out.r[i] = in.l[i] * g[2] + in.r[i] * g[3];
    }
}

TEST(PanWidthPlug, MixesEachTypeWithItsGains)
{
    struct sSetting {
        float pan, width;
        int type;
        bool inverted;
    };
    // 125 settings in all. Inversion is derived from type and pan, so that every type is tried
    // both ways without doubling the table.
    std::vector<sSetting> settings;
    for (int type = 0; type < 5; ++type)
        for (float pan : {-1.0f, -0.4f, 0.0f, 0.3f, 1.0f})
            for (float width : {-1.0f, -0.25f, 0.0f, 0.6f, 1.0f})
                settings.push_back({pan, width, type, (type + static_cast<int>(pan * 10)) % 3 == 0});
    for (const sSetting& s : settings) {
        // A new plug for each setting, so no gain or type is left over from the one before.
        auto plug = make("panWidth");
        plug->setParam(0, s.pan);
        plug->setParam(1, s.width);
        plug->setParam(2, static_cast<float>(s.type) + 0.4f);  // the whole part picks the type
        plug->setParam(3, s.inverted ? 0.75f : 0.25f);
        // Comes after the parameters, so the first batch is mixed with the final gains and no
        // glide has to be modelled.
        plug->prepare(44100.0f, kFrames, true);
        sBatch in, out, want;
        sNoise(11).fill(in);
        out = in;
        bool silent = false;
        plug->process(kFrames, false, &silent, out.l, out.r);
        EXPECT_FALSE(silent);
        float g[4];
        panTargets(s.pan, s.width, s.type, s.inverted, g);
        mix(in, g, want);
        const std::string what = "pan " + std::to_string(s.pan) + " width " + std::to_string(s.width) + " type " +
                                 std::to_string(s.type) + (s.inverted ? " inverted" : "");
        expectNear(out.l, want.l, kFrames, what);
        expectNear(out.r, want.r, kFrames, what);
    }
}

// The expected gains are written out by hand and do not come from panTargets, so a mistake in that
// formula would show here.
TEST(PanWidthPlug, NamedSettings)
{
    struct sCase {
        float pan, width, type, phase;
        float g[4];
    };
    // The first row traced: P = 0 and W = 1 give e = 1, p = -1 and q = 1, so each input goes to
    // its own side with gain 2 * 2 / 4 = 1 and to the other with 0.
    const sCase cases[] = {
        {0, 1, 0, 0, {1, 0, 0, 1}},                     // CrossMix wide open passes through
        {0, 0, 0, 0, {0.75f, 0.75f, 0.75f, 0.75f}},     // width 0 sums to the centre
        {0, 0, 2, 0, {0, 0.75f, 0.75f, 0}},             // Reversed swaps at the centre gain
        {0, 1, 0, 1, {-1, 0, 0, -1}},                   // phase inverted negates
        {-1, 0, 3, 0, {1, 0, 0, 0}},                    // left source, hard left
        {1, 0, 4, 0, {0, 0, 0, 1}},                     // right source, hard right
    };
    for (const sCase& c : cases) {
        auto plug = make("panWidth");
        plug->setParam(0, c.pan);
        plug->setParam(1, c.width);
        plug->setParam(2, c.type);
        plug->setParam(3, c.phase);
        plug->prepare(48000.0f, kFrames, true);
        sBatch in, out, want;
        sNoise(2).fill(in);
        out = in;
        bool silent = false;
        plug->process(kFrames, false, &silent, out.l, out.r);
        mix(in, c.g, want);
        expectNear(out.l, want.l, kFrames, "left");
        expectNear(out.r, want.r, kFrames, "right");
    }
}

// Smoothing: one step per pair of frames (aligned on even running frame numbers) while
// mixing, frames/2 steps per bypassed or silent batch.
TEST(PanWidthPlug, GainsGlideOneStepPerPairOfFrames)
{
    struct sCase {
        float rate;
        std::vector<std::pair<int, float>> change;
        // Pan types before and after the change. The model takes the type from here, while the
        // plug gets it through parameter 2 in the change list.
        int from, to;
    };
    const sCase cases[] = {
        {44100.0f, {{0, -0.8f}, {1, 0.5f}}, 0, 0},
        {48000.0f, {{2, 2.0f}}, 0, 2},
        {500.0f, {{3, 1.0f}, {0, 0.3f}}, 0, 0},
        {500000.0f, {{2, 1.0f}, {1, -0.7f}}, 0, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.rate);
        auto plug = make("panWidth");
        plug->prepare(c.rate, kFrames, true);
        // Has to match the plug's defaults, since prepare is called before any parameter is set.
        // With type 0 this makes all four starting gains 0.75.
        float P = 0, W = 0;
        bool inv = false;
        float cur[4], tgt[4];
        panTargets(P, W, c.from, inv, cur);
        for (auto& p : c.change) {
            // Set after prepare on purpose: the gains now have to glide to the new target instead
            // of starting on it.
            plug->setParam(p.first, p.second);
            if (p.first == 0)
                P = p.second;
            if (p.first == 1)
                W = p.second;
            if (p.first == 3)
                inv = p.second >= 0.5f;
        }
        panTargets(P, W, c.to, inv, tgt);
        const float k = coef(20.0, c.rate);
        sNoise noise(13);
        for (int batch = 0; batch < 60; ++batch) {
            // One bypassed and one silent batch early in the run, while the gains are normally
            // still moving.
            const bool bypass = batch == 3, silentIn = batch == 4;
            sBatch in, out, want;
            noise.fill(in);
            if (silentIn)
                std::memset(&in, 0, sizeof in);
            out = in;
            want = in;
            bool moving = false;
            // One gain at least 1e-4 away keeps all four gliding. This is decided once, before the
            // batch, and holds for all of its frames.
            for (int j = 0; j < 4; ++j)
                moving = moving || std::fabs(cur[j] - tgt[j]) >= 1e-4f;
            if (moving)
                for (float& g : cur)
                    if (std::fabs(g) < 1e-9f)
                        g = 0.0f;
            // The audio passes unchanged, yet the gains take as many steps as in a mixed batch, 32
            // for 64 frames, so skipping does not lengthen the glide.
            if (bypass || silentIn) {
                for (int s = 0; moving && s < kFrames / 2; ++s)
                    for (int j = 0; j < 4; ++j)
                        cur[j] += (tgt[j] - cur[j]) * k;
            } else {
                for (int i = 0; i < kFrames; ++i) {
                    // The step comes before the gain is used, so frames 0 and 1 already share the
                    // first moved value.
                    if (moving && i % 2 == 0)
                        for (int j = 0; j < 4; ++j)
                            cur[j] += (tgt[j] - cur[j]) * k;
                    const float* g = moving ? cur : tgt;
                    want.l[i] = in.l[i] * g[0] + in.r[i] * g[1];
                    want.r[i] = in.l[i] * g[2] + in.r[i] * g[3];
                }
            }
            // Ends the glide exactly on the target, so a later batch does not start from a
            // leftover difference.
            if (!moving)
                std::copy(tgt, tgt + 4, cur);
            bool silent = silentIn;
            plug->process(kFrames, bypass, &silent, out.l, out.r);
            EXPECT_EQ(silent, silentIn) << "the flag passes through";
            expectNear(out.l, want.l, kFrames, "left, batch " + std::to_string(batch));
            expectNear(out.r, want.r, kFrames, "right, batch " + std::to_string(batch));
        }
    }
}

TEST(PanWidthPlug, MonoAndOutOfRangeTypesLeaveTheMix)
{
    // A mono chain (one buffer twice) is never changed, even while the gains move.
    auto plug = make("panWidth");
    plug->setParam(2, 2.0f);
    plug->prepare(44100.0f, kFrames, false);
    // Changed after prepare, so the inverted gains would be on their way during these batches if
    // the plug mixed at all.
    plug->setParam(3, 1.0f);
    sNoise noise(9);
    for (int batch = 0; batch < 4; ++batch) {
        sBatch b;
        noise.fill(b);
        const sBatch in = b;
        bool silent = false;
        plug->process(kFrames, false, &silent, b.l, b.l);
        EXPECT_EQ(std::memcmp(b.l, in.l, sizeof b.l), 0);
        EXPECT_FALSE(silent);
    }

    // A type outside 0..4 keeps the gains of the last good one.
    for (float bad : {5.0f, -1.0f, 9.5f, 1e30f}) {
        auto p = make("panWidth");
        p->setParam(2, 2.0f);
        p->prepare(44100.0f, kFrames, true);
        // Sent after a good type has been prepared. The first batch must still carry the gains of
        // type 2 in the centre, with no glide away from them.
        p->setParam(2, bad);
        sBatch in, out, want;
        sNoise(4).fill(in);
        out = in;
        bool silent = false;
        p->process(kFrames, false, &silent, out.l, out.r);
        const float g[4] = {0, 0.75f, 0.75f, 0};
        mix(in, g, want);
        expectNear(out.l, want.l, kFrames, "type " + std::to_string(bad));
        expectNear(out.r, want.r, kFrames, "type " + std::to_string(bad));
    }
}

// ---------------------------------------------------------------------------------------------
// Delay

// The delay in samples for a setting, from the formulas (seconds with a rounding grid of
// roundTo > 0 count at roundTo per second once they reach 1 s).
int delaySamples(float ms, int roundTo, float rate)
{
    const double s = ms * 0.001;
    // Without a grid the time is rounded to the nearest sample: 1 ms at 44100 is 44.1 and gives
    // 44, 0.01 ms is 0.441 and gives 0.
    if (roundTo == 0)
        return static_cast<int>(s * rate + 0.5);
    // The count is rounded to a whole number first, then up to the grid. 10 ms at 44100 with a
    // grid of 64 is 441, and (441 + 63) / 64 * 64 = 448. At 1.5 s it is 1.5 * 64 = 96, which
    // becomes 128.
    const int raw = static_cast<int>(s * (s < 1.0 ? rate : roundTo) + 0.5);
    return (raw + roundTo - 1) / roundTo * roundTo;
}

// Feeds an impulse on each channel (left at frame 5, right at frame 9) and returns the
// frames at which they come out, -1 when they never do within `batches`.
std::pair<int, int> impulseDelay(iAEPlug& plug, bool stereo, int batches)
{
    // Only the first arrival is kept for each channel. The impulses differ in height and position,
    // so a value that leaks into the other channel is reported as stray.
    int outL = -1, outR = -1;
    for (int batch = 0; batch < batches; ++batch) {
        sBatch b{};
        if (batch == 0) {
            b.l[5] = 1.0f;
            b.r[9] = 0.5f;
        }
        // The later batches are marked silent although the impulse may still be inside the line.
        // The plug has to go on reading it out until the tail is over.
        bool silent = batch > 0;
        plug.process(kFrames, false, &silent, b.l, stereo ? b.r : b.l);
        for (int i = 0; i < kFrames; ++i) {
            // The exact comparison relies on the delay moving samples without scaling or mixing
            // them. For a delay of 4410 the left impulse appears at running frame 4415, which is
            // batch 68, frame 63.
            if (b.l[i] == 1.0f && outL < 0)
                outL = batch * kFrames + i - 5;
            if (stereo && b.r[i] == 0.5f && outR < 0)
                outR = batch * kFrames + i - 9;
            if (b.l[i] != 0.0f && b.l[i] != 1.0f)
                ADD_FAILURE() << "left carries a stray value at " << batch * kFrames + i;
            if (stereo && b.r[i] != 0.0f && b.r[i] != 0.5f)
                ADD_FAILURE() << "right carries a stray value at " << batch * kFrames + i;
        }
    }
    return {outL, outR};
}

TEST(DelayPlug, DelaysBySettingsSamples)
{
    struct sCase {
        float time, maxTime;
        int roundTo;
        float rate;
        // The written numbers also cover rates such as NaN and 0, for which the formula is then
        // never evaluated.
        int expected;  // -1: from the formula
    };
    const sCase cases[] = {
        {100, 500, 0, 44100, 4410},
        {250, 100, 0, 44100, 4410},    // held at maxTime
        {10, 500, 64, 44100, 448},     // 441 rounded up to the grid
        {1500, 2000, 64, 44100, 128},  // whole seconds count in grid steps: 96 -> 128
        {900, 1500, 64, 44100, 128},   // the grid maps 900 ms past the longest time; held there
        {0, 500, 0, 44100, 0},
        {0.01f, 500, 0, 44100, 0},
        {1, 500, 0, 44100, 44},
        {37, 100, 0, 48000, -1},
        {12.3f, 50, 10, 96000, -1},
        {999, 1000, 100, 44100, -1},
        {2, 30, 0, 500, 1},
        {3, 10, 0, 500000, 1500},
        {100, 500, 0, std::nanf(""), 4410},  // a rate that is no rate counts as 44100
        {100, 500, 0, 0, 4410},
    };
    for (const sCase& c : cases) {
        for (bool stereo : {false, true}) {
            SCOPED_TRACE("time " + std::to_string(c.time) + " max " + std::to_string(c.maxTime) + " grid " +
                         std::to_string(c.roundTo) + " rate " + std::to_string(c.rate) + (stereo ? " stereo" : " mono"));
            // Both times are converted before the smaller count is taken, because a grid can turn
            // the longer time into the shorter count. With 999 ms, a limit of 1000 ms and a grid
            // of 100 the counts are 44100 and 100, so 100 is expected.
            const int want = c.expected >= 0 ? c.expected
                                             : std::min(delaySamples(std::min(c.time, c.maxTime), c.roundTo, c.rate),
                                                        delaySamples(c.maxTime, c.roundTo, c.rate));
            auto plug = make("delay");
            plug->setParam(0, c.time);
            plug->setParam(1, c.maxTime);
            plug->setParam(2, static_cast<float>(c.roundTo) + 0.7f);  // the whole part counts
            plug->prepare(c.rate, kFrames, stereo);
            // The extra batches leave room for the impulse's own offset and for a delay that ends
            // partway through a batch.
            const auto got = impulseDelay(*plug, stereo, want / kFrames + 3);
            EXPECT_EQ(got.first, want);
            if (stereo) {
                EXPECT_EQ(got.second, want);
            }
        }
    }
}

// The delay as the formulas give it, over the whole input history (no ring).
struct sDelayModel {
    // The delay is kept in samples as a float so that it can glide; it is cut to whole samples
    // only when reading.
    float current, target, coef;
    std::vector<float> histL, histR;

    void run(const sBatch& in, sBatch& out)
    {
        const float old = current;
        // One smoothing step per batch. Adding and subtracting 0.0001 in float turns an extremely
        // small difference into zero.
        current = old + ((target - old + 0.0001f) - 0.0001f) * coef;
        const int dOld = static_cast<int>(old), dNew = static_cast<int>(current);
        const int base = static_cast<int>(histL.size());
        // The new input is appended before anything is read, so a delay of 0 finds the current
        // frame.
        histL.insert(histL.end(), in.l, in.l + kFrames);
        histR.insert(histR.end(), in.r, in.r + kFrames);
        out = in;
        for (int i = 0; i < kFrames; ++i) {
            // While the whole-sample delay changes, the read position slides evenly across the
            // batch. From 100 to 96 samples, frame 0 reads 100 back and frame 32 of 64 reads 98
            // back. The end value is first used in the next batch.
            const int d = dOld != dNew ? static_cast<int>(old + (current - old) * static_cast<float>(i) / kFrames) : dNew;
            // A negative position lies before the first input, where the line holds zeros.
            const int at = base + i - d;
            out.l[i] = at >= 0 ? histL[at] : 0.0f;
            out.r[i] = at >= 0 ? histR[at] : 0.0f;
        }
    }
};

TEST(DelayPlug, DelayTimeGlidesLikeItsFormula)
{
    struct sCase {
        float rate;
        bool stereo;
        std::vector<float> times;  // one change every 40 batches, starting from 100 ms
    };
    const sCase cases[] = {
        {44100.0f, true, {30.0f, 180.0f, 0.0f}},
        {44100.0f, false, {250.0f, 5.0f}},
        {96000.0f, true, {1.0f, 60.0f}},
        {500.0f, true, {400.0f, 20.0f}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + (c.stereo ? " stereo" : " mono"));
        auto plug = make("delay");
        plug->setParam(1, 300.0f);
        plug->prepare(c.rate, kFrames, c.stereo);
        sDelayModel model;
        // Written out instead of calling coef, whose cap would apply at the lowest rate: 5 * 64 /
        // 500 is 0.64, above 0.49999.
        model.coef = static_cast<float>(1.0 - std::exp(-kTwoPi * 5.0 * kFrames / c.rate));
        // The default time of 100 ms is where the plug starts after prepare, 4410 samples at
        // 44100.
        model.target = model.current = static_cast<float>(delaySamples(100.0f, 0, c.rate));
        sNoise noise(21);
        int batch = 0;
        for (float t : c.times) {
            plug->setParam(0, t);
            model.target = static_cast<float>(delaySamples(std::min(t, 300.0f), 0, c.rate));
            // At 44100 a step covers about 4.5 percent of the distance, so after 40 batches some
            // 16 percent is left and the next change arrives in mid-glide.
            for (int n = 0; n < 40; ++n, ++batch) {
                sBatch in, out, want;
                noise.fill(in);
                if (!c.stereo)
                    std::memcpy(in.r, in.l, sizeof in.r);
                out = in;
                bool silent = false;
                plug->process(kFrames, false, &silent, out.l, c.stereo ? out.r : out.l);
                model.run(in, want);
                EXPECT_FALSE(silent);
                expectNear(out.l, want.l, kFrames, "left, batch " + std::to_string(batch));
                if (c.stereo)
                    expectNear(out.r, want.r, kFrames, "right, batch " + std::to_string(batch));
            }
        }
    }
}

TEST(DelayPlug, SilenceBypassAndReset)
{
    // 2 ms at 44100 = 88 samples.
    for (bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        auto plug = make("delay");
        plug->setParam(0, 2.0f);
        plug->prepare(44100.0f, kFrames, stereo);

        // Right after prepare the line is known silent: a silent input stays silent, untouched.
        sBatch b{};
        bool silent = true;
        plug->process(kFrames, false, &silent, b.l, stereo ? b.r : b.l);
        EXPECT_TRUE(silent);

        // A signal, then silence: the tail sounds (flag cleared) until frames + delay zeros
        // have gone in, then the flag stays set.
        sNoise noise(1);
        noise.fill(b);
        silent = false;
        plug->process(kFrames, false, &silent, b.l, stereo ? b.r : b.l);
        EXPECT_FALSE(silent);
        // Zeros written: 64, 128, 192 -> silent once >= 64 + 88 = 152, i.e. on the third.
        const bool expectFlag[] = {false, false, true, true};
        for (int batch = 0; batch < 4; ++batch) {
            sBatch z{};
            silent = true;
            plug->process(kFrames, false, &silent, z.l, stereo ? z.r : z.l);
            EXPECT_EQ(silent, expectFlag[batch]) << "silent batch " << batch;
            // This batch reads 88 samples back, which covers frames -24 to 39 of the noise, so its
            // later part must sound.
            if (batch == 0) {
                EXPECT_FALSE(allZero(z.l, kFrames)) << "the tail sounds";
            }
            // From the third batch on, the read position is at least 192 - 88 = 104, past the 64
            // frames of noise.
            if (batch >= 2) {
                EXPECT_TRUE(allZero(z.l, kFrames) && allZero(z.r, kFrames));
            }
        }

        // Bypass leaves the audio alone but feeds the line.
        sBatch fed;
        noise.fill(fed);
        if (!stereo)
            std::memcpy(fed.r, fed.l, sizeof fed.r);
        b = fed;
        silent = false;
        plug->process(kFrames, true, &silent, b.l, stereo ? b.r : b.l);
        EXPECT_EQ(std::memcmp(&b, &fed, sizeof b), 0);
        EXPECT_FALSE(silent);
        sBatch next{};
        sBatch after{};
        // Two zero batches push the bypassed input through. Both are marked as not silent, so the
        // plug has to process them in the usual way.
        silent = false;
        plug->process(kFrames, false, &silent, next.l, stereo ? next.r : next.l);
        plug->process(kFrames, false, &silent, after.l, stereo ? after.r : after.l);
        // Frame i of the batch two later carries fed frame i + 128 - 88 = i + 40.
        for (int i = 0; i + 40 < kFrames; ++i) {
            EXPECT_EQ(after.l[i], fed.l[i + 40]) << i;
            if (stereo) {
                EXPECT_EQ(after.r[i], fed.r[i + 40]) << i;
            }
        }

        // Reset clears the line: a non-silent zero batch reads back only zeros.
        noise.fill(b);
        silent = false;
        // Fills the line with noise, so that the reset has something to remove.
        plug->process(kFrames, false, &silent, b.l, stereo ? b.r : b.l);
        plug->reset();
        // Three batches are 192 frames, more than the 64 + 88 over which the noise would have come
        // out without the reset.
        for (int batch = 0; batch < 3; ++batch) {
            sBatch z{};
            silent = false;
            plug->process(kFrames, false, &silent, z.l, stereo ? z.r : z.l);
            EXPECT_TRUE(allZero(z.l, kFrames) && allZero(z.r, kFrames)) << batch;
        }
    }

    // Time 0 leaves a signal as it is and clears the flag.
    auto plug = make("delay");
    plug->setParam(0, 0.0f);
    plug->prepare(44100.0f, kFrames, true);
    sBatch b, in;
    sNoise(6).fill(in);
    b = in;
    bool silent = false;
    plug->process(kFrames, false, &silent, b.l, b.r);
    EXPECT_FALSE(silent);
    EXPECT_EQ(std::memcmp(&b, &in, sizeof b), 0);
}

TEST(DelayPlug, ShrinkingTheLineWhileADelayIsLongStaysInside)
{
    // A long delay, then a much shorter maxTime: the line shrinks and the delay follows it
    // at once rather than reading past it.
    auto plug = make("delay");
    plug->setParam(0, 400.0f);
    plug->prepare(44100.0f, kFrames, true);
    sNoise noise(8);
    for (int batch = 0; batch < 10; ++batch) {
        sBatch b;
        noise.fill(b);
        bool silent = false;
        plug->process(kFrames, false, &silent, b.l, b.r);
    }
    // The line keeps its content when it shrinks; the newest 132 samples are silence here.
    for (int batch = 0; batch < 4; ++batch) {
        // Four batches put 256 zeros into the line, more than the 132 samples that remain after
        // shrinking. Old noise would otherwise be reported as stray values.
        sBatch b{};
        bool silent = true;
        plug->process(kFrames, false, &silent, b.l, b.r);
    }
    plug->setParam(1, 3.0f);  // 132 samples
    // Runs without another prepare, so an exact 132 on the first impulse shows that the delay
    // jumped to the new limit and did not glide there.
    const auto got = impulseDelay(*plug, true, 6);
    EXPECT_EQ(got.first, 132);
    EXPECT_EQ(got.second, 132);
    // And growing it again after a prepare works from a cleared line.
    plug->setParam(1, 1000.0f);
    plug->setParam(0, 700.0f);
    // Starts the delay at its new length at once. 700 ms at 44100 is 30870 samples, so the impulse
    // needs more than 480 batches to come out.
    plug->prepare(44100.0f, kFrames, true);
    const auto grown = impulseDelay(*plug, true, 30870 / kFrames + 3);
    EXPECT_EQ(grown.first, 30870);
}

// ---------------------------------------------------------------------------------------------
// Bad values and extreme rates

TEST(GainPlugs, BadValuesAndRatesNeverGiveNanOrInf)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Besides NaN and the infinities this holds values far outside the ranges, one so small that a
    // division by it would be huge, and negative zero.
    const float bad[] = {std::nanf(""), inf, -inf, 1e30f, -1e30f, 1e-30f, -0.0f};
    // Two extreme but usable rates, then four that are no rate at all.
    const float rates[] = {500.0f, 500000.0f, 0.0f, -44100.0f, std::nanf(""), inf};
    for (const char* keyword : {"gain", "vqgain", "panWidth", "delay"}) {
        auto probe = make(keyword);
        const int params = probe->getNumParams();
        for (int index = 0; index < params; ++index) {
            for (float value : bad) {
                for (float rate : rates) {
                    SCOPED_TRACE(std::string(keyword) + " param " + std::to_string(index) + " = " +
                                 std::to_string(value) + " at rate " + std::to_string(rate));
                    auto plug = make(keyword);
                    // A sane fader and short delay first, so that the bad value is the change.
                    if (std::string(keyword) == "vqgain")
                        plug->setParam(0, 0.8f);
                    // A limit of 50 ms keeps the delay short, so at the ordinary rates changed
                    // times are reached within few batches.
                    if (std::string(keyword) == "delay")
                        plug->setParam(1, 50.0f);
                    // Set before prepare, then again while running, then moved away from:
                    // each smoothing path runs with the bad value and with the bad rate.
                    plug->setParam(index, value);
                    plug->prepare(rate, kFrames, true);
                    sNoise noise(static_cast<uint32_t>(index));
                    // Three phases of four batches: the bad value, 0.3, and the bad value again,
                    // so the glide is entered from both sides.
                    for (int batch = 0; batch < 12; ++batch) {
                        if (batch == 4)
                            plug->setParam(index, 0.3f);
                        if (batch == 8)
                            plug->setParam(index, value);
                        sBatch b;
                        noise.fill(b);
                        // The batch number modulo 4 picks the mode: 0 plain, 1 bypassed, 2 one
                        // buffer for both channels, 3 marked silent. Each phase of four batches
                        // therefore meets every mode.
                        bool silent = batch % 4 == 3;
                        plug->process(kFrames, batch % 4 == 1, &silent, b.l, batch % 4 == 2 ? b.l : b.r);
                        ASSERT_TRUE(allFinite(b.l, kFrames) && allFinite(b.r, kFrames)) << "batch " << batch;
                    }
                    std::string text;
                    // The text itself is not checked. The call only has to return for every bad
                    // value.
                    plug->getParamText(index, value, text);
                }
            }
        }
    }
}

TEST(GainPlugs, ProcessBeforePrepareIsSafe)
{
    // Parameters may be set straight after creation; a process before prepare must not fault.
    for (const char* keyword : {"gain", "vqgain", "panWidth", "delay"}) {
        auto plug = make(keyword);
        plug->setParam(0, 0.5f);
        sBatch b;
        sNoise(1).fill(b);
        bool silent = false;
        plug->process(kFrames, false, &silent, b.l, b.r);
        EXPECT_TRUE(allFinite(b.l, kFrames) && allFinite(b.r, kFrames)) << keyword;
        // A second plug with nothing set at all, so the state straight from creation is processed
        // too, with neither a parameter nor a rate given.
        auto fresh = make(keyword);
        fresh->process(kFrames, false, &silent, b.l, b.r);
        EXPECT_TRUE(allFinite(b.l, kFrames) && allFinite(b.r, kFrames)) << keyword;
    }
}

}  // namespace
