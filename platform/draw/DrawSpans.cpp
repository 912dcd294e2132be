/*
 * Combines rows of 32-bit pixels, or one colour word, with the pixels of a bitmap, in scalar code
 * and, where SSE2 is compiled in, four pixels at a time with the same results bit for bit. A
 * selector turns mode, alpha and colour into an index for the tables from sdSpans and leaves in
 * the target image the alpha and colour word the kernel will need. The row functions read those
 * two fields once per call, so the selector has to run first. Each vector kernel is paired with a
 * scalar one that finishes the row. The single-pixel functions at the end apply the fill formulas
 * directly.
 */
#include "DrawSpans.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
// Where SSE2 is absent the macro stays undefined and the #if tests below read it as 0, which
// leaves only the scalar table.
#define PELMOR_DRAW_SSE2 1
#endif

namespace {

constexpr uint32_t kRgb = 0x00FFFFFF;

// Snapshot taken once per row, so the pixel loop does not reread the image's fields while it
// writes pixels.
struct Ctx {
    int32_t a; // the target's constant alpha, 0..255
    uint32_t c; // the target's colour word
    explicit Ctx(const sdImage& t) : a(t.alpha & 0xFF), c(t.color) {}
};

// Returned signed, because lerp needs s - d to go negative.
inline int32_t ch(uint32_t p, int shift) { return int32_t((p >> shift) & 0xFF); }
// Nothing is masked here: b, g and r must already be 0..255, or they would spill into the
// neighbouring channel.
inline uint32_t pack(int32_t b, int32_t g, int32_t r, uint32_t a)
{
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | a << 24;
}
// d + ((s - d) * a >> 8), the shift rounding toward minus infinity.
inline int32_t lerp(int32_t d, int32_t s, int32_t a) { return d + (((s - d) * a) >> 8); }

// The result's alpha byte is 0, whatever the two inputs held there.
inline uint32_t lerpPixel(uint32_t d, uint32_t s, int32_t a)
{
    return pack(lerp(ch(d, 0), ch(s, 0), a), lerp(ch(d, 8), ch(s, 8), a),
                lerp(ch(d, 16), ch(s, 16), a), 0);
}

// Screen with strength a: the inverted destination is scaled by the inverted source. The three
// channels round differently, and screen16 has to reproduce each one. With d = 0 and s = a = 255
// the result is red 255, green 254, blue 253; with s * a = 0 all three return d unchanged.
inline uint32_t screenPixel(uint32_t d, uint32_t s, int32_t a, uint32_t resultAlpha)
{
    const int32_t r = 255 - ((((65536 - ch(s, 16) * a) >> 8) * (255 - ch(d, 16))) >> 8);
    const int32_t g = 255 - ((((65791 - ch(s, 8) * a) >> 8) * (255 - ch(d, 8))) >> 8);
    const int32_t b = 255 - (((65791 - ch(s, 0) * a) * (255 - ch(d, 0))) >> 16);
    return pack(b, g, r, resultAlpha);
}

// Per-pixel formulas. Each kernel also has a vector form over four pixels below.
struct KCopyConst {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k) { return lerpPixel(d, s, k.a); }
};
struct KAdd {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx&)
    {
        return pack(std::min(255, ch(d, 0) + ch(s, 0)), std::min(255, ch(d, 8) + ch(s, 8)),
                    std::min(255, ch(d, 16) + ch(s, 16)), 0);
    }
};
struct KAddConst {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k)
    {
        // Only blue rounds up: a channel of 1 at alpha 128 adds (128 + 255) >> 8 = 1 in blue but
        // 128 >> 8 = 0 in green and red. VAddConst repeats this with its lane constant.
        const int32_t tb = (ch(s, 0) * k.a + 255) >> 8;
        const int32_t tg = (ch(s, 8) * k.a) >> 8;
        const int32_t tr = (ch(s, 16) * k.a) >> 8;
        return pack(std::min(255, ch(d, 0) + tb), std::min(255, ch(d, 8) + tg),
                    std::min(255, ch(d, 16) + tr), 0);
    }
};
struct KMultiply {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx&)
    {
        // Dividing by 256 instead of 255 darkens slightly: white times white gives 254. The alpha
        // byte is the source's, not a product.
        return pack((ch(s, 0) * ch(d, 0)) >> 8, (ch(s, 8) * ch(d, 8)) >> 8,
                    (ch(s, 16) * ch(d, 16)) >> 8, s >> 24);
    }
};
struct KMultiplyConst {
    // The alpha fades the source toward white before multiplying. At a = 0 the factor is 255, so a
    // non-zero d still drops by one (200 * 255 >> 8 = 199); at a = 255 and s = 0 the factor is 1
    // and the result is 0.
    static int32_t one(int32_t d, int32_t s, int32_t a) { return (d * (255 - (((255 - s) * a) >> 8))) >> 8; }
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k)
    {
        return pack(one(ch(d, 0), ch(s, 0), k.a), one(ch(d, 8), ch(s, 8), k.a),
                    one(ch(d, 16), ch(s, 16), k.a), s >> 24);
    }
};
struct KScreen {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx&) { return screenPixel(d, s, ch(s, 24), s >> 24); }
};
struct KScreenConst {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k)
    {
        // The two alphas are multiplied into one strength, but the byte stored in the result is
        // the unscaled source alpha.
        return screenPixel(d, s, (ch(s, 24) * k.a) >> 8, s >> 24);
    }
};
struct KBlend {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx&) { return lerpPixel(d, s, ch(s, 24)); }
};
struct KBlendConst {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k) { return lerpPixel(d, s, (k.a * ch(s, 24)) >> 8); }
};
// The source contributes only its alpha, as a stencil; the colour comes from the target's colour
// word, whose top byte scales the stencil.
struct KColorMask {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k)
    {
        return lerpPixel(d, k.c, (ch(s, 24) * ch(k.c, 24)) >> 8);
    }
};
// The shift by 7 makes 128 the neutral tint: 200 * 128 >> 7 = 200. Larger values brighten and
// saturate, so 200 * 255 >> 7 = 398 becomes 255, which is why the minimum is needed before
// packing.
struct KColorTint {
    static uint32_t px(uint32_t d, uint32_t s, const Ctx& k)
    {
        const uint32_t t = pack(std::min(255, (ch(s, 0) * ch(k.c, 0)) >> 7),
                                std::min(255, (ch(s, 8) * ch(k.c, 8)) >> 7),
                                std::min(255, (ch(s, 16) * ch(k.c, 16)) >> 7), 0);
        return lerpPixel(d, t, (k.a * ch(s, 24)) >> 8);
    }
};

