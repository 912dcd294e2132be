/*
 * Holds the parameter set shared by the distortion plugs and implements the single-band plug on
 * top of it. Parameter changes only store a value and mark the plug dirty; the next processed
 * block turns them into gains and filter coefficients. Each sample is split by two one-pole
 * filters into a band and the remainder, the band goes through one of four shaping curves and a
 * low pass, and the parts are summed with the dry signal. Filter states carry over from block to
 * block, until a prepare, a bypass or a decayed silence clears them.
 */
#include "DistortionPlugs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "DistortionPlugParams.h"
#include "FiniteSample.h"
#include "StringUtils.h"

// ---- The shared parameter set ----

namespace {

struct cDistortionParamInfo {
    const char* name;
    float min;
    float max;
    const char* format;  // nullptr: no text
};

// Sorted by name; the position is the index.
const cDistortionParamInfo kParamInfo[kDistNumParams] = {
    {"amount", 0.0f, 100.0f, "%.0f"},      {"distDB", -100.0f, 100.0f, "%.2f"},
    {"distLP", 20.0f, 20000.0f, "%.0f"},   {"highFreq", 20.0f, 20000.0f, "%.0f"},
    {"lowFreq", 20.0f, 20000.0f, "%.0f"},  {"mix", 0.0f, 100.0f, "%.0f"},
    {"passDB", -100.0f, 100.0f, "%.2f"},   {"refLevel", -100.0f, 100.0f, "%.2f"},
    {"shape", 0.0f, 3.0f, nullptr},
};

}  // namespace

// The defaults pass the whole 20 to 20000 Hz range at full mix and unity gains. Amount 0 is not
// neutral: shape 0 then still has k0 = 0.5, a gain of about 1.5 for small signals.
abcDistortionParams::abcDistortionParams(int defaultShape) : shape(defaultShape)
{
    values[kDistAmount] = 0.0f;
    values[kDistDistDB] = 0.0f;
    values[kDistDistLP] = 20000.0f;
    values[kDistHighFreq] = 20000.0f;
    values[kDistLowFreq] = 20.0f;
    values[kDistMix] = 100.0f;
    values[kDistPassDB] = 0.0f;
    values[kDistRefLevel] = 0.0f;
}

int abcDistortionParams::findParam(const std::string& name)
{
    const auto* end = kParamInfo + kDistNumParams;
    // The binary search relies on strcmp order, in which capitals sort before small letters, and
    // the match is case-sensitive. A new row must keep that order and the enum must follow it.
    const auto* it = std::lower_bound(kParamInfo, end, name, [](const cDistortionParamInfo& info, const std::string& n) {
        return std::strcmp(info.name, n.c_str()) < 0;
    });
    // The length check keeps a name with an embedded zero from matching its prefix.
    if (it == end || name.size() != std::strlen(it->name) || name.compare(it->name) != 0)
        return -1;
    return static_cast<int>(it - kParamInfo);
}

void abcDistortionParams::getParamRange(int index, float* min, float* max)
{
    // A bad index leaves min and max untouched, so callers should preset them.
    if (index < 0 || index >= kDistNumParams)
        return;
    *min = kParamInfo[index].min;
    *max = kParamInfo[index].max;
}

bool abcDistortionParams::getParamText(int index, float value, std::string& out)
{
    if (index < 0 || index >= kDistNumParams || kParamInfo[index].format == nullptr)
        return false;
    out = formatNumberC(kParamInfo[index].format, value);
    return true;
}

void abcDistortionParams::setParam(int index, float value)
{
    if (index < 0 || index >= kDistNumParams || std::isnan(value))
        return;
    // Clamping comes before the cast to int below, so a huge or infinite value cannot overflow it.
    value = std::min(std::max(value, kParamInfo[index].min), kParamInfo[index].max);
    // The shape lives outside values, which has no slot for this index. Fractions are cut off: 2.9
    // selects shape 2.
    if (index == kDistShape) {
        const int s = static_cast<int>(value);
        if (s != shape) {
            shape = s;
            dirty = true;
        }
    } else if (values[index] != value) {
        values[index] = value;
        dirty = true;
    }
}

float saneSampleRate(float sampleRate)
{
    return (std::isfinite(sampleRate) && sampleRate > 0.0f) ? sampleRate : 44100.0f;
}

float distortionOnePoleCoef(float freq, float sampleRate)
{
    // The cap keeps the coefficient below 1, so a state never overshoots its input: 20000 Hz at a
    // rate of 22050 gives 0.907, is held to 0.49999 and yields about 0.957. Double keeps the
    // digits that 1 - exp would lose at low frequencies.
    const double f = std::min(static_cast<double>(freq) / sampleRate, 0.49999);
    return static_cast<float>(1.0 - std::exp(-2.0 * M_PI * f));
}

