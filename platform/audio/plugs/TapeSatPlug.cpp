// The tape saturator: a soft cubic clipper after two optional band treatments. The low band is
// taken out and put back through a saturating envelope ("warmth"); the high band is squeezed by
// a level-dependent curve read from a shared table. Processing is per sample.
#include "TapeSatPlug.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

#include <emmintrin.h>

#include "FiniteSample.h"

namespace {

constexpr int kCurveCount = 17;
// Lookups stop at position 4094, so the neighbour read for interpolation is at most entry 4095,
// the last one.
constexpr int kCurveSize = 4096;
// Used as a plain sample count at any rate, so the hold gets shorter in time as the rate rises.
constexpr int kHoldSamples = 11025;  // a quarter of a second at the reference rate
constexpr float kDenormalGuard = 1e-6f;

// Curve j bends the level by (k/64)^(0.5946^(j/15)); filled once per process.
float gCurves[kCurveCount][kCurveSize];
// Plugs created at the same time on different threads wait here until the shared table is
// complete.
std::once_flag gCurvesOnce;

void fillCurves()
{
    std::call_once(gCurvesOnce, [] {
        for (int j = 0; j < kCurveCount; ++j) {
            // The exponent falls from 1 for curve 0, a straight line, to 0.5946 for curve 15.
            // Every curve passes through 1 at k = 64; at k = 256 curve 0 gives 4 and curve 15
            // about 2.28.
            const double e = std::pow(0.5946, j / 15.0);
            for (int k = 0; k < kCurveSize; ++k)
                gCurves[j][k] = static_cast<float>(std::pow(k / 64.0, e));
        }
    });
}

// Order must match the enum below. The last name, "G.R.", lies beyond the stored parameters, so
// setParam ignores its index.
const char* const kParamNames[9] = {"Drive",    "LowStatus", "LowFreq", "LowWarmth", "HighStatus",
                                    "HighFreq", "HighComp",  "Bias",    "G.R."};

enum : int {
    kDrive = 0,
    kLowStatus = 1,
    kLowFreq = 2,
    kLowWarmth = 3,
    kHighStatus = 4,
    kHighFreq = 5,
    kHighComp = 6,
    kBias = 7,
    kStored = 8,
};

// A first-order section: y = (x ± x1)·c1 ∓ c2·y1 (low-pass adds, high-pass subtracts).
struct cOnePole {
    float c1 = 0.0f, c2 = 0.0f;
    float x1 = kDenormalGuard, y1 = kDenormalGuard;

