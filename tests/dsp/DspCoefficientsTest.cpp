/*
 * Checks float filter coefficients against double-precision references and against properties the
 * filters must have. The biquad tests compare each kind with cookbook(), then read gains off the
 * frequency response through magnitude(). Where two calculation paths must agree exactly, as with
 * a capped frequency or a gain-only update, sameBits() compares whole objects instead of using a
 * tolerance. The crossover test does the same for the Linkwitz-Riley pair, with bilinearLr2() as
 * reference and lr2Response() as the probe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "DspCoefficients.h"
#include "DspTestSupport.h"

namespace {

using dsptest::kPi;

// Already divided by a0, so the leading denominator coefficient is an implied 1.
struct sRef {
    double b0, b1, b2, a1, a2;
};

// The published cookbook biquads, computed independently in double.
sRef cookbook(int kind, double normFreq, double q, double gain) {
    // The cap has to match the one in calculate(), which FrequencyAboveTheCapEqualsTheCap pins at
    // 0.49. Nearer to 0.5 the sine, and with it alpha, would go to zero.
    const double w0 = 2.0 * kPi * std::min(normFreq, 0.49);
    const double cw = std::cos(w0), sw = std::sin(w0);
    const double alpha = sw / (2.0 * q);
    // A is the square root of the amplitude gain: 6 dB gives A = 1.413 and a gain of A squared =
    // 1.995. Kind 5 receives A directly. Kinds 0 to 3 never use it.
    const double A = kind == 5 ? gain : std::pow(10.0, gain / 40.0);
    double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (kind) {
    case 0:
        b0 = (1 - cw) / 2; b1 = 1 - cw; b2 = (1 - cw) / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        break;
    case 1:
        // sw / 2 equals q * alpha, so at the centre, where the denominator shrinks to alpha, the
        // gain is q.
        b0 = sw / 2; b1 = 0; b2 = -sw / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        break;
    case 2:
        b0 = (1 + cw) / 2; b1 = -(1 + cw); b2 = (1 + cw) / 2;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        break;
    case 3:
        b0 = 1; b1 = -2 * cw; b2 = 1;
        a0 = 1 + alpha; a1 = -2 * cw; a2 = 1 - alpha;
        break;
    case 4:
    case 5:
        // At the centre the numerator reduces to alpha * A and the denominator to alpha / A, which
        // leaves a gain of A squared.
        b0 = 1 + alpha * A; b1 = -2 * cw; b2 = 1 - alpha * A;
        a0 = 1 + alpha / A; a1 = -2 * cw; a2 = 1 - alpha / A;
        break;
    case 6: {
        // At DC the numerator sums to 4A²(1 - cw) and the denominator to 4(1 - cw), so low
        // frequencies get A squared while the gain at half the sample rate is 1.
        const double s = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) - (A - 1) * cw + s);
        b1 = 2 * A * ((A - 1) - (A + 1) * cw);
        b2 = A * ((A + 1) - (A - 1) * cw - s);
        a0 = (A + 1) + (A - 1) * cw + s;
        a1 = -2 * ((A - 1) + (A + 1) * cw);
        a2 = (A + 1) + (A - 1) * cw - s;
        break;
    }
    // The low shelf mirrored in frequency: the sign of cw flips throughout and b1 and a1 are
    // negated.
    case 7: {
        const double s = 2 * std::sqrt(A) * alpha;
        b0 = A * ((A + 1) + (A - 1) * cw + s);
        b1 = -2 * A * ((A - 1) + (A + 1) * cw);
        b2 = A * ((A + 1) + (A - 1) * cw - s);
        a0 = (A + 1) - (A - 1) * cw + s;
        a1 = 2 * ((A - 1) - (A + 1) * cw);
        a2 = (A + 1) - (A - 1) * cw - s;
        break;
    }
    }
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

// Evaluates the transfer function on the unit circle in double, so the result shows the rounding
// of the float coefficients and not of this sum. A normFreq of 0 gives z1 = 1, the DC gain.
double magnitude(const cBiquadCoefficients& c, double normFreq) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * normFreq);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2;
    const std::complex<double> den = 1.0 + double(c.a1) * z1 + double(c.a2) * z2;
    return std::abs(num / den);
}

// Compares every byte of the objects, so stored values such as alpha must match as well as the
// five filter coefficients, and 0.0 differs from -0.0.
bool sameBits(const cBiquadCoefficients& a, const cBiquadCoefficients& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST(BiquadCoefficients, MatchesCookbookForEveryKind) {
    const double freqs[] = {0.0005, 0.01, 0.1, 0.3, 0.45};
    const double qs[] = {0.3, 0.7071, 2.0, 10.0};
    const double gains[] = {-18.0, -3.0, 6.0, 15.0};
    for (int kind = 0; kind <= 7; ++kind)
        for (double f : freqs)
            for (double q : qs)
                for (double g : gains) {
                    // Kind 5 takes A, so the dB value is converted first: 6 becomes 1.413. Kinds 4
                    // and 5 thus describe the same filters.
                    const double gainArg = kind == 5 ? std::pow(10.0, g / 40.0) : g;
                    cBiquadCoefficients c;
                    c.calculate(kind, float(f), float(q), float(gainArg));
                    const sRef r = cookbook(kind, f, q, gainArg);
                    // Float arithmetic: tolerance relative to the largest coefficient.
                    const double scale = std::max({1.0, std::fabs(r.b0), std::fabs(r.b1), std::fabs(r.b2)});
                    // Shelf and peaking numerators grow with the gain, so their error does too.
                    // For a stable filter |a1| stays below 2 and |a2| below 1, which is why a
                    // fixed tolerance is enough for them.
                    const double tol = 2e-5 * scale;
                    SCOPED_TRACE(testing::Message() << "kind " << kind << " f " << f << " q " << q
                                                    << " g " << g);
                    EXPECT_NEAR(c.b0, r.b0, tol);
                    EXPECT_NEAR(c.b1, r.b1, tol);
                    EXPECT_NEAR(c.b2, r.b2, tol);
                    EXPECT_NEAR(c.a1, r.a1, 2e-5);
                    EXPECT_NEAR(c.a2, r.a2, 2e-5);
                }
}

// Gains read off the frequency response at the centre frequency and at DC.
TEST(BiquadCoefficients, ResponsesHaveTheirCharacteristicGains) {
    const float f0 = 1000.0f / 48000.0f;
    const float q = 1.5f;
    const float dB = 9.0f;
    // 9 dB gives 2.818, and its square root 1.679 is the A that the linear peaking kind is handed
    // below.
    const double ampl = std::pow(10.0, dB / 20.0);  // A squared
    cBiquadCoefficients c;

    c.calculate(kBiquadLowPass, f0, q, 0);
    EXPECT_NEAR(magnitude(c, f0), q, 1e-3);
    EXPECT_NEAR(magnitude(c, 0), 1.0, 1e-4);
    c.calculate(kBiquadHighPass, f0, q, 0);
    EXPECT_NEAR(magnitude(c, f0), q, 1e-3);
    EXPECT_NEAR(magnitude(c, 0), 0.0, 1e-6);
    c.calculate(kBiquadBandPass, f0, q, 0);
    EXPECT_NEAR(magnitude(c, f0), q, 1e-3);  // constant skirt: peak gain = Q
    c.calculate(kBiquadNotch, f0, q, 0);
    EXPECT_NEAR(magnitude(c, f0), 0.0, 1e-3);
    EXPECT_NEAR(magnitude(c, 0), 1.0, 1e-4);
    c.calculate(kBiquadPeakingDb, f0, q, dB);
    EXPECT_NEAR(magnitude(c, f0), ampl, 1e-3);
    EXPECT_NEAR(magnitude(c, 0), 1.0, 1e-4);
    c.calculate(kBiquadPeakingLinear, f0, q, float(std::sqrt(ampl)));
    EXPECT_NEAR(magnitude(c, f0), ampl, 1e-3);
    c.calculate(kBiquadLowShelf, f0, 0.7071f, dB);
    EXPECT_NEAR(magnitude(c, 0), ampl, 1e-3);
    EXPECT_NEAR(magnitude(c, f0), std::sqrt(ampl), 1e-3);  // half the gain at the corner
    c.calculate(kBiquadHighShelf, f0, 0.7071f, dB);
    EXPECT_NEAR(magnitude(c, 0), 1.0, 1e-4);
    EXPECT_NEAR(magnitude(c, f0), std::sqrt(ampl), 1e-3);
    // A shelf only approaches its full gain towards half the sample rate, hence the wider
    // tolerance.
    EXPECT_NEAR(magnitude(c, 0.45), ampl, 2e-2);
}

TEST(BiquadCoefficients, FrequencyAboveTheCapEqualsTheCap) {
    for (int kind = 0; kind <= 7; ++kind) {
        cBiquadCoefficients a, b;
        a.calculate(kind, 0.6f, 0.8f, 4.0f);
        b.calculate(kind, 0.49f, 0.8f, 4.0f);
        EXPECT_TRUE(sameBits(a, b)) << "kind " << kind;
    }
}

TEST(BiquadCoefficients, NotchAndFlatPeakingIdentities) {
    for (float q : {0.1f, 0.7071f, 3.0f, 40.0f}) {
        cBiquadCoefficients c;
        c.calculate(kBiquadNotch, 0.123f, q, 0);
        // Relies on calculate() leaving alpha in the object. The notch has b0 = b2 = 1 / a0 with
        // a0 = 1 + alpha, and b1 shares the value of a1.
        const float inv = 1.0f / (1.0f + c.alpha);
        EXPECT_EQ(c.b0, inv);
        EXPECT_EQ(c.b2, inv);
        EXPECT_EQ(c.b1, c.a1);

        // 0 dB makes A = 1, so numerator and denominator coincide. b0 is a0 times its own
        // reciprocal, which may round slightly off 1, so only that check allows a few ulps.
        c.calculate(kBiquadPeakingDb, 0.123f, q, 0.0f);
        EXPECT_FLOAT_EQ(c.b0, 1.0f);
        EXPECT_EQ(c.b1, c.a1);
        EXPECT_EQ(c.b2, c.a2);
    }
}

// A gain change without trigonometry must land exactly where a full
// calculation lands; other kinds ignore it.
TEST(BiquadCoefficients, UpdateGainEqualsRecalculation) {
    for (int kind = 4; kind <= 7; ++kind) {
        cBiquadCoefficients updated, fresh;
        updated.calculate(kind, 0.05f, 0.9f, 3.0f);
        // The result must not depend on the earlier gain of 3, so whatever the update reuses has
        // to be independent of gain.
        updated.updateGain(kind, -7.5f);
        fresh.calculate(kind, 0.05f, 0.9f, -7.5f);
        EXPECT_TRUE(sameBits(updated, fresh)) << "kind " << kind;
    }
    for (int kind = 0; kind <= 3; ++kind) {
        cBiquadCoefficients c;
        c.calculate(kind, 0.05f, 0.9f, 3.0f);
        const cBiquadCoefficients before = c;
        c.updateGain(kind, 12.0f);
        EXPECT_TRUE(sameBits(c, before)) << "kind " << kind;
    }
}

TEST(BiquadCoefficients, UnknownKindPassesThrough) {
    cBiquadCoefficients c;
    c.calculate(42, 0.1f, 1.0f, 6.0f);
    EXPECT_EQ(c.b0, 1.0f);
    EXPECT_EQ(c.b1, 0.0f);
    EXPECT_EQ(c.b2, 0.0f);
    EXPECT_EQ(c.a1, 0.0f);
    EXPECT_EQ(c.a2, 0.0f);
}

namespace {

// Independent route: analog LR2 prototype W^2/(s+W)^2 (and s^2/(s+W)^2),
// bilinear transform with s = 2fs(1 - 1/z)/(1 + 1/z), prewarped at the
// crossover.
cLinkwitzRiley2Coefficients bilinearLr2(double f, double fs) {
    const double K = 2.0 * fs;
    // Prewarping makes the digital response at f equal the analog one at W. For f = fs / 4 the
    // tangent is 1, so W = K, lowB0 = 0.25, lowB1 = 0.5, and a1 and a2 are 0.
    const double W = K * std::tan(kPi * f / fs);
    const double a0 = (K + W) * (K + W);
    cLinkwitzRiley2Coefficients r;
    r.lowB0 = float(W * W / a0);
    r.lowB1 = float(2 * W * W / a0);
    r.highB0 = float(K * K / a0);
    r.highB1 = float(-2 * K * K / a0);
    r.a1 = float(2 * (W * W - K * K) / a0);
    r.a2 = float((K - W) * (K - W) / a0);
    return r;
}

// Both numerators are symmetric, so b0 also serves as the z2 coefficient. The low and high
// branches share a1 and a2.
std::complex<double> lr2Response(double b0, double b1, const cLinkwitzRiley2Coefficients& c,
                                 double normFreq) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * normFreq);
    const std::complex<double> z2 = z1 * z1;
    return (b0 + b1 * z1 + b0 * z2) / (1.0 + double(c.a1) * z1 + double(c.a2) * z2);
}

}  // namespace

TEST(LinkwitzRiley2, MatchesBilinearPrototypeAndCrossesAtMinus6dB) {
    const float rates[] = {44100.0f, 96000.0f};
    const float freqs[] = {20.0f, 250.0f, 1000.0f, 8000.0f, 20000.0f};
    for (float fs : rates)
        for (float f : freqs) {
            SCOPED_TRACE(testing::Message() << "f " << f << " fs " << fs);
            cLinkwitzRiley2Coefficients c;
            calcLinkwitzRiley2Coefficients(c, f, fs);
            const cLinkwitzRiley2Coefficients r = bilinearLr2(f, fs);
            EXPECT_NEAR(c.lowB0, r.lowB0, 1e-6 + 1e-5 * std::fabs(r.lowB0));
            EXPECT_NEAR(c.lowB1, r.lowB1, 1e-6 + 1e-5 * std::fabs(r.lowB1));
            EXPECT_NEAR(c.highB0, r.highB0, 1e-6);
            EXPECT_NEAR(c.highB1, r.highB1, 1e-6);
            EXPECT_NEAR(c.a1, r.a1, 1e-6);
            EXPECT_NEAR(c.a2, r.a2, 1e-6);

            // DC gains 1 and 0. The low-pass denominator 1 + a1 + a2 is tiny for
            // low crossovers, so the float rounding of a1 and a2 (a few 1e-8)
            // sets the tolerance.
            const double den = 1.0 + double(c.a1) + double(c.a2);
            // At 20 Hz and 96 kHz den is about 1.7e-6, which widens the tolerance to roughly 0.18;
            // at high crossovers the 1e-4 floor applies.
            EXPECT_NEAR((2.0 * c.lowB0 + c.lowB1) / den, 1.0, std::max(1e-4, 3e-7 / den));
            EXPECT_NEAR(2.0 * c.highB0 + c.highB1, 0.0, 1e-6);

            const double fc = f / fs;
            // Each branch is a squared first-order section, 0.707 times 0.707 at the crossover,
            // giving 0.5 or -6 dB.
            EXPECT_NEAR(std::abs(lr2Response(c.lowB0, c.lowB1, c, fc)), 0.5, 1e-3);
            EXPECT_NEAR(std::abs(lr2Response(c.highB0, c.highB1, c, fc)), 0.5, 1e-3);
            // low - high is an allpass.
            for (double g : {0.001, 0.01, 0.1, 0.3, 0.45}) {
                // At the crossover the branches are in opposite phase, -0.5j and +0.5j, so the
                // difference has magnitude 1 while the sum would cancel.
                const auto d = lr2Response(c.lowB0, c.lowB1, c, g) - lr2Response(c.highB0, c.highB1, c, g);
                EXPECT_NEAR(std::abs(d), 1.0, 2e-3) << "at " << g;
            }
        }
}