// ---- The single-band distortion ----

namespace {

// The meaning of k0, k0b, k1 and k2 depends on the shape, so they must be recomputed before
// another shape's curve runs.
struct cSingleBandConsts {
    float lowCoef, bandCoef, distLPCoef;
    float refGain, k0, k0b, k1, k2;
    float dryGain, wetGain, passGain;
};

struct cSingleBandChannel {
    float low = 0.0f, band = 0.0f, lp = 0.0f;
};

template <int Shape>
inline float distortBand(float band, const cSingleBandConsts& k)
{
    // Soft saturation: the gain is highest near zero and falls to 1 at |v| = 1; the clamp holds
    // whatever goes beyond.
    if constexpr (Shape == 0) {
        const float v = band * k.refGain;
        const float t = 1.0f - std::fabs(v);
        const float d = (t * t * k.k0 + 1.0f) * v;
        return std::min(std::max(d, -1.0f), 1.0f) * k.k1;
    } else if constexpr (Shape == 1) {
        // The offset k0b makes the curve asymmetric, and k2 subtracts the curve's value at that
        // offset, so zero in gives zero out.
        const float v = band * k.refGain + k.k0b;
        return v * k.k1 / (std::fabs(v) + k.k0) - k.k2;
    } else if constexpr (Shape == 2) {
        float f = band * k.k0 + 0.25f;
        f = std::fabs(f - truncFloat(f)) - 0.5f;
        return ((std::fabs(32.0f * f) - 24.0f) * f * f + 1.0f) * k.k1;
    } else {
        // Rounds away from zero to whole steps: a scaled 0.3 becomes trunc(1.299) = 1. A bias just
        // under 1 keeps an exact zero at zero.
        const float bias = band >= 0.0f ? 0.999f : -0.999f;
        return truncFloat(band * k.k0 + bias) * k.k1;
    }
}

template <int Shape>
inline float singleBandSample(float in, cSingleBandChannel& c, const cSingleBandConsts& k)
{
    const float x = Block::finiteSample(in);
    // The low state must be updated first, because the band filter takes what remains after
    // subtracting it.
    c.low = c.low + (flushTiny(x) - c.low) * k.lowCoef;
    c.band = c.band + (flushTiny(x - c.low) - c.band) * k.bandCoef;
    const float d = distortBand<Shape>(c.band, k);
    c.lp = flushTiny(c.lp + (flushTiny(d) - c.lp) * k.distLPCoef);
    return (x - c.band) * k.passGain + c.lp * k.wetGain + x * k.dryGain;
}

template <int Shape>
void singleBandMono(int frames, float* buf, cSingleBandChannel& c, const cSingleBandConsts& k)
{
    // Working on a local copy avoids reloading the state after each write to buf, which could
    // alias its floats.
    cSingleBandChannel s = c;
    for (int i = 0; i < frames; ++i)
        buf[i] = singleBandSample<Shape>(buf[i], s, k);
    c = s;
}

// The two buffers must be distinct; a shared one would be filtered twice.
template <int Shape>
void singleBandStereo(int frames, float* left, float* right, cSingleBandChannel& cl, cSingleBandChannel& cr,
                      const cSingleBandConsts& k)
{
    cSingleBandChannel sl = cl, sr = cr;
    for (int i = 0; i < frames; ++i) {
        left[i] = singleBandSample<Shape>(left[i], sl, k);
        right[i] = singleBandSample<Shape>(right[i], sr, k);
    }
    cl = sl;
    cr = sr;
}

class cAESingleBandDistortion : public abcDistortionParams {
public:
    cAESingleBandDistortion() : abcDistortionParams(0) {}

    bool isStereo() override { return true; }

    void prepare(float rate, int frames, bool isStereoChain) override
    {
        rate = saneSampleRate(rate);
        if (rate != sampleRate || frames != blockSize)
            dirty = true;
        sampleRate = rate;
        blockSize = frames;
        stereo = isStereoChain;
        reset();
    }

    void reset() override
    {
        left = cSingleBandChannel();
        right = cSingleBandChannel();
    }

