// The one-pole and biquad filter plugs against filters written out here from their formulas:
// coefficients, per-block coefficient glides and ramps, the cross-fade into and out of the
// transparent bypass, silence, bypass and bad settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "AEPlug.h"
#include "FilterPlugs.h"
#include "PlugTestSupport.h"

namespace {

// Frames per process call in this suite. Glides, ramps and fades advance once per batch, so the
// references below step in the same unit, and the expected fade lengths further down are whole
// multiples of it.
constexpr int kBatch = 64;
constexpr float kTwoPiF = 6.2831855f;

using plugtest::allFinite;

// EXPECT rather than ASSERT, because ASSERT macros only compile in functions returning void. A
// null plug is therefore reported here with its keyword but still handed back to the caller.
std::shared_ptr<iAEPlug> makePlug(const std::string& keyword)
{
    auto plug = createAEPlug(keyword, nullptr);
    EXPECT_TRUE(plug) << keyword;
    return plug;
}

// A repeatable test signal: noise plus a sine, different per seed.
std::vector<float> signal(int frames, unsigned seed, float level = 0.5f)
{
    std::vector<float> s(frames);
    // Unsigned arithmetic wraps, so every seed gives a valid and repeatable sequence on any
    // platform with 32-bit unsigned.
    unsigned state = seed * 2654435761u + 12345u;
    for (int i = 0; i < frames; ++i) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 up to
        // but not including 1, and the rest maps that to -1..1.
        const float noise = static_cast<float>(state >> 8) / 16777216.0f * 2.0f - 1.0f;
        // The weights 0.6 and 0.4 add up to 1, so no sample exceeds `level`. The sine's step
        // depends on the seed: seed 7 gives 7 % 5 = 2, hence 0.05 * 3 = 0.15 radians per frame.
        s[i] = level * (0.6f * noise + 0.4f * std::sin(0.05f * static_cast<float>(i) * (1.0f + seed % 5)));
    }
    return s;
}

// Returns 0 for an empty vector. A NaN is skipped, because std::max(m, NaN) compares false and
// keeps m; catching NaN is left to the comparison in expectClose.
float maxAbs(const std::vector<float>& v)
{
    float m = 0.0f;
    for (float x : v)
        m = std::max(m, std::fabs(x));
    return m;
}