    // k is tan(pi * corner / rate) and must be above 0. The coefficients give a gain of 1 at 0 Hz;
    // with k = 1 they are 0.5 and 0, so the output is the mean of the last two inputs.
    void setLowPass(double k)
    {
        const double c = 1.0 / (1.0 / k + 1.0);
        c1 = static_cast<float>(c);
        c2 = static_cast<float>((1.0 - 1.0 / k) * c);
    }
    // Takes the same k, but c2 has the opposite sign to the low-pass one, which is why the run
    // formula adds it. Constant input fades to 0 and the gain at half the sample rate is 1.
    void setHighPass(double k)
    {
        const double c = 1.0 / (k + 1.0);
        c1 = static_cast<float>(c);
        c2 = static_cast<float>((1.0 - k) * c);
    }
    void clear() { x1 = y1 = kDenormalGuard; }
};

// low1 and low2 run in series to extract the low band, low3 smooths what is put back, and high1
// and high2 in series extract the high band. lowEnv follows the signed low band, highEnv the
// magnitude of the high band.
struct cChannel {
    float lowEnv = 0.0f, highEnv = 0.0f;
    cOnePole low1, low3, low2, high1, high2;
};

// What the sample loop reads but never changes; kept up to date as parameters and the rate change
// so that a call computes no powers.
struct cCallConstants {
    // Fractions of the remaining distance covered per sample, so they lie between 0 and 1.
    float lowFall = 0.5f, attack = 0.0f, release = 0.0f, meterRelease = 0.0f;
    const float* curve = gCurves[0];
    float highGain = 1.0f, bias = 1.0f, inverseBias = 1.0f;
    float driveTarget = 0.5f, makeupTarget = 1.0f, warmthTarget = 0.39f;
    bool lowOn = true, highOn = true;
};

// Everything the sample loop changes. A call works on a local copy so that the compiler can keep
// it in registers instead of reloading it after every store into the audio buffers.
struct cRunState {
    // The filter coefficients live here beside the memories, so setLowCoefficients and
    // setHighCoefficients write into this state, not into the constants.
    cChannel channels[2];
    float driveState = 0.5f, makeupState = 1.0f, warmthState = 0.39f;
    // Ratio of clipped to unclipped level; 1 means no reduction.
    float meter = 1.0f;
    // None of the three may be 0: a word at 0 stays there under the shifts and XORs of nextNoise.
    uint32_t s1 = 592, s2 = 153768, s3 = 1526;
    // Samples left before the output is muted; runFrames refills it whenever input or output is
    // loud enough.
    int holdCounter = 0;
};

#define TAPE_INLINE __attribute__((always_inline)) inline

// A tiny random offset per frame keeps the filters away from denormal numbers.
TAPE_INLINE float nextNoise(cRunState& st)
{
    // Each word moves left and refills its freed low bits from two of its own higher positions.
    // The masks match the shifts: 13, 20 and 17 bits.
    st.s1 = (((st.s1 >> 6) ^ (st.s1 >> 15)) & 0x1fffu) ^ (st.s1 << 13);
    st.s2 = (((st.s2 >> 7) ^ (st.s2 >> 9)) & 0xfffffu) ^ (st.s2 << 20);
    st.s3 = (((st.s3 >> 8) ^ (st.s3 >> 14)) & 0x1ffffu) ^ (st.s3 << 17);
    // The XOR of the three words is scaled by 2^-32 to 0..1, stretched to -1..1 and then reduced
    // to about 1e-17, far below audibility.
    return (static_cast<float>(st.s1 ^ st.s2 ^ st.s3) * 2.3283064365e-10f * 2.0f - 1.0f) * 1e-17f;
}

// Steps towards the targets so that parameter changes do not click. Warmth and makeup cover 1/64
// of the distance per frame and drive 1/32, so after 64 and 32 frames about 36% is left. This also
// runs on muted frames.
TAPE_INLINE void smooth(cRunState& st, float n, const cCallConstants& k)
{
    st.warmthState += (k.warmthTarget - st.warmthState) / 64.0f + n;
    st.makeupState += (k.makeupTarget - st.makeupState) / 64.0f + n;
    st.driveState += (k.driveTarget - st.driveState) / 32.0f + n;
}

// The two channels ride side by side in the low lanes of a vector (lane 0 left, lane 1 right); a
// mono buffer fills both lanes with the same sample. The vector operations round exactly as the
// scalar ones would, so the lanes never drift apart.
TAPE_INLINE __m128 lanes(float l, float r) { return _mm_setr_ps(l, r, 0.0f, 0.0f); }
TAPE_INLINE float lane0(__m128 v) { return _mm_cvtss_f32(v); }
TAPE_INLINE float lane1(__m128 v) { return _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1)); }
TAPE_INLINE __m128 magnitude(__m128 v) { return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff))); }
// Picks bit by bit, so mask lanes must be all ones or all zeros, as the comparisons give them.
// Both candidates are computed in any case.
TAPE_INLINE __m128 choose(__m128 mask, __m128 yes, __m128 no)
{
    return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}

