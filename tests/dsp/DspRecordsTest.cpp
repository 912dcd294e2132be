/*
 * Checks small DSP records and functions against closed forms worked out in double precision or
 * against values worked by hand. Filter tests set the coefficients first, then push samples
 * through lambdas that keep the running state outside the coefficient record, with sineGain
 * driving those lambdas to measure a response. LFO tests evaluate waveforms directly or step an
 * oscillator that passes its phase and state to the waveform. The random waveform draws from a
 * generator that lives outside the oscillator, so a test must seed it first to get a repeatable
 * sequence. The ramp, slew and latency tests trace exact outputs call by call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "DspRecords.h"
#include "DspTestSupport.h"

namespace {

using dsptest::kPi;

// Steady-state amplitude of a filter driven by a sine, from the RMS over a
// whole number of periods (measure * normFreq must be an integer).
template <typename F>
double sineGain(F&& filter, double normFreq, int settle = 20000, int measure = 4000) {
    // The mean square of A * sin is A * A / 2 over whole periods, so twice the mean under the root
    // gives A back. With normFreq 0.001 and measure 4000 the sum covers exactly 4 periods.
    double energy = 0.0;
    for (int n = 0; n < settle + measure; ++n) {
        const double y = filter(float(std::sin(2.0 * kPi * normFreq * n)));
        // The first settle samples are run but not counted, because the start-up transient would
        // otherwise distort the amplitude.
        if (n >= settle)
            energy += y * y;
    }
    return std::sqrt(2.0 * energy / measure);
}

// Zero is classed as FP_ZERO, so a state that has been set to exactly 0 does not count as
// subnormal.
bool isSubnormal(float v) { return std::fpclassify(v) == FP_SUBNORMAL; }

}  // namespace

// ---------------------------------------------------------------------------

TEST(StateVariableFilter, SetFrequencyClampsAndLimitsTheDamping) {
    // The first argument is the highest frequency that gets stored, the second the damping asked
    // for. freq starts at -1, which no clamped input can equal, so the first setFrequency cannot
    // be mistaken for an unchanged one.
    cStateVariableFilter c(0.45f, 1.0f);
    EXPECT_EQ(c.freq, -1.0f);
    struct sCase {
        float in, stored;
    };
    // At 0.1 f is about 0.618, which leaves a limit of 1.382, and the damping stays at 1. At 0.45
    // f is about 1.975, so the limit of about 0.025 replaces the damping. NaN must end up as 0
    // like a negative input.
    for (const sCase k : {sCase{0.1f, 0.1f}, sCase{0.45f, 0.45f}, sCase{0.6f, 0.45f},
                          sCase{-0.2f, 0.0f}, sCase{NAN, 0.0f}}) {
        c.setFrequency(k.in);
        EXPECT_EQ(c.freq, k.stored);
        const double f = 2.0 * std::sin(kPi * k.stored);
        EXPECT_NEAR(c.f, f, 1e-6);
        EXPECT_NEAR(c.fLimit, 2.0 - f, 1e-6);
        EXPECT_NEAR(c.q, std::min(1.0, 2.0 - f), 1e-6);
    }
    // Unchanged input returns at once.
    c.setFrequency(0.2f);
    // 123 is a value the formula cannot yield, as f is at most 2. Finding it again after the
    // second call proves that nothing was recomputed.
    c.f = 123.0f;
    c.setFrequency(0.2f);
    EXPECT_EQ(c.f, 123.0f);
}

TEST(StateVariableFilter, SetFrequencyAndResonanceUsesThePreviousDamping) {
    cStateVariableFilter c;
    // The new f depends on the damping left by the call before, so the test carries q from case to
    // case and the order of the cases matters.
    double q = c.q;
    struct sCase {
        float freq, res;
    };
    for (const sCase k : {sCase{0.05f, 0.3f}, sCase{0.05f, 1.5f}, sCase{0.2f, 0.1f}, sCase{0.01f, 2.0f}}) {
        c.setFrequencyAndResonance(k.freq, k.res);
        const double s = std::sin(kPi * k.freq), co = std::cos(kPi * k.freq);
        // The q in this formula is still the old one; the damping for the new resonance is derived
        // from f only afterwards.
        const double f = std::sqrt(2.0 * s * (1.0 - co) / ((1.0 - co) * q + s));
        EXPECT_NEAR(c.f, f, 1e-5);
        EXPECT_NEAR(c.fLimit, 2.0 - f, 1e-5);
        q = std::min(k.res / s * f, 2.0 - f);
        EXPECT_NEAR(c.q, q, 1e-4);
        // Continue from the record's own float rather than the double reference, so that rounding
        // differences do not add up over the cases.
        q = c.q;
    }
    // Frequency 0 would divide 0 by 0: the filter stands still instead.
    c.setFrequencyAndResonance(0.0f, 0.5f);
    EXPECT_EQ(c.f, 0.0f);
    EXPECT_TRUE(std::isfinite(c.q));
    // Coefficients that are finite could still make the states grow without bound, so a constant
    // input is run through them as well.
    cStateVariableFilter::sState st;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(std::isfinite(cStateVariableFilter::process(st, c, 1.0f)));
}

TEST(StateVariableFilter, LowPassResponse) {
    cStateVariableFilter c(0.5f, 0.1f);  // light damping: a resonant peak
    c.setFrequency(0.02f);
    cStateVariableFilter::sState st;
    auto run = [&](float x) { return cStateVariableFilter::process(st, c, x); };

    // DC passes with gain 1.
    float y = 0.0f;
    // With light damping the ringing dies slowly, hence the long run before the level is read.
    for (int i = 0; i < 50000; ++i)
        y = run(1.0f);
    EXPECT_NEAR(y, 1.0, 1e-3);
    // Two passes per sample: the resonance sits at twice the coefficient's
    // frequency, with a peak of about 1 / damping.
    st = {};
    // run holds st by reference, so clearing st before a measurement really restarts the filter
    // from rest. The peak expected here is 1 / 0.1 = 10, with 9 to 11 accepted.
    EXPECT_NEAR(sineGain(run, 0.04), 1.0 / 0.1, 1.0);
    st = {};
    EXPECT_LT(sineGain(run, 0.4), 0.02);
}

TEST(StateVariableFilter, DecayingStatesNeverTurnSubnormal) {
    cStateVariableFilter c(0.5f, 1.2f);
    c.setFrequency(0.01f);
    cStateVariableFilter::sState st;
    // A single sample of 1 excites the filter; the zeros that follow let the states decay towards
    // the subnormal range, where arithmetic can be much slower on many processors.
    cStateVariableFilter::process(st, c, 1.0f);
    for (int i = 0; i < 200000; ++i) {
        cStateVariableFilter::process(st, c, 0.0f);
        ASSERT_FALSE(isSubnormal(st.band)) << i;
    }
    // The decay has to end in a true zero, not merely in some small normal number.
    EXPECT_EQ(st.band, 0.0f);
}

// ---------------------------------------------------------------------------

TEST(OnePole, CoefficientsAndClamping) {
    // The defaults make the low-pass form y = a * x + c * y hand its input straight through, since
    // a is 1 and c is 0.
    cOnePole p;
    EXPECT_EQ(p.cutoff, -1.0f);
    EXPECT_EQ(p.maxCutoff, 0.5f);
    EXPECT_EQ(p.a, 1.0f);
    EXPECT_EQ(p.b, 1.0f);
    EXPECT_EQ(p.c, 0.0f);
    struct sCase {
        float in, stored;
    };
    // At 0.1 c is about 0.534, which gives a about 0.466 and b about 0.767. At 0 c becomes 1 and a
    // becomes 0, so the low-pass form simply holds its last output.
    for (const sCase k : {sCase{0.1f, 0.1f}, sCase{0.001f, 0.001f}, sCase{0.7f, 0.5f},
                          sCase{-1.0f, 0.0f}, sCase{NAN, 0.0f}, sCase{0.5f, 0.5f}}) {
        p.setCutoff(k.in);
        EXPECT_EQ(p.cutoff, k.stored);
        const double c = std::exp(-2.0 * kPi * k.stored);
        EXPECT_NEAR(p.c, c, 1e-6);
        EXPECT_NEAR(p.a, 1.0 - c, 1e-6);
        EXPECT_NEAR(p.b, (1.0 + c) / 2.0, 1e-6);
    }
    p.setCutoff(0.2f);
    // c is an exponential of a number that is never positive and so cannot exceed 1; a 9 that
    // survives shows the early return.
    p.c = 9.0f;
    p.setCutoff(0.2f);  // unchanged: returns at once
    EXPECT_EQ(p.c, 9.0f);
}

TEST(OnePole, LowAndHighPassResponses) {
    cOnePole p;
    p.setCutoff(0.01f);
    float y = 0.0f;
    // The record supplies only a, b and c here. The recursion and its memory belong to the test,
    // so y must be cleared by hand before a new measurement.
    auto low = [&](float x) { return y = p.a * x + p.c * y; };
    float x1 = 0.0f, h = 0.0f;
    auto high = [&](float x) {
        // The high-pass form works on the difference from the previous input, so x1 may be updated
        // only after h is computed. The factor b = (1 + c) / 2 brings the gain to 1 at half the
        // sample rate.
        h = p.b * (x - x1) + p.c * h;
        x1 = x;
        return h;
    };
    // Closed forms: a / (1 - c/z) and b (1 - 1/z) / (1 - c/z).
    const double c = std::exp(-2.0 * kPi * 0.01);
    // These frequencies all give whole periods in sineGain's 4000 samples, from 4 periods at 0.001
    // to 1800 at 0.45. At the cutoff itself, 0.01, the low-pass reference is about 0.71.
    for (double f : {0.001, 0.01, 0.05, 0.2, 0.45}) {
        const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * f);
        const double lowRef = std::abs((1.0 - c) / (1.0 - c * z1));
        const double highRef = std::abs((1.0 + c) / 2.0 * (1.0 - z1) / (1.0 - c * z1));
        y = 0.0f;
        EXPECT_NEAR(sineGain(low, f), lowRef, 2e-3) << f;
        x1 = h = 0.0f;
        EXPECT_NEAR(sineGain(high, f), highRef, 2e-3) << f;
    }
    y = 0.0f;
    float dcLow = 0.0f;
    for (int i = 0; i < 5000; ++i)
        dcLow = low(1.0f);
    EXPECT_NEAR(dcLow, 1.0f, 1e-5);
    x1 = h = 0.0f;
    float dcHigh = 0.0f;
    // After the first sample x - x1 is 0, so h just shrinks by the factor c on each call.
    for (int i = 0; i < 5000; ++i)
        dcHigh = high(1.0f);
    EXPECT_NEAR(dcHigh, 0.0f, 1e-6);
}

// ---------------------------------------------------------------------------

TEST(LfoWaveforms, SineAndCosinePolynomials) {
    // Waveforms share one signature that includes a state pointer, even where the shape depends on
    // the phase alone.
    float state[2] = {0, 0};
    double maxSin = 0.0, maxCos = 0.0;
    for (int i = 0; i < 1000; ++i) {
        const float x = i / 1000.0f;
        maxSin = std::max(maxSin, std::fabs(waveSine(x, state) - std::sin(2.0 * kPi * x)));
        maxCos = std::max(maxCos, std::fabs(waveCosine(x, state) - std::cos(2.0 * kPi * x)));
        // The negated cosine is compared exactly, not within a tolerance, so both must come from
        // the same polynomial.
        EXPECT_EQ(waveNegCosine(x, state), -waveCosine(x, state));
    }
    EXPECT_LT(maxSin, 2e-3);
    EXPECT_LT(maxCos, 2e-3);
    EXPECT_NEAR(waveSine(0.25f, state), 1.0, 2e-3);
    EXPECT_NEAR(waveSine(0.75f, state), -1.0, 2e-3);
}

TEST(LfoWaveforms, PiecewiseShapesAndThresholds) {
    struct sCase {
        tLfoWaveform wave;
        float x, value;
    };
    // Cases on both sides of a step pin down where it lies and show that the boundary value
    // belongs to the later step. The thresholds are rounded decimals, not exact fractions:
    // waveStep3 has already changed at 0.333, just under 1/3, while waveStep6 has not yet changed
    // at 0.1669, just over 1/6.
    const sCase cases[] = {
        {waveTriangle, 0.0f, 1.0f},        {waveTriangle, 0.25f, 0.0f},     {waveTriangle, 0.5f, -1.0f},
        {waveTriangle, 0.75f, 0.0f},       {waveTriangleInv, 0.0f, -1.0f},  {waveTriangleInv, 0.5f, 1.0f},
        {waveSquare, 0.4999f, 1.0f},       {waveSquare, 0.5f, -1.0f},       {waveSquareInv, 0.2f, -1.0f},
        {waveSquareInv, 0.7f, 1.0f},       {waveSawDown, 0.0f, 1.0f},       {waveSawDown, 0.75f, -0.5f},
        {waveSawUp, 0.0f, -1.0f},          {waveSawUp, 0.75f, 0.5f},        {waveStep3, 0.3329f, 1.0f},
        {waveStep3, 0.333f, 0.0f},         {waveStep3, 0.3334f, 0.0f},      {waveStep3, 0.667f, -1.0f},
        {waveStep3Inv, 0.1f, -1.0f},       {waveStep3Inv, 0.9f, 1.0f},      {waveStep4, 0.2f, 1.0f},
        {waveStep4, 0.25f, 0.33f},         {waveStep4, 0.5f, -0.33f},       {waveStep4, 0.75f, -1.0f},
        {waveStep4Inv, 0.3f, -0.33f},      {waveStep6, 0.1669f, 1.0f},      {waveStep6, 0.167f, 0.6f},
        {waveStep6, 0.4f, 0.2f},           {waveStep6, 0.6f, -0.2f},        {waveStep6, 0.8f, -0.6f},
        {waveStep6, 0.833f, -1.0f},        {waveStep6Inv, 0.0f, -1.0f},     {waveStep6Inv, 0.9f, 1.0f},
    };
    float state[2] = {0, 0};
    for (const sCase& c : cases)
        EXPECT_FLOAT_EQ(c.wave(c.x, state), c.value) << "x " << c.x;
}

TEST(LfoWaveforms, RandomValuesStayInRangeAndRepeatWithTheSeed) {
    float state[2] = {0, 0};
    seedWaveRandom(1234);
    std::vector<float> a;
    // The bounds start crossed over, so the first value already replaces them unless it sits at an
    // extreme.
    float lo = 1.0f, hi = -1.0f;
    for (int i = 0; i < 20000; ++i) {
        a.push_back(waveRandom(0.0f, state));
        lo = std::min(lo, a.back());
        hi = std::max(hi, a.back());
    }
    EXPECT_GE(lo, -1.0f);
    EXPECT_LE(hi, 1.0f);
    // 20000 draws spread over the range should come within 0.01 of both ends; a generator confined
    // to part of the range fails here.
    EXPECT_LT(lo, -0.99f);
    EXPECT_GT(hi, 0.99f);
    seedWaveRandom(1234);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(waveRandom(0.0f, state), a[i]);
}

TEST(LfoWaveforms, SampleAndHoldChangesOnlyWhenThePhaseWraps) {
    cLfo lfo;
    lfo.waveform = waveSampleAndHold;
    lfo.increment = 0.01f;
    seedWaveRandom(99);
    std::vector<float> perCycle;
    // The waveform draws a new value when the phase is lower than the one it saw last, which
    // state[0] remembers.
    float held = lfo.next();  // phase 0 >= initial -0.5: the initial held value
    EXPECT_EQ(held, 0.0f);
    int changes = 0;
    for (int i = 1; i < 1000; ++i) {
        // next() evaluates the waveform at the current phase and advances afterwards, so the phase
        // read here is the one that the following call uses.
        const float wrappedBefore = lfo.phase;
        const float v = lfo.next();
        if (v != held) {
            ++changes;
            EXPECT_LT(wrappedBefore, 0.02f) << "changed at phase " << wrappedBefore;
        }
        EXPECT_GE(v, -1.0f);
        EXPECT_LE(v, 1.0f);
        held = v;
    }
    // 1000 calls at 0.01 cover about ten cycles, hence about nine wraps. One more or less is
    // allowed because the phase is summed in float.
    EXPECT_GE(changes, 8);
    EXPECT_LE(changes, 10);
}

TEST(Lfo, ConstructionStepAndPhase) {
    cLfo lfo;
    EXPECT_EQ(lfo.waveform, &waveSine);
    EXPECT_EQ(lfo.state[0], -0.5f);
    EXPECT_FLOAT_EQ(lfo.increment, 20.0f / 44100.0f);
    // setFrequency multiplies by inverseRate, so the rate has to be in place first: 480 / 48000 =
    // 0.01.
    lfo.inverseRate = 1.0f / 48000.0f;
    lfo.setFrequency(480.0f);
    EXPECT_FLOAT_EQ(lfo.increment, 0.01f);

    lfo.increment = 0.3f;
    lfo.phase = 0.0f;
    // The value returned belongs to phase 0, before the step of 0.3 is added. waveSine can be
    // called with a null state because it does not use it.
    EXPECT_EQ(lfo.next(), waveSine(0.0f, nullptr));
    lfo.next();
    lfo.next();
    EXPECT_NEAR(lfo.phase, 0.9f, 1e-6);
    lfo.next();
    // The fourth step reaches 1.2 and wraps to 0.2, keeping the remainder instead of restarting at
    // 0.
    EXPECT_NEAR(lfo.phase, 0.2f, 1e-6);

    struct sCase {
        float in, phase;
    };
    // Only the fractional part counts, shifted up into 0 to 1 for negative input: -3.75 becomes
    // -3.75 + 4 = 0.25.
    for (const sCase c : {sCase{0.25f, 0.25f}, sCase{1.0f, 0.0f}, sCase{2.5f, 0.5f}, sCase{-0.25f, 0.75f},
                          sCase{-3.75f, 0.25f}, sCase{NAN, 0.0f}}) {
        lfo.setPhase(c.in);
        EXPECT_FLOAT_EQ(lfo.phase, c.phase) << c.in;
    }
    // At 1e9 neighbouring floats are 64 apart, so subtracting 1 would leave the value as it is and
    // a loop would not end.
    for (float huge : {1e9f, -1e9f, 1e30f, INFINITY}) {  // no endless subtraction
        lfo.setPhase(huge);
        EXPECT_GE(lfo.phase, 0.0f);
        EXPECT_LT(lfo.phase, 1.0f);
    }
}

// ---------------------------------------------------------------------------

TEST(LinearRamp, StepsThenArrivesExactly) {
    cLinearRamp r;
    r.steps = 3;
    float out = -1.0f;
    // The result tells whether the value changed, not whether out was written: out goes from -1 to
    // 0 although the call returns false.
    EXPECT_TRUE(r.setTarget(&out, 0.0f) == false);  // first call jumps; current was 0
    EXPECT_EQ(out, 0.0f);
    // steps = 3 spreads a change over 3 + 1 calls, here 1 / 4 = 0.25 each. Quarters are exact in
    // binary, so the comparison can be exact too.
    const float expected[] = {0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f};
    const bool changed[] = {true, true, true, true, false, false};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r.setTarget(&out, 1.0f), changed[i]) << i;
        EXPECT_EQ(out, expected[i]) << i;
    }
}

TEST(LinearRamp, FirstCallJumps) {
    cLinearRamp r;
    float out = 0.0f;
    EXPECT_TRUE(r.setTarget(&out, 5.0f));
    EXPECT_EQ(out, 5.0f);
    EXPECT_FALSE(r.setTarget(&out, 5.0f));
    EXPECT_EQ(out, 5.0f);
}

TEST(LinearRamp, MaxStepLimitsAndTinyStepsJump) {
    cLinearRamp r;
    r.steps = 1;  // 10 / 2 = 5 per call would exceed maxStep
    r.maxStep = 3.0f;
    // out needs no initial value because the first setTarget jumps and writes it.
    float out;
    r.setTarget(&out, 0.0f);
    std::vector<float> seen;
    for (int i = 0; i < 6; ++i) {
        r.setTarget(&out, 10.0f);
        seen.push_back(out);
    }
    // The last step is shortened from 3 to 1, so the ramp lands on 10 and does not overshoot.
    EXPECT_EQ(seen, (std::vector<float>{3.0f, 6.0f, 9.0f, 10.0f, 10.0f, 10.0f}));
    // Downwards with the same limit.
    seen.clear();
    for (int i = 0; i < 5; ++i) {
        r.setTarget(&out, 1.0f);
        seen.push_back(out);
    }
    EXPECT_EQ(seen, (std::vector<float>{7.0f, 4.0f, 1.0f, 1.0f, 1.0f}));

    cLinearRamp t;
    t.setTarget(&out, 0.0f);
    // A new ramp divides by 65, giving about 0.00005 per call. Steps that small are not worth
    // ramping, so the target is taken at once.
    t.setTarget(&out, 0.003f);  // step 0.003 / 65 is below minStep
    EXPECT_EQ(out, 0.003f);
}

TEST(LinearRamp, RetargetStartsFromTheCurrentValue) {
    cLinearRamp r;
    r.steps = 3;
    float out;
    r.setTarget(&out, 0.0f);
    r.setTarget(&out, 4.0f);  // 1
    r.setTarget(&out, 4.0f);  // 2
    // The new step comes from the distance still to go, (0 - 2) / 4 = -0.5, which gives 1.5 and
    // then 1.
    r.setTarget(&out, 0.0f);  // from 2 towards 0 in quarter steps
    EXPECT_EQ(out, 1.5f);
    r.setTarget(&out, 0.0f);
    EXPECT_EQ(out, 1.0f);
}

// ---------------------------------------------------------------------------

TEST(SlewLimiter, FirstValueAtOnceThenLimitedOrSnapped) {
    // The state is kept at 16384 times the input scale, so threshold and maxStep are in those
    // units as well: 0.016384 corresponds to one millionth of the input scale.
    cSlewLimiter s;
    s.threshold = 0.016384f;
    s.maxStep = 100.0f;
    s.factor = 0.5f;
    EXPECT_FALSE(s.process(&s.state, 1.0f));
    EXPECT_EQ(s.state, 16384.0f);
    EXPECT_FALSE(s.first);

    // Large difference: the step is capped at maxStep.
    s.process(&s.state, 0.0f);
    // Half the difference would be 8192, far above the cap of 100.
    EXPECT_EQ(s.state, 16384.0f - 100.0f);
    // Moderate difference: half of it (factor) per call.
    s.state = 0.0f;
    s.process(&s.state, 0.01f);  // 163.84 * 0.5 = 81.92 < maxStep
    EXPECT_FLOAT_EQ(s.state, 81.92f);
    // Below the threshold: snaps to the target.
    s.state = 163.83f;
    s.process(&s.state, 0.01f);  // (163.84 - 163.83) * 0.5 < threshold
    EXPECT_EQ(s.state, 0.01f * 16384.0f);
    // Setting first again takes the next value at once.
    s.first = true;
    // The state is passed by pointer, so the same limiter can also work on a variable outside the
    // record.
    float own = 0.0f;
    s.process(&own, 0.5f);
    EXPECT_EQ(own, 8192.0f);
}

// ---------------------------------------------------------------------------

TEST(LatencyToSamples, SecondsBatchesAndRounding) {
    struct sCase {
        float value, rate;
        int batch, samples;
    };
    // Positive values are seconds. Negative ones down to -1 and beyond count batches, and those
    // between -1 and 0 are seconds, both rounded up to whole batches: -1.5 gives 2 * 64 = 128, and
    // -0.01 at 44100 gives 441, rounded up to 7 * 64 = 448. A batch of 0 skips the rounding, NaN
    // or a negative rate gives 0, and huge values stop at 1 << 30.
    const sCase cases[] = {
        {0.01f, 44100.0f, 64, 441},    {-2.0f, 44100.0f, 64, 128},   {-0.01f, 44100.0f, 64, 448},
        {0.0f, 44100.0f, 64, 0},       {-1.0f, 48000.0f, 64, 64},    {-1.5f, 48000.0f, 64, 128},
        {-0.001f, 48000.0f, 64, 64},   {0.004f, 96000.0f, 64, 384},  {1.0f, 48000.0f, 64, 48000},
        {NAN, 44100.0f, 64, 0},        {-NAN, 44100.0f, 64, 0},      {-0.01f, 44100.0f, 0, 441},
        {1e30f, 44100.0f, 64, 1 << 30}, {-1e30f, 44100.0f, 64, 1 << 30}, {0.5f, -44100.0f, 64, 0},
    };
    for (const sCase& c : cases)
        EXPECT_EQ(latencyToSamples(c.value, c.rate, c.batch), c.samples)
            << c.value << " at " << c.rate << " batch " << c.batch;
}
