// The pitch shifter block: its FFTs against a direct transform; its output against a phase
// vocoder worked out here in double precision for a table of settings; the lag that the
// "Latency" row reports against the lag measured at the output; shifted sines measured to a
// cent in both modes; the oscillator's ratio; long runs that keep their precision; the tail that
// rings out then costs nothing; switching without clicks; bad input, rows and rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DspRecords.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "PitchShifterBlock.h"
#include "PitchShifterFft.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using tGen = std::function<float(int64_t, int)>;
using tComplex = std::complex<double>;
using fxtest::kPi;
// The tests assume the block under test uses the same frame length. It is also the expected lag in
// samples, and it must stay a power of two, because referenceFft halves it down to 1.
constexpr int kN = 1024;
// Frames overlap eight deep, so the hop kS is 1024 / 8 = 128 samples and each output sample is the
// sum of eight windowed frames.
constexpr int kO = 8;
constexpr int kS = kN / kO;

// A plain recursive FFT in double precision (sign -1 forward).
void referenceFft(std::vector<tComplex>& a, int sign)
{
    // The length must be a power of two: at an odd length above 1 the split below would drop the
    // last element. Neither direction is scaled, so a forward and a backward pass together
    // multiply the data by n.
    const size_t n = a.size();
    if (n < 2)
        return;
    std::vector<tComplex> even(n / 2), odd(n / 2);
    for (size_t i = 0; i < n / 2; ++i) {
        even[i] = a[2 * i];
        odd[i] = a[2 * i + 1];
    }
    referenceFft(even, sign);
    referenceFft(odd, sign);
    for (size_t k = 0; k < n / 2; ++k) {
        // The product starts with sign * 2.0, so the negative sign is already a double before it
        // meets the unsigned k and n. For n = 4, k = 1 and sign -1 the factor is -i.
        const tComplex t = std::polar(1.0, sign * 2.0 * kPi * k / n) * odd[k];
        a[k] = even[k] + t;
        a[k + n / 2] = even[k] - t;
    }
}

// The phase vocoder as described, one sample at a time, in double precision.
struct sReferenceVocoder {
    // The add loop only writes the first kN entries of the accumulator. The upper half stays zero,
    // so moving the array down by a hop brings 128 zeros in at the end, ready for the next frame.
    std::vector<double> inFifo = std::vector<double>(kN), outFifo = std::vector<double>(kS),
                        accumulator = std::vector<double>(2 * kN), lastPhase = std::vector<double>(kN / 2 + 1),
                        sumPhase = std::vector<double>(kN / 2 + 1);
    // Starting at 896 makes the first frame run after 128 samples, with 896 zeros ahead of them.
    // Sample n is then returned by call n + 1024: a frame's oldest hop is finished first and
    // handed out over the following 128 calls.
    int rover = kN - kS;

    // The divisor is kN and not kN - 1, which makes the window periodic, so its squares sum to a
    // constant when laid kS apart.
    static double window(int k) { return 0.5 - 0.5 * std::cos(2.0 * kPi * k / kN); }

