#pragma once
// Small per-sample DSP records shared by effect blocks, sound sources, the
// sampler and the plug-in wrapper: a state-variable filter, one-pole
// coefficients, an oscillator with its waveforms, a stepped ramp, a slew
// limiter and the latency conversion. None allocates or locks.
//
// Header-only: users outside the effect-block library (block graph, wrapper)
// include it without a link dependency.
#include <atomic>
#include <cmath>
#include <cstdint>

// Added to and taken from a filter state so that no denormal survives.
inline float guardDenormal(float v) { return (v + 0.0001f) - 0.0001f; }

// ---------------------------------------------------------------------------
// State-variable filter, run twice per sample (2x oversampling).

// The coefficient record; one sState per channel.
struct cStateVariableFilter {
    float freq = -1.0f;       // normalised frequency last set
    float maxFreq = 0.5f;     // upper clamp of setFrequency
    float resonance = 1.0f;   // last resonance / damping input
    float fLimit = 2.0f;      // 2 - f
    float f = 0.0f;
    float q = 1.0f;           // damping in use

    struct sState {
        float low = 0.0f;
        float band = 0.0f;
        float high = 0.0f;
        float notch = 0.0f;
    };

    cStateVariableFilter() = default;
    cStateVariableFilter(float maxFrequency, float damping)
        : maxFreq(maxFrequency), resonance(damping), q(damping) {}

    // Uses the damping in `resonance` (set by the owner).
    void setFrequency(float x) {
        if (x == freq)
            return;
        x = x > 0.0f ? (x < maxFreq ? x : maxFreq) : 0.0f;  // NaN -> 0
        if (x == freq)
            return;
        freq = x;
        f = 2.0f * std::sin(3.1415927f * x);
        fLimit = 2.0f - f;
        q = resonance < fLimit ? resonance : fLimit;
    }

    // The frequency coefficient depends on the damping of the previous call.
    void setFrequencyAndResonance(float x, float r) {
        if (x == freq && r == resonance)
            return;
        freq = x;
        resonance = r;
        const float s = std::sin(3.1415927f * x);
        const float c = std::cos(3.1415927f * x);
        f = std::sqrt(2.0f * s * (1.0f - c) / ((1.0f - c) * q + s));
        if (f != f)  // frequency 0: the filter stands still rather than turning NaN
            f = 0.0f;
        fLimit = 2.0f - f;
        const float d = r / s * f;
        q = d < fLimit ? d : fLimit;
    }

    // Two passes on the same input; returns the low-pass output.
    static float process(sState& st, const cStateVariableFilter& c, float x) {
        for (int pass = 0; pass < 2; ++pass) {
            st.low = st.low + c.f * st.band;
            st.notch = x - c.q * st.band;
            st.high = st.notch - st.low;
            st.band = c.f * st.high + st.band;
            st.band = st.band + 0.0001f - 0.0001f;  // flushes denormals
        }
        return st.low;
    }
};

// ---------------------------------------------------------------------------
// One-pole coefficients. Low-pass: y = a*x + c*y. High-pass:
// y = b*(x - xPrevious) + c*y. The states live with the user.
struct cOnePole {
    float cutoff = -1.0f;  // normalised, last set
    float maxCutoff = 0.5f;
    float a = 1.0f;  // 1 - c
    float b = 1.0f;  // (1 + c) / 2
    float c = 0.0f;  // pole

    void setCutoff(float x) {
        if (x == cutoff)
            return;
        x = x > 0.0f ? (x < maxCutoff ? x : maxCutoff) : 0.0f;  // NaN -> 0
        if (x == cutoff)
            return;
        cutoff = x;
        c = std::exp(-6.2831855f * cutoff);
        a = 1.0f - c;
        b = (1.0f + c) / 2.0f;
    }
};

// ---------------------------------------------------------------------------
// Oscillator waveforms: phase x in [0, 1), state = two floats owned by the
// oscillator.
using tLfoWaveform = float (*)(float x, float* state);

