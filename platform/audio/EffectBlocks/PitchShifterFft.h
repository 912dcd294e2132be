#pragma once
// In-place radix-2 complex FFT over n interleaved (re, im) pairs, n a power of
// two up to kMaxSize; unnormalised, sign -1 forward, +1 inverse. The twiddles
// and the bit-reversal swaps are tabled by init, so a transform neither
// allocates nor calls a trigonometric function. cStftRealFft does the two real
// transforms of a phase vocoder frame through one of half the size.
#include <cmath>
#include <cstdint>

class cStftFft {
public:
    static constexpr int kMaxSize = 1024;

    // n outside 2..kMaxSize or not a power of two gives the largest power of two that fits.
    void init(int n)
    {
        int size = 2;
        while (size * 2 <= n && size * 2 <= kMaxSize)
            size *= 2;
        fSize = size;
        const double pi = 3.14159265358979323846;
        for (int k = 0; k < size / 2; ++k) {
            fCos[k] = static_cast<float>(std::cos(2.0 * pi * k / size));
            fSin[k] = static_cast<float>(std::sin(2.0 * pi * k / size));
        }
        fSwapCount = 0;
        int bits = 0;
        while ((1 << bits) < size)
            ++bits;
        for (int i = 0; i < size; ++i) {
            int j = 0;
            for (int b = 0; b < bits; ++b)
                if (i & (1 << b))
                    j |= 1 << (bits - 1 - b);
            if (i < j) {
                fSwap[fSwapCount][0] = static_cast<uint16_t>(i);
                fSwap[fSwapCount][1] = static_cast<uint16_t>(j);
                ++fSwapCount;
            }
        }
    }

    int size() const { return fSize; }

    void transform(float* data, int sign) const
    {
        for (int s = 0; s < fSwapCount; ++s) {
            float* a = data + 2 * fSwap[s][0];
            float* b = data + 2 * fSwap[s][1];
            const float re = a[0], im = a[1];
            a[0] = b[0];
            a[1] = b[1];
            b[0] = re;
            b[1] = im;
        }
        const float sinSign = sign < 0 ? -1.0f : 1.0f;
        for (int len = 2; len <= fSize; len *= 2) {
            const int half = len / 2;
            const int stride = fSize / len;
            for (int j = 0; j < half; ++j) {
                const float wr = fCos[j * stride];
                const float wi = sinSign * fSin[j * stride];
                for (int i = j; i < fSize; i += len) {
                    float* p = data + 2 * i;
                    float* q = data + 2 * (i + half);
                    const float tr = q[0] * wr - q[1] * wi;
                    const float ti = q[0] * wi + q[1] * wr;
                    q[0] = p[0] - tr;
                    q[1] = p[1] - ti;
                    p[0] += tr;
                    p[1] += ti;
                }
            }
        }
    }

private:
    int fSize = 0;
    int fSwapCount = 0;
    uint16_t fSwap[kMaxSize][2] = {};
    float fCos[kMaxSize / 2] = {};
    float fSin[kMaxSize / 2] = {};
};

// Transforms of n real samples (n a power of two, 4 .. 2 * cStftFft::kMaxSize)
// through a complex transform of n / 2 points.
class cStftRealFft {
public:
    static constexpr int kMaxSize = 2 * cStftFft::kMaxSize;

    void init(int n)
    {
        fHalf.init(n / 2);
        fSize = 2 * fHalf.size();
        const int m = fSize / 2;
        const double pi = 3.14159265358979323846;
        for (int k = 0; k <= m; ++k) {
            fCos[k] = static_cast<float>(std::cos(2.0 * pi * k / fSize));
            fSin[k] = static_cast<float>(std::sin(2.0 * pi * k / fSize));
        }
    }

    int size() const { return fSize; }

    // data: n real samples in; bins 0 .. n/2 of sum x[j] e^(-2 pi i j k / n) out, interleaved
    // (n + 2 floats: data must hold them).
    void forward(float* data) const
    {
        const int m = fSize / 2;
        fHalf.transform(data, -1);
        // Bin m is bin 0 of the half transform once more.
        data[2 * m] = data[0];
        data[2 * m + 1] = data[1];
        for (int k = 0, l = m; k <= l; ++k, --l) {
            float* a = data + 2 * k;
            float* b = data + 2 * l;
            // Even and odd samples' spectra at k and at l = m - k.
            const float er = 0.5f * (a[0] + b[0]), ei = 0.5f * (a[1] - b[1]);
            const float orr = 0.5f * (a[1] + b[1]), oi = -0.5f * (a[0] - b[0]);
            // The odd spectrum turns by e^(-2 pi i k / n); at l, conjugated, by e^(-2 pi i l / n).
            const float ck = fCos[k], sk = fSin[k], cl = fCos[l], sl = fSin[l];
            const float xkr = er + ck * orr + sk * oi, xki = ei + ck * oi - sk * orr;
            const float xlr = er + cl * orr - sl * oi, xli = -ei - cl * oi - sl * orr;
            a[0] = xkr;
            a[1] = xki;
            b[0] = xlr;
            b[1] = xli;
        }
    }

    // data: bins 0 .. n/2 (n + 2 floats; the bins above are taken as zero) in; the real part of
    // sum over those bins of Y[k] e^(+2 pi i j k / n) out, n samples.
    void inverseRealPart(float* data) const
    {
        const int m = fSize / 2;
        // The real part is half the inverse of the spectrum made symmetric: bins 0 and m count twice.
        data[0] *= 2.0f;
        data[1] = 0.0f;
        data[2 * m] *= 2.0f;
        data[2 * m + 1] = 0.0f;
        for (int k = 0, l = m; k <= l; ++k, --l) {
            float* a = data + 2 * k;
            float* b = data + 2 * l;
            // Even part (H[k] + conj H[l]) / 2, odd part (H[k] - conj H[l]) / 2 turned by e^(2 pi i k / n).
            const float er = 0.5f * (a[0] + b[0]), ei = 0.5f * (a[1] - b[1]);
            const float dr = 0.5f * (a[0] - b[0]), di = 0.5f * (a[1] + b[1]);
            const float ck = fCos[k], sk = fSin[k], cl = fCos[l], sl = fSin[l];
            const float okr = dr * ck - di * sk, oki = dr * sk + di * ck;
            // At l the even part is conj(E[k]) and the difference is -conj(d), turned by e^(2 pi i l / n).
            const float olr = -dr * cl - di * sl, oli = -dr * sl + di * cl;
            const float zkr = er - oki, zki = ei + okr;
            const float zlr = er - oli, zli = -ei + olr;
            a[0] = zkr;
            a[1] = zki;
            b[0] = zlr;
            b[1] = zli;
        }
        fHalf.transform(data, 1);
    }

private:
    cStftFft fHalf;
    int fSize = 0;
    float fCos[kMaxSize / 2 + 1] = {};
    float fSin[kMaxSize / 2 + 1] = {};
};
