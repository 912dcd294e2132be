// The tuned resonator blocks in a graph. Both: the output against comb resonators worked out here
// sample by sample for a table of settings, the ring that falls by the decay per second, rings out
// after the input stops and then costs nothing, level changes that ramp over one batch, and bad
// rows and rates that must stay finite. One resonator: the ringing period measured against the
// note and the stereo detune, the level meter, switching without clicks. Twelve resonators: the
// transposition and the global tuning row, the fades, the run-on and idle pass-through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "ResonatorBlocks.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

// The references are worked out at this rate, so it has to stay equal to the default rate argument
// of build, build1 and build12; otherwise block and reference would be tuned to different loop
// lengths.
constexpr double kResonatorRate = 44100.0;
using fxtest::kPi;
using tGen = std::function<float(int64_t, int)>;

// Period of a note in samples, with note 69 at 440 Hz. Note 33 is three octaves lower, 55 Hz, so
// at 44100 the period is 801.8 samples and the loop of half that length is 400.9.
double noteDelay(double note, double rate) { return rate / (440.0 * std::pow(2.0, (note - 69.0) / 12.0)); }
// A loop is half the note's period: with its negative feedback it rings at the note.
double loopDelay(double note, double rate) { return noteDelay(note, rate) / 2.0; }

// A deterministic noise sample -0.5..0.5.
float resonatorNoise(int64_t n, int ch)
{
    // The value depends on n and ch alone, so the block's source and the reference can ask for the
    // same frame separately and get the same sample. The product is cut to 32 bits on purpose; the
    // channel term gives left and right different noise.
    uint32_t s = static_cast<uint32_t>(n * 2654435761u) ^ static_cast<uint32_t>(ch * 40503u + 17u);
    s ^= s >> 13;
    s *= 0x5bd1e995u;
    s ^= s >> 15;
    // 24 bits fit a float exactly, so no rounding can push the result up to 0.5: the range is -0.5
    // included to 0.5 excluded.
    return static_cast<float>(s & 0xFFFFFF) / 16777216.0f - 0.5f;
}

// A tone with a noise burst, then one click, then silence.
float testSignal(int64_t n, int ch)
{
    // Frame 4000 lies in the middle of batch 62, so the input stops inside a batch. A level change
    // at batch 60 (frame 3840) still meets a sounding input.
    if (n < 4000)
        return 0.4f * std::sin(0.031f * n + ch) + 0.3f * resonatorNoise(n, ch);
    // The click falls in batch 109, at its frame 24, when only the ring is left. It excites the
    // resonators anew, with opposite signs in the two channels.
    return n == 7000 ? (ch ? -0.7f : 0.8f) : 0.0f;
}

using fxtest::largestStep;
using fxtest::peakOf;

// One comb resonator as described: a ring of whole samples read through a first-order allpass
// for the fraction (kept in [0.5, 1.5)), an optional one-pole high-pass, negative feedback.
struct sRefComb {
    // The length of the ring is the whole-sample part of the delay; pos is both the read and the
    // write place, so a sample comes back exactly ring.size() steps after it was written.
    std::vector<double> ring;
    size_t pos = 0;
    // mPrev and yPrev are the allpass's last input and output, hpIn and hpOut those of the
    // high-pass. They start at zero, like the ring, so a new comb is silent until it gets input.
    double coef = 0.0, fb = 0.0, mPrev = 0.0, yPrev = 0.0, hpIn = 0.0, hpOut = 0.0;

    // Splits the delay into ring length and allpass fraction. 400.9 gives 400 samples and f = 0.9;
    // 100.3 has too small a fraction, so it becomes 99 samples and f = 1.3. The delay must be at
    // least 1.5, or the ring would be empty and the modulo in step would divide by zero. Only the
    // ring is cleared here, not pos or the filter states: each comb is tuned once, before its
    // first step.
    void tune(double delay, double decay, double rate)
    {
        int d = static_cast<int>(delay);
        double f = delay - d;
        if (f < 0.5) {
            d -= 1;
            f += 1.0;
        }
        ring.assign(static_cast<size_t>(d), 0.0);
        // A first-order allpass with this coefficient delays low frequencies by f samples: f = 1
        // gives 0, a plain one-sample delay, and f = 1.3 gives -0.3 / 2.3 = -0.13.
        coef = (1.0 - f) / (1.0 + f);
        // The loss per pass is the loss per second, (1 - decay) * 48 dB, divided by the passes per
        // second, rate / delay. Decay 0.8 loses 9.6 dB a second; with 400.9 samples there are 110
        // passes a second, so 0.087 dB each and a factor of 0.99. Decay 1 gives exactly 1, a loop
        // without loss.
        fb = std::pow(10.0, (decay - 1.0) * 48.0 / (rate / delay) * 0.05);
    }
    // hb, hc: high-pass coefficients, hc < 0 for none.
    double step(double x, double inGain, double hb, double hc)
    {
        // Read before the write below replaces it: at this moment ring[pos] is still the oldest
        // sample in the loop.
        const double m = ring[pos];
        double y = (m - yPrev) * coef + mPrev;
        mPrev = m;
        // Stored before the high-pass changes y, because the allpass recursion needs its own
        // output and not the filtered one.
        yPrev = y;
        // The high-pass sits inside the loop: its output is both what is heard and what is fed
        // back, so low frequencies lose a little more on each pass.
        if (hc >= 0.0) {
            hpOut = (y - hpIn) * hb + hc * hpOut;
            hpIn = y;
            y = hpOut;
        }
        // inGain scales the feedback as well as the new input. With a fade below 1 the loop
        // therefore loses extra level on every pass, and at 0 it writes only zeros, which empties
        // the ring in one turn.
        ring[pos] = (x - y * fb) * inGain;
        pos = (pos + 1) % ring.size();
        return y;
    }
};

// Pole of a one-pole filter for a cutoff given as a fraction of the sample rate, limited to 0.5,
// the highest frequency a sampled signal can hold.
double onePolePole(double cutoff) { return std::exp(-2.0 * kPi * std::min(cutoff, 0.5)); }

