// The real FFT against a plain double-precision DFT worked out here, forward and inverse, for
// every length from 1 to 2^14 (the long ones run their upper stages on rotating oscillators),
// the closed forms of the short lengths, the tables the constructor builds, and a length that
// is not a power of two staying inside the caller's arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "FFTReal.h"
#include "FxTestBasics.h"

namespace {

using fxtest::kPi;

std::vector<float> randomSignal(int n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x)
        v = dist(rng);
    return x;
}

// Forward DFT bin k in the transform's layout: cosine sums in [0, N/2], sine sums above.
double dftBin(const std::vector<float>& x, int k)
{
    const int n = static_cast<int>(x.size());
    const int half = n / 2;
    const bool sine = k > half;
    const int f = sine ? k - half : k;
    double s = 0.0;
    for (int t = 0; t < n; ++t) {
        const double a = 2.0 * kPi * static_cast<double>((static_cast<int64_t>(f) * t) % n) / n;
        s += x[size_t(t)] * (sine ? std::sin(a) : std::cos(a));
    }
    return s;
}

// Time sample t of the unscaled inverse of a spectrum in that layout (N times the signal).
double inverseSample(const std::vector<float>& X, int t)
{
    const int n = static_cast<int>(X.size());
    if (n == 1)
        return X[0];
    const int half = n / 2;
    double s = X[0] + ((t & 1) ? -X[size_t(half)] : X[size_t(half)]);
    for (int k = 1; k < half; ++k) {
        const double a = 2.0 * kPi * static_cast<double>((static_cast<int64_t>(k) * t) % n) / n;
        s += 2.0 * (X[size_t(k)] * std::cos(a) + X[size_t(half + k)] * std::sin(a));
    }
    return s;
}

double rms(const std::vector<float>& x)
{
    double s = 0.0;
    for (float v : x)
        s += double(v) * v;
    return std::sqrt(s / x.size());
}

// The bins to check: all of them up to 4096, a spread with both halves' edges above.
std::vector<int> binsToCheck(int n)
{
    std::vector<int> bins;
    const int stride = n <= 4096 ? 1 : 61;
    for (int k = 0; k < n; k += stride)
        bins.push_back(k);
    for (int k : {n / 2 - 1, n / 2, n / 2 + 1, n - 1})
        if (k >= 0 && k < n)
            bins.push_back(k);
    return bins;
}

// Float rounding per stage while the twiddles come from the tables (up to 4096 points). Above,
// the twiddles of each group come from a float oscillator rotated up to N/4 times, whose own
// rounding adds up: about 300 float epsilons at 16384 points.
double relativeTolerance(const ffft::FFTReal<float>& f)
{
    return f.getBitCount() <= 12 ? 4e-7 * (f.getBitCount() + 1) : 3e-5 * (1 << (f.getBitCount() - 13));
}

class FftSizes : public ::testing::TestWithParam<int> {};

TEST_P(FftSizes, ForwardMatchesDftToFloatPrecision)
{
    const int n = GetParam();
    const std::vector<float> x = randomSignal(n, 17u + n);
    const std::vector<float> xCopy = x;
    std::vector<float> out(size_t(n), -99.0f);
    ffft::FFTReal<float> fft(n);
    ASSERT_EQ(fft.getLength(), n);
    fft.forward(out.data(), x.data());
    EXPECT_EQ(x, xCopy) << "the input is left as it is";

    // Rounding grows with the stage count; the bins themselves scale with sqrt(N) x rms.
    const double scale = std::sqrt(double(n)) * rms(x);
    const double tol = relativeTolerance(fft) * scale + 1e-6;
    double worst = 0.0;
    for (int k : binsToCheck(n))
        worst = std::max(worst, std::fabs(out[size_t(k)] - dftBin(x, k)));
    EXPECT_LE(worst, tol) << "n " << n;

    // Twice in a row on the same object: the work buffer and oscillators start afresh.
    std::vector<float> again(static_cast<size_t>(n));
    fft.forward(again.data(), x.data());
    EXPECT_EQ(again, out);
}

