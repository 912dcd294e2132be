#include "FilterPlugs.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "DspCoefficients.h"
#include "FiniteSample.h"

namespace {

constexpr float kTwoPi = 6.2831855f;

// An unusable rate falls back to 44100; an absurdly high one is capped so that the frame counts
// derived from it stay in int range.
float usableRate(float rate)
{
    if (!(rate > 0.0f) || !std::isfinite(rate))
        return 44100.0f;
    return std::min(rate, 1.0e7f);
}

std::string fixedText(float value, int decimals)
{
    char text[64];
    const auto done = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimals);
    if (done.ec != std::errc())
        return std::string();
    return std::string(text, done.ptr);
}

// ---------------------------------------------------------------------------------------------
// One-pole 6 dB/octave low or high pass on one channel; a stereo chain runs a twin for the right.
class cAELHP6Plug final : public abcAEPlug {
public:
    explicit cAELHP6Plug(int kind) : kind_(kind) { calcTarget(); }

    bool isStereo() override { return false; }
    int getNumParams() override { return 1; }
    int findParam(const std::string& name) override { return name == "freq" ? 0 : -1; }
    void getParamRange(int, float* min, float* max) override
    {
        *min = 20.0f;
        *max = 20000.0f;
    }
    bool getParamText(int, float value, std::string& out) override
    {
        out = fixedText(value, 0);
        return true;
    }

    void prepare(float sampleRate, int blockSize, bool) override
    {
        sampleRate_ = usableRate(sampleRate);
        state_ = 0.0f;
        const float frames = static_cast<float>(std::max(blockSize, 1));
        smoothCoef_ = 1.0f - std::exp(-kTwoPi * 10.0f * frames / sampleRate_);
        currentCoef_ = targetCoef_;
        calcTarget();
    }

    void setParam(int, float value) override
    {
        if (std::isnan(value))
            return;  // keeps the last usable frequency
        freq_ = value;
        calcTarget();
    }

    void process(int frames, bool bypass, bool* silent, float* left, float*) override
    {
        if (openLatched_ || bypass || (*silent && std::fabs(state_) <= 1e-6f)) {
            state_ = 0.0f;
            return;
        }
        currentCoef_ += (targetCoef_ - currentCoef_) * smoothCoef_;
        if (atOpenEnd()) {
            openLatched_ = true;
            return;
        }
        const float c = currentCoef_;
        float s = state_;
        if (kind_ == 0) {
            for (int i = 0; i < frames; ++i) {
                s = s + (Block::finiteSample(left[i]) - s) * c;
                left[i] = s;
            }
        } else {
            for (int i = 0; i < frames; ++i) {
                const float x = Block::finiteSample(left[i]);
                s = s + (x - s) * c;
                left[i] = x - s;
            }
        }
        Block::settleState(s);
        state_ = std::fabs(s) < 1e-9f ? 0.0f : s;
        *silent = false;
    }

private:
    bool atOpenEnd() const { return kind_ == 0 ? currentCoef_ > 0.9999f : currentCoef_ < 1e-5f; }

    void calcTarget()
    {
        if (kind_ == 0 && freq_ == 20000.0f) {
            targetCoef_ = 1.0f;
            return;
        }
        if (kind_ == 1 && freq_ == 20.0f) {
            targetCoef_ = 0.0f;
            return;
        }
        if (atOpenEnd())
            openLatched_ = false;
        // A negative frequency would make the coefficient grow without bound.
        const float fn = std::clamp(freq_ / sampleRate_, 0.0f, 0.49999f);
        targetCoef_ = 1.0f - std::exp(-kTwoPi * fn);
    }

    int kind_;
    float sampleRate_ = 44100.0f;
    float freq_ = 441.0f;
    float targetCoef_ = 0.0f;
    float smoothCoef_ = 1.0f - std::exp(-kTwoPi * 10.0f / 441.0f);
    float currentCoef_ = 0.0f;
    float state_ = 0.0f;
    bool openLatched_ = false;
};

// ---------------------------------------------------------------------------------------------
// Second-order filter in seven kinds. Coefficient changes ramp linearly per block; settings
// that make the filter transparent cross-fade into a bypass that skips the filter.
struct sCoefs {
    float a1, a2, b0, b1, b2;
};

struct sMemory {
    float x2 = 0.0f, x1 = 0.0f, y2 = 0.0f, y1 = 0.0f;
};

// One sample through the direct form. The stored output is rounded through a small constant
// so that a decaying tail never turns denormal; the sample itself goes out unrounded.
inline float biquadStep(const sCoefs& c, sMemory& m, float x)
{
    const float y = c.b0 * x + c.b1 * m.x1 + c.b2 * m.x2 - c.a1 * m.y1 - c.a2 * m.y2;
    m.x2 = m.x1;
    m.x1 = x;
    m.y2 = m.y1;
    m.y1 = (y + 0.0001f) - 0.0001f;
    return y;
}