// Compares sample by sample with an allowance that grows with the loudest expected sample:
// tolerance 1e-5 and a peak of 0.5 allow 1.5e-5. The added 1 keeps the allowance above zero for a
// silent expectation. A size mismatch leaves only this helper, not the calling test.
void expectClose(const std::vector<float>& got, const std::vector<float>& want, float tolerance,
                 const std::string& what)
{
    ASSERT_EQ(got.size(), want.size());
    const float allowed = tolerance * (1.0f + maxAbs(want));
    for (size_t i = 0; i < got.size(); ++i) {
        // Written as a negated <= so that a NaN on either side counts as a mismatch; a plain >
        // would be false for NaN and let it pass.
        if (!(std::fabs(got[i] - want[i]) <= allowed)) {
            // Stops at the first bad frame, since in a recursive filter one deviation usually
            // spreads to the frames after it and would flood the log.
            ADD_FAILURE() << what << ": frame " << i << " got " << got[i] << " want " << want[i];
            return;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The one-pole reference: the coefficient glides once per block toward its target, then
// state += (x - state) * coefficient per sample; low pass gives state, high pass x - state.
struct RefOnePole {
    bool highPass;
    float rate;
    // Share of the remaining distance covered per block, that of a 10 Hz one-pole stepped once
    // every 64 frames. At 44100 it is 1 - exp(-0.0912), about 0.087.
    float smooth;
    // Coefficient in use. The constructor computes it for 44100 and `target` for the real rate, so
    // at any other rate the filter starts with a glide: 100 Hz at 48000 begins near 0.01415 and
    // heads for about 0.01301.
    float current;
    float target;
    float state = 0.0f;
    // True once the glide has arrived at the open end. While it is set, blocks pass untouched and
    // `current` stands still, so latched implies open().
    bool latched = false;

    // Only the exact end values give the open coefficients 1 and 0. Anything else takes the
    // exponential, where the cap at 0.49999 limits the result to about 0.957, as for 15000 Hz at a
    // rate of 500. A low pass can therefore reach the open threshold only through 20000.
    static float coefficient(bool highPass, float freq, float rate)
    {
        if (!highPass && freq == 20000.0f)
            return 1.0f;
        if (highPass && freq == 20.0f)
            return 0.0f;
        return 1.0f - std::exp(-kTwoPiF * std::min(freq / rate, 0.49999f));
    }

    // The plug was given `freq` before being prepared at `rate`.
    RefOnePole(bool hp, float freq, float r)
        : highPass(hp), rate(r), smooth(1.0f - std::exp(-kTwoPiF * 10.0f * kBatch / r)),
          current(coefficient(hp, freq, 44100.0f)), target(coefficient(hp, freq, r))
    {
    }

    // Looks at `current`, not `target`, because the audio may only be left alone once the glide
    // has arrived. The thresholds are needed since an exponential approach gets ever closer to 1
    // or 0 without a defined last step.
    bool open() const { return highPass ? current < 1e-5f : current > 0.9999f; }

    // Moves the target only; the audible coefficient follows in block(). Setting the open
    // frequency again keeps the latch, so a latched filter does not start working for nothing.
    void setFreq(float freq)
    {
        target = coefficient(highPass, freq, rate);
        if (!(highPass ? freq == 20.0f : freq == 20000.0f) && open())
            latched = false;
    }

    void block(float* x)
    {
        // Clearing the memory here makes a later resume start from rest instead of from a value
        // left over from before the latch.
        if (latched) {
            state = 0.0f;
            return;
        }
        // The glide step comes before the filtering, so the first block after a change already
        // uses a moved coefficient. Swapping the two would put the reference one block behind.
        current += (target - current) * smooth;
        // The block in which the threshold is crossed is already left untouched. The memory
        // survives this one block and is cleared by the next latched one.
        if (open()) {
            latched = true;
            return;
        }
        for (int i = 0; i < kBatch; ++i) {
            state += (x[i] - state) * current;
            // The high pass subtracts the state already updated with this sample, so x[i] must be
            // read before it is overwritten.
            x[i] = highPass ? x[i] - state : state;
        }
        if (std::fabs(state) < 1e-9f)
            state = 0.0f;
    }
};

// One run of the glide test: `freq` is set before prepare at `rate`, and `laterFreq` while the
// plug is running.
struct OnePoleCase {
    const char* keyword;
    float freq;
    float rate;
    float laterFreq;  // set after 8 batches: the coefficient glides per batch
};

// Runs plug and reference side by side over 40 batches, so that it checks the whole course of the
// glide, not only where it ends.
TEST(OnePolePlug, MatchesTheOnePoleWithItsPerBatchGlide)
{
    // The rows include frequencies above half the rate, such as 15000 at 500 and 30000 at 44100,
    // which exercise the cap, and a rate of 500000, where the coefficients and the steps per batch
    // become very small.
    const OnePoleCase cases[] = {
        {"lp6", 1000.0f, 44100.0f, 3000.0f},   {"lp6", 100.0f, 48000.0f, 12000.0f},
        {"hp6", 200.0f, 44100.0f, 50.0f},      {"hp6", 5000.0f, 96000.0f, 300.0f},
        {"lp6", 15000.0f, 500.0f, 40.0f},      {"hp6", 30000.0f, 44100.0f, 1000.0f},
        {"lp6", 440.0f, 500000.0f, 19999.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " " + std::to_string(c.freq) + " at " + std::to_string(c.rate));
        auto plug = makePlug(c.keyword);
        const bool hp = std::string(c.keyword) == "hp6";
        // The frequency must be set before prepare, because the reference's constructor assumes
        // that order when it picks its starting coefficient.
        plug->setParam(0, c.freq);
        plug->prepare(c.rate, kBatch, false);
        RefOnePole ref(hp, c.freq, c.rate);
        const auto in = signal(kBatch * 40, 7);
        std::vector<float> got = in, want = in;
        for (int b = 0; b < 40; ++b) {
            if (b == 8) {
                plug->setParam(0, c.laterFreq);
                ref.setFreq(c.laterFreq);
            }
            bool silent = false;
            // The same pointer is passed for both channels, which is how these tests run a plug in
            // mono and in place.
            plug->process(kBatch, false, &silent, &got[b * kBatch], &got[b * kBatch]);
            EXPECT_FALSE(silent);
            ref.block(&want[b * kBatch]);
        }
        expectClose(got, want, 2e-6f, c.keyword);
    }
}

// Prepares with stereo requested on purpose: a one-pole plug must still process the first buffer
// only, and the second has to come back bit for bit.
TEST(OnePolePlug, IsMonoOnlyAndLeavesTheOtherBufferAlone)
{
    for (const char* keyword : {"lp6", "hp6"}) {
        auto plug = makePlug(keyword);
        EXPECT_FALSE(plug->isStereo());
        plug->setParam(0, 800.0f);
        plug->prepare(44100.0f, kBatch, true);
        auto left = signal(kBatch, 1), right = signal(kBatch, 2);
        const auto rightBefore = right;
        bool silent = false;
        plug->process(kBatch, false, &silent, left.data(), right.data());
        EXPECT_EQ(right, rightBefore) << keyword;
        EXPECT_NE(left, signal(kBatch, 1)) << keyword;
    }
}

// "lp6" set to 20000 glides to the coefficient 1 while still filtering, then latches open and
// leaves the audio untouched until a filtering frequency is set; "hp6" at 20 likewise.
TEST(OnePolePlug, GlidesToTheOpenEndLatchesAndResumes)
{
    struct Case {
        const char* keyword;
        float openFreq;
        float resumeFreq;
    };
    for (const Case c : {Case{"lp6", 20000.0f, 19999.0f}, Case{"hp6", 20.0f, 21.0f}}) {
        SCOPED_TRACE(c.keyword);
        const bool hp = std::string(c.keyword) == "hp6";
        auto plug = makePlug(c.keyword);
        plug->setParam(0, 1000.0f);
        plug->prepare(44100.0f, kBatch, false);
        RefOnePole ref(hp, 1000.0f, 44100.0f);
        // Set after prepare, so the coefficient has to glide from the 1000 Hz value to the open
        // end instead of starting there.
        plug->setParam(0, c.openFreq);
        ref.setFreq(c.openFreq);
        int filtering = 0, untouched = 0;
        for (int b = 0; b < 300; ++b) {
            const auto in = signal(kBatch, b);
            auto got = in, want = in;
            bool silent = false;
            plug->process(kBatch, false, &silent, got.data(), got.data());
            ref.block(want.data());
            expectClose(got, want, 2e-6f, "gliding");
            // Exact equality is the sign of an untouched batch; a batch that went through the
            // filter would differ somewhere in its 64 samples. The reference must have latched by
            // the same batch.
            if (got == in) {
                ++untouched;
                EXPECT_TRUE(ref.latched);
            } else {
                // Untouched batches may only follow the filtering ones. A return to filtering
                // without a new frequency would mean that the latch does not hold.
                ASSERT_EQ(untouched, 0) << "filtered again after latching, batch " << b;
                ++filtering;
            }
        }
        // With about 8.7 % of the distance covered per batch, the low pass goes from 0.133 to
        // within 1e-4 of 1 in roughly ln(0.867 / 1e-4) / 0.0912 = 99 batches. That leaves well
        // over 100 of the 300 untouched.
        EXPECT_GT(filtering, 50);  // a glide of about a hundred batches, not a jump
        EXPECT_GT(untouched, 100);

        // One hertz off the open end is enough to resume. For the low pass the target is about
        // 0.942, so the first batch already moves the coefficient from 1 to about 0.995, below the
        // 0.9999 threshold, and even batch 0 must differ from its input.
        plug->setParam(0, c.resumeFreq);
        ref.setFreq(c.resumeFreq);
        for (int b = 0; b < 20; ++b) {
            const auto in = signal(kBatch, 1000 + b);
            auto got = in, want = in;
            bool silent = false;
            plug->process(kBatch, false, &silent, got.data(), got.data());
            ref.block(want.data());
            EXPECT_NE(got, in) << "batch " << b;
            expectClose(got, want, 2e-6f, "resumed");
        }
    }
}

// Follows one plug through rest, signal, ring-out and bypass. The order matters: each stage starts
// from the memory the one before has left.
TEST(OnePolePlug, BypassAndSilence)
{
    for (const char* keyword : {"lp6", "hp6"}) {
        SCOPED_TRACE(keyword);
        const bool hp = std::string(keyword) == "hp6";
        auto plug = makePlug(keyword);
        plug->setParam(0, 300.0f);
        plug->prepare(44100.0f, kBatch, false);
        RefOnePole ref(hp, 300.0f, 44100.0f);

        // Silence in with no memory: nothing to do, the flag stays.
        std::vector<float> zeros(kBatch, 0.0f), buf = zeros;
        // On the way in the flag says that the buffer holds silence; on the way out it says
        // whether that is still true. It has to be set again before each silent batch, since a
        // ringing filter clears it.
        bool silent = true;
        plug->process(kBatch, false, &silent, buf.data(), buf.data());
        EXPECT_TRUE(silent);
        EXPECT_EQ(buf, zeros);

        // A signal, then silence: the memory rings out through the filter until it is spent.
        auto in = signal(kBatch, 3, 1.0f);
        auto want = in;
        silent = false;
        plug->process(kBatch, false, &silent, in.data(), in.data());
        ref.block(want.data());
        int ringing = 0;
        for (int b = 0; b < 200; ++b) {
            buf = zeros;
            want = zeros;
            silent = true;
            plug->process(kBatch, false, &silent, buf.data(), buf.data());
            if (silent) {
                EXPECT_EQ(buf, zeros);
                // When the plug declares silence, the reference's memory must be nearly spent as
                // well, otherwise the plug would have cut off a tail that could still be heard.
                EXPECT_LE(std::fabs(ref.state), 1e-6f);
                break;
            }
            ++ringing;
            ref.block(want.data());
            expectClose(buf, want, 2e-6f, "ringing");
        }
        // At 300 Hz a batch of silence multiplies the memory by about exp(-2.74) = 0.065, so the
        // tail needs several batches but nowhere near 200. The lower bound catches a plug that
        // drops its tail, the upper one a plug that never reports silence.
        EXPECT_GT(ringing, 2);
        EXPECT_LT(ringing, 200);

        // Bypass leaves the audio alone and forgets the memory: filtering restarts from rest.
        in = signal(kBatch, 4);
        silent = false;
        // Loads the memory again just before the bypass. Without this batch there would be nothing
        // to forget and the check below would pass trivially.
        plug->process(kBatch, false, &silent, in.data(), in.data());
        const auto dry = signal(kBatch, 5);
        buf = dry;
        silent = false;
        plug->process(kBatch, true, &silent, buf.data(), buf.data());
        EXPECT_EQ(buf, dry);
        RefOnePole fresh(hp, 300.0f, 44100.0f);
        // Starts the reference without a glide. At 44100 both values are equal from construction,
        // so this line would only matter at another rate.
        fresh.current = fresh.target;
        buf = dry;
        want = dry;
        plug->process(kBatch, false, &silent, buf.data(), buf.data());
        fresh.block(want.data());
        expectClose(buf, want, 2e-6f, "after bypass");
    }
}

// ---------------------------------------------------------------------------------------------
// The biquad reference. Coefficients of y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 from the
// usual cookbook formulas, with the plug's frequency hold and Q pull below 4.2e-5 of the rate.
struct Coefs {
    // Already divided by a0. The order is also that of the braces in coefs(), and a1 and a2 come
    // first as in the array that biquadPlugCoefficients fills, so reordering the fields would
    // silently mix up values.
    float a1, a2, b0, b1, b2;
};

// The order counts: the stability test passes 4, 5 and 6 to biquadPlugCoefficients for the peak
// and the two shelves, which are the values of Peaking, LowShelf and HighShelf here.
enum Kind { LowPass, BandPass, HighPass, Notch, Peaking, LowShelf, HighShelf };

// Every keyword not listed falls through to HighShelf, so "hpShelf" needs no comparison, but a
// mistyped keyword would also be checked against the high shelf.
Kind kindOf(const std::string& keyword)
{
    if (keyword == "lp12")
        return LowPass;
    if (keyword == "bp12")
        return BandPass;
    if (keyword == "hp12")
        return HighPass;
    if (keyword == "notch12")
        return Notch;
    if (keyword == "bpPeak")
        return Peaking;
    if (keyword == "lpShelf")
        return LowShelf;
    return HighShelf;
}

// Frequency as a fraction of the rate, within the same limits as in coefs(), for the ramp length.
// 40000 at 44100 gives 0.49 instead of 0.907, and 1 Hz gives 4.2e-5 instead of 2.3e-5.
float normFreq(float freq, float rate)
{
    return std::max(std::min(freq / rate, 0.49f), 4.2e-5f);
}

Coefs coefs(Kind kind, float freq, float q, float db, float rate)
{
    float fn = freq / rate;
    if (fn > 0.49f)
        fn = 0.49f;
    if (fn < 4.2e-5f) {
        const float pulled = q + (0.707f - q) * 0.06f;
        // Up to 3.125e-5 the Q is pulled 6 % toward 0.707; from there to 4.2e-5 it returns
        // linearly, as 1.075e-5 * 93023.27 is 1. For 1.6 Hz at 44100 and Q 3, fn is 3.628e-5,
        // `pulled` is 2.862 and the blend 0.468, giving about 2.93. This must run before fn is
        // raised to the limit.
        q = fn <= 3.125e-5f ? pulled : pulled + (fn - 3.125e-5f) * 93023.27f * (q - pulled);
        fn = 4.2e-5f;
    }
    const float w = kTwoPiF * fn;
    const float alpha = std::sin(w) * 0.5f / q;
    const float c = std::cos(w);
    // Square root of the linear gain, hence 40 and not 20: 6 dB gives A = 1.4125, and A squared =
    // 1.9953 is the gain that is reached.
    const float A = std::pow(10.0f, db / 40.0f);
    // The preset a1, a0 and a2 serve the first four kinds as they are. The peak replaces a0 and
    // a2, and the shelves replace all three.
    float b0, b1, b2, a0, a1 = -2.0f * c, a2;
    a0 = 1.0f + alpha;
    a2 = 1.0f - alpha;
    switch (kind) {
    case LowPass:
        b0 = b2 = (1.0f - c) / 2.0f;
        b1 = 1.0f - c;
        break;
    case BandPass:
        // alpha * q is sin(w) / 2, so the numerator does not depend on Q while the damping does.
        // The gain at the centre is therefore Q itself and not 1.
        b0 = alpha * q;
        b1 = 0.0f;
        b2 = -alpha * q;
        break;
    case HighPass:
        b0 = b2 = (1.0f + c) / 2.0f;
        b1 = -(1.0f + c);
        break;
    case Notch:
        b0 = b2 = 1.0f;
        b1 = -2.0f * c;
        break;
    case Peaking:
        // The numerator multiplies alpha by A and the denominator divides by it. At 0 dB A is 1,
        // both sides become equal and the filter is flat; at the centre the ratio is A squared.
        b0 = 1.0f + alpha * A;
        b1 = -2.0f * c;
        b2 = 1.0f - alpha * A;
        a0 = 1.0f + alpha / A;
        a2 = 1.0f - alpha / A;
        break;
    case LowShelf: {
        // The only shelf term that depends on Q; it enters b0 and a0 with plus, b2 and a2 with
        // minus. With A = 1 the terms in (A - 1) vanish, numerator and denominator match, and the
        // shelf leaves the audio unchanged.
        const float s = 2.0f * std::sqrt(A) * alpha;
        b0 = A * ((A + 1.0f) - (A - 1.0f) * c + s);
        b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) - (A - 1.0f) * c - s);
        a0 = (A + 1.0f) + (A - 1.0f) * c + s;
        a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c);
        a2 = (A + 1.0f) + (A - 1.0f) * c - s;
        break;
    }
    case HighShelf:
    default: {
        const float s = 2.0f * std::sqrt(A) * alpha;
        b0 = A * ((A + 1.0f) + (A - 1.0f) * c + s);
        b1 = -2.0f * A * ((A - 1.0f) + (A + 1.0f) * c);
        b2 = A * ((A + 1.0f) + (A - 1.0f) * c - s);
        a0 = (A + 1.0f) - (A - 1.0f) * c + s;
        a1 = 2.0f * ((A - 1.0f) - (A + 1.0f) * c);
        a2 = (A + 1.0f) - (A - 1.0f) * c - s;
        break;
    }
    }
    const float r = 1.0f / a0;
    return Coefs{a1 * r, a2 * r, b0 * r, b1 * r, b2 * r};
}