namespace LfoDetail {
// Approximates cos(2*pi*u) for |u| <= 0.25.
inline float cosPoly(float u) {
    return ((u * u * 57.341507f - 19.564743f) * u * u + 0.9988062f);
}

// A private 15-bit generator (0..32767): the platform rand() has another
// range. Shared by all oscillators; updates from several threads may overlap,
// which only costs randomness, never correctness.
inline std::atomic<uint32_t> gRandomState{0x2545F491u};

inline int random15() {
    const uint32_t s = gRandomState.load(std::memory_order_relaxed) * 214013u + 2531011u;
    gRandomState.store(s, std::memory_order_relaxed);
    return static_cast<int>((s >> 16) & 0x7FFFu);
}

inline float randomBipolar() {
    return static_cast<float>(random15()) * (2.0f / 32767.0f) - 1.0f;
}
}  // namespace LfoDetail

// Restarts the generator behind waveRandom and waveSampleAndHold.
inline void seedWaveRandom(uint32_t seed) {
    LfoDetail::gRandomState.store(seed, std::memory_order_relaxed);
}

inline float waveSine(float x, float*) {
    if (x < 0.5f)
        return LfoDetail::cosPoly(x - 0.25f) * 1.0011952f;
    return LfoDetail::cosPoly(x - 0.75f) * -1.0011952f;
}

inline float waveCosine(float x, float*) {
    if (x < 0.25f)
        return LfoDetail::cosPoly(x) * 1.0011952f;
    if (x < 0.5f)
        return LfoDetail::cosPoly(0.5f - x) * -1.0011952f;
    if (x < 0.75f)
        return LfoDetail::cosPoly(x - 0.5f) * -1.0011952f;
    return LfoDetail::cosPoly(1.0f - x) * 1.0011952f;
}

inline float waveNegCosine(float x, float* s) { return -waveCosine(x, s); }
inline float waveTriangle(float x, float*) { return (x >= 0.5f ? x - 0.75f : 0.25f - x) * 4.0f; }
inline float waveTriangleInv(float x, float*) { return (x >= 0.5f ? 0.75f - x : x - 0.25f) * 4.0f; }
inline float waveSquare(float x, float*) { return x >= 0.5f ? -1.0f : 1.0f; }
inline float waveSquareInv(float x, float*) { return x >= 0.5f ? 1.0f : -1.0f; }
inline float waveSawDown(float x, float*) { return (0.5f - x) * 2.0f; }
inline float waveSawUp(float x, float*) { return (x - 0.5f) * 2.0f; }

inline float waveStep3(float x, float*) {
    if (x < 0.333f)
        return 1.0f;
    if (x < 0.667f)
        return 0.0f;
    return -1.0f;
}
inline float waveStep3Inv(float x, float* s) { return -waveStep3(x, s); }

inline float waveStep4(float x, float*) {
    if (x < 0.25f)
        return 1.0f;
    if (x < 0.5f)
        return 0.33f;
    if (x < 0.75f)
        return -0.33f;
    return -1.0f;
}
inline float waveStep4Inv(float x, float* s) { return -waveStep4(x, s); }

inline float waveStep6(float x, float*) {
    if (x < 0.167f)
        return 1.0f;
    if (x < 0.333f)
        return 0.6f;
    if (x < 0.5f)
        return 0.2f;
    if (x < 0.667f)
        return -0.2f;
    if (x < 0.833f)
        return -0.6f;
    return -1.0f;
}
inline float waveStep6Inv(float x, float* s) { return -waveStep6(x, s); }

// A new random value -1..1 on every call.
inline float waveRandom(float, float*) { return LfoDetail::randomBipolar(); }

// state = {lastPhase, held}: a new random value each time the phase wraps.
inline float waveSampleAndHold(float x, float* state) {
    if (!(x >= state[0]))
        state[1] = LfoDetail::randomBipolar();
    state[0] = x;
    return state[1];
}

// ---------------------------------------------------------------------------
// Oscillator. increment = frequency * inverseRate whenever either changes.
struct cLfo {
    tLfoWaveform waveform = waveSine;
    float state[2] = {-0.5f, 0.0f};
    float phase = 0.0f;  // [0, 1)
    float increment = 20.0f / 44100.0f;
    float frequency = 20.0f;
    float inverseRate = 1.0f / 44100.0f;

    float next() {
        const float v = waveform(phase, state);
        phase = wrap(phase + increment);
        return v;
    }

    void setPhase(float x) { phase = wrap(x); }