// The shared part of both references: filters, the dry/wet ramp and the resonator banks.
struct sRefBank {
    // One bank per channel; its size is set by the user of the struct, one comb or twelve. The
    // combs must be tuned before the first batch.
    std::vector<sRefComb> combs[2];
    // A negative hc or lc means that the filter is left out, since a real pole from onePolePole is
    // positive. soft holds the low-pass state of each channel.
    double hb = 0.0, hc = -1.0, lc = -1.0, soft[2] = {0.0, 0.0};
    // A negative lastWet marks that no batch has run yet, so the first one takes its gains at once
    // instead of ramping from these values.
    double lastDry = 1.0, lastWet = -1.0;

    // Dampen is a note number in steps of 64: 0.3 is note 19.2, a high-pass near 24.8 Hz, and 1 is
    // note 64, near 330 Hz. Zero switches the filter off rather than setting a very low cutoff.
    sRefBank(double dampen, double soften, double rate)
    {
        // With hb at half of 1 + hc the high-pass has gain 1 at the top of the spectrum and 0 for
        // a constant input.
        if (dampen > 0.0) {
            hc = onePolePole(440.0 * std::pow(2.0, (dampen * 64.0 - 69.0) / 12.0) / rate);
            hb = (1.0 + hc) / 2.0;
        }
        // Soften moves the low-pass down as it grows: 0.5 gives 1000 Hz, 0.75 gives 500 Hz and 1
        // gives 250 Hz. Zero leaves the filter out.
        if (soften > 0.0)
            lc = onePolePole(std::pow(2.0, (0.5 - soften) * 4.0) * 1000.0 / rate);
    }
    // One batch in place with the new gains and the line input gain; returns the largest y².
    double batch(std::vector<double> x[2], int channels, double dry, double wet, double inGain)
    {
        double peak = 0.0;
        // Only a change of the wet gain starts a ramp. Dry and wet are worked out from the same
        // level by the callers, so the two gains change together.
        const bool ramp = wet != lastWet && lastWet >= 0.0;
        for (int k = 0; k < 64; ++k) {
            // Counting from k + 1 lets the last frame land exactly on the new gain: frame 0 has
            // moved 1/64 of the way and frame 63 the whole way, so the next batch goes on without
            // a step.
            const double d = ramp ? lastDry + (dry - lastDry) * (k + 1) / 64.0 : dry;
            const double w = ramp ? lastWet + (wet - lastWet) * (k + 1) / 64.0 : wet;
            for (int c = 0; c < channels; ++c) {
                double s = 0.0;
                // The combs of a channel run in parallel on the same input sample, and x[c][k] is
                // replaced only after the last of them has read it. The peak is taken from each
                // comb by itself, not from their sum.
                for (sRefComb& comb : combs[c]) {
                    const double y = comb.step(x[c][k], inGain, hb, hc);
                    s += y;
                    peak = std::max(peak, y * y);
                }
                // The low-pass works on the summed bank outside the loops, so it dulls what is
                // heard but doesn't shorten the ring.
                if (lc >= 0.0)
                    s = soft[c] = (1.0 - lc) * s + lc * soft[c];
                x[c][k] = s * w + x[c][k] * d;
            }
        }
        lastDry = dry;
        lastWet = wet;
        return peak;
    }
};

// Runs batch b of the test signal through the block and the reference (which works on the
// input in place) and keeps the largest difference, the largest output and the largest wet part.
struct sComparison {
    double worst = 0.0, wetPeak = 0.0, outPeak = 0.0;
    int worstAt = -1;

    // Batches have to come in order from 0 on a freshly built block: the reference gets frames b *
    // 64 to b * 64 + 63 while the block's source counts its own frames. With compare false both
    // still run, so that their states stay in step, and only the measuring is skipped.
    template <class tRun, class tReference>
    void batch(int b, int channels, tRun&& runBlock, tReference&& runReference, bool compare = true)
    {
        std::vector<float> out[2];
        runBlock(out);
        std::vector<double> x[2];
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 64; ++k)
                x[ch].push_back(testSignal(b * 64 + k, ch));
        runReference(x);
        for (int ch = 0; compare && ch < channels; ++ch)
            for (int k = 0; k < 64; ++k) {
                const double e = std::fabs(out[ch][k] - x[ch][k]);
                // x now holds the reference output, so the input is generated again to find how
                // much the effect changed it.
                wetPeak = std::max(wetPeak, std::fabs(x[ch][k] - testSignal(b * 64 + k, ch)));
                outPeak = std::max(outPeak, std::fabs(x[ch][k]));
                if (e > worst) {
                    worst = e;
                    worstAt = b * 64 + k;
                }
            }
    }
    // Within the relative tolerance, and the reference really rang.
    void expectClose(double tolerance, double minWet) const
    {
        // The tolerance is relative only for peaks above 1; for a quieter output it is absolute,
        // so a nearly silent case isn't held to an impossibly small error.
        EXPECT_LT(worst, tolerance * std::max(outPeak, 1.0)) << "at frame " << worstAt << ", peak " << outPeak;
        EXPECT_GT(wetPeak, minWet) << "the reference itself rings";
    }
};

class ResonatorTest : public fxtest::cFxGraphFixture {
protected:
    // Starts from a restarted graph each time, which lets a test build one block after another in
    // a loop. Pointers kept from an earlier build must not be used afterwards.
    std::shared_ptr<Block::iBlock> build(const char* key, const std::string& conf = "", float rate = 44100.0f)
    {
        restart();
        return addFx(key, conf, rate);
    }
    // The shared pointer from build is dropped here and only the raw one kept, so the block has to
    // be held by the fixture's graph while a test uses it. A block of another type would give
    // null.
    Block::cReso1Block* build1(const std::string& conf = "", float rate = 44100.0f)
    {
        fReso1 = dynamic_cast<Block::cReso1Block*>(build("cReso1", conf, rate).get());
        return fReso1;
    }
    // The twelve-resonator block sounds only with both enable rows on, so the hidden one is
    // switched on here and the tests can work with FX_Enable alone, as with the single resonator.
    Block::cReso12Block* build12(const std::string& conf = "", float rate = 44100.0f)
    {
        fReso12 = dynamic_cast<Block::cReso12Block*>(build("cReso12", conf, rate).get());
        set("FX_HiddenEnable", 1.0f);
        return fReso12;
    }
    // Runs one batch and returns what came out of it (channel c, frame k at [c][k]).
    std::vector<float> oneBatch(int channel)
    {
        // runFrames appends to what it is given; a fresh pair makes index 0 the first frame of
        // this very batch.
        std::vector<float> out[2];
        runFrames(64, out);
        return out[channel];
    }

