#pragma once
// The kernel family behind decodeQespBlock, written once over a 4-lane float
// policy: SSE2 on x86-64 and a plain-array policy for other processors. Every
// lane operation is one IEEE single-precision operation, so both policies give
// the same bits; only the running sums depend on order, and they are
// accumulated one frame after the other.
//
// Two shapes:
// - decodeKernel: one block, lanes = 4 consecutive frames. The running sums
//   are scalar; codes and values stay in registers (a vector load of values
//   just written by scalar stores stalls the store buffer).
// - decodeQuadKernel: four blocks of a cluster at once, lanes = the four
//   blocks. Each lane runs its block's recurrence frame after frame, exactly
//   as the single-block kernel does, so the results are the same bits; the
//   four independent chains hide the latency of the additions. QespOctet.cpp
//   runs the same scheme over eight blocks with AVX2.
//
// Internal to the decoder; the tests include it to check the portable policy.
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QespKernels {

// What a kind fixes for its channel.
template <int32_t kKind>
struct Kind {
    static_assert(kKind >= 0 && kKind <= 9, "kinds are 0..9");
    static constexpr int32_t width = kKind == 0 ? 0 : 4 + 2 * ((kKind - 1) % 3);
    static constexpr int32_t groupBytes = width / 2;  // 4 codes of `width` bits
    static constexpr float centre = width == 0 ? 0.0f : float((1 << width) - 1) * 0.5f;
    static constexpr int32_t order = kKind == 0 ? -1 : (kKind - 1) / 3;
};

// A group's bytes as one number whose code f sits at bit groupShift(f):
// 4 bits: p0 | p1 << 8 (codes at bits 4, 0, 12, 8); 6 bits: the big-endian
// 24-bit number (bits 18, 12, 6, 0); 8 bits: p0 | .. | p3 << 24 (bits 0, 8, 16, 24).
template <int32_t kWidth>
inline uint32_t groupWord(const uint8_t* p) {
    if constexpr (kWidth == 4) {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8;
    } else if constexpr (kWidth == 6) {
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
    } else {
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
}

template <int32_t kWidth>
constexpr int32_t groupShift(int32_t f) {
    return kWidth == 4 ? (f & 1 ? 0 : 4) + (f & 2 ? 8 : 0) : kWidth == 6 ? 18 - 6 * f : 8 * f;
}

// The mask that isolates code f of a group word; none (all ones) for the
// topmost code, which the shift alone isolates.
template <int32_t kWidth>
constexpr uint32_t groupMask(int32_t f) {
    return groupShift<kWidth>(f) + kWidth == 4 * kWidth ? ~0u : (1u << kWidth) - 1u;
}

// Plain-array lanes: the reference for processors without SSE2.
struct cPortableLanes {
    struct V {
        float f[4];
    };
    struct VI {
        uint32_t u[4];
    };
    static V broadcast(float x) { return V{{x, x, x, x}}; }
    static V zero() { return broadcast(0.0f); }
    static V make(float a, float b, float c, float d) { return V{{a, b, c, d}}; }
    template <int32_t kLane>
    static float lane(V v) {
        return v.f[kLane];
    }
    static V add(V a, V b) {
        return V{{a.f[0] + b.f[0], a.f[1] + b.f[1], a.f[2] + b.f[2], a.f[3] + b.f[3]}};
    }
    static V sub(V a, V b) {
        return V{{a.f[0] - b.f[0], a.f[1] - b.f[1], a.f[2] - b.f[2], a.f[3] - b.f[3]}};
    }
    static V mul(V a, V b) {
        return V{{a.f[0] * b.f[0], a.f[1] * b.f[1], a.f[2] * b.f[2], a.f[3] * b.f[3]}};
    }
    static void store(float* p, V v) { std::memcpy(p, v.f, sizeof v.f); }
    static VI gather(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return VI{{a, b, c, d}}; }
    // Two 8-bit groups side by side (8 bytes) in each of four blocks: the
    // first group's words to `a`, the second's to `b`.
    static void gatherPairs(const uint8_t* const* p, VI& a, VI& b) {
        a = VI{{groupWord<8>(p[0]), groupWord<8>(p[1]), groupWord<8>(p[2]), groupWord<8>(p[3])}};
        b = VI{{groupWord<8>(p[0] + 4), groupWord<8>(p[1] + 4), groupWord<8>(p[2] + 4), groupWord<8>(p[3] + 4)}};
    }
    // Lane by lane: float((x >> kShift) & kMask).
    template <int32_t kShift, uint32_t kMask>
    static V field(VI x) {
        return V{{float(int32_t(x.u[0] >> kShift & kMask)), float(int32_t(x.u[1] >> kShift & kMask)),
                  float(int32_t(x.u[2] >> kShift & kMask)), float(int32_t(x.u[3] >> kShift & kMask))}};
    }
    // The 4 codes of one group, lanes = frames.
    template <int32_t kWidth>
    static V groupCodes(const uint8_t* p) {
        const uint32_t w = groupWord<kWidth>(p);
        const uint32_t m = (1u << kWidth) - 1u;
        return V{{float(int32_t(w >> groupShift<kWidth>(0) & m)), float(int32_t(w >> groupShift<kWidth>(1) & m)),
                  float(int32_t(w >> groupShift<kWidth>(2) & m)), float(int32_t(w >> groupShift<kWidth>(3) & m))}};
    }
    static void transpose(V& a, V& b, V& c, V& d) {
        const V ra = a, rb = b, rc = c, rd = d;
        a = V{{ra.f[0], rb.f[0], rc.f[0], rd.f[0]}};
        b = V{{ra.f[1], rb.f[1], rc.f[1], rd.f[1]}};
        c = V{{ra.f[2], rb.f[2], rc.f[2], rd.f[2]}};
        d = V{{ra.f[3], rb.f[3], rc.f[3], rd.f[3]}};
    }
};

#if defined(__SSE2__)
struct cSse2Lanes {
    using V = __m128;
    using VI = __m128i;
    static V broadcast(float x) { return _mm_set1_ps(x); }
    static V zero() { return _mm_setzero_ps(); }
    static V make(float a, float b, float c, float d) { return _mm_setr_ps(a, b, c, d); }
    template <int32_t kLane>
    static float lane(V v) {
        if constexpr (kLane == 0)
            return _mm_cvtss_f32(v);
        else if constexpr (kLane == 2)
            return _mm_cvtss_f32(_mm_movehl_ps(v, v));
        else
            return _mm_cvtss_f32(_mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane)));
    }
    static V add(V a, V b) { return _mm_add_ps(a, b); }
    static V sub(V a, V b) { return _mm_sub_ps(a, b); }
    static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    static void store(float* p, V v) { _mm_storeu_ps(p, v); }
    static VI gather(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return _mm_setr_epi32(int32_t(a), int32_t(b), int32_t(c), int32_t(d));
    }
    static void gatherPairs(const uint8_t* const* p, VI& a, VI& b) {
        const __m128i t0 = _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[0])),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[1])));
        const __m128i t1 = _mm_unpacklo_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[2])),
                                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p[3])));
        a = _mm_unpacklo_epi64(t0, t1);
        b = _mm_unpackhi_epi64(t0, t1);
    }
    template <int32_t kShift, uint32_t kMask>
    static V field(VI x) {
        if constexpr (kShift != 0)
            x = _mm_srli_epi32(x, kShift);
        if constexpr (kMask != ~0u)
            x = _mm_and_si128(x, _mm_set1_epi32(int32_t(kMask)));
        return _mm_cvtepi32_ps(x);
    }
    template <int32_t kWidth>
    static V groupCodes(const uint8_t* p) {
        const __m128i zero = _mm_setzero_si128();
        if constexpr (kWidth == 8) {
            int32_t w;
            std::memcpy(&w, p, 4);
            __m128i x = _mm_unpacklo_epi8(_mm_cvtsi32_si128(w), zero);
            return _mm_cvtepi32_ps(_mm_unpacklo_epi16(x, zero));
        } else if constexpr (kWidth == 4) {
            // Bytes b0 b0 b1 b1 as words, times (1, 16, 1, 16), >> 4, & 15:
            // b0 >> 4, b0 & 15, b1 >> 4, b1 & 15.
            __m128i x = _mm_cvtsi32_si128(int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8));
            x = _mm_unpacklo_epi8(x, x);
            x = _mm_unpacklo_epi8(x, zero);
            x = _mm_mullo_epi16(x, _mm_setr_epi16(1, 16, 1, 16, 1, 16, 1, 16));
            x = _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi16(15));
            return _mm_cvtepi32_ps(_mm_unpacklo_epi16(x, zero));
        } else {
            const uint32_t w = groupWord<6>(p);
            return _mm_cvtepi32_ps(_mm_setr_epi32(int32_t(w >> 18), int32_t(w >> 12 & 63),
                                                  int32_t(w >> 6 & 63), int32_t(w & 63)));
        }
    }
    static void transpose(V& a, V& b, V& c, V& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
};
using cNativeLanes = cSse2Lanes;
#else
using cNativeLanes = cPortableLanes;
#endif

