// The soft-knee compressor: a linked peak detector that moves once per 4 frames, a static
// curve looked up from a table shared by every instance, and the gain interpolated across
// each group of 4 frames.
#include "CompressorPlug.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "DistortionPlugParams.h"

namespace {

// The literals 31 in fillCurves and selectCurve are kCurves - 1, and 1022 in the kernel is
// kCurveLength - 2, so they must change along with these sizes.
constexpr int kCurves = 32;
constexpr int kCurveLength = 1024;

// 32 curves from ratio 1 (identity) to ratio 8; entry j is the output level for x = j/4,
// 1.0 being the threshold. Filled once, read by every instance.
float gCurves[kCurves][kCurveLength];
std::once_flag gCurvesFilled;

void fillCurves()
{
    for (int k = 0; k < kCurves; ++k) {
        // The slope s is 1/ratio, and the ratios are spaced evenly in log: curve k has ratio
        // 8^(k/31). On the last curve s is 0.125, so a level of 16 (24 dB over the threshold)
        // comes out as 1.41 (3 dB over).
        const double s = std::pow(0.125, k / 31.0);
        const double g = std::pow(1.5, s);
        const double h = std::pow(2.5, s);
        for (int j = 0; j < kCurveLength; ++j) {
            const double x = j / 4.0;
            double y;
            if (x < 0.5) {
                y = x;
            } else if (x >= 1.5) {
                y = std::pow(x, s);
            } else {
                const double l = x - 0.5;
                // The knee is a cubic through (0.5, 0.5) and (1.5, g) whose end slopes, 0.5g +
                // 0.25 and 0.5h - 0.25, come from the neighbouring points. For s = 1 the cubic and
                // square terms vanish and y = x, so curve 0 stays an exact identity.
                y = (1.0 - 1.5 * g + 0.5 * h) * l * l * l + (2.0 * g - 1.75 - 0.5 * h) * l * l + (0.5 * g + 0.25) * l
                    + 0.5;
            }
            gCurves[k][j] = static_cast<float>(y);
        }
    }
}

// The position of a name is its parameter index; getParamRange, getParamText and setParam switch
// on the same numbers.
const char* const kNames[10] = {"Threshold", "Ratio",      "Attack",       "Release",      "Output",
                                "Make-up",   "Make-upMult", "Make-upRef", "Make-upAttack", "Make-upRelease"};

// setParam only stores values and marks them dirty; the next prepare or process turns them into
// targets and coefficients. prepare and reset jump to the targets, while process lets the kernel
// glide towards them. The kernel works on levels scaled so that the threshold is 1.0, which lets
// one set of curves serve every threshold setting.
class ModernCompPlugIn : public abcAEPlug {
public:
    ModernCompPlugIn()
    {
        // Instances may be built on several threads at once; call_once lets one fill the table
        // while the others wait, so later reads need no lock.
        std::call_once(gCurvesFilled, fillCurves);
        curve = gCurves[0];
    }

    bool isStereo() override { return true; }
    int getNumParams() override { return 10; }
    int getNumFeedbacks() override { return 1; }

    int findParam(const std::string& name) override
    {
        for (int i = 0; i < 10; ++i)
            if (name == kNames[i])
                return i;
        return -1;
    }

    void getParamRange(int index, float* min, float* max) override
    {
        switch (index) {
        case 0:
        case 4:
        case 7:
            *min = -96.0f;
            *max = 96.0f;
            break;
        case 1:
            *min = 1.0f;
            *max = 8.0f;
            break;
        case 2:
        case 3:
            *min = 0.01f;
            *max = 10000.0f;
            break;
        // The other indices leave the caller's min and max untouched.
        default:
            break;
        }
    }

    bool getParamText(int index, float value, std::string& out) override
    {
        if (index == 1) {
            char text[48];
            std::snprintf(text, sizeof(text), "%.2f : 1", value);
            out = text;
            return true;
        }
        if (index == 5) {
            out = value >= 0.5f ? "In" : "Out";
            return true;
        }
        // False leaves the text untouched for the parameters without a special format.
        return false;
    }

