#pragma once
// In-place radix-2 complex FFT over n interleaved (re, im) pairs, n a power of
// two up to kMaxSize; unnormalised, sign -1 forward, +1 inverse. The twiddles
// and the bit-reversal swaps are tabled by init, so a transform neither
// allocates nor calls a trigonometric function.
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