// One filter's memories for both channels and its coefficients (the same on both).
struct cPolePair {
    __m128 c1, c2, x1, y1;
    // Coefficients come from a alone; the setters write the same values to both channels.
    TAPE_INLINE cPolePair(const cOnePole& a, const cOnePole& b)
        : c1(_mm_set1_ps(a.c1)), c2(_mm_set1_ps(a.c2)), x1(lanes(a.x1, b.x1)), y1(lanes(a.y1, b.y1))
    {
    }
    TAPE_INLINE __m128 lowPass(__m128 x)
    {
        const __m128 y = _mm_sub_ps(_mm_mul_ps(_mm_add_ps(x, x1), c1), _mm_mul_ps(c2, y1));
        x1 = x;
        y1 = y;
        return y;
    }
    TAPE_INLINE __m128 highPass(__m128 x)
    {
        const __m128 y = _mm_add_ps(_mm_mul_ps(_mm_sub_ps(x, x1), c1), _mm_mul_ps(c2, y1));
        x1 = x;
        y1 = y;
        return y;
    }
    // The noise goes in after the output is formed but before it is remembered.
    TAPE_INLINE __m128 lowPass(__m128 x, __m128 n)
    {
        const __m128 y = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(_mm_add_ps(x, x1), c1), _mm_mul_ps(c2, y1)), n);
        x1 = x;
        y1 = y;
        return y;
    }
    TAPE_INLINE __m128 highPass(__m128 x, __m128 n)
    {
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_sub_ps(x, x1), c1), _mm_mul_ps(c2, y1)), n);
        x1 = x;
        y1 = y;
        return y;
    }
    // Writes back the memories only, since the coefficients do not change during a call.
    TAPE_INLINE void store(cOnePole& a, cOnePole& b) const
    {
        a.x1 = lane0(x1);
        a.y1 = lane0(y1);
        b.x1 = lane1(x1);
        b.y1 = lane1(y1);
    }
};

// The per-channel state of a call, held in registers.
struct cBands {
    cPolePair low1, low3, low2, high1, high2;
    __m128 lowEnv, highEnv;

    TAPE_INLINE cBands(const cChannel& a, const cChannel& b)
        : low1(a.low1, b.low1), low3(a.low3, b.low3), low2(a.low2, b.low2), high1(a.high1, b.high1),
          high2(a.high2, b.high2), lowEnv(lanes(a.lowEnv, b.lowEnv)), highEnv(lanes(a.highEnv, b.highEnv))
    {
    }
    TAPE_INLINE void store(cChannel& a, cChannel& b) const
    {
        low1.store(a.low1, b.low1);
        low3.store(a.low3, b.low3);
        low2.store(a.low2, b.low2);
        high1.store(a.high1, b.high1);
        high2.store(a.high2, b.high2);
        a.lowEnv = lane0(lowEnv);
        b.lowEnv = lane1(lowEnv);
        a.highEnv = lane0(highEnv);
        b.highEnv = lane1(highEnv);
    }