    // NaN keeps the previous value; the rest is held to a range where every formula stays
    // finite (the ranged parameters to their range).
    void setParam(int index, float value) override
    {
        dirty = true;
        if (std::isnan(value))
            return;
        switch (index) {
        case 0:
            threshold = clampf(value, -96.0f, 96.0f);
            break;
        case 1:
            ratio = clampf(value, 1.0f, 8.0f);
            break;
        case 2:
            attack = clampf(value, 0.01f, 10000.0f);
            break;
        case 3:
            release = clampf(value, 0.01f, 10000.0f);
            break;
        case 4:
            output = clampf(value, -96.0f, 96.0f);
            break;
        case 5:
            makeUp = value >= 0.5f ? 1.0f : 0.0f;
            break;
        case 6:
            makeUpMult = value;
            break;
        case 7:
            makeUpRef = clampf(value, -96.0f, 96.0f);
            break;
        case 8:
            makeUpAttack = clampf(value, -100.0f, 100.0f);
            break;
        case 9:
            makeUpRelease = clampf(value, -100.0f, 100.0f);
            break;
        default:
            break;
        }
    }

    void prepare(float rate, int frames, bool) override
    {
        const float r = saneSampleRate(rate);
        const int n = std::max(frames, 1);
        if (r != sampleRate || n != blockSize) {
            sampleRate = r;
            blockSize = n;
            dirty = true;
        }
        // The targets must be computed before reset, which copies them into the running state; in
        // the other order the plug would start from outdated gains.
        updateCoefficients();
        reset();
    }

    void reset() override
    {
        outputGainState = outputGainTarget;
        detectorGainState = detectorGainTarget;
        for (float& p : previous)
            p = outputGainTarget;
        // Jumps straight to the set ratio, so the kernel has no glide left to do.
        selectCurve(ratio);
        envelope = 1e-9f;
        meterGain = 1.0f;
    }

    // The applied curve gain in dB, without the output gain: 0 means no reduction, and a gain of
    // 0.5 reads about -6.
    float getFeedback(int) override { return 20.0f * std::log10(meterGain); }

    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        // ratioCoef is a step per block, so it depends on the frame count actually delivered.
        if (frames != blockSize && frames > 0) {
            blockSize = frames;
            dirty = true;
        }
        updateCoefficients();
        // Silent input keeps running until the envelope has released, then costs nothing.
        // Resetting here also means that processing resumes at the current targets instead of
        // gliding from old gains.
        if (bypass || (*silent && envelope < 1e-6f)) {
            reset();
            return;
        }
        // Once both gains are within 1e-4 of their targets they are set exactly, and the kernel
        // variant without the per-group glide is chosen.
        const bool smoothing = std::fabs(detectorGainState - detectorGainTarget) >= 1e-4f
                               || std::fabs(outputGainState - outputGainTarget) >= 1e-4f;
        if (!smoothing) {
            detectorGainState = detectorGainTarget;
            outputGainState = outputGainTarget;
        }
        const int groups = std::max(frames, 0) / 4;
        // Equal pointers mean mono. The stereo kernel would multiply the one buffer by the gain
        // twice.
        if (left == right) {
            if (smoothing)
                kernel<false, true>(groups, left, right);
            else
                kernel<false, false>(groups, left, right);
        } else {
            if (smoothing)
                kernel<true, true>(groups, left, right);
            else
                kernel<true, false>(groups, left, right);
        }
        *silent = false;
    }

private:
    // A NaN passes through unchanged, so setParam has to reject it beforehand.
    static float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

    void selectCurve(float r)
    {
        if (r == smoothedRatio)
            return;
        smoothedRatio = r;
        // log2 keeps ratio 8 on the last curve (31 ln r / ln 8 rounds just under 31); the
        // small nudge does the same for the other curves' own ratios.
        float k = 31.0f * std::log2(r) / 3.0f + 1e-4f;
        // The index is rounded down: ratio 2 gives 10.33 and so curve 10, whose own ratio is about
        // 1.96.
        k = k > 0.0f ? std::min(k, 31.0f) : 0.0f; // NaN lands on curve 0 too
        curve = gCurves[static_cast<int>(k)];
    }