// Fills read the colour word as their source.
struct FBlend {
    static uint32_t px(uint32_t d, uint32_t c, const Ctx&) { return lerpPixel(d, c, ch(c, 24)); }
};
using FAdd = KAdd;
struct FMultiply {
    static uint32_t px(uint32_t d, uint32_t c, const Ctx&)
    {
        return pack((ch(d, 0) * ch(c, 0)) >> 8, (ch(d, 8) * ch(c, 8)) >> 8,
                    (ch(d, 16) * ch(c, 16)) >> 8, c >> 24);
    }
};
using FScreen = KScreen;

// ---- scalar lanes

void spanCopy(sdImage&, uint32_t* dst, const uint32_t* src, int count)
{
    // A negative count cast to size_t would become a huge length, so the test must come before the
    // memcpy.
    if (count > 0)
        std::memcpy(dst, src, size_t(count) * 4);
}

// x and dx are 16.16 fixed point and the fraction is dropped, not rounded. Starting at 0x8000
// (0.5) with step 0x18000 (1.5), the source columns are 0, 2 and 3. The caller must keep every
// such column inside src.
void scaledCopy(sdImage&, uint32_t* dst, const uint32_t* src, int count, int32_t x, int32_t dx)
{
    for (int i = 0; i < count; ++i, x += dx)
        dst[i] = src[x >> 16];
}

template <class K>
void scalarSpan(sdImage& t, uint32_t* dst, const uint32_t* src, int count)
{
    const Ctx k(t);
    for (int i = 0; i < count; ++i)
        dst[i] = K::px(dst[i], src[i], k);
}

template <class K>
void scalarScaled(sdImage& t, uint32_t* dst, const uint32_t* src, int count, int32_t x, int32_t dx)
{
    const Ctx k(t);
    for (int i = 0; i < count; ++i, x += dx)
        dst[i] = K::px(dst[i], src[x >> 16], k);
}

void fillCopy(sdImage& t, uint32_t* dst, int count)
{
    if (count > 0)
        std::fill(dst, dst + count, t.color);
}

