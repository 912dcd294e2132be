/*
 * Scales and mixes audio in place through three plugs: a plain gain, a fader-curve gain and a
 * two-by-two left/right matrix. Parameter changes reach only the target gains; process() then
 * glides the gains in use towards them, which avoids clicks. Both gain plugs hand their state to
 * one shared ramp, while the matrix plug glides its four gains itself. prepare() sets the
 * smoothing speed for the sample rate and jumps straight to the targets, so calling it in
 * mid-stream cuts short a glide under way.
 */
#include "GainPlugs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/audio/TqSampler/AECurves.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Hosts are filtered to sane rates, but plugs are also made by tests and other callers.
float safeRate(float rate)
{
    // Infinity would pass the sign test alone, hence the finite test. The result is positive, so
    // callers can divide by it.
    return std::isfinite(rate) && rate > 0.0f ? rate : 44100.0f;
}

float safeBlockSize(int blockSize)
{
    // Held to 1..65536, so a zero or negative block size still gives a positive corner in
    // setCoefs().
    return static_cast<float>(std::max(1, std::min(blockSize, 1 << 16)));
}

// One-pole coefficient for a corner of `hz` updated `rate` times a second.
float smoothingCoef(double hz, double rate)
{
    // For positive inputs the cap keeps the result below about 0.957, so a step cannot overshoot
    // its target. For 40 Hz at 44100 the exponent is -0.0057 and the coefficient 0.00568.
    return static_cast<float>(1.0 - std::exp(-kTwoPi * std::min(hz / rate, 0.49999)));
}

// NaN keeps the old value; anything else is held inside the natural range.
bool clampedParam(float value, float lo, float hi, float& out)
{
    // NaN fails every comparison, so the clamp below would turn it into hi. Infinities do go
    // through and end at lo or hi.
    if (std::isnan(value))
        return false;
    out = std::max(lo, std::min(hi, value));
    return true;
}

void scaleBuffer(float* p, int frames, float g)
{
    for (int i = 0; i < frames; ++i)
        p[i] *= g;
}

// The smoothed gain shared by the gain plugs: one exponential step per 4 frames with linear
// steps inside; a muting target clears the audio and reports silence once it has arrived.
void runGainRamp(int frames, bool bypass, bool* silent, float* left, float* right, float& current,
                 float target, float rampCoef, float blockCoef)
{
    // A target within 1e-9 of zero counts as a mute, so that the exact comparison with 0 further
    // down picks the clearing path.
    if (std::fabs(target) < 1e-9f)
        target = 0.0f;
    else if (std::fabs(target - 1.0f) < 1e-9f)
        target = 1.0f;

    // Mono arrives as one buffer behind both pointers; scaling it for each pointer would apply the
    // gain twice.
    const bool mono = left == right;
    if (std::fabs(current - target) >= 1e-4f) {
        // With nothing to scale, the whole batch takes one step. At 44100 Hz and 64 frames,
        // blockCoef covers the same distance as 16 steps of rampCoef (exponent 16 x 0.0057 =
        // 0.0912), so the glide keeps its pace.
        if (bypass || *silent) {
            current += (target - current) * blockCoef;
            return;
        }
        float c = current;
        for (int i = 0; i + 4 <= frames; i += 4) {
            const float step = (target - c) * rampCoef;
            // The fourth frame stops at three quarters because the next group starts on c + step.
            // Going from 1 to 0 at 44100 Hz gives 1, 0.9986, 0.9972, 0.9957, then 0.9943.
            const float g[4] = {c, c + step * 0.25f, c + step * 0.5f, c + step * 0.75f};
            for (int k = 0; k < 4; ++k)
                left[i + k] *= g[k];
            if (!mono)
                for (int k = 0; k < 4; ++k)
                    right[i + k] *= g[k];
            c += step;
        }
        current = c;
        return;
    }

    // The exponential glide only creeps closer, so the last gap under 1e-4 is closed here. From 1
    // to 0 at 44100 Hz that comes after about 1617 groups of four, or 0.147 s.
    current = target;
    if (bypass || *silent || target == 1.0f)
        return;
    if (target == 0.0f) {
        std::memset(left, 0, sizeof(float) * static_cast<size_t>(frames));
        if (!mono)
            std::memset(right, 0, sizeof(float) * static_cast<size_t>(frames));
        *silent = true;
        return;
    }
    scaleBuffer(left, frames, target);
    if (!mono)
        scaleBuffer(right, frames, target);
}

// Multiplies a linear gain by a decibel gain. The linear one may be negative, which inverts the
// polarity; a change from 1 to -1 glides through zero.
class cAEGainPlug : public abcAEPlug {
public:
    // Without these defaults both coefficients would be 0, and a glide started before prepare()
    // would not move.
    cAEGainPlug() { setCoefs(44100.0f, 64); }