    // Drive, both bands and the clip for one frame; answers the clipped values and leaves the
    // unclipped ones in `p`.
    TAPE_INLINE __m128 shape(__m128& p, __m128 n, const cRunState& st, const cCallConstants& k)
    {
        p = _mm_mul_ps(p, _mm_set1_ps(st.driveState));
        if (k.lowOn) {
            // The cascade isolates the low band. Subtracting it leaves the rest in p, to which the
            // treated band is added again below.
            const __m128 l2 = low2.lowPass(low1.lowPass(p, n));
            p = _mm_sub_ps(p, l2);
            const __m128 fall = _mm_add_ps(lowEnv, _mm_mul_ps(_mm_sub_ps(l2, lowEnv), _mm_set1_ps(k.lowFall)));
            // Rises at once to a higher value and otherwise falls by a fraction: from 0.5 towards
            // 0.1 with lowFall 0.5 it goes to 0.3. The comparison is signed, so negative input
            // pulls the envelope below 0.
            lowEnv = choose(_mm_cmpgt_ps(l2, lowEnv), l2, fall);
            // Saturates: the magnitude stays below warmthState however large the envelope grows,
            // and an envelope of 5 gives half of it.
            const __m128 s = _mm_div_ps(_mm_mul_ps(lowEnv, _mm_set1_ps(st.warmthState)),
                                        _mm_add_ps(magnitude(lowEnv), _mm_set1_ps(5.0f)));
            p = _mm_add_ps(p, _mm_mul_ps(low3.lowPass(s, n), _mm_set1_ps(st.makeupState)));
        }
        if (k.highOn) {
            // Works on p after the low band was put back, so the order of the two blocks affects
            // the sound.
            const __m128 h2 = high2.highPass(high1.highPass(p, n));
            p = _mm_sub_ps(p, h2);
            const __m128 v = _mm_mul_ps(h2, _mm_set1_ps(k.highGain));
            const __m128 a = magnitude(v);
            // Attack applies while the magnitude is above the envelope, release otherwise.
            const __m128 speed = choose(_mm_cmpgt_ps(a, highEnv), _mm_set1_ps(k.attack), _mm_set1_ps(k.release));
            const __m128 g = _mm_add_ps(highEnv, _mm_mul_ps(_mm_sub_ps(a, highEnv), speed));
            highEnv = g;
            const __m128 u = _mm_mul_ps(_mm_mul_ps(g, _mm_set1_ps(0.5f)), _mm_set1_ps(k.bias));
            // Folds the unlimited range of u into table positions 0 to 4094: u = 1 lands on 2047.
            __m128 x = _mm_mul_ps(_mm_div_ps(u, _mm_add_ps(u, _mm_set1_ps(1.0f))), _mm_set1_ps(4094.0f));
            // Negative and NaN positions read the first entry (max answers its second operand then).
            x = _mm_min_ps(_mm_max_ps(x, _mm_setzero_ps()), _mm_set1_ps(4094.0f));
            const __m128i i = _mm_cvttps_epi32(x);
            const int i0 = _mm_cvtsi128_si32(i);
            const int i1 = _mm_cvtsi128_si32(_mm_srli_si128(i, 4));
            const __m128 y0 = lanes(k.curve[i0], k.curve[i1]);
            const __m128 y1 = lanes(k.curve[i0 + 1], k.curve[i1 + 1]);
            // Linear interpolation between two neighbouring entries, weighted by the fraction that
            // the cast cut off.
            const __m128 y = _mm_add_ps(y0, _mm_mul_ps(_mm_sub_ps(y1, y0), _mm_sub_ps(x, _mm_cvtepi32_ps(i))));
            // Dividing by the envelope turns the curve value into a gain for v. With curve 0 that
            // gain works out at about 1 / (1 + u): quiet highs return almost unchanged, and at u =
            // 1 they are halved.
            const __m128 scale =
                _mm_div_ps(_mm_mul_ps(_mm_mul_ps(v, _mm_set1_ps(1.0f / 32.0f)), _mm_set1_ps(k.inverseBias)), g);
            // An envelope of exactly 0 has nothing to put back (and would divide by zero).
            p = _mm_add_ps(p, _mm_and_ps(_mm_cmpgt_ps(g, _mm_setzero_ps()), _mm_mul_ps(y, scale)));
        }
        const __m128d d = _mm_cvtps_pd(p);
        const __m128d cubic = _mm_sub_pd(d, _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_set1_pd(0.15), d), d), d));
        // The cubic d - 0.15 * d^3 has its peak at 1.4907, where it equals 0.993808. Switching to
        // that constant there joins without a step or a kink; past it the cubic would fold back
        // down.
        const __m128d top = _mm_cmpge_pd(d, _mm_set1_pd(1.4907119751));
        const __m128d bottom = _mm_cmple_pd(d, _mm_set1_pd(-1.4907119751));
        // The double masks are 64 bits wide; taking the low half of each packs them into float
        // lanes 0 and 1 to match q.
        const __m128 topMask = _mm_shuffle_ps(_mm_castpd_ps(top), _mm_castpd_ps(top), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 bottomMask =
            _mm_shuffle_ps(_mm_castpd_ps(bottom), _mm_castpd_ps(bottom), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 q = choose(topMask, _mm_set1_ps(0.993808f), _mm_cvtpd_ps(cubic));
        return choose(bottomMask, _mm_set1_ps(-0.993808f), q);
    }
};