    void process(int frames, bool bypass, bool* silent, float* l, float* r) override
    {
        if (frames <= 0)
            return;
        if (frames != blockSize) {
            blockSize = frames;
            dirty = true;
        }
        // Runs even when bypassed, so the coefficients are current when the bypass ends.
        if (dirty)
            computeCoefficients();
        // Silent input is still processed until the states fall below 1e-6, so the tail rings out.
        // On this exit the buffers and the silent flag stay as they are.
        if (bypass || (*silent && statesDecayed())) {
            reset();
            return;
        }
        // Equal pointers mean one shared buffer, not merely equal content.
        const bool mono = l == r;
        dispatchShape(shape, [&](auto s) { run<decltype(s)::value>(frames, mono, l, r); });
        *silent = false;
    }

private:
    float sampleRate = 44100.0f;
    int blockSize = 0;
    bool stereo = false;
    cSingleBandConsts k{};
    cSingleBandChannel left, right;

    template <int Shape>
    void run(int frames, bool mono, float* l, float* r)
    {
        if (mono) {
            singleBandMono<Shape>(frames, l, left, k);
            // Keeps the right channel in step, so a later switch to separate buffers continues
            // without a jump.
            right = left;
        } else {
            singleBandStereo<Shape>(frames, l, r, left, right, k);
        }
        // The split states decay on a quiet input; keep them out of the denormal range.
        for (cSingleBandChannel* c : {&left, &right}) {
            c->low = flushTiny(c->low);
            c->band = flushTiny(c->band);
        }
    }

    bool statesDecayed() const
    {
        const float e = 1e-6f;
        return std::fabs(left.low) < e && std::fabs(left.band) < e && std::fabs(right.low) < e &&
               std::fabs(right.band) < e && std::fabs(left.lp) < e && std::fabs(right.lp) < e;
    }

    void computeCoefficients()
    {
        const double mix = param(kDistMix) * 0.01;
        // All three gains include the mix: at mix 0 the output is the input alone, at 100 the dry
        // share is 0.
        k.dryGain = static_cast<float>(1.0 - mix);
        k.wetGain = static_cast<float>(std::pow(10.0, param(kDistDistDB) / 20.0) * mix);
        k.passGain = static_cast<float>(std::pow(10.0, param(kDistPassDB) / 20.0) * mix);
        // The curves scale their input by g and their output by 1 / g, so the reference level
        // moves the point where distortion sets in. A level of -20 gives g = 10.
        const double g = std::pow(10.0, -param(kDistRefLevel) / 20.0);
        k.refGain = static_cast<float>(g);

        const float lowFreq = param(kDistLowFreq);
        k.lowCoef = distortionOnePoleCoef(lowFreq, sampleRate);
        // A high frequency set below the low one is raised to it, so the band's edges never cross.
        k.bandCoef = distortionOnePoleCoef(std::max(lowFreq, param(kDistHighFreq)), sampleRate);
        k.distLPCoef = distortionOnePoleCoef(param(kDistDistLP), sampleRate);

        const double a = param(kDistAmount);
        k.k0 = k.k0b = k.k1 = k.k2 = 0.0f;
        switch (shape) {
        case 0: {
            const double v = 0.5 * std::pow(50.0, a / 100.0);
            k.k0 = static_cast<float>(v);
            // Level compensation, needed only from v = 1 up, where the root is 1 and the two cases
            // meet. At amount 0, v is 0.5 and the root would be of a negative number.
            k.k1 = static_cast<float>((v >= 1.0 ? std::sqrt(v / (3.0 * v - 2.0)) : 1.0) / g);
            break;
        }
        case 1: {
            const double w = std::pow(100.0, -0.013 * a);
            k.k0 = static_cast<float>(w);
            k.k0b = static_cast<float>(w / 3.0);
            const double k1 = std::sqrt(3.0) * (w + 1.0) * (w + 1.0) / (w + 3.0) / g;
            k.k1 = static_cast<float>(k1);
            k.k2 = static_cast<float>(k1 * (w / 3.0) / (w / 3.0 + w));
            break;
        }
        case 2:
            k.k0 = static_cast<float>(std::pow(12.0, a / 100.0) * 0.2 * g);
            k.k1 = static_cast<float>(0.707 / g);
            break;
        // The step count per unit falls from 64 at amount 0 to 1 at amount 100. This default must
        // cover the same shapes as the one in dispatchShape.
        default: {
            const double v = std::pow(2.0, 6.0 - 0.06 * a);
            k.k0 = static_cast<float>(v * g);
            k.k1 = static_cast<float>(std::sqrt(2.0 * v * v / ((2.0 * v + 1.0) * (v + 1.0))) / v / g);
            break;
        }
        }
        dirty = false;
    }
};

}  // namespace

std::shared_ptr<iAEPlug> createSingleBandDistortion()
{
    return std::make_shared<cAESingleBandDistortion>();
}