    bool isStereo() override { return true; }
    int getNumParams() override { return 2; }
    int findParam(const std::string& name) override
    {
        if (name == "gain")
            return 0;
        if (name == "db")
            return 1;
        return -1;
    }
    void getParamRange(int, float* min, float* max) override
    {
        *min = -100.0f;
        *max = 100.0f;
    }
    void prepare(float sampleRate, int blockSize, bool) override
    {
        setCoefs(sampleRate, blockSize);
        current = target;
    }
    void setParam(int index, float value) override
    {
        if (index == 0)
            clampedParam(value, -100.0f, 100.0f, gain);
        else if (index == 1)
            clampedParam(value, -100.0f, 100.0f, db);
        // A gain of 0.5 with db at 20 gives 0.5 x 10 = 5. current is left alone, so that process()
        // has a distance to glide.
        target = static_cast<float>(gain * std::pow(10.0, db / 20.0));
    }
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        runGainRamp(frames, bypass, silent, left, right, current, target, rampCoef, blockCoef);
    }

private:
    // The ramp steps once per 4 frames and the block path once per block, so 40 Hz and 10 Hz times
    // the block size both amount to a 10 Hz corner per frame. Change them together.
    void setCoefs(float sampleRate, int blockSize)
    {
        const double rate = safeRate(sampleRate);
        rampCoef = smoothingCoef(40.0, rate);
        blockCoef = smoothingCoef(10.0 * safeBlockSize(blockSize), rate);
    }

    float gain = 1.0f;
    float db = 0.0f;
    float current = 1.0f;
    float target = 1.0f;
    float rampCoef = 0.0f;
    float blockCoef = 0.0f;
};

// The loudest a fader curve may go: the gain plug's own ceiling, 100 at +100 dB (1e7).
constexpr double kVqGainMaxDb = 140.0;

// Turns fader position x into decibels as x * n + k - 1 / x: n sets the slope, k the offset, and
// the last term pulls low positions down to silence.
class cAEVqGainPlug : public abcAEPlug {
public:
    cAEVqGainPlug() { setCoefs(44100.0f, 64); }

    bool isStereo() override { return true; }
    int getNumParams() override { return 3; }
    int findParam(const std::string& name) override
    {
        if (name == "x")
            return 0;
        if (name == "n")
            return 1;
        if (name == "k")
            return 2;
        return -1;
    }
    void getParamRange(int index, float* min, float* max) override
    {
        if (index == 0) {
            *min = 0.0f;
            *max = 1.0f;
        } else if (index == 1 || index == 2) {
            *min = -10000.0f;
            *max = 10000.0f;
        }
    }
    bool getParamText(int index, float value, std::string& out) override
    {
        if (index != 0)
            return false;
        double v = 0.0;
        // The limit of -250 dB matches the one in update(), so the text shows a closed fader where
        // the gain becomes 0.
        if (!curveDb(value, v) || v < -250.0) {
            out = "-oo";
            return true;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", v);
        out = text;
        return true;
    }
    void prepare(float sampleRate, int blockSize, bool) override
    {
        setCoefs(sampleRate, blockSize);
        // This has to precede the copy, or current would take a target older than the latest
        // setParam().
        update();
        current = target;
    }
    void setParam(int index, float value) override
    {
        float* field = index == 0 ? &x : index == 1 ? &n : index == 2 ? &k : nullptr;
        if (!field)
            return;
        float v = *field;
        if (index == 0 ? !clampedParam(value, 0.0f, 1.0f, v) : !clampedParam(value, -10000.0f, 10000.0f, v))
            return;
        // Only a real change marks the curve dirty, which spares process() the power function on
        // the other batches.
        if (v != *field) {
            *field = v;
            dirty = true;
        }
    }
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        update();
        runGainRamp(frames, bypass, silent, left, right, current, target, rampCoef, blockCoef);
    }

private:
    // The curve in dB for a fader position; false for the closed fader.
    bool curveDb(float pos, double& v) const
    {
        // Written as a negated comparison so that NaN also counts as closed. It also keeps the
        // division below away from zero.
        if (!(pos >= 1e-9f))
            return false;
        const double xd = std::min(1.0, static_cast<double>(pos));
        // With n at 6 and k at 0, position 0.5 gives 3 - 2 = 1 dB, position 1 gives 5 dB and
        // position 0.01 gives -99.94 dB.
        v = xd * n + k - 1.0 / xd;
        return true;
    }
    void update()
    {
        if (!dirty)
            return;
        double v = 0.0;
        float g = 0.0f;
        if (curveDb(x, v)) {
            // n and k can each reach 10000, and 10 to the power 20000 / 20 would overflow to
            // infinity without the cap.
            g = static_cast<float>(std::pow(10.0, std::min(v, kVqGainMaxDb) / 20.0));
            // This bound is 10^(-250 / 20), that is -250 dB.
            if (std::fabs(g) < 3.1622776e-13f)
                g = 0.0f;
        }
        target = g;
        dirty = false;
    }
    void setCoefs(float sampleRate, int blockSize)
    {
        const double rate = safeRate(sampleRate);
        rampCoef = smoothingCoef(40.0, rate);
        blockCoef = smoothingCoef(10.0 * safeBlockSize(blockSize), rate);
    }

