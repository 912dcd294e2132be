// The magic distortion: the single-band plug's split and low pass around stateful
// saturation stages whose drive and gains glide, and a gliding mix.
#include <algorithm>
#include <cmath>

#include "DistortionPlugParams.h"
#include "DistortionPlugs.h"
#include "FiniteSample.h"

namespace {

// Saturates one frequency band of the signal with one of four selectable shapes and mixes the
// result back with the rest. process() rebuilds the coefficients when they are marked dirty and
// picks the shape once per block; run() then takes each sample through split(), which isolates the
// band, hands it to stage() and low-passes what comes back. Coefficients are shared by both
// channels, while filter and stage memories exist per channel. configure() sets drive, leak and
// output targets, which the stages approach sample by sample. Corner frequencies are capped at
// 0.499 of the sample rate, just below Nyquist.
double cornerPole(double freq, double sampleRate)
{
    return std::exp(-2.0 * M_PI * std::min(freq, 0.499 * sampleRate) / sampleRate);
}

// y = p*y1 + b*x + c*x1: a gentle low pass with unity gain at 0 Hz.
struct cSmootherCoefs {
    float p = 0.0f, b = 1.0f, c = 0.0f;
    void setCorner(double freq, double sampleRate)
    {
        const double pole = cornerPole(freq, sampleRate);
        // b + c must equal 1 - p for the unity gain, and 0.89285713 is 1 / 1.12: with p = 0.9, b
        // is 0.0893 and c is 0.0107, together 0.1.
        const double bb = (1.0 - pole) * 0.89285713;
        p = static_cast<float>(pole);
        b = static_cast<float>(bb);
        c = static_cast<float>(bb * 0.12);
    }
};

struct cSmoother {
    float x1 = 0.0f, y1 = 0.0f;
    float step(const cSmootherCoefs& k, float x)
    {
        const float y = k.p * y1 + k.b * x + k.c * x1;
        x1 = x;
        y1 = y;
        return y;
    }
};

// y = m*x - m*x1 + p*y1 with m = (1 + p)/2; the output is stored without its tiny tail.
struct cDcBlockerCoefs {
    float p = 0.0f, m = 1.0f;
    // m brings the top of the spectrum back to gain 1: there x - x1 doubles the input and the pole
    // divides by 1 + p. A constant input cancels to 0.
    void setCorner(double freq, double sampleRate)
    {
        const double pole = cornerPole(freq, sampleRate);
        p = static_cast<float>(pole);
        m = static_cast<float>((1.0 + pole) * 0.5);
    }
};

struct cDcBlocker {
    float x1 = 0.0f, y1 = 0.0f;
    float step(const cDcBlockerCoefs& k, float x)
    {
        const float y = flushTiny(k.m * x - k.m * x1 + k.p * y1);
        x1 = x;
        y1 = y;
        return y;
    }
};

// First-order low shelf: gain e at 0 Hz, 1 at high frequencies.
struct cLowShelfCoefs {
    float r = 0.0f, K = 1.0f, Ko = 0.0f;
    // Puts the zero e times above the pole and scales by k so that the gain at 0 Hz is e. Negative
    // gains count as 0 dB, where zero and pole coincide and the input passes unchanged. freq must
    // be above 0, or k would divide by 0. For 9 dB at 355 Hz, e is 2.82 and the zero lies near
    // 1000 Hz.
    void set(double gainDB, double freq, double sampleRate)
    {
        const double e = std::pow(10.0, std::max(gainDB, 0.0) / 20.0);
        const double pole = cornerPole(freq, sampleRate);
        const double zero = cornerPole(e * freq, sampleRate);
        const double k = (1.0 - pole) * e / std::fabs(zero - 1.0);
        r = static_cast<float>(pole);
        K = static_cast<float>(k);
        Ko = static_cast<float>(k * zero);
    }
};

struct cLowShelf {
    float x1 = 0.0f, y1 = 0.0f;
    float step(const cLowShelfCoefs& k, float x)
    {
        const float y = k.r * y1 + k.K * x - k.Ko * x1;
        x1 = x;
        y1 = y;
        return y;
    }
};

// Sums the arctangent of each change in the driven input, so that before the leak and the output
// gain the signal moves by less than pi/2 per sample. Small changes pass nearly unaltered and add
// up to the driven input again; fast, loud ones are held to that slope.
class cSlewStage {
public:
    void configure(double a, double sampleRate)
    {
        const double drive = 0.3 * std::exp(5.0 * a);
        driveTarget = static_cast<float>(std::pow(10.0, 1.0 + 0.5 * a) * drive);
        // The sum halves 1336.5 * a + 1 times per second at any sample rate: once a second at a =
        // 0, about every 0.75 ms at a = 1.
        leakTarget = static_cast<float>(std::pow(0.5, (1336.5 * a + 1.0) / sampleRate));
        outTarget = static_cast<float>(std::pow(10.0, (4.0 * a * a - 14.0 * a) / 20.0) * (a + 1.2 + 4.0 * a * a) *
                                       0.125 / drive);
        smooth.setCorner(50.0, sampleRate);
        dc.setCorner(20.0, sampleRate);
    }
    // The gain smoothers return to 0 as well, so the stage fades in over some milliseconds after a
    // reset.
    void clear(int ch) { s[ch] = State(); }
    float process(int ch, float x)
    {
        State& st = s[ch];
        const float s1 = st.drive.step(smooth, driveTarget);
        const float s2 = st.leak.step(smooth, leakTarget);
        const float s3 = st.out.step(smooth, outTarget);
        const float v = x * s1;
        // Without the leak, an offset left by unequal rising and falling slopes would stay in acc
        // for good.
        st.acc = s2 * (st.acc + std::atan(v - st.vPrev));
        st.vPrev = v;
        return st.dc.step(dc, st.acc * s3);
    }

private:
    struct State {
        cSmoother drive, leak, out;
        cDcBlocker dc;
        float acc = 0.0f, vPrev = 0.0f;
    };
    float driveTarget = 0.0f, leakTarget = 0.0f, outTarget = 0.0f;
    cSmootherCoefs smooth;
    cDcBlockerCoefs dc;
    State s[2];
};

// Saturates the running sum of the input and then takes differences, which undoes the summing
// where the arctangent is nearly straight. Low frequencies build larger sums and so saturate
// first. At a = 0 the small-signal gain is 0.03 * 40 = 1.2, ahead of tone and shelf.
class cIntegratorStage {
public:
    void configure(double a, double sampleRate)
    {
        const double drive = 0.03 * std::exp(2.0 * a);
        driveTarget = static_cast<float>(drive);
        outTarget = static_cast<float>((0.5 * a + 1.2) / drive);
        leakTarget = static_cast<float>(std::pow(0.5, (25.0 * a + 1.0) / sampleRate));
        smooth.setCorner(50.0, sampleRate);
        tone.setCorner(20000.0 - 12000.0 * a, sampleRate);
        shelf.set(9.0 * a, 350.0 * a + 5.0, sampleRate);
    }
    void clear(int ch) { s[ch] = State(); }
    float process(int ch, float x)
    {
        State& st = s[ch];
        const float sd = st.drive.step(smooth, driveTarget);
        const float sl = st.leak.step(smooth, leakTarget);
        const float so = st.out.step(smooth, outTarget);
        st.acc = sl * (st.acc + sd * x);
        const float t = std::atan(st.acc);
        const float y = (t - st.t1) * so;
        st.t1 = t;
        return st.shelf.step(shelf, st.tone.step(tone, y));
    }

private:
    struct State {
        cSmoother drive, leak, out, tone;
        cLowShelf shelf;
        float acc = 0.0f, t1 = 0.0f;
    };
    float driveTarget = 0.0f, outTarget = 0.0f, leakTarget = 0.0f;
    cSmootherCoefs smooth, tone;
    cLowShelfCoefs shelf;
    State s[2];
};

// Two half-saturators in series, each inverting its input, so the overall polarity is kept. The
// first bends negative input; the second bends what was positive, because the signal reaches it
// inverted. For small signals each half has the gain g * o = a + 1, so the pair gives 1 at a = 0
// and 4 at a = 1.
class cAsymStage {
public:
    void configure(double a, double sampleRate)
    {
        const double drive = 0.3 * std::exp(3.0 * a);
        driveTarget = static_cast<float>(drive);
        outTarget = static_cast<float>((a + 1.0) / drive);
        smooth.setCorner(50.0, sampleRate);
        dc1.setCorner(25.0, sampleRate);
        dc2.setCorner(50.0 * a + 7.0, sampleRate);
        tone.setCorner(9000.0 - 5000.0 * a, sampleRate);
    }
    void clear(int ch) { s[ch] = State(); }
    float process(int ch, float x)
    {
        State& st = s[ch];
        const float g = st.drive.step(smooth, driveTarget);
        const float o = st.out.step(smooth, outTarget);
        // Only one polarity saturates, in both halves.
        float u = -g * x;
        if (u >= 0.0f)
            u = std::atan(u);
        // Bending one side only creates an offset that follows the level; removing it here keeps
        // the second half centred on 0.
        const float v = st.dc1.step(dc1, o * u);
        float w = -v * g;
        if (w >= 0.0f)
            w = std::atan(w);
        const float z = st.dc2.step(dc2, w * o);
        return st.tone.step(tone, z);
    }

private:
    struct State {
        cSmoother drive, out, tone;
        cDcBlocker dc1, dc2;
    };
    float driveTarget = 0.0f, outTarget = 0.0f;
    cSmootherCoefs smooth, tone;
    cDcBlockerCoefs dc1, dc2;
    State s[2];
};

struct cBandChannel {
    float low = 0.0f, band = 0.0f, lp = 0.0f;
};

class cAEMagicDistortion : public abcDistortionParams {
public:
    cAEMagicDistortion() : abcDistortionParams(3) { mixSmooth.setCorner(1000.0, 44100.0); }