// Drops at once to a lower ratio and recovers slowly. With meterRelease 0.0001, a meter at 0.5 and
// a ratio of 1, the next value is 0.50005.
TAPE_INLINE void updateMeter(cRunState& st, float ratio, const cCallConstants& k)
{
    st.meter = ratio >= st.meter ? st.meter + (ratio - st.meter) * k.meterRelease : ratio;
}

// One kernel for both layouts: mono runs the first channel's state in both lanes, reads and writes
// one buffer and keeps only the first lane.
template <bool Stereo>
void runFrames(cRunState& st, int holdLength, int frames, float* left, float* right, const cCallConstants& k)
{
    cChannel& chL = st.channels[0];
    cChannel& chR = st.channels[Stereo ? 1 : 0];
    cBands bands(chL, chR);
    // Added to both sides of the ratio, so silence gives 1 instead of 0 divided by 0.
    const __m128 tiny = _mm_set1_ps(1e-4f);
    for (int i = 0; i < frames; ++i) {
        const float n = nextNoise(st);
        smooth(st, n, k);
        const float pl = left[i] + n;
        const float pr = Stereo ? right[i] + n : pl;
        if (std::fabs(pl) + (Stereo ? std::fabs(pr) : 0.0f) > 1e-6f)
            st.holdCounter = holdLength;
        // The hold has run out: zeros go out and the filters and envelopes stand still until input
        // above the threshold refills the counter.
        if (st.holdCounter <= 0) {
            left[i] = 0.0f;
            if (Stereo)
                right[i] = 0.0f;
            continue;
        }
        __m128 p = lanes(pl, pr);
        // shape changes p in place to the unclipped value, which the ratio below needs beside the
        // clipped one.
        const __m128 q = bands.shape(p, _mm_set1_ps(n), st, k);
        const __m128 ratio = _mm_div_ps(_mm_add_ps(magnitude(q), tiny), _mm_add_ps(magnitude(p), tiny));
        const float ql = lane0(q);
        if (Stereo) {
            const float qr = lane1(q);
            // The channel that is reduced more drives the shared meter.
            updateMeter(st, std::min(lane0(ratio), lane1(ratio)), k);
            // A ringing output also refills the hold, so the countdown proceeds only while both
            // input and output are below the threshold.
            if (std::fabs(ql) + std::fabs(qr) >= 1e-6f)
                st.holdCounter = holdLength;
            else
                --st.holdCounter;
            left[i] = ql;
            right[i] = qr;
        } else {
            updateMeter(st, lane0(ratio), k);
            if (std::fabs(ql) >= 1e-6f)
                st.holdCounter = holdLength;
            else
                --st.holdCounter;
            left[i] = ql;
        }
    }
    if (Stereo) {
        bands.store(chL, chR);
    } else {
        // In mono the second lane goes into a throwaway, so the second channel's stored state is
        // not overwritten.
        cChannel unused;
        bands.store(chL, unused);
    }
}

// setParam stores a value and deriveParam turns it into call constants or filter coefficients.
// process works on a copy of state with those constants and writes the copy back afterwards. The
// active flag links the two sides: prepare and bypass clear it, and the next process call without
// bypass then derives everything again for the current rate and refills the hold.
class cTapeSatPlug : public abcAEPlug {
public:
    cTapeSatPlug()
    {
        fillCurves();
        for (int i = 0; i < kStored; ++i)
            deriveParam(i);
        setMeterRelease();
        coefficientReset();
    }

    bool isStereo() override { return true; }
    int getNumParams() override { return 9; }
    int getNumFeedbacks() override { return 1; }

    int findParam(const std::string& name) override
    {
        for (int i = 0; i < 9; ++i)
            if (name == kParamNames[i])
                return i;
        return -1;
    }

    void getParamRange(int, float*, float*) override {}