// Running value (and slope) carried frame after frame through one group of 4.
template <class L, int32_t kOrder>
inline typename L::V runGroup(typename L::V d, float& v, float& s) {
    if constexpr (kOrder == 1) {
        const float x0 = v + L::template lane<0>(d);
        const float x1 = x0 + L::template lane<1>(d);
        const float x2 = x1 + L::template lane<2>(d);
        const float x3 = x2 + L::template lane<3>(d);
        v = x3;
        return L::make(x0, x1, x2, x3);
    } else {
        const float s0 = s + L::template lane<0>(d);
        const float x0 = v + s0;
        const float s1 = s0 + L::template lane<1>(d);
        const float x1 = x0 + s1;
        const float s2 = s1 + L::template lane<2>(d);
        const float x2 = x1 + s2;
        const float s3 = s2 + L::template lane<3>(d);
        const float x3 = x2 + s3;
        s = s3;
        v = x3;
        return L::make(x0, x1, x2, x3);
    }
}

// One channel's 4 frames of a group, lanes = frames.
template <class L, int32_t kKind>
inline typename L::V decodeGroup(const uint8_t* p, typename L::V step, typename L::V negCentre,
                                 typename L::V offset, float& v, float& s) {
    using K = Kind<kKind>;
    if constexpr (kKind == 0) {
        (void)p, (void)step, (void)negCentre, (void)offset, (void)v, (void)s;
        return L::zero();
    } else {
        typename L::V d = L::mul(L::add(L::template groupCodes<K::width>(p), negCentre), step);
        if constexpr (K::order == 0) {
            (void)v, (void)s;
            return L::add(d, offset);
        } else {
            (void)offset;
            return runGroup<L, K::order>(d, v, s);
        }
    }
}

