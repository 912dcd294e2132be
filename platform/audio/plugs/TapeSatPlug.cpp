// The tape saturator: a soft cubic clipper after two optional band treatments. The low band is
// taken out and put back through a saturating envelope ("warmth"); the high band is squeezed by
// a level-dependent curve read from a shared table. Processing is per sample.
#include "TapeSatPlug.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>

namespace {

constexpr int kCurveCount = 17;
constexpr int kCurveSize = 4096;
constexpr int kHoldSamples = 11025;  // a quarter of a second at the reference rate
constexpr float kDenormalGuard = 1e-6f;

// Curve j bends the level by (k/64)^(0.5946^(j/15)); filled once per process.
float gCurves[kCurveCount][kCurveSize];
std::once_flag gCurvesOnce;

void fillCurves()
{
    std::call_once(gCurvesOnce, [] {
        for (int j = 0; j < kCurveCount; ++j) {
            const double e = std::pow(0.5946, j / 15.0);
            for (int k = 0; k < kCurveSize; ++k)
                gCurves[j][k] = static_cast<float>(std::pow(k / 64.0, e));
        }
    });
}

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

    void setLowPass(double k)
    {
        const double c = 1.0 / (1.0 / k + 1.0);
        c1 = static_cast<float>(c);
        c2 = static_cast<float>((1.0 - 1.0 / k) * c);
    }
    void setHighPass(double k)
    {
        const double c = 1.0 / (k + 1.0);
        c1 = static_cast<float>(c);
        c2 = static_cast<float>((1.0 - k) * c);
    }
    void clear() { x1 = y1 = kDenormalGuard; }
};

struct cChannel {
    float lowEnv = 0.0f, highEnv = 0.0f;
    cOnePole low1, low3, low2, high1, high2;
};

// What the sample loop reads but never changes; kept up to date as parameters and the rate change
// so that a call computes no powers.
struct cCallConstants {
    float lowFall = 0.5f, attack = 0.0f, release = 0.0f, meterRelease = 0.0f;
    const float* curve = gCurves[0];
    float highGain = 1.0f, bias = 1.0f, inverseBias = 1.0f;
    float driveTarget = 0.5f, makeupTarget = 1.0f, warmthTarget = 0.39f;
    bool lowOn = true, highOn = true;
};

// Everything the sample loop changes. A call works on a local copy so that the compiler can keep
// it in registers instead of reloading it after every store into the audio buffers.
struct cRunState {
    cChannel channels[2];
    float driveState = 0.5f, makeupState = 1.0f, warmthState = 0.39f;
    float meter = 1.0f;
    uint32_t s1 = 592, s2 = 153768, s3 = 1526;
    int holdCounter = 0;
};

#define TAPE_INLINE __attribute__((always_inline)) inline

// A tiny random offset per frame keeps the filters away from denormal numbers.
TAPE_INLINE float nextNoise(cRunState& st)
{
    st.s1 = (((st.s1 >> 6) ^ (st.s1 >> 15)) & 0x1fffu) ^ (st.s1 << 13);
    st.s2 = (((st.s2 >> 7) ^ (st.s2 >> 9)) & 0xfffffu) ^ (st.s2 << 20);
    st.s3 = (((st.s3 >> 8) ^ (st.s3 >> 14)) & 0x1ffffu) ^ (st.s3 << 17);
    return (static_cast<float>(st.s1 ^ st.s2 ^ st.s3) * 2.3283064365e-10f * 2.0f - 1.0f) * 1e-17f;
}

TAPE_INLINE void smooth(cRunState& st, float n, const cCallConstants& k)
{
    st.warmthState += (k.warmthTarget - st.warmthState) / 64.0f + n;
    st.makeupState += (k.makeupTarget - st.makeupState) / 64.0f + n;
    st.driveState += (k.driveTarget - st.driveState) / 32.0f + n;
}

// Drive, both bands and the clip for one sample of one channel; answers the clipped value and the
// unclipped one in `p`.
TAPE_INLINE float shapeSample(cChannel& ch, const cRunState& st, float& p, float n, const cCallConstants& k)
{
    p *= st.driveState;
    if (k.lowOn) {
        const float l1 = (p + ch.low1.x1) * ch.low1.c1 - ch.low1.c2 * ch.low1.y1 + n;
        ch.low1.x1 = p;
        ch.low1.y1 = l1;
        const float l2 = (l1 + ch.low2.x1) * ch.low2.c1 - ch.low2.c2 * ch.low2.y1;
        ch.low2.x1 = l1;
        ch.low2.y1 = l2;
        p -= l2;
        const float e = l2 > ch.lowEnv ? l2 : ch.lowEnv + (l2 - ch.lowEnv) * k.lowFall;
        ch.lowEnv = e;
        const float s = e * st.warmthState / (std::fabs(e) + 5.0f);
        const float l3 = (s + ch.low3.x1) * ch.low3.c1 - ch.low3.c2 * ch.low3.y1 + n;
        ch.low3.x1 = s;
        ch.low3.y1 = l3;
        p += l3 * st.makeupState;
    }
    if (k.highOn) {
        const float h1 = (p - ch.high1.x1) * ch.high1.c1 + ch.high1.c2 * ch.high1.y1 + n;
        ch.high1.x1 = p;
        ch.high1.y1 = h1;
        const float h2 = (h1 - ch.high2.x1) * ch.high2.c1 + ch.high2.c2 * ch.high2.y1;
        ch.high2.x1 = h1;
        ch.high2.y1 = h2;
        p -= h2;
        const float v = h2 * k.highGain;
        const float a = std::fabs(v);
        const float g = ch.highEnv + (a - ch.highEnv) * (a > ch.highEnv ? k.attack : k.release);
        ch.highEnv = g;
        // An envelope of exactly 0 has nothing to put back (and would divide by zero).
        if (g > 0.0f) {
            const float u = g * 0.5f * k.bias;
            float x = u / (u + 1.0f) * 4094.0f;
            x = x >= 0.0f ? std::min(x, 4094.0f) : 0.0f;
            const int i = static_cast<int>(x);
            const float y = k.curve[i] + (k.curve[i + 1] - k.curve[i]) * (x - static_cast<float>(i));
            p += y * (v / 32.0f * k.inverseBias / g);
        }
    }
    const double d = p;
    const double cubic = d - 0.15 * d * d * d;
    const float q = d >= 1.4907119751 ? 0.993808f : static_cast<float>(cubic);
    return d <= -1.4907119751 ? -0.993808f : q;
}