inline float flushed(float v) { return std::fabs(v) < 1e-9f ? 0.0f : v; }

// Very low frequencies are held, and Q eases toward 0.707 there so the poles keep their
// distance from the unit circle.
void holdLowFrequency(float freq, float sampleRate, float* fn, float* q)
{
    *fn = freq / sampleRate;
    if (*fn > 0.49f)
        *fn = 0.49f;
    if (*fn < 4.2e-5f) {
        const float wanted = *q;
        const float pulled = wanted + (0.707f - wanted) * 0.06f;
        *q = *fn <= 3.125e-5f ? pulled : pulled + (*fn - 3.125e-5f) * 93023.27f * (wanted - pulled);
        *fn = 4.2e-5f;
    }
}

// Room that float coefficients keep from the edge of stability (a2 < 1, 1 +- a1 + a2 > 0).
constexpr double kStabilityMargin = 1.0 / 4194304.0;

bool safelyStable(const sCoefs& c)
{
    const double a1 = c.a1, a2 = c.a2;
    return a2 <= 1.0 - kStabilityMargin && 1.0 + a1 + a2 >= kStabilityMargin && 1.0 - a1 + a2 >= kStabilityMargin;
}

// Peaks and shelves at large gains and low corners put their poles closer to the unit circle
// than float arithmetic resolves (their cosine rounds to 1). There the coefficients come from
// double arithmetic, with the poles pulled just inside the safe region.
sCoefs stableShelfOrPeak(int recordKind, float fn, float q, float db)
{
    const double w = 6.283185307179586 * fn;
    double t[6] = {};
    cBiquadCoefficients::biquadTerms(recordKind, std::cos(w), std::sin(w) * 0.5 / q, std::pow(10.0, db * 0.025),
                                     static_cast<double>(q), t);
    const double a2 = std::min(t[5] / t[3], 1.0 - 2.0 * kStabilityMargin);
    const double a1 =
        std::max(std::min(t[4] / t[3], 1.0 + a2 - 2.0 * kStabilityMargin), -(1.0 + a2) + 2.0 * kStabilityMargin);
    return sCoefs{static_cast<float>(a1), static_cast<float>(a2), static_cast<float>(t[0] / t[3]),
                  static_cast<float>(t[1] / t[3]), static_cast<float>(t[2] / t[3])};
}

int recordKindOf(int kind)
{
    // The shared coefficient record numbers the shelves one above ours (its kind 5 is a
    // peaking filter with a linear gain).
    switch (kind) {
    case 5:
        return kBiquadLowShelf;
    case 6:
        return kBiquadHighShelf;
    default:
        return kind;
    }
}

sCoefs coefficientsFor(int kind, float fn, float q, float db)
{
    cBiquadCoefficients c;
    c.calculate(recordKindOf(kind), fn, q, db);
    const sCoefs plain{c.a1, c.a2, c.b0, c.b1, c.b2};
    if (kind < 4 || safelyStable(plain))
        return plain;
    return stableShelfOrPeak(recordKindOf(kind), fn, q, db);
}

class cAEBiQuadPlug final : public abcAEPlug {
public:
    explicit cAEBiQuadPlug(int kind) : kind_(kind)
    {
        calculate();
        firstCalc_ = true;  // the chain's first settings before prepare take effect at once
    }

    bool isStereo() override { return true; }
    int getNumParams() override { return 3; }
    int findParam(const std::string& name) override
    {
        if (name == "freq")
            return 0;
        if (name == "q")
            return 1;
        if (name == "db" && kind_ >= 4)
            return 2;
        return -1;
    }
    void getParamRange(int index, float* min, float* max) override
    {
        switch (index) {
        case 0:
            *min = 20.0f;
            *max = 20000.0f;
            break;
        case 1:
            *min = 0.01f;
            *max = 10000.0f;
            break;
        case 2:
            *min = -100.0f;
            *max = 100.0f;
            break;
        default:
            break;
        }
    }
    bool getParamText(int index, float value, std::string& out) override
    {
        if (index < 0 || index > 2)
            return false;
        out = fixedText(value, index == 0 ? 0 : 2);
        return true;
    }

    void setParam(int index, float value) override
    {
        if (std::isnan(value))
            return;  // keeps the last usable setting
        switch (index) {
        case 0:
            freq_ = value;
            break;
        case 1:
            // Q at or below 0 has no stable filter; above the range the poles reach the unit
            // circle in float.
            q_ = std::clamp(value, 0.01f, 10000.0f);
            break;
        case 2:
            // Beyond the range the shelf terms overflow a float.
            db_ = std::clamp(value, -100.0f, 100.0f);
            break;
        default:
            return;
        }
        calculate();
    }

