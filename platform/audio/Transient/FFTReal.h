#pragma once
// Real-valued FFT of a power-of-two length. All tables are built by the
// constructor, so a transform allocates nothing; one object serves one thread
// at a time (it transforms through its own work buffer).
//
// Output layout of forward (N >= 2), X[k] = sum x[n] e^(-2 pi i k n / N):
//   out[0] = Re X[0], out[k] = Re X[k] (k = 1 .. N/2 - 1), out[N/2] = Re X[N/2],
//   out[N/2 + k] = -Im X[k] (k = 1 .. N/2 - 1).
// backward takes that layout and returns N times the time signal.
#include <cmath>
#include <cstdint>
#include <vector>

namespace ffft {

template <class T>
class FFTReal {
public:
    // A length that is not a power of two is taken down to the next one, so
    // that the transform stays inside the caller's arrays.
    explicit FFTReal(int32_t length)
        : fLength(powerOfTwoAtMost(length)), fBits(bitCount(fLength)),
          fBitReversed(static_cast<size_t>(fLength)), fBuffer(static_cast<size_t>(fLength))
    {
        for (int32_t i = 0; i < fLength; ++i) {
            int32_t r = 0;
            for (int32_t b = 0; b < fBits; ++b)
                r |= ((i >> b) & 1) << (fBits - 1 - b);
            fBitReversed[static_cast<size_t>(i)] = r;
        }
        if (fBits >= 4) {
            fCos.resize((size_t(1) << (fBits - 1)) - 4);
            for (int32_t s = 3; s < fBits; ++s) {
                const int32_t h = 1 << (s - 1);
                T* seg = fCos.data() + (h - 4);
                const double m = static_cast<double>(int64_t(1) << s);
                for (int32_t k = 0; k < h; ++k)
                    seg[k] = static_cast<T>(std::cos(k * kPi / m));
            }
        }
        if (fBits > 12) {
            fOsc.resize(static_cast<size_t>(fBits - 12));
            for (size_t j = 0; j < fOsc.size(); ++j) {
                const double theta = (kPi / 2.0) / std::ldexp(1.0, 12 + static_cast<int>(j));
                fOsc[j].stepCos = static_cast<T>(std::cos(theta));
                fOsc[j].stepSin = static_cast<T>(std::sin(theta));
            }
        }
    }
    virtual ~FFTReal() = default;
    FFTReal(const FFTReal&) = default;
    FFTReal& operator=(const FFTReal&) = default;

    int32_t getLength() const { return fLength; }

    // out and in must not overlap; in is left as it is.
    void forward(T* out, const T* in)
    {
        if (fBits <= 2) {
            forwardShort(out, in);
            return;
        }
        T* dst = (fBits & 1) ? fBuffer.data() : out;
        T* src = (fBits & 1) ? out : fBuffer.data();
        for (int32_t c = 0; c < fLength; c += 4) {
            const T x0 = in[fBitReversed[size_t(c)]], x1 = in[fBitReversed[size_t(c + 1)]];
            const T x2 = in[fBitReversed[size_t(c + 2)]], x3 = in[fBitReversed[size_t(c + 3)]];
            dst[c + 1] = x0 - x1;
            dst[c + 3] = x2 - x3;
            const T s01 = x0 + x1, s23 = x2 + x3;
            dst[c] = s01 + s23;
            dst[c + 2] = s01 - s23;
        }
        std::swap(dst, src);
        const T r2 = static_cast<T>(0.70710678118654752);
        for (int32_t c = 0; c < fLength; c += 8) {
            const T* d = src + c;
            T* e = dst + c;
            e[0] = d[0] + d[4];
            e[4] = d[0] - d[4];
            e[2] = d[2];
            e[6] = d[6];
            T v = (d[5] - d[7]) * r2;
            e[1] = d[1] + v;
            e[3] = d[1] - v;
            v = (d[5] + d[7]) * r2;
            e[5] = v + d[3];
            e[7] = v - d[3];
        }
        for (int32_t s = 3; s < fBits; ++s) {
            std::swap(dst, src);
            forEachGroup(s, src, dst, [this, s](const T* A, const T* B, T* R, T* I, int32_t m) {
                const int32_t h = m >> 1;
                R[0] = A[0] + B[0];
                I[0] = A[0] - B[0];
                R[h] = A[h];
                I[h] = B[h];
                cTwiddle tw(*this, s);
                for (int32_t i = 1; i < h; ++i) {
                    T co, si;
                    tw.next(i, co, si);
                    T v = B[i] * co - B[h + i] * si;
                    R[i] = A[i] + v;
                    R[m - i] = A[i] - v;
                    v = B[i] * si + B[h + i] * co;
                    I[i] = v + A[h + i];
                    I[m - i] = v - A[h + i];
                }
            });
        }
    }