template <class K>
void scalarFill(sdImage& t, uint32_t* dst, int count)
{
    const Ctx k(t);
    // The colour word is passed as the source pixel, so FAdd and FScreen can be the blit kernels
    // themselves.
    for (int i = 0; i < count; ++i)
        dst[i] = K::px(dst[i], k.c, k);
}

// fx and fy are fractions in 0..65535, so a product stays below 2^24. Shifts round down in both
// directions: halfway from 10 to 21 gives 10 + 5 = 15, and from 21 to 10 gives 21 - 6 = 15. The
// result stays between its inputs, so the caller can shift it into place unmasked.
int32_t bilerp(int32_t p00, int32_t p01, int32_t p10, int32_t p11, int32_t fx, int32_t fy)
{
    const int32_t top = p00 + ((fx * (p01 - p00)) >> 16);
    const int32_t bottom = p10 + ((fx * (p11 - p10)) >> 16);
    return top + (((bottom - top) * fy) >> 16);
}

void bilinearSpan(uint32_t* dst, const uint32_t* row0, const uint32_t* row1, int count, int32_t x,
                  int32_t dx, int32_t fy, int32_t lastColumn)
{
    for (int n = 0; n < count; ++n, x += dx) {
        const int32_t i = x >> 16;
        // At the last column the right neighbour is the column itself, which avoids reading past
        // the row. Only j is held back; x must already keep i in range.
        const int32_t j = i < lastColumn ? i + 1 : i;
        const int32_t fx = x & 0xFFFF;
        const uint32_t p00 = row0[i], p01 = row0[j], p10 = row1[i], p11 = row1[j];
        uint32_t out = 0;
        // Alpha is interpolated like the colours, so the output can serve as the source of a
        // blending span.
        for (int shift = 0; shift < 32; shift += 8)
            out |= uint32_t(bilerp(ch(p00, shift), ch(p01, shift), ch(p10, shift), ch(p11, shift), fx, fy))
                   << shift;
        dst[n] = out;
    }
}

// The plain and scaled lists use the same kernel order, and kVector repeats it, so one index means
// the same operation everywhere. A new kernel needs the same position in all of them.
const sdSpanTable kScalar = {
    {spanCopy, scalarSpan<KCopyConst>, scalarSpan<KAdd>, scalarSpan<KAddConst>,
     scalarSpan<KMultiply>, scalarSpan<KMultiplyConst>, scalarSpan<KScreen>,
     scalarSpan<KScreenConst>, scalarSpan<KBlend>, scalarSpan<KBlendConst>,
     scalarSpan<KColorMask>, scalarSpan<KColorTint>},
    {scaledCopy, scalarScaled<KCopyConst>, scalarScaled<KAdd>, scalarScaled<KAddConst>,
     scalarScaled<KMultiply>, scalarScaled<KMultiplyConst>, scalarScaled<KScreen>,
     scalarScaled<KScreenConst>, scalarScaled<KBlend>, scalarScaled<KBlendConst>,
     scalarScaled<KColorMask>, scalarScaled<KColorTint>},
    {fillCopy, scalarFill<FBlend>, scalarFill<FAdd>, scalarFill<FMultiply>, scalarFill<FScreen>},
    bilinearSpan,
};

#if PELMOR_DRAW_SSE2
// ---- vector lanes: four pixels per step, two per 16-bit half; every product below stays
// inside 0..65535, so 16-bit lanes give the scalar results exactly.

struct VCtx {
    __m128i a16; // constant alpha in every 16-bit lane
    // Widened in the same blue, green, red, alpha order as an unpacked pixel, so it can stand in
    // for a source half.
    __m128i c16; // colour channels in 16-bit lanes (one pixel's worth, repeated)
    __m128i ca16; // the colour's alpha byte in every lane
    explicit VCtx(const Ctx& k)
        : a16(_mm_set1_epi16(short(k.a))),
          c16(_mm_unpacklo_epi8(_mm_set1_epi32(int(k.c)), _mm_setzero_si128())),
          ca16(_mm_set1_epi16(short(k.c >> 24)))
    {
    }
};