// The member for (kKindA, kKindB): 4 passes of 16 frames, no test of the kinds
// inside. Returns the byte behind the block's codes.
template <class L, int32_t kKindA, int32_t kKindB>
inline const uint8_t* decodeKernel(const uint8_t* codes, float stepA, float stepB, float offsetA,
                                   float offsetB, float slopeA, float slopeB, float* left,
                                   float* right) {
    using KA = Kind<kKindA>;
    using KB = Kind<kKindB>;
    using V = typename L::V;
    const V stepVA = L::broadcast(kKindA ? stepA : 0.0f);
    const V stepVB = L::broadcast(kKindB ? stepB : 0.0f);
    const V negCentreA = L::broadcast(-KA::centre);
    const V negCentreB = L::broadcast(-KB::centre);
    const V offsetVA = L::broadcast(KA::order == 0 ? offsetA : 0.0f);
    const V offsetVB = L::broadcast(KB::order == 0 ? offsetB : 0.0f);
    float vA = KA::order > 0 ? offsetA : 0.0f;
    float vB = KB::order > 0 ? offsetB : 0.0f;
    float sA = KA::order == 2 ? slopeA : 0.0f;
    float sB = KB::order == 2 ? slopeB : 0.0f;
    for (int32_t pass = 0; pass < 4; ++pass) {
        for (int32_t g = 0; g < 4; ++g) {
            const V a = decodeGroup<L, kKindA>(codes, stepVA, negCentreA, offsetVA, vA, sA);
            codes += KA::groupBytes;
            const V b = decodeGroup<L, kKindB>(codes, stepVB, negCentreB, offsetVB, vB, sB);
            codes += KB::groupBytes;
            const int32_t at = 16 * pass + 4 * g;
            L::store(left + at, L::add(b, a));
            L::store(right + at, L::sub(a, b));
        }
    }
    return codes;
}

// Channel parameters of four blocks, lanes = blocks.
template <class L>
struct sQuadChannel {
    typename L::V step, negCentre, offset, v, s;
};

// Frame kFrame of one group in four blocks (lanes = blocks).
template <class L, int32_t kKind, int32_t kFrame>
inline void decodeQuadFrame(typename L::VI word, sQuadChannel<L>& c, typename L::V* out) {
    using K = Kind<kKind>;
    const typename L::V code = L::template field<groupShift<K::width>(kFrame), groupMask<K::width>(kFrame)>(word);
    const typename L::V d = L::mul(L::add(code, c.negCentre), c.step);
    if constexpr (K::order == 0) {
        out[kFrame] = L::add(d, c.offset);
    } else if constexpr (K::order == 1) {
        c.v = L::add(c.v, d);
        out[kFrame] = c.v;
    } else {
        c.s = L::add(c.s, d);
        c.v = L::add(c.v, c.s);
        out[kFrame] = c.v;
    }
}