    // Takes one input sample and returns one output sample; every 128th call also works out a
    // frame. The ratio must not be negative, since only the upper end of the destination bin is
    // tested, and offset is in turns and matters in mode 0 only.
    double step(double x, int mode, double ratio, double offset)
    {
        inFifo[rover] = x;
        // Read before the frame is worked out, so the call that completes a frame still returns
        // the last sample of the previous hop. The rover runs from 896 to 1023, which gives
        // indices 0 to 127 here.
        const double y = outFifo[rover - (kN - kS)];
        if (++rover < kN)
            return y;
        rover = kN - kS;
        std::vector<tComplex> work(kN);
        for (int k = 0; k < kN; ++k)
            work[k] = inFifo[k] * window(k);
        referenceFft(work, -1);
        // The phase that bin 1 gains in one hop, 2 pi * 128 / 1024 = pi / 4; bin k gains k times
        // as much.
        const double expected = 2.0 * kPi * kS / kN;
        std::vector<double> freq(kN / 2 + 1), mag(kN / 2 + 1), synFreq(kN / 2 + 1, 0.0), synMag(kN / 2 + 1, 0.0);
        for (int k = 0; k <= kN / 2; ++k) {
            const double phase = std::arg(work[k]);
            // Doubled because the synthesis fills bins 0 to kN / 2 only and takes the real part,
            // which leaves out the half that the mirrored bins would have given.
            mag[k] = 2.0 * std::abs(work[k]);
            if (mode == 1) {
                // What remains after the bin centre's own advance is how far the sine lies from
                // that centre. It is known only up to whole turns, so the next steps bring it into
                // -pi to pi.
                double d = phase - lastPhase[k] - k * expected;
                long q = static_cast<long>(d / kPi);
                // Odd counts of pi are moved away from zero to the next even one, so that whole
                // turns are removed. With d = 3.5 pi, q goes from 3 to 4 and d becomes -0.5 pi;
                // with d = -1.2 pi, q goes from -1 to -2 and d becomes 0.8 pi.
                q = q >= 0 ? q + (q & 1) : q - (q & 1);
                d -= kPi * q;
                freq[k] = k + kO * d / (2.0 * kPi);  // in bins
            }
            // Stored in both modes: mode 1 needs it at the next hop, and mode 0 reads it further
            // down as the phase of this same frame.
            lastPhase[k] = phase;
        }
        for (int k = 0; k <= kN / 2; ++k) {
            // The destination is truncated, not rounded. At ratio 1.5 bin 3 goes to 4 and some
            // destinations stay empty; at ratio 0.5 bins 6 and 7 both go to 3, where their
            // magnitudes add and the frequency of bin 7, written last, stays. Sources that land
            // above bin 512 are dropped.
            const int i = static_cast<int>(k * ratio);
            if (i <= kN / 2) {
                synMag[i] += mag[k];
                synFreq[i] = freq[k] * ratio;
            }
        }
        // The bins above kN / 2 must be zero for the inverse, and they still hold the analysis
        // spectrum at this point.
        std::fill(work.begin(), work.end(), tComplex(0.0, 0.0));
        for (int k = 0; k <= kN / 2; ++k) {
            double phase;
            if (mode == 1) {
                // The two terms in k cancel, so the phase grows by synFreq * pi / 4 per hop. A
                // destination that received nothing has frequency 0 and its phase stands still.
                // The sum is never wrapped, which double precision bears over these short runs.
                sumPhase[k] += (synFreq[k] - k) * 2.0 * kPi / kO + k * expected;
                phase = sumPhase[k];
            } else {
                // Mode 0 keeps no running phase: it takes the destination bin's own analysis phase
                // from this frame and turns it by the offset.
                phase = 2.0 * kPi * offset + lastPhase[k];
            }
            work[k] = std::polar(synMag[k], phase);
        }
        referenceFft(work, 1);
        // Stands in for the scaling that referenceFft leaves out and for the overlap: 2 / (512 *
        // 8) = 1 / 2048 in mode 1, and five eighths of that in mode 0.
        const double gain = (mode == 1 ? 2.0 : 1.25) / (kN / 2 * kO);
        for (int k = 0; k < kN; ++k)
            accumulator[k] += work[k].real() * window(k) * gain;
        // The first hop has now received all eight of its frames and can go out. It has to be
        // copied before the accumulator moves down over it. The input then moves down by the same
        // 128 samples, which leaves room at the rover for the next hop.
        std::copy(accumulator.begin(), accumulator.begin() + kS, outFifo.begin());
        std::copy(accumulator.begin() + kS, accumulator.begin() + kS + kN, accumulator.begin());
        std::copy(inFifo.begin() + kS, inFifo.end(), inFifo.begin());
        return y;
    }
};