    void prepare(float sampleRate, int, bool) override
    {
        sampleRate_ = usableRate(sampleRate);
        left_ = sMemory();
        right_ = sMemory();
        firstCalc_ = true;
        // Below 6400 Hz the hundredth of a second rounds to no whole batch; one batch is the
        // shortest fade.
        fadeLength_ = std::max(64, static_cast<int>(sampleRate_ * 0.01f) / 64 * 64);
        fadeInv_ = 1.0f / static_cast<float>(fadeLength_);
        calculate();
        current_ = target_;
        rampBase_ = static_cast<int>(sampleRate_ * 0.075f);
        endRampAndFade();
    }

    void reset() override
    {
        left_ = sMemory();
        right_ = sMemory();
        firstCalc_ = true;
        current_ = target_;
        endRampAndFade();
    }

    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (rampLeft_ != 0) {
            rampLeft_ -= frames;
            if (rampLeft_ > 0 && !bypass && !neutralBypass_) {
                const float reached = 1.0f - static_cast<float>(rampLeft_) * rampInv_;
                current_.a1 = start_.a1 + (target_.a1 - start_.a1) * reached;
                current_.a2 = start_.a2 + (target_.a2 - start_.a2) * reached;
                current_.b0 = start_.b0 + (target_.b0 - start_.b0) * reached;
                current_.b1 = start_.b1 + (target_.b1 - start_.b1) * reached;
                current_.b2 = start_.b2 + (target_.b2 - start_.b2) * reached;
            } else {
                if (bypass || neutralBypass_) {
                    left_ = sMemory();
                    right_ = sMemory();
                }
                current_ = target_;
                rampLeft_ = 0;
            }
        }
        if (bypass || neutralBypass_) {
            ringOut(frames, silent);
            return;
        }
        if (*silent && outputMemory() <= 1e-5f)
            return;
        const bool mono = left == right;
        if (fading_ && fadeLeft_ > 0) {
            float from, to;
            if (fadeOut_ == 1) {
                from = static_cast<float>(fadeLeft_) * fadeInv_;
                to = static_cast<float>(fadeLeft_ - frames) * fadeInv_;
            } else {
                from = static_cast<float>(fadeLength_ - fadeLeft_) * fadeInv_;
                to = static_cast<float>(fadeLength_ - fadeLeft_ + frames) * fadeInv_;
            }
            to = std::clamp(to, 0.0f, 1.0f);
            if (mono)
                filter<false, true>(frames, left, right, from, to);
            else
                filter<true, true>(frames, left, right, from, to);
            fadeLeft_ -= frames;
            if (fadeLeft_ <= 0) {
                fadeLeft_ = 0;
                fading_ = false;
                if (fadeOut_ == 1) {
                    neutralBypass_ = true;
                    left_ = sMemory();
                    right_ = sMemory();
                }
            }
        } else if (mono) {
            filter<false, false>(frames, left, right, 0.0f, 0.0f);
        } else {
            filter<true, false>(frames, left, right, 0.0f, 0.0f);
        }
        flushMemories();
        *silent = false;
    }