    float x = 0.0f;
    float n = 0.0f;
    float k = 0.0f;
    bool dirty = true;
    float current = 0.0f;
    float target = 0.0f;
    float rampCoef = 0.0f;
    float blockCoef = 0.0f;
};

// Each output channel is a weighted sum of both inputs. Pan, width, type and phase only shape the
// four weights and are not applied separately.
class cAEPanWidthPlug : public abcAEPlug {
public:
    cAEPanWidthPlug()
    {
        updateTargets();
        std::copy(targets, targets + 4, currents);
        // The 20 Hz belongs to one step() per 2 frames, which is a 10 Hz corner per frame. Another
        // step rhythm needs another figure here.
        smoothCoef = smoothingCoef(20.0, 44100.0);
    }

    bool isStereo() override { return true; }
    int getNumParams() override { return 4; }
    int findParam(const std::string& name) override
    {
        static const char* const names[] = {"pan", "width", "type", "phaseinv"};
        for (int i = 0; i < 4; ++i)
            if (name == names[i])
                return i;
        return -1;
    }
    void getParamRange(int index, float* min, float* max) override
    {
        static const float ranges[4][2] = {{-1.0f, 1.0f}, {-1.0f, 1.0f}, {0.0f, 4.0f}, {0.0f, 1.0f}};
        if (index < 0 || index > 3)
            return;
        *min = ranges[index][0];
        *max = ranges[index][1];
    }
    bool getParamText(int index, float value, std::string& out) override
    {
        char text[64];
        switch (index) {
        case 0: {
            // The side character carries the sign, so the number is printed without one: -0.5
            // reads "<50".
            const char side = value < 0.0f ? '<' : value > 0.0f ? '>' : ' ';
            std::snprintf(text, sizeof text, "%c%.0f", side, std::fabs(static_cast<double>(value) * 100.0));
            break;
        }
        case 1:
            std::snprintf(text, sizeof text, "%+.0f", static_cast<double>(value) * 100.0);
            break;
        case 2: {
            static const char* const types[] = {"CrossMix", "Stereo", "Reversed", "Only Left Source",
                                                "Only Right Source"};
            const int t = wholeType(value);
            if (t < 0)
                return true;
            out = types[t];
            return true;
        }
        case 3:
            out = value >= 0.5f ? "Inverted" : "Normal";
            return true;
        default:
            return false;
        }
        out = text;
        return true;
    }
    void prepare(float sampleRate, int, bool) override
    {
        updateTargets();
        std::copy(targets, targets + 4, currents);
        smoothCoef = smoothingCoef(20.0, safeRate(sampleRate));
        frameCounter = 0;
    }
    void setParam(int index, float value) override
    {
        float* field = index == 0 ? &pan : index == 1 ? &width : index == 2 ? &type : nullptr;
        if (field) {
            float v = *field;
            // Types outside 0..4 are kept (they hold the mix as it is), bounded so that they
            // stay whole-number safe.
            const bool ok = index == 2 ? clampedParam(value, -2.0f, 6.0f, v) : clampedParam(value, -1.0f, 1.0f, v);
            if (ok && v != *field) {
                *field = v;
                dirty = true;
            }
        } else if (index == 3) {
            const bool inv = value >= 0.5f;
            if (inv != phaseInverted) {
                phaseInverted = inv;
                dirty = true;
            }
        }
    }
    // The mix never touches a bypassed, silent or mono batch, and never changes the flag.
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        updateTargets();
        const bool moving = isMoving();
        if (bypass || *silent || left == right) {
            if (moving) {
                // The glide goes on unheard, one step per 2 frames as in the audible path, so the
                // gains do not lag when sound returns.
                flushCurrents();
                for (int s = 0; s < frames / 2; ++s)
                    step();
            } else {
                std::copy(targets, targets + 4, currents);
            }
        } else if (!moving) {
            std::copy(targets, targets + 4, currents);
            const float gll = currents[0], grl = currents[1], glr = currents[2], grr = currents[3];
            for (int i = 0; i < frames; ++i) {
                const float l = left[i], r = right[i];
                left[i] = l * gll + r * grl;
                right[i] = l * glr + r * grr;
            }
        } else {
            flushCurrents();
            int i = 0;
            // An odd count means the last batch ended halfway through a pair, so this frame reuses
            // the gains without a step. Two batches of 3 frames take 2 + 1 steps, as many as one
            // batch of 6.
            if (frameCounter & 1) {
                mixFrame(0, left, right);
                i = 1;
            }
            for (; i + 2 <= frames; i += 2) {
                step();
                mixFrame(i, left, right);
                mixFrame(i + 1, left, right);
            }
            // A lone last frame opens a new pair and takes its step now; the odd count lets the
            // next batch finish the pair.
            if (i < frames) {
                step();
                mixFrame(i, left, right);
            }
        }
        frameCounter += frames;
    }