// The strongest frequency within 2 % of guess: a Hann-windowed DFT magnitude maximised by a fine search.
double peakFrequency(const std::vector<float>& x, size_t from, size_t count, double rate, double guess)
{
    // Windowed once up front, as the search evaluates the same samples at many frequencies. The
    // window keeps other components from leaking into the peak.
    std::vector<double> h(count);
    for (size_t n = 0; n < count; ++n)
        h[n] = x[from + n] * (0.5 - 0.5 * std::cos(2.0 * kPi * n / count));
    auto power = [&](double f) {
        tComplex sum = 0.0, z = 1.0;
        // One rotation per sample, multiplied up, replaces a sine and cosine for each sample; in
        // double precision the drift stays negligible over these lengths.
        const tComplex turn = std::polar(1.0, -2.0 * kPi * f / rate);
        for (size_t n = 0; n < count; ++n) {
            sum += h[n] * z;
            z *= turn;
        }
        return std::norm(sum);
    };
    const double bin = rate / count;
    double best = guess, bestPower = -1.0;
    // Half-bin steps cannot step over the peak, as the main lobe of a Hann window is four bins
    // wide. A peak more than 2 % away, about 34 cents, is not found, and the result then lies near
    // the end of the range and fails the checks in cents.
    for (double f = guess * 0.98; f <= guess * 1.02; f += bin / 2.0) {
        const double p = power(f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    // Golden-section search around the best grid point. Each round keeps 0.618 of the interval, so
    // 40 rounds narrow one bin to about 4e-9 of a bin.
    double a = best - bin / 2.0, b = best + bin / 2.0;
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    for (int i = 0; i < 40; ++i) {
        const double c = b - g * (b - a), d = a + g * (b - a);
        if (power(c) > power(d))
            b = d;
        else
            a = c;
    }
    return (a + b) / 2.0;
}

// Values in [-0.5, 0.5) from a linear congruential sequence.
std::vector<float> noiseSamples(size_t n, uint32_t seed)
{
    std::vector<float> v(n);
    for (float& x : v) {
        // The unsigned product wraps modulo 2^32 by definition, so a seed gives the same samples
        // on every platform.
        seed = seed * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so dividing by 2^24
        // stays below 1 and the result below 0.5.
        x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    }
    return v;
}

// Signed: 1200 per octave and 100 per semitone, positive when f is the higher one. Callers take
// the absolute value.
double cents(double f, double reference) { return 1200.0 * std::log2(f / reference); }

using fxtest::peakOf;

class PitchShifterTest : public fxtest::cFxGraphFixture {
protected:
    // Starts from a new graph with the tick and the recorded levels reset, so a test can call it
    // once per table row and no state carries over. Pointers from an earlier build must not be
    // used afterwards. An empty conf and 44100 Hz are the defaults.
    Block::cPitchShifterBlock* build(const std::string& conf = "", float rate = 44100.0f)
    {
        freshGraph();
        fTick = 0;
        fLevels.clear();
        fSource = addTest<cSignalSource>("Src");
        auto b = add("FX", "cPitchShifter", conf, "FX_");
        connect("Src.out", "FX.in");
        connect("FX.out", "outAudio");
        prepare(rate);
        // The cast gives null if the registered type is not the pitch shifter.
        fBlock = dynamic_cast<Block::cPitchShifterBlock*>(b.get());
        return fBlock;
    }

    // A sine through the block at a ratio (Mix 1); the measured output frequency.
    double shiftedSine(int mode, double ratio, double frequency, float rate)
    {
        build("", rate);
        set("FX_Type", mode == 1 ? 1.0f : 0.0f);
        set("FX_Pitch", static_cast<float>(ratio));
        set("FX_Mix", 1.0f);
        fSource->fGen = [frequency, rate](int64_t n, int) {
            return static_cast<float>(0.5 * std::sin(2.0 * kPi * frequency * n / rate));
        };
        std::vector<float> out[2];
        // Skips four frames: the lag of 1024 samples and the frames in which the overlap is still
        // building up.
        const int settle = 4096;
        // One second of samples makes a bin exactly 1 Hz wide, whatever the rate.
        const int window = static_cast<int>(rate);
        runFrames(settle + window, out);
        return peakFrequency(out[0], settle, window, rate, frequency * ratio);
    }

    // Not owned here; set by build and replaced by the next call to it.
    Block::cPitchShifterBlock* fBlock = nullptr;
};

TEST(PitchShifterFftTest, MatchesADirectTransformBothWays)
{
    for (int n : {8, 64, 1024}) {
        SCOPED_TRACE(n);
        cStftFft fft;
        fft.init(n);
        ASSERT_EQ(fft.size(), n);
        // Real and imaginary parts alternate, so n complex values take 2 * n floats.
        const std::vector<float> data = noiseSamples(2 * n, 12345);
        for (int sign : {-1, 1}) {
            std::vector<float> got = data;
            fft.transform(got.data(), sign);
            double worst = 0.0, norm = 0.0;
            for (int k = 0; k < n; ++k) {
                tComplex sum = 0.0;
                for (int j = 0; j < n; ++j)
                    sum += tComplex(data[2 * j], data[2 * j + 1]) * std::polar(1.0, sign * 2.0 * kPi * j * k / n);
                worst = std::max(worst, std::abs(sum - tComplex(got[2 * k], got[2 * k + 1])));
                norm = std::max(norm, std::abs(sum));
            }
            // The bound is relative to the largest bin and grows with the number of FFT stages:
            // 6e-6 of it for n = 8, 2e-5 for n = 1024.
            EXPECT_LT(worst, 2e-6 * norm * std::log2(n)) << "sign " << sign;
        }
    }
}

TEST(PitchShifterFftTest, RealTransformsMatchADirectTransform)
{
    for (int n : {8, 64, 1024}) {
        SCOPED_TRACE(n);
        cStftRealFft fft;
        fft.init(n);
        ASSERT_EQ(fft.size(), n);
        // Forward: n real samples to bins 0 .. n/2.
        std::vector<float> x = noiseSamples(n, 999);
        // The transform works in place, and n real samples turn into n / 2 + 1 complex bins, which
        // is n + 2 floats: two more than the input.
        x.resize(n + 2);
        std::vector<float> got = x;
        fft.forward(got.data());
        double worst = 0.0, norm = 0.0;
        for (int k = 0; k <= n / 2; ++k) {
            tComplex sum = 0.0;
            for (int j = 0; j < n; ++j)
                sum += static_cast<double>(x[j]) * std::polar(1.0, -2.0 * kPi * j * k / n);
            worst = std::max(worst, std::abs(sum - tComplex(got[2 * k], got[2 * k + 1])));
            norm = std::max(norm, std::abs(sum));
        }
        EXPECT_LT(worst, 2e-6 * norm * std::log2(n)) << "forward";
        // Inverse: the real part of the sum over bins 0 .. n/2 only.
        const std::vector<float> bins = noiseSamples(n + 2, 4321);
        got = bins;
        fft.inverseRealPart(got.data());
        worst = norm = 0.0;
        for (int j = 0; j < n; ++j) {
            tComplex sum = 0.0;
            for (int k = 0; k <= n / 2; ++k)
                sum += tComplex(bins[2 * k], bins[2 * k + 1]) * std::polar(1.0, 2.0 * kPi * j * k / n);
            worst = std::max(worst, std::fabs(sum.real() - got[j]));
            norm = std::max(norm, std::fabs(sum.real()));
        }
        EXPECT_LT(worst, 2e-6 * norm * std::log2(n)) << "inverse";
    }
}

TEST_F(PitchShifterTest, OutputMatchesTheVocoderWorkedOutHereForATableOfSettings)
{
    struct sCase {
        const char* name;
        std::string conf;
        int mode;
        float ratio, phase, phaseStereo, mix;
        double tolerance;  // of the peak
    };
    // Shifted, mode 0 takes the phase of bins that hold almost nothing, which rounding moves:
    // its tolerance is wider.
    const sCase cases[] = {
        {"mode 0 at the defaults", "", 0, 1.0f, 0.0f, 0.0f, 0.5f, 2e-4},
        {"mode 0 up a fifth with phase offsets", "", 0, 1.5f, 0.25f, 0.5f, 0.7f, 3e-3},
        {"mode 0 down an octave", "", 0, 0.5f, 0.1f, -1.0f, 1.0f, 3e-3},
        {"mode 1 unshifted", "", 1, 1.0f, 0.0f, 0.0f, 1.0f, 2e-4},
        {"mode 1 up an octave", "", 1, 2.0f, 0.3f, 0.3f, 0.8f, 2e-4},
        {"mode 1 down a fourth", "", 1, 0.75f, 0.0f, 0.0f, 0.3f, 2e-4},
        {"mode 1 mono", "mono", 1, 1.25f, 0.0f, 0.0f, 1.0f, 2e-4},
    };
    // The level falls with a time constant of 600 samples from sample 4000 on, so at 6400, where
    // the source is silenced, it is down to exp(-4), about 0.018, and the cut is small. The
    // channels differ in phase, so mixing them up would show.
    const tGen gen = [](int64_t n, int ch) {
        const double e = n < 4000 ? 1.0 : std::exp(-(n - 4000) / 600.0);
        return static_cast<float>(e * (0.3 * std::sin(0.071 * n + ch) + 0.2 * std::sin(0.193 * n + 2.0 * ch) +
                                       0.1 * std::sin(0.9 * n)));
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build(c.conf);
        // Limits the comparison to the channels the block works on, which matters for the mono
        // case.
        const int channels = fBlock->getChannelCount();
        set("FX_Type", static_cast<float>(c.mode));
        set("FX_Pitch", c.ratio);
        set("FX_Phase", c.phase);
        set("FX_PhaseStereo", c.phaseStereo);
        set("FX_Mix", c.mix);
        fSource->fGen = gen;
        const int sounding = 64 * 100;
        std::vector<float> out[2];
        runFrames(sounding, out);
        // Silence: the tail carries the rest out, then the block goes quiet.
        fSource->sound(0.0f, fTick);
        runFrames(64 * 40, out);
        for (int ch = 0; ch < channels; ++ch) {
            // A new reference for each channel, as its fifos and phases belong to one signal. It
            // is fed from sample 0, so that its frames begin where the block's do.
            sReferenceVocoder ref;
            // The stereo amount spreads the phase apart: phase 0.25 with stereo 0.5 gives 0.125 on
            // the first channel and 0.375 on the second. The reference ignores the offset in mode
            // 1, so the octave case with phase 0.3 checks that the block does too.
            const double offset = c.phase * (ch == 0 ? 1.0 - c.phaseStereo : 1.0 + c.phaseStereo);
            double worst = 0.0, peak = 0.0;
            int worstAt = -1;
            for (size_t n = 0; n < out[ch].size(); ++n) {
                const double x = static_cast<int>(n) < sounding ? gen(static_cast<int64_t>(n), ch) : 0.0;
                const double wet = ref.step(x, c.mode, c.ratio, offset - std::floor(offset));
                // The dry part is the input 1024 samples earlier, to line up with the wet part.
                // The test for n >= kN comes first because n is unsigned and the difference would
                // wrap.
                const double dry = n >= kN && static_cast<int>(n - kN) < sounding ? gen(static_cast<int64_t>(n - kN), ch) : 0.0;
                const double expected = c.mix * wet + (1.0 - c.mix) * dry;
                peak = std::max(peak, std::fabs(expected));
                const double e = std::fabs(out[ch][n] - expected);
                if (e > worst) {
                    worst = e;
                    worstAt = static_cast<int>(n);
                }
            }
            EXPECT_LT(worst, c.tolerance * peak) << "channel " << ch << " at " << worstAt << " of peak " << peak;
            // Keeps the relative bound above from passing on near silence.
            EXPECT_GT(peak, 0.1);
        }
    }
}

TEST_F(PitchShifterTest, TheLatencyRowIsTheLagMeasuredAtTheOutput)
{
    struct sCase {
        const char* name;
        float rate, enable, type, mix;
    };
    const sCase cases[] = {
        {"off, 44100", 44100.0f, 0.0f, 0.0f, 0.5f},
        {"mode 1 all wet, 44100", 44100.0f, 1.0f, 1.0f, 1.0f},
        {"mode 0 all wet, 48000", 48000.0f, 1.0f, 0.0f, 1.0f},
        {"mode 1 half wet, 96000", 96000.0f, 1.0f, 1.0f, 0.5f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("", c.rate);
        const float latency = get("FX_Latency");
        // The lag is a fixed count of samples, so the time depends on the rate: 1024 / 44100 is
        // about 23.2 ms, 1024 / 96000 about 10.7 ms.
        EXPECT_FLOAT_EQ(latency, 1024.0f / c.rate);
        const int lag = static_cast<int>(std::lround(latency * c.rate));
        set("FX_Enable", c.enable);
        set("FX_Type", c.type);
        set("FX_Mix", c.mix);
        // A noise burst: its cross-correlation with the output peaks at the lag.
        const tGen gen = [](int64_t n, int ch) {
            if (n < 2000 || n >= 6000)
                return 0.0f;
            // A hash of the position and channel instead of a running generator, so the
            // correlation below can ask for the same samples again in any order.
            uint32_t s = static_cast<uint32_t>(n * 2654435761u + ch * 97u);
            s ^= s >> 13;
            s *= 0x5bd1e995u;
            s ^= s >> 15;
            return static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
        };
        fSource->fGen = gen;
        std::vector<float> out[2];
        runFrames(64 * 200, out);
        int bestLag = -1;
        double best = -1.0;
        // The furthest sample read is 5999 + 2999 = 8998, within the 12800 rendered. At half wet,
        // dry and wet sound must peak at the same lag, or the sum would not peak there.
        for (int d = 0; d < 3000; ++d) {
            double sum = 0.0;
            for (int n = 2000; n < 6000; ++n)
                sum += gen(n, 0) * out[0][n + d];
            if (sum > best) {
                best = sum;
                bestLag = d;
            }
        }
        EXPECT_EQ(bestLag, lag);
    }
}

TEST_F(PitchShifterTest, UnshiftedModeOneGivesTheInputBackAtTheLag)
{
    build();
    set("FX_Type", 1.0f);
    set("FX_Mix", 1.0f);
    const tGen gen = [](int64_t n, int ch) {
        return static_cast<float>(0.4 * std::sin(0.05 * n + ch) + 0.2 * std::sin(0.31 * n));
    };
    fSource->fGen = gen;
    std::vector<float> out[2];
    runFrames(64 * 200, out);
    // Past the first frames the overlap is complete. Eight squared Hann windows a step apart sum
    // to 3; the doubled one-sided spectrum, the synthesis gain 2 and the scale 1 / (512 * 8) make
    // that 3 / 2: the input comes back half as loud again.
    double xy = 0.0, yy = 0.0, worst = 0.0;
    for (size_t n = 3 * kN; n < out[0].size(); ++n) {
        const double x = gen(static_cast<int64_t>(n) - kN, 0);
        xy += x * out[0][n];
        yy += x * x;
    }
    // The least-squares gain of the output against the delayed input: a lag or a wrong shape would
    // lower it as well as a wrong level.
    const double gain = xy / yy;
    EXPECT_NEAR(gain, 1.5, 1e-3);
    // Compared with exactly 1.5, not with the fitted gain, so level and waveform are both held.
    // The peak here is about 0.9, which makes 2e-3 a tight bound.
    for (size_t n = 3 * kN; n < out[0].size(); ++n)
        worst = std::max(worst, std::fabs(out[0][n] - 1.5 * gen(static_cast<int64_t>(n) - kN, 0)));
    EXPECT_LT(worst, 2e-3);
}

TEST_F(PitchShifterTest, AShiftedSineIsWithinACentOfTheRatio)
{
    struct sCase {
        int mode;
        double ratio, frequency;
        float rate;
    };
    // Mode 1 estimates each bin's true frequency, so any sine moves by the ratio. Mode 0 keeps
    // the analysis phase of the destination bin, which advances with the input's own frequency
    // from hop to hop: its output lies on f + n * rate / 128, so its cases are sines for which
    // ratio * f is on that lattice (and not at a bin centre, whose outer bins hold no phase).
    const double bin44 = 44100.0 / kN;
    // The mode 0 frequencies are chosen so that the shift is a whole number of lattice steps of 8
    // bins. At ratio 1.3 a sine at 8 / 0.3 = 26.67 bins moves by 0.3 * 26.67 = 8 bins, one step;
    // 0.7 moves it one step down, and 1.75 with 16 / 0.75 moves it 16 bins, two steps.
    const sCase cases[] = {
        {1, 2.0, 440.0, 44100.0f},     {1, 0.5, 1000.0, 44100.0f},   {1, 1.5, 523.25, 44100.0f},
        {1, 1.3, 300.0, 48000.0f},     {1, 0.75, 2000.0, 48000.0f},  {1, 1.0, 440.0, 96000.0f},
        {1, 0.25, 3000.0, 44100.0f}, {1, 3.0, 700.0, 44100.0f},
        {0, 1.0, 440.0, 44100.0f},     {0, 1.3, 8.0 / 0.3 * bin44, 44100.0f},
        {0, 0.7, 8.0 / 0.3 * bin44, 44100.0f}, {0, 1.75, 16.0 / 0.75 * bin44, 44100.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " ratio " << c.ratio << " at " << c.frequency
                                        << " Hz, rate " << c.rate);
        const double measured = shiftedSine(c.mode, c.ratio, c.frequency, c.rate);
        EXPECT_LT(std::fabs(cents(measured, c.ratio * c.frequency)), 1.0) << measured << " Hz";
    }
    // Elsewhere mode 0 snaps to its lattice: 1000 Hz up an octave comes out at 1000 + 3 * 44100 / 128.
    const double measured = shiftedSine(0, 2.0, 1000.0, 44100.0f);
    // That is about 2033.6 Hz, some 29 cents above the exact octave, and still inside the 2 % that
    // peakFrequency searches around 2000 Hz.
    EXPECT_LT(std::fabs(cents(measured, 1000.0 + 3.0 * 44100.0 / kS)), 1.0) << measured << " Hz";
}

TEST_F(PitchShifterTest, TheOscillatorDrivesTheRatioAndIgnoresPitch)
{
    build();
    set("FX_LfoEnable", 1.0f);
    set("FX_LfoDepth", 1.0f);
    set("FX_LfoRate", 1.0f);
    set("FX_Pitch", 3.0f);
    fSource->fGen = [](int64_t n, int) { return static_cast<float>(0.3 * std::sin(0.02 * n)); };
    // Advanced once per batch: 40 Hz at 44100 is a cycle every 1102.5 batches.
    const int batches = 2300;
    std::vector<double> ratios;
    std::vector<float> out[2];
    for (int b = 0; b < batches; ++b) {
        runFrames(64, out);
        // Read after each batch, so entry b is the ratio that batch b used.
        ratios.push_back(fBlock->getRatio());
    }
    // The first batch saw Pitch leave 1, which restarted the oscillator at phase 0.
    const float increment = 40.0f / 44100.0f;
    float phase = 0.0f;
    double worst = 0.0;
    for (int b = 0; b < batches; ++b) {
        // At full depth the ratio is two to the power of the wave, so it swings an octave each
        // way, from 0.5 to 2, and is 1 at phase 0. Pitch at 3 must not show in it.
        worst = std::max(worst, std::fabs(ratios[b] - std::exp2(waveSine(phase, nullptr))));
        phase += increment;
        if (phase >= 1.0f)
            phase -= 1.0f;
    }
    EXPECT_LT(worst, 2e-3);
    EXPECT_NEAR(*std::min_element(ratios.begin(), ratios.end()), 0.5, 0.002);
    // Four times the tolerance of the minimum, because an error in the exponent scales with the
    // ratio and 2 is four times 0.5.
    EXPECT_NEAR(*std::max_element(ratios.begin(), ratios.end()), 2.0, 0.008);
    // Off again: the ratio is Pitch.
    set("FX_LfoEnable", 0.0f);
    runFrames(64, out);
    // Exact equality holds because 3 is representable and Pitch should pass through without
    // arithmetic that rounds.
    EXPECT_EQ(fBlock->getRatio(), 3.0f);
}

TEST(PitchShifterVocoderTest, LongRunsKeepTheirPhasePrecision)
{
    // A high sine for about 90 seconds' worth of frames at 44100 Hz: summed as they come, the
    // synthesis phases of its bins would pass ten million radians, where a float step is a radian.
    auto vocoder = std::make_unique<Block::cPitchShiftVocoder>();
    vocoder->init(44100.0f);
    // Frequencies in this test are in bins, cycles per 1024 samples. Shifted by 1.25 the sine
    // lands at 475.375, still below the top bin at 512.
    const double w = 2.0 * kPi * 380.3 / kN;
    std::vector<float> in(kS), out(kS), late;
    // The sample counter is passed by reference so that the sine runs on unbroken over the three
    // calls; a jump in phase would spoil the late stretch. Each call to the vocoder carries one
    // hop of 128 samples.
    auto runFrames = [&](int64_t& n, int frames, std::vector<float>* keep) {
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < kS; ++i, ++n)
                in[i] = static_cast<float>(0.5 * std::sin(w * static_cast<double>(n % 1000000000)));
            vocoder->processMode1(1.25f, kS, in.data(), out.data());
            if (keep)
                keep->insert(keep->end(), out.begin(), out.end());
        }
    };
    int64_t n = 0;
    std::vector<float> early;
    runFrames(n, 64, &early);
    // 30000 hops of 128 are 3.84 million samples, about 87 seconds. Their output is dropped to
    // save memory.
    runFrames(n, 30000, nullptr);
    runFrames(n, 64, &late);
    // The share of the output that a sine at its peak frequency leaves unexplained.
    auto residual = [&](const std::vector<float>& x) {
        // Leaves out two frames of start-up, and the same span of the late stretch so that both
        // are measured over 6144 samples.
        const size_t from = 2 * kN, count = x.size() - from;
        // Passing kN as the rate makes the result come out in bins.
        const double f = peakFrequency(x, from, count, kN, 380.3 * 1.25);
        double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0, xx = 0;
        for (size_t i = 0; i < count; ++i) {
            const double c = std::cos(2.0 * kPi * f * i / kN), s = std::sin(2.0 * kPi * f * i / kN);
            const double v = x[from + i];
            cc += c * c;
            ss += s * s;
            cs += c * s;
            xc += v * c;
            xs += v * s;
            xx += v * v;
        }
        // Solves the two normal equations for the best a * cos + b * sin. The cross term is kept
        // since the stretch need not hold whole cycles, and sine and cosine are then not quite
        // orthogonal.
        const double det = cc * ss - cs * cs;
        const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
        // The energy left over after the fit, as a share of the total; the bound of 1e-5 below is
        // 50 dB down. Phase noise would raise it even where the peak frequency stays right.
        return (xx - a * xc - b * xs) / xx;
    };
    // Early and late: the same clean sine at the ratio, to a fraction of a cent.
    for (const std::vector<float>* x : {&early, &late}) {
        const double f = peakFrequency(*x, 2 * kN, x->size() - 2 * kN, kN, 380.3 * 1.25);
        EXPECT_LT(std::fabs(cents(f, 380.3 * 1.25)), 0.2) << (x == &early ? "early" : "late");
        EXPECT_LT(residual(*x), 1e-5) << (x == &early ? "early" : "late");
    }
}

TEST_F(PitchShifterTest, TheTailRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        build();
        set("FX_Type", static_cast<float>(mode));
        set("FX_Pitch", 0.5f);
        fSource->fGen = [](int64_t n, int ch) { return static_cast<float>(0.8 * std::sin(0.04 * n + ch)); };
        std::vector<float> out[2];
        runFrames(64 * 50, out);
        fSource->sound(0.0f, fTick);
        const size_t silentFrom = out[0].size();
        // Cleared so that index 0 is the first silent batch.
        fLevels.clear();
        runFrames(64 * 100, out);
        // Two frames' span: the dry line's 1024 and the shifted frames' 2048.
        for (int b = 0; b < 32; ++b)
            EXPECT_EQ(fLevels[b], 1.0f) << b;
        EXPECT_TRUE(std::all_of(fLevels.begin() + 32, fLevels.end(), [](float l) { return l == 0.0f; }));
        EXPECT_GT(peakOf(std::vector<float>(out[0].begin() + silentFrom + kN, out[0].begin() + silentFrom + 2 * kN)),
                  1e-3)
            << "the shifted sound outlasts the dry line";
        // Taken once the tail has ended, so that the next 100 silent batches must leave the count
        // unchanged.
        const int64_t processed = fBlock->getProcessedBatches();
        runFrames(64 * 100, out);
        EXPECT_EQ(fBlock->getProcessedBatches(), processed);
        fSource->sound(1.0f, fTick);
        runFrames(64 * 50, out);
        // The very first batch with sound counts again; none is lost in waking up.
        EXPECT_EQ(fBlock->getProcessedBatches(), processed + 50);
        // The last 20 of 50 batches begin 1920 samples after the sound returns, well past the lag
        // of 1024.
        EXPECT_GT(peakOf(out[0], out[0].size() - 64 * 20), 0.3);
    }
}