// One channel's direct form. The stored outputs go through +-0.0001 (no denormal tails).
struct RefBiquad {
    float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

    float step(const Coefs& c, float x)
    {
        // Must be computed before the memories shift. Each sample moves x1 to x2 and y1 to y2
        // first, since the other order would lose the older value.
        const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        // Near 0.0001 neighbouring floats lie about 7e-12 apart, so an output smaller than about
        // half of that rounds to exactly 0. The parentheses are essential, and the returned y
        // stays unrounded: only the feedback sees the change.
        y1 = (y + 0.0001f) - 0.0001f;
        return y;
    }

    // A batch with the filtered share moving from `from` to `to`, held per group of 4 frames.
    void block(const Coefs& c, float* x, int frames, float from = 1.0f, float to = 1.0f)
    {
        for (int i = 0; i < frames; ++i) {
            const int group = i / 4 * 4;
            // Integer division makes the group start, so frames 4 to 7 share the mix of frame 4.
            // Fading from 0 to 1/6 over 64 frames, the mix rises by about 0.0104 per group and
            // gets to `to` only with the next batch.
            const float mix = from + (to - from) * static_cast<float>(group) / static_cast<float>(frames);
            // The filter always runs on the dry sample, whatever the mix. The fade therefore
            // changes only what is heard, and the memories are the same as in a filter running at
            // full share.
            const float y = step(c, x[i]);
            x[i] = (1.0f - mix) * x[i] + mix * y;
        }
        // Tiny memories are zeroed once per batch, after the last frame, not per sample.
        for (float* m : {&x1, &x2, &y1, &y2})
            if (std::fabs(*m) < 1e-9f)
                *m = 0.0f;
    }

    // Only the output side is summed, because the two input memories are zero after two silent
    // frames while y1 and y2 carry the tail.
    float outputMemory() const { return std::fabs(y1) + std::fabs(y2); }
};