// Lane 3 of each four is a pixel's alpha; selector 0xFF copies it over all four lanes of that
// pixel.
inline __m128i alphaOf(__m128i p16) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(p16, 0xFF), 0xFF); }
// The low 16 bits are the full product because 255 * 255 = 65025 fits, and the shift must be
// logical since such a product has its sign bit set.
inline __m128i mul8(__m128i a, __m128i b) { return _mm_srli_epi16(_mm_mullo_epi16(a, b), 8); }
// (d * (256 - a) + s * a) >> 8 equals d + ((s - d) * a >> 8) and never exceeds 65280.
inline __m128i lerp16(__m128i d, __m128i s, __m128i a)
{
    const __m128i inv = _mm_sub_epi16(_mm_set1_epi16(256), a);
    return _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(d, inv), _mm_mullo_epi16(s, a)), 8);
}

inline __m128i screen16(__m128i d, __m128i s, __m128i a)
{
    const __m128i v = _mm_mullo_epi16(s, a);
    const __m128i k = _mm_sub_epi16(_mm_set1_epi16(255), d);
    // Red: (65536 - v) >> 8 = 256 - ((v + 255) >> 8); green: (65791 - v) >> 8 = 257 - ((v + 256) >> 8).
    const __m128i bias = _mm_set_epi16(0, 255, 256, 0, 0, 255, 256, 0);
    const __m128i base = _mm_set_epi16(0, 256, 257, 0, 0, 256, 257, 0);
    // Only the red and green lanes mean anything here. Blue is replaced by the mask at the end,
    // and alpha is cleared in vec4.
    const __m128i q = _mm_sub_epi16(base, _mm_srli_epi16(_mm_add_epi16(v, bias), 8));
    const __m128i rg = _mm_sub_epi16(_mm_set1_epi16(255), mul8(q, k));
    // Blue: ((65791 - v) * k) >> 16 = k - ceil(max(v - 255, 0) * k / 65536).
    const __m128i u = _mm_subs_epu16(v, _mm_set1_epi16(255));
    const __m128i hi = _mm_mulhi_epu16(u, k);
    const __m128i lo = _mm_mullo_epi16(u, k);
    // A non-zero low half means that the division by 65536 left a remainder, so the ceiling needs
    // one more. For u = 64770 and k = 255 the product is 252 * 65536 + 1278, giving 253 as in the
    // scalar form.
    const __m128i roundUp = _mm_andnot_si128(_mm_cmpeq_epi16(lo, _mm_setzero_si128()), _mm_set1_epi16(1));
    const __m128i b = _mm_add_epi16(_mm_sub_epi16(_mm_set1_epi16(255), k), _mm_add_epi16(hi, roundUp));
    const __m128i blueLanes = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    return _mm_or_si128(_mm_and_si128(blueLanes, b), _mm_andnot_si128(blueLanes, rg));
}

struct VCopyConst {
    static __m128i h(__m128i d, __m128i s, const VCtx& k) { return lerp16(d, s, k.a16); }
    static constexpr bool keepSourceAlpha = false;
};
struct VAddConst {
    static __m128i h(__m128i d, __m128i s, const VCtx& k)
    {
        // The 255 sits in the blue lane of each pixel, matching the upward rounding of KAddConst.
        // The sum is at most 65025 + 255 = 65280, so it does not wrap.
        const __m128i round = _mm_set_epi16(0, 0, 0, 255, 0, 0, 0, 255);
        const __m128i t = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(s, k.a16), round), 8);
        return _mm_min_epi16(_mm_add_epi16(d, t), _mm_set1_epi16(255));
    }
    static constexpr bool keepSourceAlpha = false;
};
struct VMultiply {
    static __m128i h(__m128i d, __m128i s, const VCtx&) { return mul8(s, d); }
    static constexpr bool keepSourceAlpha = true;
};
struct VMultiplyConst {
    static __m128i h(__m128i d, __m128i s, const VCtx& k)
    {
        const __m128i c255 = _mm_set1_epi16(255);
        return mul8(d, _mm_sub_epi16(c255, mul8(_mm_sub_epi16(c255, s), k.a16)));
    }
    static constexpr bool keepSourceAlpha = true;
};
struct VScreen {
    static __m128i h(__m128i d, __m128i s, const VCtx&) { return screen16(d, s, alphaOf(s)); }
    static constexpr bool keepSourceAlpha = true;
};
struct VScreenConst {
    static __m128i h(__m128i d, __m128i s, const VCtx& k) { return screen16(d, s, mul8(alphaOf(s), k.a16)); }
    static constexpr bool keepSourceAlpha = true;
};
struct VBlend {
    static __m128i h(__m128i d, __m128i s, const VCtx&) { return lerp16(d, s, alphaOf(s)); }
    static constexpr bool keepSourceAlpha = false;
};
struct VBlendConst {
    static __m128i h(__m128i d, __m128i s, const VCtx& k) { return lerp16(d, s, mul8(alphaOf(s), k.a16)); }
    static constexpr bool keepSourceAlpha = false;
};
struct VColorMask {
    static __m128i h(__m128i d, __m128i s, const VCtx& k) { return lerp16(d, k.c16, mul8(alphaOf(s), k.ca16)); }
    static constexpr bool keepSourceAlpha = false;
};
struct VColorTint {
    static __m128i h(__m128i d, __m128i s, const VCtx& k)
    {
        // The shifted product is at most 508, so the signed 16-bit minimum, the one SSE2 offers,
        // orders it correctly.
        const __m128i t = _mm_min_epi16(_mm_srli_epi16(_mm_mullo_epi16(s, k.c16), 7), _mm_set1_epi16(255));
        return lerp16(d, t, mul8(alphaOf(s), k.a16));
    }
    static constexpr bool keepSourceAlpha = false;
};
struct VFillBlend {
    static __m128i h(__m128i d, __m128i, const VCtx& k) { return lerp16(d, k.c16, k.ca16); }
    static constexpr bool keepSourceAlpha = false;
};
struct VFillMultiply {
    // vec4 receives the colour word as s, so keepSourceAlpha stores the colour's top byte, as
    // FMultiply does.
    static __m128i h(__m128i d, __m128i, const VCtx& k) { return mul8(d, k.c16); }
    static constexpr bool keepSourceAlpha = true;
};
struct VFillScreen {
    static __m128i h(__m128i d, __m128i, const VCtx& k) { return screen16(d, k.c16, k.ca16); }
    static constexpr bool keepSourceAlpha = true;
};

