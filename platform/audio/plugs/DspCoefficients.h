#pragma once
// Biquad and Linkwitz-Riley crossover coefficients shared by the sampler voices,
// the block graph's filter blocks and the effect blocks. Plain records: no
// allocation, no locks, no references kept.
//
// Header-only on purpose: the block graph library uses these records without
// linking the insert-effect library.
#include <cmath>

// Filter kinds of cBiquadCoefficients::calculate (the usual cookbook biquads).
enum eBiquadKind : int {
    kBiquadLowPass = 0,
    kBiquadBandPass = 1,  // constant skirt gain, peak gain = Q
    kBiquadHighPass = 2,
    kBiquadNotch = 3,
    kBiquadPeakingDb = 4,      // gain in dB
    kBiquadPeakingLinear = 5,  // gain as a linear amplitude
    kBiquadLowShelf = 6,       // gain in dB
    kBiquadHighShelf = 7,      // gain in dB
};

// Coefficients of y = b0*x + b1*x1 + b2*x2 - a1*y1 - a2*y2, normalised by a0.
// alpha and cosw of the last calculate are kept so that peaking and shelf
// filters can change their gain without sin and cos.
struct cBiquadCoefficients {
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float alpha = 0.0f;
    float cosw = 1.0f;

    // normFreq = frequency / sample rate; capped at 0.49 (no lower bound).
    // A kind outside 0..7 gives a pass-through record.
    void calculate(int kind, float normFreq, float q, float gain) {
        if (normFreq > 0.49f)
            normFreq = 0.49f;
        const float w = 6.2831855f * normFreq;
        alpha = std::sin(w) * 0.5f / q;
        cosw = std::cos(w);
        compute(kind, amplitude(kind, gain), q);
    }

    // New gain for a peaking or shelf record (kinds 4..7) from the kept alpha
    // and cosw; exact when the record was last calculated with the same kind.
    // Other kinds are left as they are.
    void updateGain(int kind, float gain) {
        if (kind < kBiquadPeakingDb || kind > kBiquadHighShelf)
            return;
        compute(kind, amplitude(kind, gain), 0.0f);
    }

private:
    static float amplitude(int kind, float gain) {
        if (kind == kBiquadPeakingLinear)
            return gain;
        if (kind == kBiquadPeakingDb || kind == kBiquadLowShelf || kind == kBiquadHighShelf)
            return std::pow(10.0f, gain * 0.025f);
        return 1.0f;
    }

    void compute(int kind, float A, float q) {
        float t[6];
        if (!biquadTerms(kind, cosw, alpha, A, q, t)) {
            b0 = 1.0f;
            b1 = b2 = a1 = a2 = 0.0f;
            return;
        }
        const float r = 1.0f / t[3];
        b0 = t[0] * r;
        b1 = t[1] * r;
        b2 = t[2] * r;
        a1 = t[4] * r;
        a2 = t[5] * r;
    }

public:
    // The cookbook terms {b0, b1, b2, a0, a1, a2} before normalising, from cos w, alpha, the
    // amplitude A and Q, in float or in double; false for a kind outside 0..7.
    template <typename T>
    static bool biquadTerms(int kind, T c, T al, T A, T q, T* t) {
        const T one = T(1), two = T(2);
        T& nb0 = t[0];
        T& nb1 = t[1];
        T& nb2 = t[2];
        T& a0 = t[3];
        T& na1 = t[4];
        T& na2 = t[5];
        switch (kind) {
        case kBiquadLowPass:
            nb0 = (one - c) / two;
            nb1 = one - c;
            nb2 = nb0;
            a0 = one + al;
            na1 = -two * c;
            na2 = one - al;
            return true;
        case kBiquadBandPass:
            nb0 = al * q;
            nb1 = T(0);
            nb2 = -al * q;
            a0 = one + al;
            na1 = -two * c;
            na2 = one - al;
            return true;
        case kBiquadHighPass:
            nb0 = (one + c) / two;
            nb1 = -(one + c);
            nb2 = nb0;
            a0 = one + al;
            na1 = -two * c;
            na2 = one - al;
            return true;
        case kBiquadNotch:
            nb0 = one;
            nb1 = -two * c;
            nb2 = one;
            a0 = one + al;
            na1 = -two * c;
            na2 = one - al;
            return true;
        case kBiquadPeakingDb:
        case kBiquadPeakingLinear:
            nb0 = one + al * A;
            nb1 = -two * c;
            nb2 = one - al * A;
            a0 = one + al / A;
            na1 = -two * c;
            na2 = one - al / A;
            return true;
        case kBiquadLowShelf: {
            const T s = two * std::sqrt(A) * al;
            nb0 = A * ((A + one) - (A - one) * c + s);
            nb1 = two * A * ((A - one) - (A + one) * c);
            nb2 = A * ((A + one) - (A - one) * c - s);
            a0 = (A + one) + (A - one) * c + s;
            na1 = -two * ((A - one) + (A + one) * c);
            na2 = (A + one) + (A - one) * c - s;
            return true;
        }
        case kBiquadHighShelf: {
            const T s = two * std::sqrt(A) * al;
            nb0 = A * ((A + one) + (A - one) * c + s);
            nb1 = -two * A * ((A - one) + (A + one) * c);
            nb2 = A * ((A + one) + (A - one) * c - s);
            a0 = (A + one) - (A - one) * c + s;
            na1 = two * ((A - one) - (A + one) * c);
            na2 = (A + one) - (A - one) * c - s;
            return true;
        }
        default:
            return false;
        }
    }
};

// Second-order Linkwitz-Riley crossover: both halves share a1 and a2 and have
// b2 = b0 (not stored):
//   low  y = lowB0*x + lowB1*x1 + lowB0*x2 - a1*y1 - a2*y2
//   high y = highB0*x + highB1*x1 + highB0*x2 - a1*y1 - a2*y2
struct cLinkwitzRiley2Coefficients {
    float lowB0 = 0.0f;
    float lowB1 = 0.0f;
    float highB0 = 0.0f;
    float highB1 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
};

// Bilinear transform with the crossover prewarped; the arithmetic runs in
// double so low crossovers at high rates stay accurate.
inline void calcLinkwitzRiley2Coefficients(cLinkwitzRiley2Coefficients& r, float frequency,
                                           float sampleRate) {
    const float wcf = 3.1415927f * frequency;
    const double wc = wcf;
    const double t = std::tan(static_cast<double>(wcf / sampleRate));
    const double k = wc / t;
    const double wc2 = wc * wc;
    const double k2 = k * k;
    const double g = 1.0 / (wc2 + k2 + 2.0 * k * wc);
    r.lowB0 = static_cast<float>(wc2 * g);
    r.lowB1 = static_cast<float>(2.0 * wc2 * g);
    r.highB0 = static_cast<float>(k2 * g);
    r.highB1 = static_cast<float>(-2.0 * k2 * g);
    r.a1 = static_cast<float>((2.0 * wc2 - 2.0 * k2) * g);
    r.a2 = static_cast<float>((k2 - 2.0 * k * wc + wc2) * g);
}
