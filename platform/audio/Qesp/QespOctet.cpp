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
#define QESP_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace {

using QespKernels::Kind;
using QespKernels::groupMask;
using QespKernels::groupShift;

// One channel of eight blocks, lanes = blocks (0, 1, 2, 3 | 4, 5, 6, 7).
struct sOctChannel {
    __m256 step, negCentre, offset, v, s;
};

// Frame kFrame of one group in eight blocks: the same operations in the same
// order as the single-block kernel, lane by lane.
template <int32_t kKind, int32_t kFrame>
QESP_AVX2_INLINE __m256 octFrame(__m256i word, sOctChannel& c) {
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
QESP_AVX2_INLINE void octGroup(__m256i word, sOctChannel& c, __m256* out) {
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
QESP_AVX2_INLINE void transposeHalves(__m256& a, __m256& b, __m256& c, __m256& d) {
    const __m256 t0 = _mm256_unpacklo_ps(a, b), t1 = _mm256_unpacklo_ps(c, d);
    const __m256 t2 = _mm256_unpackhi_ps(a, b), t3 = _mm256_unpackhi_ps(c, d);
    a = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
    b = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t0), _mm256_castps_pd(t1)));
    c = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
    d = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(t2), _mm256_castps_pd(t3)));
}

// Rows j of `lo` and `hi` hold frames 0..3 and 4..7 of block j in their low
// halves and of block j + 4 in their high halves: 8 frames per block in one store.
QESP_AVX2_INLINE void storeRows(float* out, int32_t at, const __m256* lo, const __m256* hi) {
    for (int32_t j = 0; j < 4; ++j) {
        _mm256_storeu_ps(out + j * kQespFramesPerBlock + at, _mm256_permute2f128_ps(lo[j], hi[j], 0x20));
        _mm256_storeu_ps(out + (j + 4) * kQespFramesPerBlock + at, _mm256_permute2f128_ps(lo[j], hi[j], 0x31));
    }
}

// Both channels' frames of two groups (x0, y0: the first; x1, y1: the second)
// mixed and stored for the eight blocks.
QESP_AVX2_INLINE void mixAndStore(const __m256* x0, const __m256* y0, const __m256* x1, const __m256* y1,
                                  int32_t at, float* left, float* right) {
    __m256 l0[4], r0[4], l1[4], r1[4];
    for (int32_t f = 0; f < 4; ++f) {
        l0[f] = _mm256_add_ps(y0[f], x0[f]);
        r0[f] = _mm256_sub_ps(x0[f], y0[f]);
        l1[f] = _mm256_add_ps(y1[f], x1[f]);
        r1[f] = _mm256_sub_ps(x1[f], y1[f]);
    }
    transposeHalves(l0[0], l0[1], l0[2], l0[3]);
    transposeHalves(l1[0], l1[1], l1[2], l1[3]);
    transposeHalves(r0[0], r0[1], r0[2], r0[3]);
    transposeHalves(r1[0], r1[1], r1[2], r1[3]);
    storeRows(left, at, l0, l1);
    storeRows(right, at, r0, r1);
}

// 16 bytes at `off` of blocks j and j + 4, side by side.
QESP_AVX2_INLINE __m256i loadPair(const uint8_t* const* c, int32_t j, int32_t off) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[j] + off));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c[j + 4] + off));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Byte shuffles of the 16-byte windows that hold groups 2h and 2h + 1, for
// h = 0..7: 32-bit words A0 B0 A1 B1, each equal to groupWord of its
// channel's group (zero for kind 0; a shuffle byte with its top bit set gives
// zero). A window starts at the first of its groups, or earlier where that
// would reach past the block's codes.
template <int32_t kKindA, int32_t kKindB>
struct sWindows {
    static constexpr int32_t pairBytes = Kind<kKindA>::groupBytes + Kind<kKindB>::groupBytes;
    static constexpr int32_t codeBytes = 16 * pairBytes;
    static constexpr int32_t start(int32_t h) {
        return 2 * h * pairBytes < codeBytes - 16 ? 2 * h * pairBytes : codeBytes - 16;
    }
    struct sTable {
        alignas(16) int8_t m[8][16];
    };
    static constexpr sTable make() {
        sTable t{};
        for (int32_t h = 0; h < 8; ++h) {
            for (int32_t w = 0; w < 4; ++w) {
                const bool isA = (w & 1) == 0;
                const int32_t width = isA ? Kind<kKindA>::width : Kind<kKindB>::width;
                const int32_t first = 2 * h * pairBytes - start(h) + (w >> 1) * pairBytes +
                                      (isA ? 0 : Kind<kKindA>::groupBytes);
                for (int32_t k = 0; k < 4; ++k) {
                    int32_t from = -1;
                    if (width == 8 || (width == 4 && k < 2))
                        from = first + k;
                    else if (width == 6 && k < 3)
                        from = first + 2 - k;  // big-endian 24-bit word
                    t.m[h][4 * w + k] = int8_t(from < 0 ? -128 : from);
                }
            }
        }
        return t;
    }
    static constexpr sTable table = make();
};

