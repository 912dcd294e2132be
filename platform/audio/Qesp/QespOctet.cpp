#include "QespOctet.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <array>
#include <utility>

#include "QespDecoder.h"
#include "QespKernels.h"

// Every function of this file that touches 256-bit vectors carries the target
// itself (no file-wide pragma): inline functions from shared headers must not
// be compiled for AVX2 here, or the linker could hand that copy to callers on
// processors without it. "fma" stays off so that no multiply-add is fused.
#define QESP_AVX2 __attribute__((target("avx2")))

namespace {

using QespKernels::Kind;
using QespKernels::groupMask;
using QespKernels::groupShift;
using QespKernels::groupWord;

// One channel of eight blocks, lanes = blocks (0, 1, 2, 3 | 4, 5, 6, 7).
struct sOctChannel {
    __m256 step, negCentre, offset, v, s;
};

// Frame kFrame of one group in eight blocks: the same operations in the same
// order as the single-block kernel, lane by lane.
template <int32_t kKind, int32_t kFrame>
QESP_AVX2 inline __m256 octFrame(__m256i word, sOctChannel& c) {
    using K = Kind<kKind>;
    constexpr int32_t shift = groupShift<K::width>(kFrame);
    constexpr uint32_t mask = groupMask<K::width>(kFrame);
    __m256i x = word;
    if constexpr (shift != 0)
        x = _mm256_srli_epi32(x, shift);
    if constexpr (mask != ~0u)
        x = _mm256_and_si256(x, _mm256_set1_epi32(int32_t(mask)));
    const __m256 d = _mm256_mul_ps(_mm256_add_ps(_mm256_cvtepi32_ps(x), c.negCentre), c.step);
    if constexpr (K::order == 0) {
        return _mm256_add_ps(d, c.offset);
    } else if constexpr (K::order == 1) {
        c.v = _mm256_add_ps(c.v, d);
        return c.v;
    } else {
        c.s = _mm256_add_ps(c.s, d);
        c.v = _mm256_add_ps(c.v, c.s);
        return c.v;
    }
}

template <int32_t kKind>
QESP_AVX2 inline void octGroup(__m256i word, sOctChannel& c, __m256* out) {
    if constexpr (kKind == 0) {
        (void)word, (void)c;
        out[0] = out[1] = out[2] = out[3] = _mm256_setzero_ps();
    } else {
        out[0] = octFrame<kKind, 0>(word, c);
        out[1] = octFrame<kKind, 1>(word, c);
        out[2] = octFrame<kKind, 2>(word, c);
        out[3] = octFrame<kKind, 3>(word, c);
    }
}

// Rows = frames 0..3, lanes = blocks; to rows = blocks (j | j + 4), lanes = frames.
QESP_AVX2 inline void transposeHalves(__m256& a, __m256& b, __m256& c, __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
    const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
    b = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
    c = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
    d = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
}

// Row j holds block j's 4 frames in its low half and block j + 4's in its high half.
QESP_AVX2 inline void storeHalves(float* out, int32_t at, const __m256* rows) {
    for (int32_t j = 0; j < 4; ++j) {
        _mm_storeu_ps(out + j * kQespFramesPerBlock + at, _mm256_castps256_ps128(rows[j]));
        _mm_storeu_ps(out + (j + 4) * kQespFramesPerBlock + at, _mm256_extractf128_ps(rows[j], 1));
    }
}

// Both channels' 4 frames of one group mixed and stored for the eight blocks.
QESP_AVX2 inline void mixAndStore(const __m256* x, const __m256* y, int32_t at, float* left, float* right) {
    __m256 l[4], r[4];
    for (int32_t f = 0; f < 4; ++f) {
        l[f] = _mm256_add_ps(y[f], x[f]);
        r[f] = _mm256_sub_ps(x[f], y[f]);
    }
    transposeHalves(l[0], l[1], l[2], l[3]);
    transposeHalves(r[0], r[1], r[2], r[3]);
    storeHalves(left, at, l);
    storeHalves(right, at, r);
}

// 16 bytes at `off` of blocks j and j + 4, side by side.
QESP_AVX2 inline __m256i loadPair(const uint8_t* const* c, int32_t j, int32_t off) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[j] + off));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[j + 4] + off));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