// The coefficient ramp: after a change, each batch uses the coefficients reached at its end,
// start + (target - start) * (1 - left / length), over int((2 fn)^0.1771 * int(rate * 0.075))
// frames; a batch that reaches the end uses the target.
struct RefRamp {
    // `current` is what the filter uses now; `start` and `target` are the ends of the running
    // ramp. When no change is pending, `left` is 0 and `current` stays as it is.
    Coefs current, start, target;
    int left = 0;
    float inv = 0.0f;

    explicit RefRamp(const Coefs& c) : current(c), start(c), target(c) {}

    // The rate term is cut to an integer first: 44100 * 0.075 gives 3307. At 4000 Hz the power is
    // about 0.739, so the ramp takes about 2444 frames, or 39 batches with the last one cut short.
    // Lower frequencies ramp faster.
    static int length(float fn, float rate)
    {
        return static_cast<int>(std::pow(2.0f * fn, 0.1771f) * static_cast<float>(static_cast<int>(rate * 0.075f)));
    }

    // Begins at the coefficients reached so far, so a change during a ramp bends it without a
    // jump. Call it once per batch at most for several settings, with the final values.
    void change(const Coefs& to, float fn, float rate)
    {
        start = current;
        target = to;
        left = length(fn, rate);
        inv = 1.0f / static_cast<float>(left);
    }

    // Call it once per batch and before filtering, and share the result between the channels; a
    // second call would run the ramp at double speed. The returned reference shows the object's
    // own state and changes with the next call.
    const Coefs& advance(int frames)
    {
        if (left != 0) {
            left -= frames;
            if (left > 0) {
                // With a length of 2444 the first batch leaves 2380 frames, so f is 64 / 2444,
                // about 0.026. Each value is worked out from `start` instead of being added up,
                // which keeps rounding errors from piling up.
                const float f = 1.0f - static_cast<float>(left) * inv;
                current = Coefs{start.a1 + (target.a1 - start.a1) * f, start.a2 + (target.a2 - start.a2) * f,
                                start.b0 + (target.b0 - start.b0) * f, start.b1 + (target.b1 - start.b1) * f,
                                start.b2 + (target.b2 - start.b2) * f};
            } else {
                // Also taken when the ramp is shorter than a batch: 100 Hz at a rate of 500 gives
                // 31 frames, so the first batch already uses the target. Copying it avoids a
                // rounding remainder.
                current = target;
                left = 0;
            }
        }
        return current;
    }
};

// Settings for one biquad. `db` is set on every plug, but in coefs() it only affects the peak and
// the shelves.
struct BiquadCase {
    const char* keyword;
    float freq, q, db, rate;
};

// No row may be a transparent setting, since the test requires the output to differ from the
// input. A low pass with Q 0.707 at 40000 would be bypassed, for example, while the one at 30000
// here still filters.
const BiquadCase kSteadyCases[] = {
    {"lp12", 1000.0f, 0.707f, 0.0f, 44100.0f},   {"lp12", 15000.0f, 4.0f, 0.0f, 48000.0f},
    {"lp12", 30000.0f, 0.707f, 0.0f, 44100.0f},  // above the top frequency, still filtering
    {"lp12", 1000.0f, 0.707f, 0.0f, 500.0f},     {"lp12", 1.0f, 2.0f, 0.0f, 44100.0f},  // held at 1.85 Hz
    {"hp12", 1.6f, 3.0f, 0.0f, 44100.0f},        // between the hold and the full Q
    {"lp12", 20.0f, 1.0f, 0.0f, 500000.0f},     {"bp12", 1000.0f, 2.0f, 0.0f, 44100.0f},
    {"bp12", 40000.0f, 0.707f, 0.0f, 96000.0f},  // never transparent
    {"hp12", 200.0f, 0.707f, 0.0f, 44100.0f},    {"hp12", 5000.0f, 10.0f, 0.0f, 96000.0f},
    {"notch12", 1000.0f, 4.0f, 0.0f, 44100.0f},  {"notch12", 12000.0f, 0.3f, 0.0f, 48000.0f},
    {"bpPeak", 1000.0f, 1.0f, 6.0f, 44100.0f},   {"bpPeak", 3000.0f, 0.5f, -12.0f, 48000.0f},
    {"lpShelf", 200.0f, 0.707f, 6.0f, 44100.0f}, {"lpShelf", 100.0f, 1.0f, -20.0f, 96000.0f},
    {"hpShelf", 5000.0f, 0.707f, -6.0f, 44100.0f}, {"hpShelf", 8000.0f, 2.0f, 12.0f, 48000.0f},
};

std::string describe(const BiquadCase& c)
{
    return std::string(c.keyword) + " f=" + std::to_string(c.freq) + " q=" + std::to_string(c.q) +
           " db=" + std::to_string(c.db) + " rate=" + std::to_string(c.rate);
}

// All parameters go in before prepare, so the plug starts directly on these coefficients. Set
// afterwards, they would start a ramp, and the steady references would not match.
std::shared_ptr<iAEPlug> preparedBiquad(const BiquadCase& c, bool stereo)
{
    auto plug = makePlug(c.keyword);
    plug->setParam(0, c.freq);
    plug->setParam(1, c.q);
    plug->setParam(2, c.db);
    plug->prepare(c.rate, kBatch, stereo);
    return plug;
}

TEST(BiquadPlug, MatchesTheDirectFormInMonoAndStereo)
{
    constexpr int batches = 12;
    for (const auto& c : kSteadyCases) {
        SCOPED_TRACE(describe(c));
        const Coefs k = coefs(kindOf(c.keyword), c.freq, c.q, c.db, c.rate);
        const auto inL = signal(kBatch * batches, 11), inR = signal(kBatch * batches, 12);

        // Stereo: two independent channels.
        auto plug = preparedBiquad(c, true);
        std::vector<float> gotL = inL, gotR = inR, wantL = inL, wantR = inR;
        RefBiquad refL, refR;
        for (int b = 0; b < batches; ++b) {
            bool silent = false;
            plug->process(kBatch, false, &silent, &gotL[b * kBatch], &gotR[b * kBatch]);
            EXPECT_FALSE(silent);
            refL.block(k, &wantL[b * kBatch], kBatch);
            refR.block(k, &wantR[b * kBatch], kBatch);
        }
        expectClose(gotL, wantL, 1e-5f, "left");
        expectClose(gotR, wantR, 1e-5f, "right");
        // Would fail if the plug had slipped into its bypass, a case in which the comparison with
        // the reference alone gives a less obvious message.
        EXPECT_NE(gotL, inL);

        // Mono: the same buffer twice is filtered once.
        plug = preparedBiquad(c, false);
        // The plug is created anew for the mono run, so its memories start at zero and the left
        // reference from the stereo run can be used again. Filtering the shared buffer once per
        // channel would show up as a mismatch.
        std::vector<float> mono = inL;
        for (int b = 0; b < batches; ++b) {
            bool silent = false;
            plug->process(kBatch, false, &silent, &mono[b * kBatch], &mono[b * kBatch]);
        }
        expectClose(mono, wantL, 1e-5f, "mono");
    }
}