// One channel's frames 0..3 of one group in four blocks (lanes = blocks).
template <class L, int32_t kKind>
inline void decodeQuadGroup(typename L::VI word, sQuadChannel<L>& c, typename L::V* out) {
    if constexpr (kKind == 0) {
        (void)word, (void)c;
        out[0] = out[1] = out[2] = out[3] = L::zero();
    } else {
        decodeQuadFrame<L, kKind, 0>(word, c, out);
        decodeQuadFrame<L, kKind, 1>(word, c, out);
        decodeQuadFrame<L, kKind, 2>(word, c, out);
        decodeQuadFrame<L, kKind, 3>(word, c, out);
    }
}

// Four consecutive whole blocks of a cluster (headers included, `blockBytes`
// apart), decoded with initial slopes 0 as the sample reader passes them.
// `stepTable`, `offsetTable` and `kindFactor` are the format's tables.
template <class L, int32_t kKindA, int32_t kKindB>
inline void decodeQuadKernel(const uint8_t* blocks, int32_t blockBytes, const float* stepTable,
                             const float* offsetTable, const float* kindFactor, float* left,
                             float* right) {
    using KA = Kind<kKindA>;
    using KB = Kind<kKindB>;
    using V = typename L::V;
    constexpr int32_t headerBytes = (kKindA ? 2 : 0) + (kKindB ? 2 : 0);
    const uint8_t* c[4];
    float sA[4] = {}, oA[4] = {}, sB[4] = {}, oB[4] = {};
    for (int32_t q = 0; q < 4; ++q) {
        const uint8_t* p = blocks + q * blockBytes;
        if constexpr (kKindA != 0) {
            sA[q] = stepTable[p[0]] * kindFactor[kKindA];
            oA[q] = offsetTable[p[1]];
            p += 2;
        }
        if constexpr (kKindB != 0) {
            sB[q] = stepTable[p[0]] * kindFactor[kKindB];
            oB[q] = offsetTable[p[1]];
        }
        c[q] = blocks + q * blockBytes + headerBytes;
    }
    sQuadChannel<L> a{L::make(sA[0], sA[1], sA[2], sA[3]), L::broadcast(-KA::centre),
                      L::make(oA[0], oA[1], oA[2], oA[3]), L::zero(), L::zero()};
    sQuadChannel<L> b{L::make(sB[0], sB[1], sB[2], sB[3]), L::broadcast(-KB::centre),
                      L::make(oB[0], oB[1], oB[2], oB[3]), L::zero(), L::zero()};
    if constexpr (KA::order > 0)
        a.v = a.offset;
    if constexpr (KB::order > 0)
        b.v = b.offset;
    for (int32_t g = 0; g < 16; ++g) {
        V x[4], y[4];
        typename L::VI wordsA{}, wordsB{};
        if constexpr (KA::width == 8 && KB::width == 8) {
            L::gatherPairs(c, wordsA, wordsB);  // both channels' groups in one load per block
        } else {
            if constexpr (kKindA != 0)
                wordsA = L::gather(groupWord<KA::width>(c[0]), groupWord<KA::width>(c[1]),
                                   groupWord<KA::width>(c[2]), groupWord<KA::width>(c[3]));
            if constexpr (kKindB != 0)
                wordsB = L::gather(groupWord<KB::width>(c[0] + KA::groupBytes),
                                   groupWord<KB::width>(c[1] + KA::groupBytes),
                                   groupWord<KB::width>(c[2] + KA::groupBytes),
                                   groupWord<KB::width>(c[3] + KA::groupBytes));
        }
        decodeQuadGroup<L, kKindA>(wordsA, a, x);
        decodeQuadGroup<L, kKindB>(wordsB, b, y);
        for (int32_t q = 0; q < 4; ++q)
            c[q] += KA::groupBytes + KB::groupBytes;
        V l0 = L::add(y[0], x[0]), l1 = L::add(y[1], x[1]), l2 = L::add(y[2], x[2]), l3 = L::add(y[3], x[3]);
        V r0 = L::sub(x[0], y[0]), r1 = L::sub(x[1], y[1]), r2 = L::sub(x[2], y[2]), r3 = L::sub(x[3], y[3]);
        L::transpose(l0, l1, l2, l3);
        L::transpose(r0, r1, r2, r3);
        const int32_t at = 4 * g;
        L::store(left + at, l0);
        L::store(left + 64 + at, l1);
        L::store(left + 128 + at, l2);
        L::store(left + 192 + at, l3);
        L::store(right + at, r0);
        L::store(right + 64 + at, r1);
        L::store(right + 128 + at, r2);
        L::store(right + 192 + at, r3);
    }
}

}  // namespace QespKernels