    // Only the pointer for the block built last is of use; tests that run over both keys choose
    // between the two by the key.
    Block::cReso1Block* fReso1 = nullptr;
    Block::cReso12Block* fReso12 = nullptr;
};

// ---- rows -------------------------------------------------------------------

TEST_F(ResonatorTest, RowsAreMadeWithTheirDefaultsAndTheConfSetsTheChannels)
{
    struct sCase {
        const char* key;
        std::vector<std::pair<const char*, float>> rows;
    };
    const sCase cases[] = {
        {"cReso1",
         {{"FX_Enable", 0.0f}, {"FX_Decay", 0.8f}, {"FX_Dampen", 0.3f}, {"FX_Soften", 0.75f}, {"FX_Level", 0.15f},
          {"FX_Tuning", 0.5f}, {"FX_StereoDetune", 0.5f}, {"FX_GR", 0.0f}, {"FX_GR.AudioToGui", 1.0f}}},
        {"cReso12",
         {{"FX_Enable", 0.0f}, {"FX_Decay", 0.8f}, {"FX_Dampen", 0.3f}, {"FX_Soften", 0.75f}, {"FX_Level", 0.15f},
          {"FX_Transpose", 0.5f}, {"FX_HiddenEnable", 0.0f}, {"Tuning_Master", 0.5f}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.key);
        build(c.key);
        expectRowDefaults(c.rows);
        // The global tuning row carries no FX_ prefix, so the block must not create a prefixed row
        // of its own beside it.
        EXPECT_LT(fStore->find("FX_Tuning_Master"), 0);
    }
    // The word is case-sensitive: "Mono" leaves the block with two channels, while "mono" followed
    // by a comma and more text still gives one.
    EXPECT_EQ(build1("mono")->getChannelCount(), 1);
    EXPECT_EQ(build1("Mono")->getChannelCount(), 2);
    EXPECT_EQ(build12("mono,x")->getChannelCount(), 1);
    EXPECT_EQ(build12()->getChannelCount(), 2);
}

// ---- one resonator per channel -------------------------------------------------

struct sReso1Case {
    const char* name;
    std::string conf;
    // Row values as set on the block, about 0..1, before they are turned into notes, cutoffs and
    // gains by sReso1Ref and sRefBank.
    float tuning, detune, decay, dampen, soften, level;
    float laterLevel;  // from batch 60 on
};

// The block's output (from the second batch: the first fades in) and its meter, worked out here.
struct sReso1Ref : sRefBank {
    // Held by reference, so the case must outlive the reference object; the table in the test
    // does.
    const sReso1Case& c;
    // State of a two-pole low-pass that smooths the meter; gr is the value last shown, which
    // changes less often than the filter runs.
    double meterLow = 0.0, meterBand = 0.0, meterF, meterQ, gr = 0.0;
    int batches = 0;

    // Tuning spans 72 semitones around note 33 and detune moves the channels apart by up to 6
    // each. Tuning 0.8 gives note 54.6 and detune 0.65 gives 1.8, so left rings at 52.8 and right
    // at 56.4. In mono the detune is ignored.
    explicit sReso1Ref(const sReso1Case& rc) : sRefBank(rc.dampen, rc.soften, kResonatorRate), c(rc)
    {
        const double note = (rc.tuning - 0.5) * 72.0 + 33.0;
        const double d = (rc.detune - 0.5) * 12.0;
        const bool stereo = rc.conf != "mono";
        for (int ch = 0; ch < 2; ++ch) {
            combs[ch].resize(1);
            combs[ch][0].tune(loopDelay(stereo ? (ch == 0 ? note - d : note + d) : note, kResonatorRate), rc.decay, kResonatorRate);
        }
        meterF = 2.0 * std::sin(kPi * std::min(1920.0 / kResonatorRate, 0.45));
        meterQ = std::min(1.0, 2.0 - meterF);
    }
    void batch(std::vector<double> x[2])
    {
        // The switch at batch 60 has to match the one in the test loop, which sets the row just
        // before it runs that batch.
        const double level = batches >= 60 ? c.laterLevel : c.level;
        const int channels = c.conf == "mono" ? 1 : 2;
        // Equal-power mix over a quarter turn: level 0 is all dry and level 1 all wet.
        const double peak = sRefBank::batch(x, channels, std::cos(level * kPi / 2), std::sin(level * kPi / 2), 1.0);
        // Maps -42..12 dB to 0..1. The peak is a square, hence 10 and not 20 times the logarithm;
        // a peak of 1 is 0 dB and gives 42 / 54 = 0.78. Zero is caught first because its logarithm
        // is minus infinity.
        const double m = peak > 0.0 ? std::min(std::max((10.0 * std::log10(peak) + 42.0) / 54.0, 0.0), 1.0) : 0.0;
        // The order of the three updates matters: the low part takes the old band value, the high
        // part takes the new low and the old band, and the band comes last.
        meterLow += meterF * meterBand;
        const double high = m - meterQ * meterBand - meterLow;
        meterBand += meterF * high;
        // The shown value is renewed every eighth batch, and a smoothed level under 0.01 is shown
        // as 0.
        if (++batches % 8 == 0)
            gr = meterLow >= 0.01 ? meterLow : 0.0;
    }
};

TEST_F(ResonatorTest, OneResonatorMatchesTheCombForATableOfSettings)
{
    const sReso1Case cases[] = {
        {"defaults", "", 0.5f, 0.5f, 0.8f, 0.3f, 0.75f, 0.15f, 0.15f},
        {"high, detuned, no filters", "", 0.8f, 0.65f, 0.95f, 0.0f, 0.0f, 0.6f, 0.6f},
        {"low, detuned down, dull", "", 0.2f, 0.3f, 0.5f, 0.7f, 0.2f, 0.4f, 1.0f},
        {"level ramps to dry", "", 0.6f, 0.5f, 0.9f, 0.1f, 0.9f, 1.0f, 0.0f},
        {"mono ignores detune", "mono", 0.55f, 0.9f, 0.9f, 0.3f, 0.5f, 0.5f, 0.3f},
        {"endless ring", "", 0.45f, 0.55f, 1.0f, 0.2f, 0.6f, 0.3f, 0.3f},
    };
    for (const sReso1Case& c : cases) {
        SCOPED_TRACE(c.name);
        build1(c.conf);
        setRows({{"FX_Enable", 1.0f}, {"FX_Tuning", c.tuning}, {"FX_StereoDetune", c.detune}, {"FX_Decay", c.decay},
                 {"FX_Dampen", c.dampen}, {"FX_Soften", c.soften}, {"FX_Level", c.level}});
        fSource->fGen = testSignal;
        sReso1Ref ref(c);
        const int channels = c.conf == "mono" ? 1 : 2;
        sComparison cmp;
        // 200 batches are 12800 frames, enough for the end of the tone, the level change and the
        // click. 200 is also a multiple of 8, so the meter has just been renewed when it is
        // compared after the loop.
        for (int b = 0; b < 200; ++b) {
            if (b == 60)
                set("FX_Level", c.laterLevel);
            // The first batch fades in.
            cmp.batch(b, channels, [&](std::vector<float>* out) { runFrames(64, out); },
                      [&](std::vector<double>* x) { ref.batch(x); }, b > 0);
        }
        // Float rounding inside a loop that loses only 2.4 dB a second builds up somewhat.
        cmp.expectClose(1e-3, 1e-2);
        EXPECT_NEAR(get("FX_GR"), ref.gr, 1e-4);
    }
}

TEST_F(ResonatorTest, OneResonatorRingsAtItsNoteAndDetunesTheChannels)
{
    // The loop feeds back negatively: the sign flips each pass, so the ring repeats after two
    // loops, one period of the note.
    struct sCase {
        const char* name;
        std::string conf;
        float tuning, detune;
        double notes[2];
    };
    const sCase cases[] = {
        {"A at the middle", "", 0.5f, 0.5f, {33.0, 33.0}},
        {"three quarters", "", 0.75f, 0.5f, {51.0, 51.0}},
        {"high", "", 0.9f, 0.5f, {61.8, 61.8}},
        {"low", "", 0.3f, 0.5f, {18.6, 18.6}},
        {"detuned by 1.2 semitones", "", 0.6f, 0.6f, {39.0, 41.4}},
        {"detuned the other way", "", 0.6f, 0.25f, {43.2, 37.2}},
        {"mono ignores detune", "mono", 0.6f, 0.8f, {40.2, 40.2}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Decay 0.97 loses 1.44 dB a second, so the ring hardly falls over the 0.44 s recorded.
        // With both filters off nothing shifts the period, and level 1 removes the dry signal.
        build1(c.conf);
        set("FX_Enable", 1.0f);
        set("FX_Tuning", c.tuning);
        set("FX_StereoDetune", c.detune);
        set("FX_Decay", 0.97f);
        set("FX_Dampen", 0.0f);
        set("FX_Soften", 0.0f);
        set("FX_Level", 1.0f);
        // The impulse comes at the start of the second batch, because the block fades in over its
        // first.
        fSource->fGen = [](int64_t n, int) { return n == 64 ? 1.0f : 0.0f; };
        std::vector<float> out[2];
        runFrames(64 * 300, out);
        for (int ch = 0; ch < (c.conf == "mono" ? 1 : 2); ++ch) {
            const double loop = loopDelay(c.notes[ch], kResonatorRate);
            EXPECT_NEAR(fReso1->getResonator(ch).delay, loop, 1e-3 * loop);
            // The autocorrelation of the ring: its peak between 1.5 and 2.5 loops, refined.
            const std::vector<float>& y = out[ch];
            // Starts at the impulse and stops where the shifted index would leave the recording.
            auto corr = [&](int lag) {
                double s = 0.0;
                for (size_t n = 64; n + lag < y.size(); ++n)
                    s += static_cast<double>(y[n]) * y[n + lag];
                return s;
            };
            // The window keeps clear of the large values near lag 0 and of the next repeat at four
            // loops. For note 33 it runs from 601 to 1002 around the expected 801.8.
            int best = static_cast<int>(1.5 * loop);
            for (int lag = best; lag <= static_cast<int>(2.5 * loop); ++lag)
                if (corr(lag) > corr(best))
                    best = lag;
            // A parabola through the best lag and its two neighbours gives the peak between whole
            // samples; equal neighbours leave it at best. The 0.2 % tolerance needs this for high
            // notes, whose periods are short.
            const double a = corr(best - 1), b = corr(best), d = corr(best + 1);
            const double period = best + 0.5 * (a - d) / (a - 2.0 * b + d);
            EXPECT_NEAR(period / (2.0 * loop), 1.0, 0.002) << "channel " << ch << " period " << period;
            EXPECT_LT(corr(static_cast<int>(loop + 0.5)), -0.5 * b) << "one loop later the ring is inverted";
        }
    }
}

TEST_F(ResonatorTest, TheMeterShowsTheRingLevelAndDropsWhenSwitchedOff)
{
    build1();
    set("FX_Enable", 1.0f);
    set("FX_Level", 0.5f);
    std::vector<float> gr;
    // The block isn't rebuilt between the amplitudes, so each run must be long enough for the ring
    // and the smoothed meter to settle at the new level.
    for (float amplitude : {0.0f, 0.01f, 0.1f, 0.8f}) {
        fSource->fGen = [amplitude](int64_t n, int ch) { return amplitude * resonatorNoise(n, ch); };
        std::vector<float> out[2];
        runFrames(64 * 400, out);
        gr.push_back(get("FX_GR"));
        EXPECT_GE(gr.back(), 0.0f);
        EXPECT_LE(gr.back(), 1.0f);
    }
    // The steps from 0.01 to 0.1 are a factor of ten in amplitude, 20 dB, which on the 54 dB scale
    // is a rise of 0.37; the check below allows 0.05 either way. The loudest run is only compared
    // by order, as it may come near the top of the scale.
    EXPECT_EQ(gr[0], 0.0f) << "a ring of zeros shows nothing";
    EXPECT_GT(gr[1], 0.0f);
    EXPECT_GT(gr[2], gr[1]);
    EXPECT_GT(gr[3], gr[2]);
    // About 10 dB between the quiet steps: 20 dB over the 54 dB span.
    EXPECT_NEAR(gr[2] - gr[1], 20.0 / 54.0, 0.05);
    set("FX_Enable", 0.0f);
    std::vector<float> out[2];
    runFrames(64 * 2, out);
    EXPECT_EQ(get("FX_GR"), 0.0f) << "no level is left showing on a block that is off";
}

TEST_F(ResonatorTest, OneResonatorOffPassesTheInputAndSwitchingNeverClicks)
{
    build1();
    set("FX_Level", 0.7f);
    set("FX_Decay", 0.95f);
    const tGen gen = [](int64_t n, int ch) { return static_cast<float>(0.5 * std::sin(2 * kPi * 220.0 * n / kResonatorRate + ch)); };
    expectPassThrough(gen);
    std::vector<float> out[2];
    std::vector<size_t> switches;
    // Even rounds switch on and odd ones off. The first lasts 200 batches so the ring can settle;
    // the others last 4 to 10, so the switches fall at different phases of the tone.
    for (int k = 0; k < 8; ++k) {
        set("FX_Enable", k % 2 ? 0.0f : 1.0f);
        switches.push_back(out[0].size());
        runFrames(64 * (k == 0 ? 200 : 3 + k), out);
    }
    // The largest step between neighbouring samples in the settled second half of the first round
    // is the measure: a click anywhere would stand out as a clearly larger one.
    const float steady = largestStep(out[0], 64 * 100, 64 * 200);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LT(largestStep(out[ch], 1, out[ch].size()), steady * 1.5f) << "steady " << steady;
}

// ---- twelve resonators per channel ---------------------------------------------

struct sReso12Case {
    const char* name;
    std::string conf;
    float transpose, tuningMaster, decay, dampen, soften, level;
    // The whole-semitone shift expected for transpose, written out so that the block's rounding
    // isn't copied into the test.
    int semitones;
};

TEST_F(ResonatorTest, TwelveResonatorsMatchTheBankWhileFadingInAndAfter)
{
    const sReso12Case cases[] = {
        {"defaults", "", 0.5f, 0.5f, 0.8f, 0.3f, 0.75f, 0.15f, 0},
        {"up a fifth, no filters, loud", "", 0.8f, 0.5f, 0.9f, 0.0f, 0.0f, 1.0f, 7},
        {"lowest, retuned sharp", "", 0.0f, 1.0f, 0.6f, 0.5f, 0.3f, 0.7f, -11},
        {"highest, retuned flat, mono", "mono", 1.0f, 0.1f, 0.95f, 0.2f, 0.9f, 0.5f, 12},
    };
    for (const sReso12Case& c : cases) {
        SCOPED_TRACE(c.name);
        build12(c.conf);
        setRows({{"FX_Enable", 1.0f}, {"FX_Transpose", c.transpose}, {"Tuning_Master", c.tuningMaster},
                 {"FX_Decay", c.decay}, {"FX_Dampen", c.dampen}, {"FX_Soften", c.soften}, {"FX_Level", c.level}});
        fSource->fGen = testSignal;
        // A quarter second in whole batches, cut down: 172.27 becomes 172.
        const int fadeIn = static_cast<int>(kResonatorRate * 0.25 / 64);
        ASSERT_EQ(fReso12->getFadeInBatches(), fadeIn);
        sRefBank ref(c.dampen, c.soften, kResonatorRate);
        const double fine = (c.tuningMaster - 0.5) * 2.0 * 0.55;
        // Twelve neighbouring semitones from note 33 up, moved by transposition and fine tuning,
        // and the same in both channels. Master tuning 0.1 gives -0.44 semitone.
        for (auto& bank : ref.combs) {
            bank.resize(12);
            for (int j = 0; j < 12; ++j)
                bank[j].tune(loopDelay(j + c.semitones + 33 + fine, kResonatorRate), c.decay, kResonatorRate);
        }
        const int channels = c.conf == "mono" ? 1 : 2;
        sComparison cmp;
        for (int b = 0; b < 260; ++b) {
            // The first batch already has one step of fade, 1/172, and batch 171 reaches 1; the
            // remaining 88 batches check the settled state.
            const double fade = std::min(b + 1, fadeIn) / static_cast<double>(fadeIn);
            const double level = c.level * fade;
            cmp.batch(b, channels, [&](std::vector<float>* out) { runFrames(64, out); },
                      [&](std::vector<double>* x) {
                          // The fade acts twice, in the mix angle and as input gain of the loops.
                          // The angle goes to an eighth of a turn at most, so even at full level
                          // the dry part stays at 0.71.
                          ref.batch(x, channels, std::cos(level * kPi / 4), std::sin(level * kPi / 4) * 0.33, fade);
                      });
            EXPECT_NEAR(fReso12->getFade(), fade, 1e-6);
        }
        cmp.expectClose(1e-5, 1e-3);
        EXPECT_EQ(fReso12->getSwitchState(), Block::cReso12Block::kOn);
    }
}

TEST_F(ResonatorTest, TransposeAndTheGlobalTuningRowSetTheTwelveNotes)
{
    // The expected shifts fit (transpose - 0.5) * 24 + 0.5 with the fraction dropped toward zero:
    // 0.3 gives -4.3 and so -4, 0.72 gives 5.78 and so 5, and 0 gives -11.5 and so -11.
    struct sCase {
        float transpose, tuningMaster;
        int semitones;
        double fine;
    };
    // Whole semitones round half up, so the bottom of the range is -11; the global row moves
    // every note by at most 0.55 semitone, whatever it holds.
    const sCase cases[] = {
        {0.5f, 0.5f, 0, 0.0},     {0.0f, 0.5f, -11, 0.0},  {1.0f, 0.5f, 12, 0.0},   {0.3f, 0.5f, -4, 0.0},
        {0.72f, 0.5f, 5, 0.0},    {0.5f, 1.0f, 0, 0.55},   {0.5f, 0.0f, 0, -0.55},  {0.5f, 0.75f, 0, 0.275},
        {0.5f, 7.0f, 0, 0.55},    {0.5f, -3.0f, 0, -0.55}, {1.0f, 1.0f, 12, 0.55},  {0.0f, 0.0f, -11, -0.55},
    };
    // One block serves the whole table, so the rows change while it runs and a single batch has to
    // be enough for the new delays to arrive.
    build12();
    set("FX_Enable", 1.0f);
    fSource->fGen = testSignal;
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.transpose << " / " << c.tuningMaster);
        set("FX_Transpose", c.transpose);
        set("Tuning_Master", c.tuningMaster);
        std::vector<float> out[2];
        runFrames(64, out);
        for (int ch = 0; ch < 2; ++ch)
            for (int j = 0; j < 12; ++j) {
                const double expected = loopDelay(j + c.semitones + 33 + c.fine, kResonatorRate);
                EXPECT_NEAR(fReso12->getResonator(ch, j).delay, expected, 1e-4 * expected) << ch << " " << j;
            }
    }
}