    bool isStereo() override { return true; }

    void prepare(float rate, int frames, bool isStereoChain) override
    {
        rate = saneSampleRate(rate);
        if (rate != sampleRate || frames != blockSize)
            dirty = true;
        sampleRate = rate;
        blockSize = frames;
        mixSmooth.setCorner(50.0, sampleRate);
        stereo = isStereoChain;
        reset();
    }

    void reset() override
    {
        bands[0] = bands[1] = cBandChannel();
        // The mix restarts from 0, so the output is nearly dry at first and the effect glides in.
        mix = cSmoother();
        for (int ch = 0; ch < 2; ++ch) {
            for (cSlewStage* st : {&slew, &slew3})
                st->clear(ch);
            for (cIntegratorStage* st : {&integ, &integ3})
                st->clear(ch);
            for (cAsymStage* st : {&asym, &asym3})
                st->clear(ch);
        }
    }

    void process(int frames, bool bypass, bool* silent, float* l, float* r) override
    {
        if (frames <= 0)
            return;
        if (frames != blockSize) {
            blockSize = frames;
            dirty = true;
        }
        // Silent input is still processed until the split filters have decayed, so that tails are
        // not cut off. This exit leaves the buffers and *silent as they were.
        if (bypass || (*silent && bandsDecayed())) {
            bands[0] = bands[1] = cBandChannel();
            return;
        }
        if (dirty)
            computeCoefficients();
        const bool mono = l == r;
        // A NaN or infinity would otherwise stay in the recursive filters until the next reset.
        Block::clearNonFinite(l, frames);
        if (!mono)
            Block::clearNonFinite(r, frames);
        dispatchShape(shape, [&](auto s) { run<decltype(s)::value>(frames, mono, l, r); });
        *silent = false;
    }

private:
    cIntegratorStage integ, integ3;
    cSlewStage slew, slew3;
    cAsymStage asym, asym3;
    cSmootherCoefs mixSmooth;
    cSmoother mix;
    float sampleRate = 44100.0f;
    int blockSize = 0;
    bool stereo = false;
    float mixTarget = 1.0f, wetGain = 1.0f, passGain = 1.0f, refGain = 1.0f;
    float lowCoef = 0.0f, bandCoef = 0.0f, distLPCoef = 0.0f;
    cBandChannel bands[2];