    void setFrequency(float hz) {
        frequency = hz;
        increment = hz * inverseRate;
    }

private:
    // Subtracts (adds) 1 while out of [0, 1); values far outside are reduced
    // with floor so a huge phase can never spin, and NaN restarts at 0.
    static float wrap(float p) {
        if (p >= 1.0f) {
            p -= 1.0f;
            if (p >= 1.0f)
                p -= std::floor(p);
        } else if (p < 0.0f) {
            p += 1.0f;
            if (p < 0.0f)
                p -= std::floor(p);
        } else if (p != p) {
            return 0.0f;
        }
        return (p >= 0.0f && p < 1.0f) ? p : 0.0f;
    }
};

// ---------------------------------------------------------------------------
// Stepped ramp: a new target is reached in steps + 1 calls (more, of maxStep
// each, when the step would exceed maxStep); steps below minStep jump.
struct cLinearRamp {
    float start = 0.0f;
    float target = 0.0f;
    float current = 0.0f;
    float step = 0.0f;
    float maxStep = 1000000.0f;
    float minStep = 0.0001f;
    int steps = 64;
    int count = 0;
    int index = -1;  // < 0: not started; the first call jumps

    // Writes this call's value to *out; true when it differs from the last.
    bool setTarget(float* out, float x) {
        const float previous = current;
        float o;
        if (index < 0) {
            start = target = current = x;
            count = index = 0;
            o = x;
        } else if (x != target) {
            start = current;
            target = x;
            const float diff = x - start;
            if (diff == 0.0f) {
                count = index = 0;
                o = x;
            } else {
                count = steps;
                step = diff / static_cast<float>(steps + 1);
                if (std::fabs(step) > maxStep) {
                    step = diff < 0.0f ? -maxStep : maxStep;
                    const float n = std::floor(diff / step);
                    count = n < 2.0e9f ? static_cast<int>(n) : 2000000000;
                }
                index = 0;
                if (std::fabs(step) >= minStep) {
                    if (count <= 0) {
                        o = x;
                    } else {
                        index = 1;
                        o = start + step;
                    }
                } else {
                    count = 0;
                    o = x;
                }
            }
        } else if (index >= count) {
            o = x;
        } else {
            index += 1;
            o = start + static_cast<float>(index) * step;
        }
        *out = o;
        current = o;
        return previous != o;
    }
};

// ---------------------------------------------------------------------------
// Slew limiter. Values are held multiplied by 16384; users read
// state / 16384. Users set factor = 1 - exp(-pi * K * maxStep), threshold
// 0.016384 and maxStep from the sample rate; setting first again makes the
// next value be taken at once.
struct cSlewLimiter {
    float threshold = 0.0f;
    float state = 0.0f;
    float factor = 1.0f;
    float maxStep = 1.0f;
    bool first = true;

    bool process(float* st, float x) {
        x = x * 16384.0f;
        if (first) {
            first = false;
            *st = x;
            return false;
        }
        if (x == *st)
            return false;
        const float d = (x - *st) * factor;
        const float ad = std::fabs(d);
        if (ad >= threshold)
            *st = *st + (d < 0.0f ? -1.0f : 1.0f) * (ad < maxStep ? ad : maxStep);
        else
            *st = x;
        return false;
    }
};

// ---------------------------------------------------------------------------
// A latency setting in samples: value >= 0 counts seconds; a negative value
// counts -value batches when -value >= 1, else -value seconds, and the negative
// forms are rounded up to whole batches. Out-of-range input (NaN, huge) stays
// within 0 .. 2^30 samples.
inline int latencyToSamples(float value, float sampleRate, int batch) {
    auto toInt = [](float v) -> int {
        if (!(v > 0.0f))
            return 0;
        if (v >= 1073741824.0f)
            return 1073741824;
        return static_cast<int>(v);
    };
    if (value >= 0.0f)
        return toInt(value * sampleRate + 0.5f);
    if (value != value)
        return 0;
    if (batch < 1)
        batch = 1;
    const float v = -value;
    const int samples = v >= 1.0f ? toInt(v * static_cast<float>(batch) + 0.5f)
                                  : toInt(v * sampleRate + 0.5f);
    const long long rounded =
        static_cast<long long>(batch) * ((static_cast<long long>(samples) + batch - 1) / batch);
    return rounded < 1073741824LL ? static_cast<int>(rounded) : 1073741824;
}