// Independent of the formulas above: the textbook gains of each kind at its frequency
// (Q for low, high and band pass; A^2 for the peak and at the far end of the shelves).
TEST(BiquadPlug, SteadyStateGainsOfEachKind)
{
    struct Case {
        const char* keyword;
        float freq, q, db;
        float probe;  // Hz; 0 is DC, -1 the Nyquist frequency
        float gain;
    };
    const float rate = 44100.0f;
    const Case cases[] = {
        {"lp12", 1000.0f, 2.0f, 0.0f, 1000.0f, 2.0f},     {"lp12", 1000.0f, 2.0f, 0.0f, 0.0f, 1.0f},
        {"hp12", 2000.0f, 3.0f, 0.0f, 2000.0f, 3.0f},     {"hp12", 2000.0f, 3.0f, 0.0f, -1.0f, 1.0f},
        {"bp12", 1500.0f, 0.5f, 0.0f, 1500.0f, 0.5f},     {"bp12", 1500.0f, 4.0f, 0.0f, 0.0f, 0.0f},
        {"notch12", 1000.0f, 4.0f, 0.0f, 1000.0f, 0.0f},  {"notch12", 1000.0f, 4.0f, 0.0f, 0.0f, 1.0f},
        {"bpPeak", 1000.0f, 1.0f, 6.0f, 1000.0f, 1.9953f}, {"bpPeak", 1000.0f, 1.0f, -12.0f, 1000.0f, 0.2512f},
        {"lpShelf", 300.0f, 0.707f, 6.0f, 0.0f, 1.9953f}, {"lpShelf", 300.0f, 0.707f, 6.0f, -1.0f, 1.0f},
        {"hpShelf", 3000.0f, 0.707f, -9.0f, -1.0f, 0.3548f}, {"hpShelf", 3000.0f, 0.707f, -9.0f, 0.0f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " probe " + std::to_string(c.probe));
        auto plug = preparedBiquad(BiquadCase{c.keyword, c.freq, c.q, c.db, rate}, false);
        // 25600 frames, of which the last 4410 are measured. The 21190 before them let the
        // start-up transient die away.
        const int frames = kBatch * 400;
        std::vector<float> buf(frames);
        for (int i = 0; i < frames; ++i) {
            if (c.probe == 0.0f)
                buf[i] = 0.25f;
            else if (c.probe < 0.0f)
                buf[i] = (i % 2) ? -0.25f : 0.25f;
            else
                buf[i] = 0.25f * std::sin(static_cast<float>(2.0 * M_PI * c.probe / rate * i));
        }
        const auto in = buf;
        for (int b = 0; b < frames / kBatch; ++b) {
            bool silent = false;
            plug->process(kBatch, false, &silent, &buf[b * kBatch], &buf[b * kBatch]);
        }
        // Amplitude over the last 4410 frames (whole periods of every probe).
        double inner = 0.0, quad = 0.0, power = 0.0;
        for (int i = frames - 4410; i < frames; ++i) {
            const double phase = 2.0 * M_PI * c.probe / rate * i;
            // Correlates the output with the input and with a cosine a quarter period off. For a
            // gain g and a phase shift p the sums are g cos p and g sin p times `power`, so the
            // root of their squares gives g whatever the phase. DC and Nyquist have no second
            // component.
            inner += buf[i] * in[i];
            power += static_cast<double>(in[i]) * in[i];
            quad += c.probe > 0.0f ? buf[i] * 0.25 * std::cos(phase) : 0.0;
        }
        const double gain = std::sqrt(inner * inner + quad * quad) / power;
        // One percent of the gain, but never less than 0.01 absolute, so that the cases with an
        // expected gain of 0 can be met.
        EXPECT_NEAR(gain, c.gain, 0.01 * std::max(1.0f, c.gain));
    }
}

// A frequency change ramps the coefficients in batch steps from where the filter is; several
// changes in one batch ramp from there too, not from an intermediate setting; a moving
// frequency keeps restarting the ramp.
TEST(BiquadPlug, CoefficientRampsFollowTheFrequency)
{
    const float rates[] = {44100.0f, 96000.0f};
    for (float rate : rates) {
        SCOPED_TRACE(rate);
        const BiquadCase c{"lp12", 500.0f, 0.707f, 0.0f, rate};
        auto plug = preparedBiquad(c, true);
        RefRamp ramp(coefs(LowPass, 500.0f, 0.707f, 0.0f, rate));
        RefBiquad refL, refR;
        const int batches = 160;
        const auto inL = signal(kBatch * batches, 21), inR = signal(kBatch * batches, 22);
        auto gotL = inL, gotR = inR, wantL = inL, wantR = inR;
        float freq = 500.0f, q = 0.707f;
        for (int b = 0; b < batches; ++b) {
            // At 44100 this ramp needs 39 batches and at 96000 more, so the next change at batch
            // 30 arrives before it has finished and must start from the coefficients reached by
            // then.
            if (b == 4) {  // one change
                freq = 4000.0f;
                plug->setParam(0, freq);
                ramp.change(coefs(LowPass, freq, q, 0.0f, rate), normFreq(freq, rate), rate);
            } else if (b == 30) {  // two changes between the same two batches
                freq = 300.0f;
                q = 3.0f;
                plug->setParam(0, freq);
                plug->setParam(1, q);
                // Both settings go into a single change. A reference changed twice here would have
                // to pass through 300 Hz with the old Q, which is just what the plug must not do.
                ramp.change(coefs(LowPass, freq, q, 0.0f, rate), normFreq(freq, rate), rate);
            } else if (b >= 100 && b < 140) {  // moving every batch
                // Starts at 315 Hz and rises 5 % per batch to about 2112 Hz at batch 139. Each
                // step restarts the ramp after only 64 frames, long before its end.
                freq = 300.0f * std::pow(1.05f, static_cast<float>(b - 99));
                plug->setParam(0, freq);
                ramp.change(coefs(LowPass, freq, q, 0.0f, rate), normFreq(freq, rate), rate);
            }
            bool silent = false;
            plug->process(kBatch, false, &silent, &gotL[b * kBatch], &gotR[b * kBatch]);
            const Coefs& k = ramp.advance(kBatch);
            refL.block(k, &wantL[b * kBatch], kBatch);
            refR.block(k, &wantR[b * kBatch], kBatch);
        }
        expectClose(gotL, wantL, 1e-5f, "left");
        expectClose(gotR, wantR, 1e-5f, "right");
    }
    // The ramp length itself: 3307 (2 fn)^0.1771 frames at 44100.
    EXPECT_EQ(RefRamp::length(4000.0f / 44100.0f, 44100.0f),
              static_cast<int>(3307.0f * std::pow(2.0f * 4000.0f / 44100.0f, 0.1771f)));
}

TEST(BiquadPlug, ResetAndPrepareCutTheRampAndStartFromRest)
{
    for (bool viaReset : {true, false}) {
        SCOPED_TRACE(viaReset ? "reset" : "prepare");
        auto plug = preparedBiquad(BiquadCase{"bpPeak", 800.0f, 1.0f, 9.0f, 48000.0f}, true);
        auto warm = signal(kBatch * 3, 31);
        for (int b = 0; b < 3; ++b) {
            bool silent = false;
            // The stereo plug gets the same buffer twice here. The output does not matter; the
            // batches only fill the memories that must be gone afterwards.
            plug->process(kBatch, false, &silent, &warm[b * kBatch], &warm[b * kBatch]);
        }
        plug->setParam(0, 3000.0f);  // a ramp starts ...
        // ... and is cut: memories cleared, the present settings in use at once. After a reset
        // the next change is immediate too; prepare has made its own immediate calculation.
        const Coefs now = viaReset ? coefs(Peaking, 3000.0f, 1.0f, -4.0f, 48000.0f)
                                   : coefs(Peaking, 3000.0f, 1.0f, 9.0f, 48000.0f);
        if (viaReset) {
            plug->reset();
            // Sent after the reset and before the first batch, the gain must apply without a ramp,
            // together with the frequency set earlier.
            plug->setParam(2, -4.0f);
        } else {
            plug->prepare(48000.0f, kBatch, true);
        }
        auto got = signal(kBatch, 32), want = got;
        bool silent = false;
        plug->process(kBatch, false, &silent, got.data(), got.data());
        RefBiquad ref;
        ref.block(now, want.data(), kBatch);
        expectClose(got, want, 1e-5f, "after");
        // ... and the next one ramps again.
        plug->setParam(0, 1000.0f);
        RefRamp ramp(now);
        // Ramps from `now`, the settings just verified, and keeps the gain that belongs to the
        // branch. `ref` is used on, so its memories from the batch before are part of the
        // expectation.
        ramp.change(coefs(Peaking, 1000.0f, 1.0f, viaReset ? -4.0f : 9.0f, 48000.0f), 1000.0f / 48000.0f, 48000.0f);
        got = signal(kBatch, 33);
        want = got;
        plug->process(kBatch, false, &silent, got.data(), got.data());
        ref.block(ramp.advance(kBatch), want.data(), kBatch);
        expectClose(got, want, 1e-5f, "ramping");
    }
}