    void updateCoefficients()
    {
        if (!dirty)
            return;
        const double fs = sampleRate;
        // Scales a level at the threshold to 1.0; a threshold of -20 dB gives 10.
        const double c = std::pow(10.0, -threshold / 20.0);
        double m = 1.0;
        // Automatic make-up applies only to thresholds below 0 dB; otherwise m stays 1.
        if (makeUp != 0.0f && c > 1.0) {
            const double q = 1.0 + threshold / 48.0;
            // The share of make-up rises from 0 at 0 dB to 0.9 at -48 dB and falls back to 0 at
            // -96 dB; -24 dB gives 0.675.
            const double mm = 0.9 - 0.9 * q * q;
            makeUpMult = static_cast<float>(mm);
            const double b = c * std::pow(1.4546691 * std::pow(double(attack), 0.16276422), -double(makeUpAttack))
                             * std::pow(8.0 * std::pow(double(release), -0.30103), -double(makeUpRelease));
            // With Make-upAttack and Make-upRelease at 0, b is just c. Threshold -24 dB and ratio
            // 4 then give an exponent of 0.675 * 0.75 = 0.506, about 12 dB of make-up. Ratio 1
            // gives an exponent of 0 and no make-up.
            m = std::pow(b, mm * (ratio - 1.0) / ratio);
            // Extreme make-up settings stay within +-200 dB.
            m = std::isfinite(m) ? std::min(std::max(m, 1e-10), 1e10) : (m > 0.0 ? 1e10 : 1.0);
        }
        // Make-upRef shifts the level at which compression starts to threshold + Make-upRef, while
        // the make-up above is computed from the threshold alone.
        detectorGainTarget = static_cast<float>(c * std::pow(10.0, -makeUpRef / 20.0));
        outputGainTarget = static_cast<float>(m * std::pow(10.0, output / 20.0));
        // One-pole step per group of 4 frames, about 0.0225 at 44.1 kHz. The 0.49999 limit holds
        // this and the ratio step below 1 at low rates or with long blocks, so neither overshoots.
        parameterCoef = static_cast<float>(1.0 - std::exp(-2.0 * M_PI * std::min(160.0 / fs, 0.49999)));
        ratioCoef = static_cast<float>(1.0 - std::exp(-2.0 * M_PI * std::min(160.0 * blockSize / fs, 0.49999)));
        // Equals a factor of 0.9999 per frame at 44.1 kHz, rescaled so that the meter recovers in
        // the same time at other rates.
        meterCoef = static_cast<float>(1.0 - std::pow(0.9999, 176400.0 / fs));
        // After the attack time 5% of the distance to the level remains; the release reaches that
        // point after 2.5 times its setting. The 4 is there because the envelope moves once per 4
        // frames.
        attackCoef = static_cast<float>(1.0 - std::pow(0.05, 4.0 / (fs * 0.001 * attack)));
        releaseCoef = static_cast<float>(1.0 - std::pow(0.05, 4.0 / (fs * 0.0025 * release)));
        // A fast attack also brings the gain down sooner inside the group: a coefficient of 0.3
        // gives 0.3, 0.6, 0.9, 1. Both ramps end at 1, so each group finishes on its own gain.
        if (attackCoef > 0.25f) {
            for (int n = 0; n < 4; ++n)
                attackRamp[n] = std::min(attackCoef * (n + 1), 1.0f);
        } else {
            for (int n = 0; n < 4; ++n)
                attackRamp[n] = 0.25f * (n + 1);
        }
        dirty = false;
    }