private:
    static int wholeType(float value)
    {
        // The cast truncates towards zero, so -0.5 counts as type 0 and 4.9 as type 4. NaN fails
        // the test and never reaches the cast.
        if (!(value > -1.0f && value < 5.0f))
            return -1;
        return static_cast<int>(value);
    }
    void updateTargets()
    {
        if (!dirty)
            return;
        // Cleared before the switch, so an unknown type leaves the old targets standing and is not
        // tried again until a setting changes.
        dirty = false;
        const float p = pan, w = width;
        // dL falls from 1 at full left through 0.75 at the centre to 0 at full right, and dR
        // mirrors it. A pan of 0.5 gives 0.4375 and 0.9375.
        const float dL = (1.0f - p) * (p + 3.0f) / 4.0f;
        const float dR = (3.0f - p) * (1.0f + p) / 4.0f;
        float g[4];
        switch (wholeType(type)) {
        case 0:
            Block::calcPanWidthGains(p, w, g);
            break;
        case 1:
            // Width 0 keeps the channels apart, 1 swaps them, and a negative width subtracts the
            // opposite channel: at centre pan, -1 makes the left output 1.5 l - 0.75 r.
            g[0] = dL * (1.0f - w);
            g[1] = dL * w;
            g[2] = dR * w;
            g[3] = dR * (1.0f - w);
            break;
        case 2:
            g[0] = 0.0f;
            g[1] = dL;
            g[2] = dR;
            g[3] = 0.0f;
            break;
        case 3:
            g[0] = dL;
            g[1] = 0.0f;
            g[2] = dR;
            g[3] = 0.0f;
            break;
        case 4:
            g[0] = 0.0f;
            g[1] = 0.0f;
            g[2] = dL;
            g[3] = dR;
            break;
        default:
            return;
        }
        // Inversion is part of the targets, so toggling it glides from 0.75 to -0.75 instead of
        // flipping the wave at once.
        for (int i = 0; i < 4; ++i)
            targets[i] = phaseInverted ? -g[i] : g[i];
    }
    bool isMoving() const
    {
        for (int i = 0; i < 4; ++i)
            if (std::fabs(currents[i] - targets[i]) >= 1e-4f)
                return true;
        return false;
    }
    void flushCurrents()
    {
        // While one gain is still moving, another one heading for zero keeps shrinking; this stops
        // it before it becomes a denormal, which can be slow to compute with.
        for (float& c : currents)
            if (std::fabs(c) < 1e-9f)
                c = 0.0f;
    }
    void mixFrame(int i, float* left, float* right) const
    {
        // Both inputs are read before either is written, because the mix is done in place.
        const float l = left[i], r = right[i];
        left[i] = l * currents[0] + r * currents[1];
        right[i] = l * currents[2] + r * currents[3];
    }
    void step()
    {
        for (int i = 0; i < 4; ++i)
            currents[i] += (targets[i] - currents[i]) * smoothCoef;
    }

    float pan = 0.0f;
    float width = 0.0f;
    float type = 0.0f;
    bool phaseInverted = false;
    bool dirty = true;
    float targets[4] = {};   // gLL, gRL, gLR, gRR
    float currents[4] = {};  // same order
    float smoothCoef = 0.0f;
    long long frameCounter = 0;
};

}  // namespace

// The classes are local to this source, so these functions are the way to create them. Each call
// makes a new plug with its own settings and glide state.
std::shared_ptr<iAEPlug> createGainPlug() { return std::make_shared<cAEGainPlug>(); }
std::shared_ptr<iAEPlug> createVqGainPlug() { return std::make_shared<cAEVqGainPlug>(); }
std::shared_ptr<iAEPlug> createPanWidthPlug() { return std::make_shared<cAEPanWidthPlug>(); }