// Four pixels: each half through the kernel, then the alpha byte from the source or 0.
template <class V>
inline __m128i vec4(__m128i d, __m128i s, const VCtx& k)
{
    // Interleaving with zero widens bytes to 16-bit lanes, pixels 0 and 1 in lo, 2 and 3 in hi;
    // packing restores that order. The mask then drops whatever the kernel computed in the alpha
    // lanes.
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = V::h(_mm_unpacklo_epi8(d, z), _mm_unpacklo_epi8(s, z), k);
    const __m128i hi = V::h(_mm_unpackhi_epi8(d, z), _mm_unpackhi_epi8(s, z), k);
    const __m128i rgb = _mm_set1_epi32(int(kRgb));
    const __m128i out = _mm_and_si128(_mm_packus_epi16(lo, hi), rgb);
    if (V::keepSourceAlpha)
        return _mm_or_si128(out, _mm_andnot_si128(rgb, s));
    return out;
}

struct VAddBytes {}; // add saturates bytewise without widening

template <class V>
inline __m128i apply4(__m128i d, __m128i s, const VCtx& k)
{
    return vec4<V>(d, s, k);
}
template <>
inline __m128i apply4<VAddBytes>(__m128i d, __m128i s, const VCtx&)
{
    return _mm_and_si128(_mm_adds_epu8(d, s), _mm_set1_epi32(int(kRgb)));
}

// K must be the scalar twin of V, or the last pixels of a row would differ from the rest. With
// count 10, two vector steps cover pixels 0..7 and K handles 8 and 9. Loads and stores are the
// unaligned kind, so a row may start at any pixel.
template <class V, class K>
void vectorSpan(sdImage& t, uint32_t* dst, const uint32_t* src, int count)
{
    const Ctx k(t);
    const VCtx vk(k);
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), apply4<V>(d, s, vk));
    }
    for (; i < count; ++i)
        dst[i] = K::px(dst[i], src[i], k);
}

template <class V, class K>
void vectorScaled(sdImage& t, uint32_t* dst, const uint32_t* src, int count, int32_t x, int32_t dx)
{
    const Ctx k(t);
    const VCtx vk(k);
    int i = 0;
    for (; i + 4 <= count; i += 4, x += 4 * dx) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        // SSE2 has no gather, so the four source pixels are fetched one by one. _mm_set_epi32
        // takes the highest lane first, hence the reversed order.
        const __m128i s = _mm_set_epi32(int(src[(x + 3 * dx) >> 16]), int(src[(x + 2 * dx) >> 16]),
                                        int(src[(x + dx) >> 16]), int(src[x >> 16]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), apply4<V>(d, s, vk));
    }
    for (; i < count; ++i, x += dx)
        dst[i] = K::px(dst[i], src[x >> 16], k);
}