    // The inverse of forward without the 1/N: backward(forward(x)) = N x.
    void backward(T* out, const T* in)
    {
        if (fBits <= 2) {
            backwardShort(out, in);
            return;
        }
        // Every pass undoes one forward pass in reverse order; the last one
        // scatters through the bit-reversal table into out.
        T* dst = (fBits & 1) ? fBuffer.data() : out;
        const T* src = in;
        for (int32_t s = fBits - 1; s >= 3; --s) {
            forEachGroup(s, src, dst, [this, s](const T* R, const T* I, T* A, T* B, int32_t m) {
                const int32_t h = m >> 1;
                A[0] = R[0] + I[0];
                B[0] = R[0] - I[0];
                A[h] = R[h] + R[h];
                B[h] = I[h] + I[h];
                cTwiddle tw(*this, s);
                for (int32_t i = 1; i < h; ++i) {
                    T co, si;
                    tw.next(i, co, si);
                    A[i] = R[i] + R[m - i];
                    const T v1 = R[i] - R[m - i];
                    const T v2 = I[i] + I[m - i];
                    A[h + i] = I[i] - I[m - i];
                    B[i] = v1 * co + v2 * si;
                    B[h + i] = v2 * co - v1 * si;
                }
            });
            src = dst;
            dst = (dst == out) ? fBuffer.data() : out;
        }
        const T r2 = static_cast<T>(0.70710678118654752);
        for (int32_t c = 0; c < fLength; c += 8) {
            const T* e = src + c;
            T* d = dst + c;
            d[0] = e[0] + e[4];
            d[4] = e[0] - e[4];
            d[2] = e[2] + e[2];
            d[6] = e[6] + e[6];
            d[1] = e[1] + e[3];
            d[3] = e[5] - e[7];
            const T v = e[1] - e[3], w = e[5] + e[7];
            d[5] = (v + w) * r2;
            d[7] = (w - v) * r2;
        }
        src = dst;
        for (int32_t c = 0; c < fLength; c += 4) {
            const T* d = src + c;
            const T s01 = d[0] + d[2], s23 = d[0] - d[2];
            const T d1 = d[1] + d[1], d3 = d[3] + d[3];
            out[fBitReversed[size_t(c)]] = s01 + d1;
            out[fBitReversed[size_t(c + 1)]] = s01 - d1;
            out[fBitReversed[size_t(c + 2)]] = s23 + d3;
            out[fBitReversed[size_t(c + 3)]] = s23 - d3;
        }
    }

    // Tables, open for inspection.
    struct sOscillator {
        T cos = 1, sin = 0, stepCos = 1, stepSin = 0;
    };
    const std::vector<int32_t>& bitReversal() const { return fBitReversed; }
    const std::vector<T>& cosineTable() const { return fCos; }
    const std::vector<sOscillator>& oscillators() const { return fOsc; }
    int32_t getBitCount() const { return fBits; }

private:
    static constexpr double kPi = 3.14159265358979323846;

    static int32_t powerOfTwoAtMost(int32_t n)
    {
        int32_t p = 1;
        while (p <= n / 2)
            p *= 2;
        return p;
    }

    // Significant bits of n - 1 (log2 n for a power of two, 0 for n = 1).
    static int32_t bitCount(int32_t n)
    {
        int32_t b = 0;
        for (uint32_t v = static_cast<uint32_t>(n - 1); v != 0; v >>= 1)
            ++b;
        return b;
    }

    // Runs body(first half in, second half in, first half out, second half
    // out, m) over the groups of 2m = 2^(s+1) values of one stage.
    template <class tBody>
    void forEachGroup(int32_t s, const T* src, T* dst, tBody body)
    {
        const int32_t m = 1 << s;
        for (int32_t c = 0; c < fLength; c += 2 * m)
            body(src + c, src + c + m, dst + c, dst + c + m, m);
    }

    // cos / sin (i pi / 2^s) for i = 1, 2, ... of one group: from the table
    // up to stage 12, from a rotating oscillator above (restarted per group).
    struct cTwiddle {
        cTwiddle(FFTReal& f, int32_t s) : fSeg(nullptr), fH(1 << (s - 1)), fOsc(nullptr)
        {
            if (s <= 12) {
                fSeg = f.fCos.data() + (fH - 4);
            } else {
                fOsc = &f.fOsc[static_cast<size_t>(s - 13)];
                fOsc->cos = 1;
                fOsc->sin = 0;
            }
        }
        void next(int32_t i, T& co, T& si)
        {
            if (fSeg) {
                co = fSeg[i];
                si = fSeg[fH - i];
                return;
            }
            const T c = fOsc->cos, s = fOsc->sin;
            fOsc->cos = fOsc->stepCos * c - fOsc->stepSin * s;
            fOsc->sin = fOsc->stepSin * c + fOsc->stepCos * s;
            co = fOsc->cos;
            si = fOsc->sin;
        }
        const T* fSeg;
        int32_t fH;
        sOscillator* fOsc;
    };

    void forwardShort(T* out, const T* in) const
    {
        if (fBits == 0) {
            out[0] = in[0];
        } else if (fBits == 1) {
            out[0] = in[0] + in[1];
            out[1] = in[0] - in[1];
        } else {
            out[1] = in[0] - in[2];
            out[3] = in[1] - in[3];
            const T s02 = in[0] + in[2], s13 = in[1] + in[3];
            out[0] = s02 + s13;
            out[2] = s02 - s13;
        }
    }

    // Lengths 1 and 2 are their own unscaled inverses.
    void backwardShort(T* out, const T* in) const
    {
        if (fBits < 2) {
            forwardShort(out, in);
            return;
        }
        const T s02 = in[0] + in[2], s13 = in[0] - in[2];
        const T d1 = in[1] + in[1], d3 = in[3] + in[3];
        out[0] = s02 + d1;
        out[2] = s02 - d1;
        out[1] = s13 + d3;
        out[3] = s13 - d3;
    }

    int32_t fLength;
    int32_t fBits;
    std::vector<int32_t> fBitReversed;
    std::vector<T> fCos;
    std::vector<T> fBuffer;
    std::vector<sOscillator> fOsc;
};

}  // namespace ffft