    // Shapes 0 to 2 use one stage each. The last one averages two parallel paths, integrator into
    // asymmetric stage and slew stage alone, on instances of its own, so their memory stays apart
    // from that of the single-stage shapes.
    template <int Shape>
    float stage(int ch, float band)
    {
        if constexpr (Shape == 0)
            return asym.process(ch, band);
        else if constexpr (Shape == 1)
            return slew.process(ch, band);
        else if constexpr (Shape == 2)
            return integ.process(ch, band);
        else
            return (asym3.process(ch, integ3.process(ch, band)) + slew3.process(ch, band)) * 0.5f;
    }

    // Band split, stage and low pass of one sample; returns x - band and leaves lp in c.
    template <int Shape>
    float split(int ch, float x, cBandChannel& c)
    {
        c.low = c.low + (x - c.low) * lowCoef;
        c.band = c.band + ((x - c.low) - c.band) * bandCoef;
        const float d = stage<Shape>(ch, c.band);
        c.lp = flushTiny(c.lp + (d - c.lp) * distLPCoef);
        return x - c.band;
    }

    // wet and pass are fixed for the block while the mix moves with each sample. At e = 0 the
    // output is x; at e = 1 it is rest * pass + wet * lp.
    template <int Shape>
    void run(int frames, bool mono, float* l, float* r)
    {
        cBandChannel cl = bands[0], cr = bands[1];
        const float target = mixTarget, wet = wetGain, pass = passGain;
        if (mono) {
            for (int i = 0; i < frames; ++i) {
                const float x = l[i];
                const float rest = split<Shape>(0, x, cl);
                const float e = mix.step(mixSmooth, target);
                l[i] = rest * (e * pass) + e * wet * cl.lp + (1.0f - e) * x;
            }
            // Keeps the second channel's split filters in step, so that bandsDecayed() and a later
            // stereo block find no stale values there.
            cr = cl;
        } else {
            for (int i = 0; i < frames; ++i) {
                const float xl = l[i], xr = r[i];
                const float restL = split<Shape>(0, xl, cl);
                const float restR = split<Shape>(1, xr, cr);
                const float e = mix.step(mixSmooth, target);
                l[i] = restL * (e * pass) + e * wet * cl.lp + (1.0f - e) * xl;
                r[i] = restR * (e * pass) + e * wet * cr.lp + (1.0f - e) * xr;
            }
        }
        for (cBandChannel* c : {&cl, &cr}) {
            c->low = flushTiny(c->low);
            c->band = flushTiny(c->band);
            c->lp = flushTiny(c->lp);
        }
        // A mix gliding toward 0 would otherwise pass through the denormal range.
        mix.x1 = flushTiny(mix.x1);
        mix.y1 = flushTiny(mix.y1);
        bands[0] = cl;
        bands[1] = cr;
    }