    // Held to 0..1; NaN is ignored.
    void setParam(int index, float value) override
    {
        if (index < 0 || index >= kStored || std::isnan(value))
            return;
        params[index] = std::min(std::max(value, 0.0f), 1.0f);
        // Drive, makeup and warmth change only their targets, which the sample loop approaches;
        // the other values take effect from the next call.
        deriveParam(index);
    }

    void prepare(float rate, int, bool) override
    {
        // Clearing active is what brings in the new rate: the coefficients set here still use the
        // old one, and activate computes them again on the next process call.
        if (active) {
            coefficientReset();
            active = false;
        }
        // Written as a negated range test so that NaN fails it too and falls back to 44100.
        if (!(rate >= 20000.0f && rate <= 200000.0f))
            rate = 44100.0f;
        sampleRate = rate;
        inverseRate = 1.0f / rate;
        setMeterRelease();
    }

    void reset() override
    {
        // Sets the meter to no reduction, grants a full hold and moves the smoothed values
        // straight to their targets, so no glide from old settings is heard.
        feedback = state.meter = 1.0f;
        setHoldLength(kHoldSamples);
        clearChannels();
        resetSmoothing();
    }

    // Decibels: a ratio of 0.5 reads about -6.02. The small constant in the ratio keeps the
    // argument above 0.
    float getFeedback(int) override { return 20.0f * std::log10(feedback); }

    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (bypass) {
            // Filter and envelope memories are cleared once on entering bypass; the audio passes
            // through untouched.
            if (active) {
                coefficientReset();
                active = false;
            }
            return;
        }
        if (!active) {
            activate();
            active = true;
        }
        if ((silent && *silent) || frames <= 0)
            return;
        // The filters and envelopes feed back on themselves, so a single NaN or infinity would
        // stay in them.
        Block::clearNonFinite(left, frames);
        if (right != left)
            Block::clearNonFinite(right, frames);
        cRunState st = state;
        // Equal pointers mean a mono buffer; the stereo kernel would write both results to the
        // same place.
        if (left == right)
            runFrames<false>(st, holdLength, frames, left, left, calls);
        else
            runFrames<true>(st, holdLength, frames, left, right, calls);
        state = st;
        feedback = state.meter;
        if (silent)
            *silent = false;
    }

    virtual bool isHoldExpired() { return state.holdCounter <= 0; }
    // Sets the length and refills the running counter, so a call also unmutes the output.
    virtual void setHoldLength(int n) { holdLength = state.holdCounter = n; }