// Transparent settings bypass at once after prepare (the audio bit for bit); a setting that
// is not transparent fades the filter in over int(rate * 0.01) rounded down to whole batches
// (384 frames at 44100); going back fades it out, after which the audio is untouched again.
TEST(BiquadPlug, CrossfadesIntoAndOutOfTheTransparentBypass)
{
    // One transparent setting and the single parameter change that ends it; `index` is the
    // parameter number given to setParam.
    struct Case {
        const char* keyword;
        float freq, q, db;  // transparent
        int index;
        float value;  // not transparent
        float rate;
        // A tenth of the rate's tenth, cut to whole batches: at 48000, 480 frames become 7 * 64 =
        // 448, and at 22050, 220 become 192. At 500 the result would be 0, so one batch is the
        // minimum.
        int fadeFrames;
    };
    const Case cases[] = {
        {"lp12", 40000.0f, 0.707f, 0.0f, 1, 2.0f, 44100.0f, 384},
        {"hp12", 5.0f, 0.707f, 0.0f, 0, 100.0f, 48000.0f, 448},
        {"notch12", 40000.0f, 0.7f, 0.0f, 0, 1000.0f, 96000.0f, 960},
        {"bpPeak", 1000.0f, 1.0f, 0.0f, 2, 6.0f, 44100.0f, 384},
        {"lpShelf", 200.0f, 0.707f, 0.0f, 2, -6.0f, 44100.0f, 384},
        {"hpShelf", 4000.0f, 2.0f, 0.00005f, 2, 3.0f, 22050.0f, 192},
        {"bpPeak", 100.0f, 2.0f, 0.0f, 2, 10.0f, 500.0f, 64},  // below 6400 Hz: one batch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.keyword) + " at " + std::to_string(c.rate));
        const Kind kind = kindOf(c.keyword);
        auto plug = preparedBiquad(BiquadCase{c.keyword, c.freq, c.q, c.db, c.rate}, true);
        float p[3] = {c.freq, c.q, c.db};
        // What the filter would use at the transparent setting. While bypassed these coefficients
        // are not heard, but they are where the ramp of the fade in begins.
        const Coefs neutral = coefs(kind, p[0], p[1], p[2], c.rate);

        // Bypassed at once: untouched, silent flag left as it was.
        auto in = signal(kBatch, 41);
        auto buf = in;
        bool silent = false;
        plug->process(kBatch, false, &silent, buf.data(), buf.data());
        EXPECT_EQ(buf, in);

        // Fade in, with the coefficients ramping from the transparent setting at the same time.
        plug->setParam(c.index, c.value);
        p[c.index] = c.value;
        RefRamp ramp(neutral);
        ramp.change(coefs(kind, p[0], p[1], p[2], c.rate), normFreq(p[0], c.rate), c.rate);
        RefBiquad refL, refR;
        const int fadeBatches = c.fadeFrames / kBatch;
        // Three batches beyond the fade check that the share stays at 1 while the coefficients may
        // still be ramping.
        for (int b = 0; b < fadeBatches + 3; ++b) {
            auto l = signal(kBatch, 100 + b), r = signal(kBatch, 200 + b);
            auto wantL = l, wantR = r;
            silent = false;
            plug->process(kBatch, false, &silent, l.data(), r.data());
            const Coefs& k = ramp.advance(kBatch);
            // Share at the start and end of the batch, limited to 1 for the batches after the
            // fade. With 384 frames, batch 2 goes from 128 / 384 = 1/3 to 192 / 384 = 1/2.
            const float from = std::min(1.0f, static_cast<float>(b * kBatch) / c.fadeFrames);
            const float to = std::min(1.0f, static_cast<float>((b + 1) * kBatch) / c.fadeFrames);
            refL.block(k, wantL.data(), kBatch, from, to);
            refR.block(k, wantR.data(), kBatch, from, to);
            expectClose(l, wantL, 1e-5f, "fade in left " + std::to_string(b));
            expectClose(r, wantR, 1e-5f, "fade in right " + std::to_string(b));
        }

        // Back to transparent: fade out over the same length, then untouched.
        plug->setParam(c.index, c.index == 0 ? c.freq : c.index == 1 ? c.q : c.db);
        p[c.index] = c.index == 0 ? c.freq : c.index == 1 ? c.q : c.db;
        // `ramp` is used on, because the way back starts at the coefficients reached so far, which
        // need not be the target of the first change.
        ramp.change(neutral, normFreq(p[0], c.rate), c.rate);
        for (int b = 0; b < fadeBatches; ++b) {
            auto l = signal(kBatch, 300 + b), r = signal(kBatch, 400 + b);
            auto wantL = l, wantR = r;
            plug->process(kBatch, false, &silent, l.data(), r.data());
            const Coefs& k = ramp.advance(kBatch);
            const float from = 1.0f - static_cast<float>(b * kBatch) / c.fadeFrames;
            const float to = std::max(0.0f, 1.0f - static_cast<float>((b + 1) * kBatch) / c.fadeFrames);
            refL.block(k, wantL.data(), kBatch, from, to);
            refR.block(k, wantR.data(), kBatch, from, to);
            expectClose(l, wantL, 1e-5f, "fade out left " + std::to_string(b));
            expectClose(r, wantR, 1e-5f, "fade out right " + std::to_string(b));
        }
        // The finished fade out cleared the memories: nothing left to ring out on silence.
        std::vector<float> zeros(kBatch, 0.0f);
        buf = zeros;
        silent = true;
        plug->process(kBatch, false, &silent, buf.data(), buf.data());
        EXPECT_TRUE(silent);
        EXPECT_EQ(buf, zeros);
        for (int b = 0; b < 3; ++b) {
            in = signal(kBatch, 500 + b);
            buf = in;
            silent = false;
            plug->process(kBatch, false, &silent, buf.data(), buf.data());
            EXPECT_EQ(buf, in) << "after the fade out, batch " << b;
        }
        // Leaving again after the fade out starts from cleared memories.
        plug->setParam(c.index, c.value);
        in = signal(kBatch, 600);
        buf = in;
        plug->process(kBatch, false, &silent, buf.data(), buf.data());
        auto want = in;
        // Expected to start at the transparent coefficients although the ramp back may have been
        // longer than the fade: for the low pass at 44100 about 3295 frames against 384. The
        // finished fade out must therefore have ended the ramp too.
        RefRamp again(neutral);
        again.change(coefs(kind, c.index == 0 ? c.value : c.freq, c.index == 1 ? c.value : c.q,
                           c.index == 2 ? c.value : c.db, c.rate),
                     normFreq(c.index == 0 ? c.value : c.freq, c.rate), c.rate);
        RefBiquad fresh;
        fresh.block(again.advance(kBatch), want.data(), kBatch, 0.0f,
                    std::min(1.0f, static_cast<float>(kBatch) / c.fadeFrames));
        expectClose(buf, want, 1e-5f, "fade in again");
    }
}