TEST_F(ResonatorTest, TwelveResonatorsFadeInAndOutRunOnThenIdleWithoutClicks)
{
    build12();
    set("FX_Level", 0.8f);
    set("FX_Decay", 0.95f);
    const tGen gen = [](int64_t n, int ch) { return static_cast<float>(0.5 * std::sin(2 * kPi * 110.0 * n / kResonatorRate + ch)); };
    fSource->fGen = gen;
    using S = Block::cReso12Block;
    const int fadeIn = static_cast<int>(kResonatorRate * 0.25 / 64);
    const int fadeOut = static_cast<int>(kResonatorRate * 0.67 / 64);
    EXPECT_EQ(fReso12->getFadeOutBatches(), fadeOut);
    std::vector<float> out[2];
    // Takes an index in out as the frame number for gen, so out must hold every frame since the
    // block was built; the runs up to the last pass-through check therefore go into the same
    // vectors. The comparison is exact: an idle block may not even round.
    auto expectPassThrough = [&](int batches) {
        const size_t from = out[0].size();
        runFrames(64 * batches, out);
        for (int ch = 0; ch < 2; ++ch)
            for (size_t n = from; n < out[ch].size(); ++n)
                ASSERT_EQ(out[ch][n], gen(static_cast<int64_t>(n), ch)) << n;
    };
    // Idle: "Enable" alone is not enough.
    set("FX_HiddenEnable", 0.0f);
    set("FX_Enable", 1.0f);
    expectPassThrough(5);
    EXPECT_EQ(fReso12->getSwitchState(), S::kIdle);

    // Switched off in the middle of the fade-in: it fades out from the level reached.
    set("FX_HiddenEnable", 1.0f);
    runFrames(64 * 100, out);
    EXPECT_EQ(fReso12->getSwitchState(), S::kFadingIn);
    const float reached = fReso12->getFade();
    EXPECT_FLOAT_EQ(reached, 100.0f / fadeIn);
    set("FX_Enable", 0.0f);
    runFrames(64, out);
    EXPECT_EQ(fReso12->getSwitchState(), S::kFadingOut);
    // The fade position is carried over in whole batches of the other length: 461 * 100 / 172 is
    // 268, less one for the batch just run, so 267 / 461 = 0.579 against the 0.581 reached.
    EXPECT_FLOAT_EQ(fReso12->getFade(), static_cast<float>(fadeOut * 100 / fadeIn - 1) / fadeOut);
    EXPECT_NEAR(fReso12->getFade(), reached, 0.01f);
    // And on again during the fade-out: back to fading in, again from the level reached.
    runFrames(64 * 50, out);
    const float fadingOut = fReso12->getFade();
    set("FX_Enable", 1.0f);
    runFrames(64, out);
    EXPECT_EQ(fReso12->getSwitchState(), S::kFadingIn);
    EXPECT_NEAR(fReso12->getFade(), fadingOut, 0.01f);
    // A whole fade-in length is enough from any level reached.
    runFrames(64 * fadeIn, out);
    EXPECT_EQ(fReso12->getSwitchState(), S::kOn);
    EXPECT_EQ(fReso12->getFade(), 1.0f);
    const size_t steadyFrom = out[0].size();
    runFrames(64 * 200, out);
    float steady = 0.0f;
    for (int ch = 0; ch < 2; ++ch)
        steady = std::max(steady, largestStep(out[ch], steadyFrom, out[ch].size()));

    // Off: the whole fade-out, then silence runs through the longest loop, then idle.
    set("FX_HiddenEnable", 0.0f);
    // Stops one batch early, since the last step brings the fade to 0 and also changes the state,
    // which is checked after the loop.
    for (int b = 1; b < fadeOut; ++b) {
        runFrames(64, out);
        ASSERT_FLOAT_EQ(fReso12->getFade(), static_cast<float>(fadeOut - b) / fadeOut) << b;
    }
    runFrames(64, out);
    EXPECT_EQ(fReso12->getSwitchState(), S::kCountdown);
    EXPECT_EQ(fReso12->getFade(), 0.0f);
    // The lowest note has the longest loop, 400.9 samples or 6.3 batches. Seven batches therefore
    // overwrite every line with silence before the block goes idle.
    const int countdown = 1 + static_cast<int>(loopDelay(33.0, kResonatorRate) / 64);
    const int64_t before = fReso12->getProcessedBatches();
    runFrames(64 * countdown, out);
    EXPECT_EQ(fReso12->getProcessedBatches(), before + countdown);
    EXPECT_EQ(fReso12->getSwitchState(), S::kIdle);
    expectPassThrough(20);
    EXPECT_EQ(fReso12->getProcessedBatches(), before + countdown);

    // Never a click: no step larger than those of the settled effect.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_LT(largestStep(out[ch], 1, out[ch].size()), steady * 1.5f) << ch;

    // Switched on again after idling: the lines were flushed, so only a trace of the old ring
    // (in the filters) is left.
    const double ringing = peakOf(out[0], steadyFrom, steadyFrom + 64 * 200) - 0.5;
    ASSERT_GT(ringing, 0.05);
    set("FX_HiddenEnable", 1.0f);
    fSource->fGen = [](int64_t, int) { return 0.0f; };
    std::vector<float> fresh[2];
    runFrames(64 * 20, fresh);
    EXPECT_LT(peakOf(fresh[0], 0, fresh[0].size()), 1e-4 * ringing);
}