template <int32_t kKindA, int32_t kKindB>
QESP_AVX2 void decodeOctet(const uint8_t* blocks, int32_t blockBytes, float* left, float* right) {
    using KA = Kind<kKindA>;
    using KB = Kind<kKindB>;
    constexpr int32_t headerBytes = (kKindA ? 2 : 0) + (kKindB ? 2 : 0);
    constexpr int32_t pairBytes = KA::groupBytes + KB::groupBytes;
    const uint8_t* c[8];
    alignas(32) float sA[8] = {}, oA[8] = {}, sB[8] = {}, oB[8] = {};
    for (int32_t q = 0; q < 8; ++q) {
        const uint8_t* p = blocks + q * blockBytes;
        if constexpr (kKindA != 0) {
            sA[q] = kQespStepTable[p[0]] * kQespKindFactor[kKindA];
            oA[q] = kQespOffsetTable[p[1]];
            p += 2;
        }
        if constexpr (kKindB != 0) {
            sB[q] = kQespStepTable[p[0]] * kQespKindFactor[kKindB];
            oB[q] = kQespOffsetTable[p[1]];
        }
        c[q] = blocks + q * blockBytes + headerBytes;
    }
    // Lanes in the order the 128-bit halves come out of the loads: block j in
    // lane j of the low half, block j + 4 in lane j of the high half, which is
    // the natural order 0..7.
    sOctChannel a{_mm256_load_ps(sA), _mm256_set1_ps(-KA::centre), _mm256_load_ps(oA), _mm256_setzero_ps(),
                  _mm256_setzero_ps()};
    sOctChannel b{_mm256_load_ps(sB), _mm256_set1_ps(-KB::centre), _mm256_load_ps(oB), _mm256_setzero_ps(),
                  _mm256_setzero_ps()};
    if constexpr (KA::order > 0)
        a.v = a.offset;
    if constexpr (KB::order > 0)
        b.v = b.offset;
    __m256 x[4], y[4];
    if constexpr (KA::width == 8 && KB::width == 8) {
        // 16 code bytes per block hold two groups of both channels: A0 B0 A1 B1
        // as 32-bit words. A 4 x 4 transpose per half turns the eight blocks'
        // words into one vector per word.
        for (int32_t chunk = 0; chunk < 8; ++chunk) {
            const int32_t off = 16 * chunk;
            const __m256i y0 = loadPair(c, 0, off), y1 = loadPair(c, 1, off);
            const __m256i y2 = loadPair(c, 2, off), y3 = loadPair(c, 3, off);
            const __m256i t0 = _mm256_unpacklo_epi32(y0, y1), t1 = _mm256_unpacklo_epi32(y2, y3);
            const __m256i t2 = _mm256_unpackhi_epi32(y0, y1), t3 = _mm256_unpackhi_epi32(y2, y3);
            octGroup<kKindA>(_mm256_unpacklo_epi64(t0, t1), a, x);
            octGroup<kKindB>(_mm256_unpackhi_epi64(t0, t1), b, y);
            mixAndStore(x, y, 8 * chunk, left, right);
            octGroup<kKindA>(_mm256_unpacklo_epi64(t2, t3), a, x);
            octGroup<kKindB>(_mm256_unpackhi_epi64(t2, t3), b, y);
            mixAndStore(x, y, 8 * chunk + 4, left, right);
        }
    } else {
        for (int32_t g = 0; g < 16; ++g) {
            const int32_t off = g * pairBytes;
            __m256i wordsA = _mm256_setzero_si256(), wordsB = _mm256_setzero_si256();
            if constexpr (kKindA != 0) {
                const int32_t o = off;
                wordsA = _mm256_setr_epi32(
                    int32_t(groupWord<KA::width>(c[0] + o)), int32_t(groupWord<KA::width>(c[1] + o)),
                    int32_t(groupWord<KA::width>(c[2] + o)), int32_t(groupWord<KA::width>(c[3] + o)),
                    int32_t(groupWord<KA::width>(c[4] + o)), int32_t(groupWord<KA::width>(c[5] + o)),
                    int32_t(groupWord<KA::width>(c[6] + o)), int32_t(groupWord<KA::width>(c[7] + o)));
            }
            if constexpr (kKindB != 0) {
                const int32_t o = off + KA::groupBytes;
                wordsB = _mm256_setr_epi32(
                    int32_t(groupWord<KB::width>(c[0] + o)), int32_t(groupWord<KB::width>(c[1] + o)),
                    int32_t(groupWord<KB::width>(c[2] + o)), int32_t(groupWord<KB::width>(c[3] + o)),
                    int32_t(groupWord<KB::width>(c[4] + o)), int32_t(groupWord<KB::width>(c[5] + o)),
                    int32_t(groupWord<KB::width>(c[6] + o)), int32_t(groupWord<KB::width>(c[7] + o)));
            }
            octGroup<kKindA>(wordsA, a, x);
            octGroup<kKindB>(wordsB, b, y);
            mixAndStore(x, y, 4 * g, left, right);
        }
    }
}

template <size_t... I>
constexpr std::array<QespOctetFn, 100> makeOctets(std::index_sequence<I...>) {
    return {{&decodeOctet<int32_t(I / 10), int32_t(I % 10)>...}};
}

constexpr std::array<QespOctetFn, 100> kOctets = makeOctets(std::make_index_sequence<100>{});

// Where eight lanes pay off over the four-block and single-block kernels.
constexpr bool useOctet(int32_t kindA, int32_t kindB) {
    return !((kindA == 0 || kindA == 3) && (kindB == 0 || kindB == 3));
}

bool hasAvx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

}  // namespace

QespOctetFn qespOctetKernelAny(int32_t kindA, int32_t kindB) {
    if (static_cast<uint32_t>(kindA) > 9 || static_cast<uint32_t>(kindB) > 9 || !hasAvx2())
        return nullptr;
    return kOctets[size_t(kindA * 10 + kindB)];
}

QespOctetFn qespOctetKernel(int32_t kindA, int32_t kindB) {
    if (static_cast<uint32_t>(kindA) > 9 || static_cast<uint32_t>(kindB) > 9 || !useOctet(kindA, kindB))
        return nullptr;
    return qespOctetKernelAny(kindA, kindB);
}

#else

QespOctetFn qespOctetKernelAny(int32_t, int32_t) { return nullptr; }
QespOctetFn qespOctetKernel(int32_t, int32_t) { return nullptr; }

#endif