private:
    // Defaults in enum order: both bands on, corners and bias in the middle, drive, warmth and
    // compression at 0.
    float params[kStored] = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f};
    bool active = false;
    // Copy of the meter after the last call, which getFeedback reads.
    float feedback = 1.0f;
    float highCorner = 3125.0f, lowCorner = 50.0f;
    float sampleRate = 44100.0f, inverseRate = 1.0f / 44100.0f;
    cCallConstants calls;
    cRunState state;
    int holdLength = 0;

    void deriveParam(int index)
    {
        const double v = params[index];
        switch (index) {
        case kDrive:
            // From 0.5 at 0 through 8 at the middle to 128 at 1.
            calls.driveTarget = static_cast<float>(std::pow(256.0, v) * 0.5);
            break;
        case kLowStatus:
            calls.lowOn = params[kLowStatus] >= 0.5f;
            break;
        case kLowFreq: {
            const double w = (v + 1.0) * 0.167;
            // Moves the corner from about 62.6 Hz to about 100.2 Hz.
            lowCorner = static_cast<float>(w * w * 450.0 + 50.0);
            setLowCoefficients();
            break;
        }
        case kLowWarmth: {
            const float trim = static_cast<float>(std::pow(10.0, -0.3 * v));
            // t grows from 0.065 to 24.05, and the makeup falls against it to hold the level back.
            // Between warmth 0 and 1 the saturation amount goes from 0.39 to 144.3 while the
            // makeup target goes from about 13.2 to 0.14.
            const double t = (v * v * 36.9 + 0.1) * 0.65;
            const float makeup = static_cast<float>(10.0 / (std::pow(t, 0.65) * std::pow(10.0, 0.65)));
            calls.warmthTarget = 6.0f * static_cast<float>(t);
            calls.makeupTarget = trim * makeup;
            const double fall = 1.0 - v;
            // More warmth means a slower fall: 0.5 per sample at 0, 0.07 at 1.
            calls.lowFall = static_cast<float>(fall * fall * 0.43 + 0.07);
            break;
        }
        case kHighStatus:
            calls.highOn = params[kHighStatus] >= 0.5f;
            break;
        case kHighFreq:
            highCorner = static_cast<float>((v * v + 1.0) * 2500.0);
            setHighCoefficients();
            break;
        case kHighComp:
            calls.highGain = static_cast<float>(std::pow(0.595, v));
            // The cast truncates, so 0.5 picks curve 7 and curve 15 needs the full value 1.
            calls.curve = gCurves[std::min(std::max(static_cast<int>(15.0 * v), 0), 15)];
            break;
        case kBias:
            // From 0.25 to 4, with 1 in the middle. The inverse is applied after the lookup, so
            // bias shifts where the curve bends without scaling quiet highs.
            calls.bias = static_cast<float>(std::pow(16.0, v) * 0.25);
            calls.inverseBias = 1.0f / calls.bias;
            break;
        default:
            break;
        }
    }

    // Prewarps the corner for the filter formulas. The highest corner, 5000 Hz, at the lowest
    // accepted rate, 20000 Hz, gives tan(pi / 4) = 1, well away from the point where the tangent
    // runs off.
    double warpedCorner(float hz) const { return std::tan(M_PI * static_cast<double>(hz) / sampleRate); }

    void setLowCoefficients()
    {
        const double k = warpedCorner(lowCorner);
        const double k3 = warpedCorner(lowCorner * 1.9f);
        // Both channels must receive the same coefficients, because cPolePair reads them from the
        // first one alone.
        for (auto& ch : state.channels) {
            ch.low1.setLowPass(k);
            ch.low3.setLowPass(k3);
            ch.low2.setLowPass(k);
        }
    }

    // The high filters and the high envelope's speeds, which follow the same corner.
    void setHighCoefficients()
    {
        const double k = warpedCorner(highCorner);
        for (auto& ch : state.channels) {
            ch.high1.setHighPass(k);
            ch.high2.setHighPass(k);
        }
        const double r = inverseRate;
        // At 3125 Hz and a rate of 44100 the attack is about 0.083 and the release about 0.0017
        // per sample; a higher corner speeds up both.
        calls.attack = static_cast<float>(1.0 - std::pow(0.2929, highCorner * r));
        calls.release = static_cast<float>(1.0 - std::pow(0.2929, 0.02 * highCorner * r));
    }

    // 0.0001 at 44100 Hz and about half that at 88200, so the recovery takes the same time at any
    // rate. It needs the current inverseRate.
    void setMeterRelease() { calls.meterRelease = static_cast<float>(1.0 - std::pow(0.9999, 44100.0 * inverseRate)); }

    void clearChannels()
    {
        for (auto& ch : state.channels) {
            for (cOnePole* f : {&ch.low1, &ch.low3, &ch.low2, &ch.high1, &ch.high2})
                f->clear();
            ch.lowEnv = ch.highEnv = 0.0f;
        }
    }

    // Needs current targets, so activate derives the parameters first.
    void resetSmoothing()
    {
        state.driveState = calls.driveTarget;
        state.makeupState = calls.makeupTarget;
        state.warmthState = calls.warmthTarget;
    }

    void coefficientReset()
    {
        feedback = state.meter = 1.0f;
        setLowCoefficients();
        setHighCoefficients();
        clearChannels();
    }

    void activate()
    {
        setHoldLength(kHoldSamples);
        for (int i = 0; i < kStored; ++i)
            deriveParam(i);
        resetSmoothing();
    }
};

}  // namespace

std::shared_ptr<iAEPlug> createTapeSat() { return std::make_shared<cTapeSatPlug>(); }