    // A stage that still rings shows up in lp, which follows its output. The limit of 1e-6 is -120
    // dB relative to 1.
    bool bandsDecayed() const
    {
        const float e = 1e-6f;
        for (const cBandChannel& c : bands)
            if (std::fabs(c.low) >= e || std::fabs(c.band) >= e || std::fabs(c.lp) >= e)
                return false;
        return true;
    }

    // Configures only the stages of the current shape, so dirty has to be set whenever shape
    // changes; otherwise the newly chosen stages would run on old targets.
    void computeCoefficients()
    {
        mixTarget = param(kDistMix) * 0.01f;
        wetGain = static_cast<float>(std::pow(10.0, param(kDistDistDB) / 20.0));
        passGain = static_cast<float>(std::pow(10.0, param(kDistPassDB) / 20.0));
        // Kept for the shared parameter set; no stage of this plug uses it.
        refGain = static_cast<float>(std::pow(10.0, -param(kDistRefLevel) / 20.0));
        const float lowFreq = param(kDistLowFreq);
        lowCoef = distortionOnePoleCoef(lowFreq, sampleRate);
        bandCoef = distortionOnePoleCoef(std::max(lowFreq, param(kDistHighFreq)), sampleRate);
        distLPCoef = distortionOnePoleCoef(param(kDistDistLP), sampleRate);

        const double a = param(kDistAmount) / 100.0;
        switch (shape) {
        case 0:
            asym.configure(a, sampleRate);
            break;
        case 1:
            slew.configure(a, sampleRate);
            break;
        case 2:
            integ.configure(a, sampleRate);
            break;
        default:
            integ3.configure(a, sampleRate);
            asym3.configure(a, sampleRate);
            // A third of the amount keeps this path's drive low: at full amount 0.3 * exp(1.65) is
            // about 1.6, against 44.5 for the slew stage alone.
            slew3.configure(a * 0.33, sampleRate);
            break;
        }
        dirty = false;
    }
};

}  // namespace

std::shared_ptr<iAEPlug> createMagicDistortion()
{
    return std::make_shared<cAEMagicDistortion>();
}