    template <bool Stereo, bool Smooth>
    void kernel(int groups, float* left, float* right)
    {
        static constexpr float kEvenRamp[4] = {0.25f, 0.5f, 0.75f, 1.0f};
        float r = ratio;
        // The ratio glides once per call, and one curve serves the whole block.
        if (std::fabs(ratio - smoothedRatio) >= 1e-4f)
            r = smoothedRatio + (ratio - smoothedRatio) * ratioCoef;
        selectCurve(r);
        // Locals, so that the stores to the audio do not force the state to be reloaded.
        const float* c = curve;
        float env = envelope;
        float prev = previous[0];
        float meter = meterGain;
        float detGain = detectorGainState;
        float outGain = outputGainState;
        const float detTarget = detectorGainTarget, outTarget = outputGainTarget, kP = parameterCoef;
        const float kA = attackCoef, kR = releaseCoef, kM = meterCoef;
        float rampA[4];
        for (int n = 0; n < 4; ++n)
            rampA[n] = attackRamp[n];
        for (int grp = 0; grp < groups; ++grp) {
            float* l = left + grp * 4;
            float* rr = right + grp * 4;
            if (Smooth)
                detGain += (detTarget - detGain) * kP;
            float peak = 0.0f;
            for (int n = 0; n < 4; ++n) {
                // Both channels feed one detector and receive the same gain, which keeps the
                // stereo balance steady.
                const float a = Stereo ? (std::fabs(l[n]) + std::fabs(rr[n])) * 0.5f : std::fabs(l[n]);
                peak = std::max(peak, a);
            }
            // The 1e-9 floor keeps the envelope from decaying to zero.
            const float level = peak * detGain + 1e-9f;
            // True when the level is more than twice the envelope. The test needs the envelope
            // from before this group's update.
            const float* ramp = (level - env > env) ? rampA : kEvenRamp;
            env += (level - env) * (level > env ? kA : kR);
            float g = 1.0f;
            // Up to 0.5 every curve is the identity, so the gain is 1 and no lookup or division is
            // needed.
            if (env > 0.5f) {
                const float w = 4.0f * env;
                // The table step is 0.25, so an envelope of 1.1 gives w = 4.4 and blends entries 4
                // and 5. The cap keeps i + 1 inside the table; louder levels extend its last
                // segment in a straight line.
                const int i = w < 1022.0f ? static_cast<int>(w) : 1022;
                g = (c[i] + (c[i + 1] - c[i]) * (w - static_cast<float>(i))) / env;
            }
            // The meter drops at once to a lower gain and recovers slowly, so short reductions
            // remain visible.
            if (g >= meter)
                meter += (g - meter) * kM;
            else
                meter = g;
            if (Smooth)
                outGain += (outTarget - outGain) * kP;
            const float gg = g * outGain;
            float k[4];
            // Starting from the last gain of the previous group, also across blocks, avoids steps
            // in the gain.
            for (int n = 0; n < 4; ++n)
                k[n] = prev + (gg - prev) * ramp[n];
            for (int n = 0; n < 4; ++n)
                l[n] *= k[n];
            if (Stereo)
                for (int n = 0; n < 4; ++n)
                    rr[n] *= k[n];
            prev = gg;
        }
        meterGain = meter;
        detectorGainState = detGain;
        outputGainState = outGain;
        // A NaN or infinite sample would hold the detector for ever; start it afresh.
        envelope = std::isfinite(env) ? env : 1e-9f;
        for (float& p : previous)
            p = prev;
    }

    bool dirty = true;
    float sampleRate = 44100.0f;
    int blockSize = 64;
    float threshold = 0.0f;
    float ratio = 1.0f;
    float attack = 0.1f;
    float release = 10.0f;
    float makeUp = 0.0f;
    float output = 0.0f;
    float makeUpMult = 0.0f;
    float makeUpRef = 0.0f;
    float makeUpAttack = 0.0f;
    float makeUpRelease = 0.0f;
    float detectorGainTarget = 0.0f;
    float envelope = 0.0f;
    // The gain at the end of the last group; all four entries hold the same value.
    alignas(16) float previous[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float meterGain = 1.0f;
    float outputGainState = 0.0f;
    float detectorGainState = 0.0f;
    // Zero lies outside the ratio range, so the first selectCurve always does its lookup.
    float smoothedRatio = 0.0f;
    float meterCoef = 0.0f;
    float outputGainTarget = 0.0f;
    float parameterCoef = 0.0f;
    float ratioCoef = 0.0f;
    float attackCoef = 0.0f;
    float releaseCoef = 0.0f;
    alignas(16) float attackRamp[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Points into the shared table and is not owned.
    const float* curve = nullptr;
};

} // namespace

std::shared_ptr<iAEPlug> createModernSoftComp() { return std::make_shared<ModernCompPlugIn>(); }