// ---- both: ring-out, ramps, bad input -----------------------------------------------

TEST_F(ResonatorTest, TheRingFallsByTheDecayRingsOutThenTheBlockGoesSilentAndStopsWorking)
{
    struct sCase {
        const char* key;
        float decay;
    };
    for (const sCase& c : {sCase{"cReso1", 0.0f}, sCase{"cReso1", 0.8f}, sCase{"cReso1", 0.9f}, sCase{"cReso12", 0.6f},
                           sCase{"cReso12", 0.85f}}) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.decay);
        const bool twelve = std::string(c.key) == "cReso12";
        if (twelve)
            build12();
        else
            build1();
        // Looks at the pointer when called and picks the block built in this round.
        auto processed = [&] {
            return twelve ? fReso12->getProcessedBatches() : fReso1->getProcessedBatches();
        };
        set("FX_Enable", 1.0f);
        set("FX_Decay", c.decay);
        set("FX_Dampen", 0.0f);
        set("FX_Soften", 0.0f);
        set("FX_Level", 1.0f);
        fSource->fGen = [](int64_t n, int ch) { return 0.5f * resonatorNoise(n, ch); };
        std::vector<float> out[2];
        runFrames(64 * 300, out);
        // The input level drops to zero from the current tick, and the recorded levels are
        // cleared, so index 0 in fLevels is the first batch after the input stops.
        fSource->sound(0.0f, fTick);
        fLevels.clear();
        const size_t from = out[0].size();
        // Frames until the ring has fallen by 120 dB: at (1 - decay) * 48 dB a second, decay 0
        // needs 2.5 s and decay 0.8 needs 12.5 s, about 551250 frames or 8614 batches once rounded
        // up.
        const double tail = std::log10(1e-6) * (kResonatorRate * 0.41666666) / (c.decay - 1.0);
        const int ringing = (static_cast<int>(tail) + 63) / 64;
        runFrames(64 * (ringing + 50), out);
        const auto firstSilent = std::find(fLevels.begin(), fLevels.end(), 0.0f);
        EXPECT_EQ(firstSilent - fLevels.begin(), ringing);
        EXPECT_TRUE(std::all_of(firstSilent, fLevels.end(), [](float l) { return l == 0.0f; }));
        // (1 - decay) * 48 dB per second, measured between the first and the second half second.
        const size_t half = static_cast<size_t>(kResonatorRate / 2);
        const double drop = 20.0 * std::log10(peakOf(out[0], from + half, from + 2 * half) /
                                              peakOf(out[0], from, from + half));
        EXPECT_NEAR(drop, -(1.0 - c.decay) * 24.0, 1.5);
        // Just before the cut the ring must already be tiny, so that stopping it can't be heard.
        EXPECT_LT(peakOf(out[0], from + 64 * (ringing - 10), from + 64 * ringing), 1e-5);
        const int64_t done = processed();
        runFrames(64 * 100, out);
        EXPECT_EQ(processed(), done);
        // Sound again: the first batch takes the new level at once (no ramp after a finished ring).
        set("FX_Level", 0.0f);
        fSource->sound(1.0f, fTick);
        // Level 0 is all dry. A ramp left over from level 1 would give the single resonator only
        // about 1/64 of the input in the first frame, so comparing that frame shows that none took
        // place.
        const std::vector<float> first = oneBatch(0);
        EXPECT_EQ(processed(), done + 1);
        EXPECT_NEAR(first[0], 0.5f * resonatorNoise(fTick - 64, 0), 1e-5);
    }
}