private:
    // The coefficients of the present settings; a change after the first calculation ramps
    // over a length that grows with the frequency.
    void calculate()
    {
        float fn, q = q_;
        holdLowFrequency(freq_, sampleRate_, &fn, &q);

        const bool transparent = isTransparent();
        if (!transparent) {
            neutralBypass_ = false;
            if (wasNeutral_) {
                fading_ = true;
                fadeLeft_ = fadeLength_;
                fadeOut_ = 0;
            }
        } else if (firstCalc_) {
            neutralBypass_ = true;
        } else if (!wasNeutral_) {
            fading_ = true;
            fadeLeft_ = fadeLength_;
            fadeOut_ = 1;
        }
        wasNeutral_ = transparent;

        if (firstCalc_) {
            rampLeft_ = 0;
        } else {
            rampLeft_ = static_cast<int>(std::pow(2.0f * fn, 0.1771f) * static_cast<float>(rampBase_));
            if (rampLeft_ != 0)
                rampInv_ = 1.0f / static_cast<float>(rampLeft_);
        }
        // The ramp starts from the coefficients in use. Several changes between two batches
        // therefore ramp from where the filter is, not from an intermediate target.
        start_ = current_;

        target_ = coefficientsFor(kind_, fn, q, db_);
        if (rampLeft_ == 0)
            current_ = target_;
        firstCalc_ = false;
    }

    bool isTransparent() const
    {
        const bool flatQ = std::fabs(q_ - 0.707f) < 0.02f;
        switch (kind_) {
        case 0:
            return freq_ > 37461.0f && flatQ;
        case 1:
            return false;
        case 2:
            return freq_ < 6.0f && flatQ;
        case 3:
            return (freq_ < 6.0f || freq_ > 37461.0f) && flatQ;
        default:
            return std::fabs(db_) < 1e-4f;
        }
    }

    void endRampAndFade()
    {
        rampLeft_ = 0;
        fadeLeft_ = 0;
        if (fading_ && fadeOut_ == 1)
            neutralBypass_ = true;
        fading_ = false;
    }

    float outputMemory() const
    {
        return std::fabs(left_.y1) + std::fabs(left_.y2) + std::fabs(right_.y1) + std::fabs(right_.y2);
    }

    // Also starts a memory that overflowed afresh.
    void flushMemories()
    {
        for (sMemory* m : {&left_, &right_}) {
            Block::settleState(m->y1);
            Block::settleState(m->y2);
            m->x2 = flushed(m->x2);
            m->x1 = flushed(m->x1);
            m->y2 = flushed(m->y2);
            m->y1 = flushed(m->y1);
        }
    }

    // Bypassed or transparent: the audio stays as it is while the memories decay on zeros, so
    // that leaving the bypass does not replay an old tail.
    void ringOut(int frames, bool* silent)
    {
        if (outputMemory() <= 1e-5f)
            return;
        const sCoefs c = current_;
        sMemory l = left_, r = right_;
        for (int i = 0; i < frames; ++i) {
            biquadStep(c, l, 0.0f);
            biquadStep(c, r, 0.0f);
        }
        left_ = l;
        right_ = r;
        flushMemories();
        *silent = false;
    }

    // Four frames per step; with Fade the output is the dry signal mixed with the filtered one,
    // the share of the filtered one moving from `from` to `to` over the batch in steps of four.
    template <bool Stereo, bool Fade>
    void filter(int frames, float* left, float* right, float from, float to)
    {
        const sCoefs c = current_;
        sMemory l = left_, r = right_;
        const float perFrame = Fade ? (to - from) / static_cast<float>(frames) : 0.0f;
        const auto one = [&](int k, float mix) {
            const float xl = Block::finiteSample(left[k]);
            const float yl = biquadStep(c, l, xl);
            left[k] = Fade ? (1.0f - mix) * xl + mix * yl : yl;
            if (Stereo) {
                const float xr = Block::finiteSample(right[k]);
                const float yr = biquadStep(c, r, xr);
                right[k] = Fade ? (1.0f - mix) * xr + mix * yr : yr;
            }
        };
        const int whole = frames & ~3;
        int i = 0;
        for (; i < whole; i += 4) {
            const float mix = Fade ? from + perFrame * static_cast<float>(i) : 1.0f;
            one(i, mix);
            one(i + 1, mix);
            one(i + 2, mix);
            one(i + 3, mix);
        }
        // Callers pass whole groups of four; a ragged end is still filtered, never overrun.
        for (; i < frames; ++i)
            one(i, Fade ? from + perFrame * static_cast<float>(whole) : 1.0f);
        left_ = l;
        right_ = r;
    }

    int kind_;
    float sampleRate_ = 44100.0f;
    float freq_ = 20.0f;
    float q_ = 1.0f;
    float db_ = 0.0f;
    sCoefs current_{0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
    sCoefs start_ = current_;
    sCoefs target_ = current_;
    int rampBase_ = 5000;
    int rampLeft_ = 0;
    float rampInv_ = 0.0002f;
    sMemory left_;
    sMemory right_;
    bool neutralBypass_ = false;
    bool wasNeutral_ = false;
    bool fading_ = false;
    int fadeLeft_ = 0;
    int fadeLength_ = 0;
    float fadeInv_ = 0.0f;
    int fadeOut_ = 0;
    bool firstCalc_ = true;
};

}  // namespace

std::shared_ptr<iAEPlug> createLHP6Plug(int kind)
{
    if (kind != 0 && kind != 1)
        return nullptr;
    return std::make_shared<cAELHP6Plug>(kind);
}

std::shared_ptr<iAEPlug> createBiQuadPlug(int kind)
{
    if (kind < 0 || kind > 6)
        return nullptr;
    return std::make_shared<cAEBiQuadPlug>(kind);
}

void biquadPlugCoefficients(int kind, float freq, float q, float db, float sampleRate, float out[5])
{
    float fn;
    holdLowFrequency(freq, usableRate(sampleRate), &fn, &q);
    const sCoefs c = coefficientsFor(kind, fn, q, db);
    out[0] = c.a1;
    out[1] = c.a2;
    out[2] = c.b0;
    out[3] = c.b1;
    out[4] = c.b2;
}