// Two resonant filters whose tails last for many batches, so that an early or a missing stop can
// be told apart. The reference runs along only as long as the plug reports sound.
TEST(BiquadPlug, SilenceRingsOutThenStops)
{
    for (const auto& c : {BiquadCase{"lp12", 1000.0f, 4.0f, 0.0f, 44100.0f},
                          BiquadCase{"bpPeak", 200.0f, 8.0f, 12.0f, 48000.0f}}) {
        SCOPED_TRACE(describe(c));
        auto plug = preparedBiquad(c, true);
        const Coefs k = coefs(kindOf(c.keyword), c.freq, c.q, c.db, c.rate);
        std::vector<float> zeros(kBatch, 0.0f);

        auto l = zeros, r = zeros;
        bool silent = true;
        plug->process(kBatch, false, &silent, l.data(), r.data());
        EXPECT_TRUE(silent);
        EXPECT_EQ(l, zeros);

        RefBiquad refL, refR;
        l = signal(kBatch, 51, 1.0f);
        r = signal(kBatch, 52, 1.0f);
        auto wantL = l, wantR = r;
        silent = false;
        plug->process(kBatch, false, &silent, l.data(), r.data());
        refL.block(k, wantL.data(), kBatch);
        refR.block(k, wantR.data(), kBatch);
        int ringing = 0;
        for (; ringing < 1000; ++ringing) {
            l = r = wantL = wantR = zeros;
            silent = true;
            plug->process(kBatch, false, &silent, l.data(), r.data());
            if (silent) {
                EXPECT_EQ(l, zeros);
                // The plug may stop only when the output memories of both channels together are
                // negligible. Checking one channel would miss a tail cut off in the other.
                EXPECT_LE(refL.outputMemory() + refR.outputMemory(), 1e-5f);
                break;
            }
            refL.block(k, wantL.data(), kBatch);
            refR.block(k, wantR.data(), kBatch);
            expectClose(l, wantL, 1e-5f, "left tail");
            expectClose(r, wantR, 1e-5f, "right tail");
        }
        // For the low pass the tail shrinks to about 0.32 of its size per batch (64 * 0.0177 =
        // 1.14, exp(-1.14)), so more than three batches must ring, and 1000 are far more than
        // needed.
        EXPECT_GT(ringing, 3);
        EXPECT_LT(ringing, 1000);
    }
}

// Bypass leaves the audio alone while the memories decay on zeros, so that the filter resumes
// without replaying an old tail; a bypassed plug still reports its decaying memory as sound.
TEST(BiquadPlug, BypassKeepsTheAudioAndLetsTheMemoryDecay)
{
    const BiquadCase c{"lp12", 700.0f, 8.0f, 0.0f, 44100.0f};  // resonant: a long tail
    const Coefs k = coefs(LowPass, c.freq, c.q, c.db, c.rate);
    auto plug = preparedBiquad(c, false);
    RefBiquad ref;
    auto buf = signal(kBatch, 61, 1.0f), want = buf;
    bool silent = false;
    plug->process(kBatch, false, &silent, buf.data(), buf.data());
    ref.block(k, want.data(), kBatch);

    std::vector<float> zeros(kBatch, 0.0f);
    buf = zeros;
    silent = true;
    // Bypassed with silent input: the buffer stays zero, yet the flag must come back false because
    // the memory is still ringing inside.
    plug->process(kBatch, true, &silent, buf.data(), buf.data());
    EXPECT_EQ(buf, zeros);
    EXPECT_FALSE(silent);
    want = zeros;
    ref.block(k, want.data(), kBatch);

    const auto dry = signal(kBatch, 62);
    buf = dry;
    silent = false;
    plug->process(kBatch, true, &silent, buf.data(), buf.data());
    EXPECT_EQ(buf, dry);
    // The reference is fed zeros and not the dry signal, since a bypassed plug must not take the
    // passing audio into its memory.
    want = zeros;
    ref.block(k, want.data(), kBatch);

    buf = signal(kBatch, 63);
    want = buf;
    plug->process(kBatch, false, &silent, buf.data(), buf.data());
    // Full share from the first frame: coming back from this bypass involves no cross-fade, unlike
    // leaving the transparent one.
    ref.block(k, want.data(), kBatch);
    expectClose(buf, want, 1e-5f, "after bypass");

    // A change while bypassed cuts the ramp and clears the memories.
    plug->setParam(0, 2500.0f);
    buf = dry;
    // This bypassed batch is part of the check: the change is picked up here, so the next batch
    // must use the 2500 Hz coefficients at full strength and from empty memories.
    plug->process(kBatch, true, &silent, buf.data(), buf.data());
    EXPECT_EQ(buf, dry);
    buf = signal(kBatch, 64);
    want = buf;
    plug->process(kBatch, false, &silent, buf.data(), buf.data());
    RefBiquad fresh;
    fresh.block(coefs(LowPass, 2500.0f, c.q, c.db, c.rate), want.data(), kBatch);
    expectClose(buf, want, 1e-5f, "after a bypassed change");
}

TEST(FilterPlugs, NamesRangesAndTexts)
{
    struct Param {
        const char* keyword;
        const char* name;
        int found;  // findParam's answer
        int index;  // for range and text
        float min, max;
        float value;
        const char* text;
    };
    const Param params[] = {
        {"lp6", "freq", 0, 0, 20.0f, 20000.0f, 1234.56f, "1235"},
        {"hp6", "freq", 0, 0, 20.0f, 20000.0f, 20.4f, "20"},
        {"lp12", "freq", 0, 0, 20.0f, 20000.0f, 999.5f, "1000"},
        {"lp12", "q", 1, 1, 0.01f, 10000.0f, 0.707f, "0.71"},
        {"lp12", "db", -1, 2, -100.0f, 100.0f, -3.456f, "-3.46"},
        {"bp12", "db", -1, 2, -100.0f, 100.0f, 0.0f, "0.00"},
        {"notch12", "Q", -1, 1, 0.01f, 10000.0f, 2.0f, "2.00"},
        {"bpPeak", "db", 2, 2, -100.0f, 100.0f, 6.0f, "6.00"},
        {"lpShelf", "db", 2, 2, -100.0f, 100.0f, -12.25f, "-12.25"},
        {"hpShelf", "db", 2, 2, -100.0f, 100.0f, 0.125f, "0.12"},
        {"hpShelf", "freq ", -1, 0, 20.0f, 20000.0f, 20000.0f, "20000"},
    };
    for (const auto& p : params) {
        SCOPED_TRACE(std::string(p.keyword) + " " + p.name);
        auto plug = makePlug(p.keyword);
        // Names must match exactly: "Q" and "freq " with a trailing blank are not found. "db" is
        // found by name only for the peak and the shelves, although index 2 has a range and a text
        // on the other biquads too.
        EXPECT_EQ(plug->findParam(p.name), p.found);
        const bool onePole = std::string(p.keyword).back() == '6';
        EXPECT_EQ(plug->getNumParams(), onePole ? 1 : 3);
        EXPECT_EQ(plug->getNumFeedbacks(), 0);
        EXPECT_EQ(plug->isStereo(), !onePole);
        // Starts at -1, which is no limit in the table, so a range call that writes nothing fails
        // the comparison.
        float lo = -1.0f, hi = -1.0f;
        plug->getParamRange(p.index, &lo, &hi);
        EXPECT_EQ(lo, p.min);
        EXPECT_EQ(hi, p.max);
        std::string text;
        EXPECT_TRUE(plug->getParamText(p.index, p.value, text));
        // The expected texts have no decimals for a frequency and two for the others. 0.125 is
        // exact in binary and lies halfway, and it is expected as "0.12", rounded to the even
        // digit.
        EXPECT_EQ(text, p.text);
    }
    // The one-pole answers for any index; the biquad knows three parameters only.
    auto lp6 = makePlug("lp6");
    // A marker text: it shows below whether a refused call has left the caller's string alone.
    std::string text = "kept";
    EXPECT_TRUE(lp6->getParamText(7, 50.0f, text));
    EXPECT_EQ(text, "50");
    auto bq = makePlug("bpPeak");
    text = "kept";
    EXPECT_FALSE(bq->getParamText(5, 1.0f, text));
    EXPECT_EQ(text, "kept");
    float lo = 3.0f, hi = 4.0f;
    // An unknown index must leave both outputs as they were, hence the odd starting values 3 and
    // 4.
    bq->getParamRange(5, &lo, &hi);
    EXPECT_EQ(lo, 3.0f);
    EXPECT_EQ(hi, 4.0f);
    // Kind numbers outside the known ones must yield a null pointer and not some default filter.
    // For the biquads the last valid one is 6.
    EXPECT_EQ(createLHP6Plug(2), nullptr);
    EXPECT_EQ(createBiQuadPlug(7), nullptr);
}