TEST_P(FftSizes, BackwardUndoesForwardAndMatchesInverseDft)
{
    const int n = GetParam();
    ffft::FFTReal<float> fft(n);
    const std::vector<float> x = randomSignal(n, 99u + n);
    std::vector<float> spectrum(static_cast<size_t>(n)), back(static_cast<size_t>(n), -99.0f);
    fft.forward(spectrum.data(), x.data());
    const std::vector<float> spectrumCopy = spectrum;
    fft.backward(back.data(), spectrum.data());
    EXPECT_EQ(spectrum, spectrumCopy);
    double worst = 0.0;
    for (int t = 0; t < n; ++t)
        worst = std::max(worst, std::fabs(double(back[size_t(t)]) / n - x[size_t(t)]));
    EXPECT_LE(worst, 2.0 * relativeTolerance(fft)) << "n " << n;

    // An arbitrary spectrum against the inverse DFT, on a spread of samples.
    const std::vector<float> X = randomSignal(n, 5u + n);
    fft.backward(back.data(), X.data());
    const double tol = 3.0 * relativeTolerance(fft) * std::sqrt(double(n)) * rms(X) + 1e-6;
    worst = 0.0;
    for (int t : binsToCheck(n))
        worst = std::max(worst, std::fabs(back[size_t(t)] - inverseSample(X, t)));
    EXPECT_LE(worst, tol) << "n " << n;
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizes,
                         ::testing::Values(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                           16384));

TEST(Fft, ShortLengthsGiveTheDirectFormulas)
{
    const float in[4] = {0.75f, -0.5f, 0.25f, 2.0f};
    float out[4];
    ffft::FFTReal<float> f1(1), f2(2), f4(4);
    f1.forward(out, in);
    EXPECT_EQ(out[0], 0.75f);
    f2.forward(out, in);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[1], 1.25f);
    f4.forward(out, in);
    EXPECT_EQ(out[0], (0.75f + 0.25f) + (-0.5f + 2.0f));
    EXPECT_EQ(out[1], 0.75f - 0.25f);
    EXPECT_EQ(out[2], (0.75f + 0.25f) - (-0.5f + 2.0f));
    EXPECT_EQ(out[3], -0.5f - 2.0f);
}

TEST(Fft, ConstructorBuildsTheTables)
{
    struct sCase {
        int n, bits, cosines, oscillators;
    };
    for (const sCase c : {sCase{1, 0, 0, 0}, sCase{8, 3, 0, 0}, sCase{16, 4, 4, 0}, sCase{1024, 10, 508, 0},
                          sCase{4096, 12, 2044, 0}, sCase{8192, 13, 4092, 1}, sCase{16384, 14, 8188, 2}}) {
        ffft::FFTReal<float> f(c.n);
        EXPECT_EQ(f.getBitCount(), c.bits) << c.n;
        EXPECT_EQ(int(f.cosineTable().size()), c.cosines) << c.n;
        EXPECT_EQ(int(f.oscillators().size()), c.oscillators) << c.n;
        ASSERT_EQ(int(f.bitReversal().size()), c.n);
        // Entry i is i with its bits reversed; applying it twice gives i back.
        for (int i = 0; i < c.n; ++i)
            EXPECT_EQ(f.bitReversal()[size_t(f.bitReversal()[size_t(i)])], i);
        if (c.bits >= 4) {
            // Stage s starts at 2^(s-1) - 4 with cos(k pi / 2^s).
            const int s = c.bits - 1, start = (1 << (s - 1)) - 4;
            EXPECT_EQ(f.cosineTable()[size_t(start)], 1.0f);
            EXPECT_EQ(f.cosineTable()[size_t(start + 1)], static_cast<float>(std::cos(kPi / (1 << s))));
        }
        for (size_t j = 0; j < f.oscillators().size(); ++j)
            EXPECT_EQ(f.oscillators()[j].stepSin, static_cast<float>(std::sin(kPi / std::ldexp(1.0, 13 + int(j)))));
    }
    EXPECT_EQ(ffft::FFTReal<float>(8).bitReversal()[1], 4);
    EXPECT_EQ(ffft::FFTReal<float>(8).bitReversal()[6], 3);
}

TEST(Fft, LengthThatIsNotAPowerOfTwoStaysInsideTheArrays)
{
    // 1000 is taken down to 512: only the first 512 floats are read or written.
    ffft::FFTReal<float> f(1000);
    EXPECT_EQ(f.getLength(), 512);
    std::vector<float> in = randomSignal(1000, 3), out(1000, 7.0f);
    f.forward(out.data(), in.data());
    EXPECT_EQ(out[512], 7.0f);
    EXPECT_EQ(out[999], 7.0f);
    EXPECT_EQ(ffft::FFTReal<float>(0).getLength(), 1);
    EXPECT_EQ(ffft::FFTReal<float>(-5).getLength(), 1);
}

}  // namespace