TEST_F(PitchShifterTest, OffGivesTheDelayedInputAndSwitchingNeverClicks)
{
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        build();
        set("FX_Type", static_cast<float>(mode));
        set("FX_Pitch", 1.5f);
        set("FX_Mix", 1.0f);
        const tGen gen = [](int64_t n, int ch) { return static_cast<float>(0.6 * std::sin(0.03 * n + ch)); };
        fSource->fGen = gen;
        std::vector<float> out[2];
        const std::vector<int> switches = runSwitching("FX_Enable", 1.0f, 0.0f, 6, 60, out);
        // Switched off, the block still delays by kN samples. That keeps the input in step with
        // the processed sound, so a switch does not jump in time.
        expectInputOnStretches(out, switches, 1, 60, gen, kN);
        // Steps while switching are no larger than the signal's own (past the first second of fill).
        const auto [steady, atSwitch] =
            fxtest::stepsAwayAndAtSwitches(out, std::vector<int>(switches.begin() + 1, switches.end()), 2 * kN);
        EXPECT_LT(atSwitch, steady * 1.5) << "steady " << steady;
    }
}

TEST_F(PitchShifterTest, MixChangesRampOverTheBatch)
{
    build();
    set("FX_Type", 1.0f);
    set("FX_Pitch", 2.0f);
    set("FX_Mix", 0.0f);
    fSource->fGen = [](int64_t n, int) { return static_cast<float>(0.5 * std::sin(0.05 * n)); };
    std::vector<float> out[2];
    runFrames(64 * 100, out);
    double steady = 0.0;
    // The first sample of the batch in which Mix moves from 0 to 1.
    const size_t from = out[0].size();
    set("FX_Mix", 1.0f);
    runFrames(64 * 100, out);
    // The largest step of the all-dry and the all-wet signal, and of the batch that moves between.
    double jump = 0.0;
    for (size_t n = 1; n < out[0].size(); ++n) {
        // At n = from this spans the batch border, so a Mix value that jumped there instead of
        // ramping would count in jump.
        const double step = std::fabs(out[0][n] - out[0][n - 1]);
        if (n >= from && n < from + 64)
            jump = std::max(jump, step);
        else
            steady = std::max(steady, step);
    }
    EXPECT_LT(jump, steady * 1.1) << "steady " << steady;
}