// Shelves and peaks over the whole row range, extremes included, at low corners and high rates:
// the poles of the coefficients the plug settles on lie inside the unit circle (checked exactly
// on the float values), and half a second of noise through the plug stays finite and far from
// overflow.
TEST(BiquadPlug, ShelvesAndPeaksStayStableOverTheWholeRange)
{
    const struct {
        const char* keyword;
        int kind;
    } kinds[] = {{"bpPeak", 4}, {"lpShelf", 5}, {"hpShelf", 6}};
    const float freqs[] = {20.0f, 21.0f, 25.0f, 40.0f, 60.0f, 100.0f, 1000.0f, 20000.0f};
    const float qs[] = {0.01f, 0.1f, 0.707f, 10.0f, 1000.0f, 10000.0f};
    const float dbs[] = {-100.0f, -60.0f, -20.0f, 20.0f, 60.0f, 100.0f};
    const float rates[] = {44100.0f, 96000.0f, 192000.0f};
    int unstable = 0;
    for (float rate : rates)
        for (const auto& k : kinds)
            for (float freq : freqs)
                for (float q : qs)
                    for (float db : dbs) {
                        float c[5];
                        biquadPlugCoefficients(k.kind, freq, q, db, rate, c);
                        const double a1 = c[0], a2 = c[1];
                        // The stability triangle for a second-order denominator. A double pole at
                        // 1, a1 = -2 and a2 = 1, gives 1 - 2 + 1 = 0 and fails. Double precision
                        // keeps the sums from rounding away the small distance that low corners at
                        // high rates leave.
                        const bool polesInside = a2 < 1.0 && 1.0 + a1 + a2 > 0.0 && 1.0 - a1 + a2 > 0.0;

                        auto plug = makePlug(k.keyword);
                        plug->setParam(0, freq);
                        plug->setParam(1, q);
                        plug->setParam(2, db);
                        plug->prepare(rate, kBatch, false);
                        unsigned state = 1;
                        bool finite = true;
                        float peak = 0.0f;
                        alignas(16) float buf[kBatch];
                        // Half a second in whole batches: at 44100 this is 344 batches, or 22016
                        // frames.
                        for (int b = 0; b < static_cast<int>(rate) / (2 * kBatch); ++b) {
                            for (int i = 0; i < kBatch; ++i) {
                                state = state * 1664525u + 1013904223u;
                                // The very first sample is a full-scale impulse, followed by noise
                                // within 0.1, so each filter gets a hard kick as well as a lasting
                                // excitation.
                                buf[i] = b == 0 && i == 0 ? 1.0f
                                                          : static_cast<float>(state >> 8) / 16777216.0f * 0.2f - 0.1f;
                            }
                            bool silent = false;
                            plug->process(kBatch, false, &silent, buf, buf);
                            for (int i = 0; i < kBatch; ++i) {
                                finite = finite && std::isfinite(buf[i]);
                                peak = std::max(peak, std::fabs(buf[i]));
                            }
                        }
                        // Counts every failing combination of the 2592 but prints only the first
                        // 20. The increment stands behind the && so that good combinations do not
                        // count; the final check on the total still fails when messages were held
                        // back.
                        if ((!polesInside || !finite || !(peak < 1e12f)) && ++unstable <= 20)
                            ADD_FAILURE() << k.keyword << " " << freq << " Hz Q " << q << " " << db << " dB at " << rate
                                          << ": a1 " << a1 << " a2 " << a2 << ", output peak " << peak;
                    }
    EXPECT_EQ(unstable, 0);
}

// Out-of-range, infinite and NaN settings, extreme and unusable rates, and settings moving
// between batches never give anything but finite output.
TEST(FilterPlugs, BadSettingsAndRatesStayFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float badValues[] = {nan, inf, -inf, -1e30f, 1e30f, 0.0f, -5.0f, 1e-30f, 25000.0f};
    // Besides the two extreme but usable rates there are zero, negative, NaN, infinite and tiny
    // ones, which lead to divisions by zero or NaN ratios if they are used unchecked.
    const float rates[] = {500.0f, 500000.0f, 0.0f, -44100.0f, nan, inf, 1.0f};
    const char* keywords[] = {"lp6", "hp6", "lp12", "bp12", "hp12", "notch12", "bpPeak", "lpShelf", "hpShelf"};
    for (const char* keyword : keywords) {
        for (float rate : rates) {
            SCOPED_TRACE(std::string(keyword) + " at " + std::to_string(rate));
            auto plug = makePlug(keyword);
            plug->setParam(0, 1000.0f);
            plug->prepare(rate, kBatch, true);
            const int params = plug->getNumParams();
            int batch = 0;
            // Each parameter is left at its sane value when its turn is over, so the bad values of
            // the next one meet 700 Hz and then Q 2, not leftovers of earlier bad settings.
            for (int index = 0; index < params; ++index) {
                for (float value : badValues) {
                    plug->setParam(index, value);
                    // Three batches per value, so that not only the first step of a ramp or fade
                    // is checked but also what follows from its memories. The running `batch`
                    // gives each one a new signal.
                    for (int b = 0; b < 3; ++b, ++batch) {
                        auto l = signal(kBatch, batch, 1.0f), r = signal(kBatch, batch + 1, 1.0f);
                        bool silent = false;
                        plug->process(kBatch, false, &silent, l.data(), r.data());
                        // ASSERT ends the test at the first failure, since a NaN that has entered
                        // a recursive filter tends to stay and would make each later value fail as
                        // well.
                        ASSERT_TRUE(allFinite(l.data(), kBatch) && allFinite(r.data(), kBatch))
                            << "param " << index << " value " << value << " batch " << b;
                    }
                    // A sane value in between, so that every bad one starts a ramp and a fade.
                    plug->setParam(index, index == 0 ? 700.0f : index == 1 ? 2.0f : 5.0f);
                    auto l = signal(kBatch, batch, 1.0f);
                    bool silent = false;
                    plug->process(kBatch, false, &silent, l.data(), l.data());
                    ASSERT_TRUE(allFinite(l.data(), kBatch)) << "param " << index << " after " << value;
                }
            }
        }
    }
}

}  // namespace