TEST_F(ResonatorTest, DecayOneRingsForEver)
{
    for (const char* key : {"cReso1", "cReso12"}) {
        SCOPED_TRACE(key);
        if (std::string(key) == "cReso12")
            build12();
        else
            build1();
        set("FX_Enable", 1.0f);
        set("FX_Decay", 1.0f);
        set("FX_Dampen", 0.0f);
        set("FX_Level", 1.0f);
        fSource->fGen = [](int64_t n, int ch) { return 0.5f * resonatorNoise(n, ch); };
        std::vector<float> out[2];
        runFrames(64 * 200, out);
        fSource->sound(0.0f, fTick);
        fLevels.clear();
        // 4000 batches are 5.8 s. The tail length divides by 1 - decay, so at decay 1 there is no
        // end to wait for and the level must stay up throughout.
        runFrames(64 * 4000, out);
        EXPECT_TRUE(std::all_of(fLevels.begin(), fLevels.end(), [](float l) { return l == 1.0f; }));
        EXPECT_GT(peakOf(out[0], out[0].size() - 64 * 100, out[0].size()), 1e-3);
    }
}

TEST_F(ResonatorTest, LevelChangesRampOverOneBatch)
{
    struct sCase {
        const char* key;
        float from, to;
        double dryFrom, dryTo;
    };
    const sCase cases[] = {
        {"cReso1", 0.0f, 1.0f, 1.0, std::cos(kPi / 2)},
        {"cReso1", 0.8f, 0.2f, std::cos(0.8 * kPi / 2), std::cos(0.2 * kPi / 2)},
        {"cReso12", 0.0f, 1.0f, 1.0, std::cos(kPi / 4)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << " " << c.from << " to " << c.to);
        const bool twelve = std::string(c.key) == "cReso12";
        if (twelve)
            build12();
        else
            build1();
        // A constant input whose ring the loops' high-pass and the fastest decay have put out
        // (0.6 s): only the dry part is heard.
        set("FX_Enable", 1.0f);
        set("FX_Level", c.from);
        set("FX_Decay", 0.0f);
        set("FX_Dampen", 1.0f);
        // A constant is what the high-pass removes, so the loops add nothing lasting. 420 batches
        // are also well past the 172 of the twelve resonators' fade-in.
        fSource->fGen = [](int64_t, int) { return 0.5f; };
        std::vector<float> out[2];
        runFrames(64 * 420, out);
        set("FX_Level", c.to);
        const std::vector<float> batch = oneBatch(0);
        // Steps of 21 visit frames 0, 21, 42 and 63, so both ends of the ramp are checked. From
        // level 0 to 1 on the single resonator, frame 21 has a dry gain of 1 - 22/64 = 0.656.
        for (int k = 0; k < 64; k += 21) {
            const double dry = c.dryFrom + (c.dryTo - c.dryFrom) * (k + 1) / 64.0;
            EXPECT_NEAR(batch[k], 0.5 * dry, 5e-4) << k;
        }
        EXPECT_NEAR(batch[63], 0.5 * c.dryTo, 5e-4);
    }
}