template <int32_t kKindA, int32_t kKindB>
QESP_AVX2 void decodeOctet(const uint8_t* blocks, int32_t blockBytes, float* left, float* right) {
    using KA = Kind<kKindA>;
    using KB = Kind<kKindB>;
    constexpr int32_t headerBytes = (kKindA ? 2 : 0) + (kKindB ? 2 : 0);
    if constexpr (kKindA == 0 && kKindB == 0) {
        // Silence: no byte to read.
        (void)blocks, (void)blockBytes;
        for (int32_t i = 0; i < 8 * kQespFramesPerBlock; i += 8) {
            _mm256_storeu_ps(left + i, _mm256_setzero_ps());
            _mm256_storeu_ps(right + i, _mm256_setzero_ps());
        }
        return;
    }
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
    __m256 x0[4], y0[4], x1[4], y1[4];
    if constexpr (KA::width == 8 && KB::width == 8) {
        // 16 code bytes per block hold two groups of both channels: A0 B0 A1 B1
        // as 32-bit words. A 4 x 4 transpose per half turns the eight blocks'
        // words into one vector per word.
        for (int32_t chunk = 0; chunk < 8; ++chunk) {
            const int32_t off = 16 * chunk;
            const __m256i w0 = loadPair(c, 0, off), w1 = loadPair(c, 1, off);
            const __m256i w2 = loadPair(c, 2, off), w3 = loadPair(c, 3, off);
            const __m256i t0 = _mm256_unpacklo_epi32(w0, w1), t1 = _mm256_unpacklo_epi32(w2, w3);
            const __m256i t2 = _mm256_unpackhi_epi32(w0, w1), t3 = _mm256_unpackhi_epi32(w2, w3);
            octGroup<kKindA>(_mm256_unpacklo_epi64(t0, t1), a, x0);
            octGroup<kKindB>(_mm256_unpackhi_epi64(t0, t1), b, y0);
            octGroup<kKindA>(_mm256_unpacklo_epi64(t2, t3), a, x1);
            octGroup<kKindB>(_mm256_unpackhi_epi64(t2, t3), b, y1);
            mixAndStore(x0, y0, x1, y1, 8 * chunk, left, right);
        }
    } else {
        // Two groups (2 x pairBytes <= 16 bytes) at a time: one 16-byte window
        // per block, kept inside the block's codes, and a byte shuffle that
        // lays out the words A0 B0 A1 B1 as groupWord reads them.
        for (int32_t h = 0; h < 8; ++h) {
            using W = sWindows<kKindA, kKindB>;
            const int32_t window = W::start(h);
            const __m256i pick =
                _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(W::table.m[h])));
            const __m256i w0 = _mm256_shuffle_epi8(loadPair(c, 0, window), pick);
            const __m256i w1 = _mm256_shuffle_epi8(loadPair(c, 1, window), pick);
            const __m256i w2 = _mm256_shuffle_epi8(loadPair(c, 2, window), pick);
            const __m256i w3 = _mm256_shuffle_epi8(loadPair(c, 3, window), pick);
            const __m256i t0 = _mm256_unpacklo_epi32(w0, w1), t1 = _mm256_unpacklo_epi32(w2, w3);
            const __m256i t2 = _mm256_unpackhi_epi32(w0, w1), t3 = _mm256_unpackhi_epi32(w2, w3);
            octGroup<kKindA>(_mm256_unpacklo_epi64(t0, t1), a, x0);
            octGroup<kKindB>(_mm256_unpackhi_epi64(t0, t1), b, y0);
            octGroup<kKindA>(_mm256_unpacklo_epi64(t2, t3), a, x1);
            octGroup<kKindB>(_mm256_unpackhi_epi64(t2, t3), b, y1);
            mixAndStore(x0, y0, x1, y1, 8 * h, left, right);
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
    return kindA != 0 || kindB != 0;
}

// Settled at load time, so that no call on the audio thread waits for it.
// (Read before this file's initialisers have run, it says no: the SSE2 kernels
// then serve.)
bool detectAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

const bool gHasAvx2 = detectAvx2();

bool hasAvx2() { return gHasAvx2; }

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