template <class V, class K>
void vectorFill(sdImage& t, uint32_t* dst, int count)
{
    const Ctx k(t);
    const VCtx vk(k);
    const __m128i c = _mm_set1_epi32(int(k.c));
    int i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), apply4<V>(d, c, vk));
    }
    for (; i < count; ++i)
        dst[i] = K::px(dst[i], k.c, k);
}

// One pixel's four bytes side by side in 32-bit lanes. The differences times the 16-bit fractions
// stay below 2^24 in magnitude, so float lanes hold every product exactly and the arithmetic
// shift afterwards gives the scalar bits.
void vectorBilinearSpan(uint32_t* dst, const uint32_t* row0, const uint32_t* row1, int count, int32_t x,
                        int32_t dx, int32_t fy, int32_t lastColumn)
{
    const __m128i zero = _mm_setzero_si128();
    // The vertical fraction is the same for the whole row, so it is converted once outside the
    // loop.
    const __m128 weightY = _mm_set1_ps(static_cast<float>(fy));
    auto bytes = [&](uint32_t p) {
        return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(p)), zero), zero);
    };
    auto lerp = [](__m128i a, __m128i b, __m128 weight) {
        const __m128 product = _mm_mul_ps(_mm_cvtepi32_ps(_mm_sub_epi32(b, a)), weight);
        // The product is a whole number, so the truncating conversion loses nothing. The rounding
        // down comes from the arithmetic shift, which also holds for negative differences.
        return _mm_add_epi32(a, _mm_srai_epi32(_mm_cvttps_epi32(product), 16));
    };
    for (int n = 0; n < count; ++n, x += dx) {
        const int32_t i = x >> 16;
        const int32_t j = i < lastColumn ? i + 1 : i;
        const __m128 weightX = _mm_set1_ps(static_cast<float>(x & 0xFFFF));
        const __m128i top = lerp(bytes(row0[i]), bytes(row0[j]), weightX);
        const __m128i bottom = lerp(bytes(row1[i]), bytes(row1[j]), weightX);
        const __m128i result = lerp(top, bottom, weightY);
        // Each lane holds 0..255: pack down to bytes.
        const __m128i words = _mm_packs_epi32(result, zero);
        dst[n] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, zero)));
    }
}

const sdSpanTable kVector = {
    {spanCopy, vectorSpan<VCopyConst, KCopyConst>, vectorSpan<VAddBytes, KAdd>,
     vectorSpan<VAddConst, KAddConst>, vectorSpan<VMultiply, KMultiply>,
     vectorSpan<VMultiplyConst, KMultiplyConst>, vectorSpan<VScreen, KScreen>,
     vectorSpan<VScreenConst, KScreenConst>, vectorSpan<VBlend, KBlend>,
     vectorSpan<VBlendConst, KBlendConst>, vectorSpan<VColorMask, KColorMask>,
     vectorSpan<VColorTint, KColorTint>},
    {scaledCopy, vectorScaled<VCopyConst, KCopyConst>, vectorScaled<VAddBytes, KAdd>,
     vectorScaled<VAddConst, KAddConst>, vectorScaled<VMultiply, KMultiply>,
     vectorScaled<VMultiplyConst, KMultiplyConst>, vectorScaled<VScreen, KScreen>,
     vectorScaled<VScreenConst, KScreenConst>, vectorScaled<VBlend, KBlend>,
     vectorScaled<VBlendConst, KBlendConst>, vectorScaled<VColorMask, KColorMask>,
     vectorScaled<VColorTint, KColorTint>},
    {fillCopy, vectorFill<VFillBlend, FBlend>, vectorFill<VAddBytes, FAdd>,
     vectorFill<VFillMultiply, FMultiply>, vectorFill<VFillScreen, FScreen>},
    vectorBilinearSpan,
};
#endif

} // namespace

// Asking for vector lanes in a build without them yields the scalar table, so the result is usable
// either way.
const sdSpanTable& sdSpans(sdLanes lanes)
{
#if PELMOR_DRAW_SSE2
    if (lanes == sdLanes::Vector)
        return kVector;
#else
    (void)lanes;
#endif
    return kScalar;
}

// Answers for the build, not for the processor found at run time.
bool sdHasVectorLanes()
{
#if PELMOR_DRAW_SSE2
    return true;
#else
    return false;
#endif
}