TEST_F(PitchShifterTest, BadInputRowsAndRatesGiveFiniteOutputAndRecover)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        const char* name;
        float rate;
        std::vector<std::pair<const char*, float>> rows;
        float level;
        float badSample;  // fed for a while in the middle; 0 for none
    };
    const sCase cases[] = {
        {"not a number in the input, mode 0", 44100.0f, {{"FX_Pitch", 1.5f}}, 1.0f, nan},
        {"not a number in the input, mode 1", 44100.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", 1.5f}}, 1.0f, nan},
        {"infinite input, mode 1", 44100.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", 0.7f}}, 1.0f, -inf},
        {"huge input, mode 1", 44100.0f, {{"FX_Type", 1.0f}}, 1.0f, 3e38f},
        {"negative pitch", 44100.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", -2.0f}}, 1.0f, 0.0f},
        {"zero pitch", 44100.0f, {{"FX_Pitch", 0.0f}}, 1.0f, 0.0f},
        {"huge pitch", 44100.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", 1e9f}}, 1.0f, 0.0f},
        {"pitch not a number", 44100.0f, {{"FX_Pitch", nan}, {"FX_Type", nan}}, 1.0f, 0.0f},
        {"infinite pitch", 44100.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", inf}}, 1.0f, 0.0f},
        {"oscillator beyond range",
         44100.0f,
         {{"FX_LfoEnable", 1.0f}, {"FX_LfoDepth", 1e9f}, {"FX_LfoRate", 1e30f}, {"FX_Type", 1.0f}},
         1.0f,
         0.0f},
        {"oscillator not a number", 44100.0f, {{"FX_LfoEnable", 1.0f}, {"FX_LfoDepth", nan}, {"FX_LfoRate", nan}}, 1.0f, 0.0f},
        {"phases and mix beyond range",
         44100.0f,
         {{"FX_Phase", inf}, {"FX_PhaseStereo", 1e30f}, {"FX_Mix", 5.0f}, {"FX_Enable", 1.0f}},
         1.0f,
         0.0f},
        {"phases and mix not a number", 44100.0f, {{"FX_Phase", nan}, {"FX_PhaseStereo", nan}, {"FX_Mix", nan}}, 1.0f, 0.0f},
        {"enable not a number", 44100.0f, {{"FX_Enable", nan}}, 1.0f, 0.0f},
        {"infinite level", 44100.0f, {{"FX_Type", 1.0f}}, inf, 0.0f},
        {"rate 500", 500.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", 2.0f}, {"FX_LfoEnable", 1.0f}}, 1.0f, 0.0f},
        {"rate 500000", 500000.0f, {{"FX_Type", 1.0f}, {"FX_Pitch", 0.5f}}, 1.0f, 0.0f},
        {"rate not a number", nan, {{"FX_Type", 1.0f}}, 1.0f, 0.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("", c.rate);
        for (const auto& [name, value] : c.rows)
            set(name, value);
        const float bad = c.badSample;
        // A NaN compares unequal to zero, so it passes this test and is fed like the other bad
        // values.
        fSource->fGen = [bad](int64_t n, int ch) {
            if (bad != 0.0f && n >= 3000 && n < 3300)
                return bad;
            return static_cast<float>(0.5 * std::sin(0.037 * n + ch) + 0.2 * std::sin(0.41 * n));
        };
        fSource->fLevel = c.level;
        std::vector<float> out[2];
        runFrames(64 * 200, out);
        fSource->sound(0.0f, fTick);
        // 40 batches, longer than the 32 that the tail lasts, so the level must have reached 0 by
        // the end.
        runFrames(64 * 40, out);
        for (int ch = 0; ch < 2; ++ch)
            for (size_t n = 0; n < out[ch].size(); ++n) {
                // Holds for the stretch with bad samples too: they may disturb the sound but must
                // never reach the output as NaN or infinity.
                ASSERT_TRUE(std::isfinite(out[ch][n])) << ch << " at " << n;
                // The size is not checked from the first bad sample until three frames after the
                // last one, 3000 to 6371, while frames holding bad samples can still sound. Cases
                // without bad samples are checked throughout.
                if (!(bad != 0.0f && n >= 3000 && n < 3300 + 3 * kN)) {
                    ASSERT_LT(std::fabs(out[ch][n]), 100.0f) << ch << " at " << n;
                }
            }
        EXPECT_EQ(fLevels.back(), 0.0f) << "silent at the end";
    }
    // After a burst of bad samples mode 1 shifts as before.
    build();
    set("FX_Type", 1.0f);
    set("FX_Pitch", 1.5f);
    set("FX_Mix", 1.0f);
    // A NaN that got into a running sum, such as the synthesis phases, would never leave it again.
    // The measurement starts at 8192, almost 7000 samples after the last bad one, so anything
    // still wrong there is lasting damage.
    fSource->fGen = [nan](int64_t n, int) {
        return n >= 1000 && n < 1200 ? nan : static_cast<float>(0.5 * std::sin(2.0 * kPi * 440.0 * n / 44100.0));
    };
    std::vector<float> out[2];
    runFrames(8192 + 44100, out);
    // 440 Hz up a fifth is 660 Hz, and it must be met as closely as in the test with clean input.
    EXPECT_LT(std::fabs(cents(peakFrequency(out[0], 8192, 44100, 44100.0, 660.0), 660.0)), 1.0);
}

}  // namespace