TEST_F(ResonatorTest, BadRowsAndRatesStillGiveFiniteBoundedOutput)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The rows serve both blocks, so they name tuning for one and transpose for the other. The
    // rates stress the loop length: at 500 the top note of the single resonator, 440 Hz, needs a
    // loop of 0.57 samples, less than one, while at 500000 its lowest, 6.9 Hz, needs about 36364.
    const fxtest::sBadInput cases[] = {
        {"beyond range", "", 44100.0f,
         {{"FX_Decay", 5.0f}, {"FX_Dampen", 9.0f}, {"FX_Soften", -4.0f}, {"FX_Level", 30.0f}, {"FX_Tuning", 40.0f},
          {"FX_StereoDetune", -9.0f}, {"FX_Transpose", 70.0f}, {"Tuning_Master", 1e9f}},
         1.0f},
        {"negative", "", 44100.0f,
         {{"FX_Decay", -5.0f}, {"FX_Dampen", -1.0f}, {"FX_Soften", 4.0f}, {"FX_Level", -3.0f}, {"FX_Tuning", -40.0f},
          {"FX_StereoDetune", 9.0f}, {"FX_Transpose", -70.0f}, {"Tuning_Master", -1e9f}},
         1.0f},
        {"not a number", "", 44100.0f,
         {{"FX_Decay", nan}, {"FX_Dampen", nan}, {"FX_Soften", nan}, {"FX_Level", nan}, {"FX_Tuning", nan},
          {"FX_StereoDetune", nan}, {"FX_Transpose", nan}, {"Tuning_Master", nan}},
         1.0f},
        {"infinite", "", 44100.0f,
         {{"FX_Decay", inf}, {"FX_Dampen", -inf}, {"FX_Soften", inf}, {"FX_Level", inf}, {"FX_Tuning", -inf},
          {"FX_StereoDetune", inf}, {"FX_Transpose", inf}, {"Tuning_Master", -inf}},
         1.0f},
        {"infinite input level", "", 44100.0f, {}, inf},
        {"mono", "mono", 44100.0f, {{"FX_Decay", 1.0f}, {"FX_Tuning", 0.0f}, {"FX_Transpose", 0.0f}}, 1.0f},
        {"rate 500", "", 500.0f, {{"FX_Decay", 1.0f}, {"FX_Tuning", 1.0f}, {"FX_Dampen", 1.0f}, {"FX_Transpose", 1.0f}}, 1.0f},
        {"rate 500, lowest notes", "", 500.0f, {{"FX_Tuning", 0.0f}, {"FX_Transpose", 0.0f}, {"Tuning_Master", 0.0f}}, 1.0f},
        {"rate 500000", "", 500000.0f, {{"FX_Decay", 1.0f}, {"FX_Tuning", 0.0f}, {"FX_Transpose", 0.0f}}, 1.0f},
        {"rate 500000, highest notes", "", 500000.0f, {{"FX_Tuning", 1.0f}, {"FX_Transpose", 1.0f}}, 1.0f},
    };
    for (const char* key : {"cReso1", "cReso12"})
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << key << " " << c.name);
            if (std::string(key) == "cReso12")
                build12(c.conf, c.rate);
            else
                build1(c.conf, c.rate);
            set("FX_Enable", 1.0f);
            setRows(c.rows);
            fSource->fGen = [](int64_t n, int ch) { return resonatorNoise(n, ch); };
            // For the infinite case the samples stay finite and only the level reported with them
            // is infinite.
            fSource->fLevel = c.level;
            std::vector<float> out[2];
            runFrames(64 * 300, out);
            // Rows broken while it runs, then silence.
            set("FX_Level", nan);
            set("FX_Decay", nan);
            fSource->sound(0.0f, fTick);
            runFrames(64 * 50, out);
            expectFiniteBelow(out, 100.0f);
            // Only the single resonator has a meter row. A value that isn't a number fails both
            // comparisons, so it is caught here too.
            if (std::string(key) == "cReso1") {
                const float gr = get("FX_GR");
                EXPECT_TRUE(gr >= 0.0f && gr <= 1.0f) << gr;
            }
        }
}

}  // namespace