// Reduces the request to one number: the mode, plus 0x1000 when a constant alpha applies. An
// automatic mode with the neutral colour, a source with alpha and alpha 128 becomes 11, then
// 0x100B, and returns sdSpanBlendConst with target.alpha = 128.
int32_t sdSelectBlitSpan(sdImage& target, const sdImage& source, int32_t mode, int32_t alpha,
                         uint32_t color)
{
    int32_t m = mode;
    if (m == sdBlendAuto) {
        if (color == sdNeutralColor) {
            m = (source.flags & sdImageHasAlpha) ? 11 : 12;
        } else {
            target.color = color;
            m = 10;
        }
    }
    // With full alpha target.alpha is left as it was, since the kernels without a constant alpha
    // do not read it.
    if ((alpha & 0xFF) != 255) {
        target.alpha = alpha & 0xFF;
        m |= 0x1000;
    }
    switch (m) {
    case 2: return sdSpanAdd;
    case 3: return sdSpanMultiply;
    case 4: return sdSpanScreen;
    case 5:
    case 0x1005:
        // KColorMask takes its strength from the colour word's top byte instead of target.alpha,
        // so one kernel serves both full and partial alpha.
        target.color = uint32_t(alpha) << 24 | (color & 0xFFFFFF);
        return sdSpanColorMask;
    // The tint kernel has no variant without constant alpha, so 255 must be stored here to replace
    // a value left by an earlier draw.
    case 10: target.alpha = 255; return sdSpanColorTint;
    case 0x100A: return sdSpanColorTint;
    case 11: return sdSpanBlend;
    case 0x1001:
    case 0x100C: return sdSpanCopyConst;
    case 0x1002: return sdSpanAddConst;
    case 0x1003: return sdSpanMultiplyConst;
    case 0x1004: return sdSpanScreenConst;
    case 0x100B: return sdSpanBlendConst;
    // Modes 1 and 12 at full alpha land here along with unlisted values.
    default: return sdSpanCopy;
    }
}

// Fill kernels do not read target.alpha, so the alpha has to be folded into the colour word in a
// form that suits each mode.
int32_t sdSelectFillSpan(sdImage& target, int32_t mode, int32_t alpha, uint32_t color)
{
    const uint32_t a = uint32_t(alpha) & 0xFF;
    switch (mode) {
    case 2:
        if (a == 255) {
            target.color = color;
        } else {
            // FAdd has no strength input, so the channels are scaled beforehand: 200 at alpha 128
            // becomes 100.
            target.color = pack(int32_t((((color >> 0) & 0xFF) * a) >> 8),
                                int32_t((((color >> 8) & 0xFF) * a) >> 8),
                                int32_t((((color >> 16) & 0xFF) * a) >> 8), 0);
        }
        return sdFillAdd;
    // Alpha has no influence on this mode; the colour's own top byte ends up in the pixels.
    case 3: target.color = color; return sdFillMultiply;
    case 4: target.color = color | a << 24; return sdFillScreen;
    default:
        if (a == 255) {
            target.color = color;
            return sdFillCopy;
        }
        // FBlend reads its strength from the top byte. The OR yields exactly a only if that byte
        // of the colour was zero.
        target.color = color | a << 24;
        return sdFillBlend;
    }
}

// x and y must lie inside the bitmap, because they index the pixels directly without regard to the
// clip window. Widening to size_t first keeps the row offset from overflowing 32 bits.
void sdPixelSet(sdImage& t, int32_t x, int32_t y) { t.pixels[size_t(y) * size_t(t.width) + size_t(x)] = t.color; }
void sdPixelAdd(sdImage& t, int32_t x, int32_t y)
{
    uint32_t& p = t.pixels[size_t(y) * size_t(t.width) + size_t(x)];
    p = FAdd::px(p, t.color, Ctx(t));
}
void sdPixelMultiply(sdImage& t, int32_t x, int32_t y)
{
    uint32_t& p = t.pixels[size_t(y) * size_t(t.width) + size_t(x)];
    p = FMultiply::px(p, t.color, Ctx(t));
}
// The strength is the top byte of t.color, not t.alpha, so the colour word must be prepared as for
// a screen fill.
void sdPixelScreen(sdImage& t, int32_t x, int32_t y)
{
    uint32_t& p = t.pixels[size_t(y) * size_t(t.width) + size_t(x)];
    p = FScreen::px(p, t.color, Ctx(t));
}