TAPE_INLINE float gainRatio(float q, float p) { return (std::fabs(q) + 1e-4f) / (std::fabs(p) + 1e-4f); }

TAPE_INLINE void updateMeter(cRunState& st, float ratio, const cCallConstants& k)
{
    st.meter = ratio >= st.meter ? st.meter + (ratio - st.meter) * k.meterRelease : ratio;
}

// One kernel for both layouts: mono uses the first channel only and writes one buffer.
template <bool Stereo>
void runFrames(cRunState& st, int holdLength, int frames, float* left, float* right, const cCallConstants& k)
{
    for (int i = 0; i < frames; ++i) {
        const float n = nextNoise(st);
        smooth(st, n, k);
        float pl = left[i] + n;
        float pr = Stereo ? right[i] + n : 0.0f;
        if (std::fabs(pl) + std::fabs(pr) > 1e-6f)
            st.holdCounter = holdLength;
        if (st.holdCounter <= 0) {
            left[i] = 0.0f;
            if (Stereo)
                right[i] = 0.0f;
            continue;
        }
        const float ql = shapeSample(st.channels[0], st, pl, n, k);
        if (Stereo) {
            const float qr = shapeSample(st.channels[1], st, pr, n, k);
            updateMeter(st, std::min(gainRatio(ql, pl), gainRatio(qr, pr)), k);
            if (std::fabs(ql) + std::fabs(qr) >= 1e-6f)
                st.holdCounter = holdLength;
            else
                --st.holdCounter;
            left[i] = ql;
            right[i] = qr;
        } else {
            updateMeter(st, gainRatio(ql, pl), k);
            if (std::fabs(ql) >= 1e-6f)
                st.holdCounter = holdLength;
            else
                --st.holdCounter;
            left[i] = ql;
        }
    }
}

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
        deriveParam(index);
    }

    void prepare(float rate, int, bool) override
    {
        if (active) {
            coefficientReset();
            active = false;
        }
        if (!(rate >= 20000.0f && rate <= 200000.0f))
            rate = 44100.0f;
        sampleRate = rate;
        inverseRate = 1.0f / rate;
        setMeterRelease();
    }

    void reset() override
    {
        feedback = state.meter = 1.0f;
        setHoldLength(kHoldSamples);
        clearChannels();
        resetSmoothing();
    }

    float getFeedback(int) override { return 20.0f * std::log10(feedback); }

    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (bypass) {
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
        cRunState st = state;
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
    virtual void setHoldLength(int n) { holdLength = state.holdCounter = n; }

private:
    float params[kStored] = {0.0f, 1.0f, 0.5f, 0.0f, 1.0f, 0.5f, 0.0f, 0.5f};
    bool active = false;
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
            calls.driveTarget = static_cast<float>(std::pow(256.0, v) * 0.5);
            break;
        case kLowStatus:
            calls.lowOn = params[kLowStatus] >= 0.5f;
            break;
        case kLowFreq: {
            const double w = (v + 1.0) * 0.167;
            lowCorner = static_cast<float>(w * w * 450.0 + 50.0);
            setLowCoefficients();
            break;
        }
        case kLowWarmth: {
            const float trim = static_cast<float>(std::pow(10.0, -0.3 * v));
            const double t = (v * v * 36.9 + 0.1) * 0.65;
            const float makeup = static_cast<float>(10.0 / (std::pow(t, 0.65) * std::pow(10.0, 0.65)));
            calls.warmthTarget = 6.0f * static_cast<float>(t);
            calls.makeupTarget = trim * makeup;
            const double fall = 1.0 - v;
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
            calls.curve = gCurves[std::min(std::max(static_cast<int>(15.0 * v), 0), 15)];
            break;
        case kBias:
            calls.bias = static_cast<float>(std::pow(16.0, v) * 0.25);
            calls.inverseBias = 1.0f / calls.bias;
            break;
        default:
            break;
        }
    }

    double warpedCorner(float hz) const { return std::tan(M_PI * static_cast<double>(hz) / sampleRate); }

    void setLowCoefficients()
    {
        const double k = warpedCorner(lowCorner);
        const double k3 = warpedCorner(lowCorner * 1.9f);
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
        calls.attack = static_cast<float>(1.0 - std::pow(0.2929, highCorner * r));
        calls.release = static_cast<float>(1.0 - std::pow(0.2929, 0.02 * highCorner * r));
    }

    void setMeterRelease() { calls.meterRelease = static_cast<float>(1.0 - std::pow(0.9999, 44100.0 * inverseRate)); }

    void clearChannels()
    {
        for (auto& ch : state.channels) {
            for (cOnePole* f : {&ch.low1, &ch.low3, &ch.low2, &ch.high1, &ch.high2})
                f->clear();
            ch.lowEnv = ch.highEnv = 0.0f;
        }
    }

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
