/*
 * Checks the pixel spans, the blit, fill and resample drivers built on them, and the whole-image
 * operations of sdBitmap against results computed separately in the test. Reference formulas work
 * one channel at a time on 32-bit pixels with blue in the low byte and alpha in the high byte. A
 * typical test fills bitmaps with a seeded pattern, sets a clip, takes a snapshot of the target,
 * draws, and then compares pixels with the formula applied to the snapshot; pixels outside the
 * clip or the rectangle must keep their old value. Further tests compare vector spans with scalar
 * spans bit for bit and feed in extreme sizes, coordinates and non-finite numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "DrawImage.h"
#include "DrawSpans.h"
#include "DrawTestSupport.h"

namespace {

// ---- the per-pixel formulas, written out channel by channel as the oracle

int32_t chan(uint32_t p, int i) { return int32_t((p >> (8 * i)) & 0xFF); } // 0 b, 1 g, 2 r, 3 a
// Rounds down, also when the source is darker than the target, as an arithmetic right shift does.
// With d 200, s 100 and a 1 the change is -100/256, floored to -1, so the result is 199;
// truncation toward zero would leave 200. Weight 255 does not quite reach the source: d 86, s 239
// gives 86 + 152 = 238.
int32_t lerpRef(int32_t d, int32_t s, int32_t a) { return d + int32_t(std::floor((s - d) * a / 256.0)); }
// Packs without masking, so each channel must already lie in 0..255; a larger or negative value
// would spill into its neighbours.
uint32_t word(const int32_t c[3], uint32_t a) { return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | a << 24; }

// The channels round differently on purpose of matching the spans bit for bit. For s, a = 255 over
// d = 0, red gives 511 >> 8 = 1, then 255 >> 8 = 0, so 255. Green gives 766 >> 8 = 2, then 510 >>
// 8 = 1, so 254. Blue shifts once, 766 * 255 >> 16 = 2, so 253. With a = 0 all three return d
// unchanged.
int32_t screenRef(int i, int32_t d, int32_t s, int32_t a)
{
    switch (i) {
    case 2: return 255 - ((((65536 - s * a) >> 8) * (255 - d)) >> 8);
    case 1: return 255 - ((((65791 - s * a) >> 8) * (255 - d)) >> 8);
    default: return 255 - (((65791 - s * a) * (255 - d)) >> 16);
    }
}

// Expected result of blit span `index` for target pixel d, source s, constant alpha A, colour C.
uint32_t blitRef(int index, uint32_t d, uint32_t s, int32_t A, uint32_t C)
{
    // The switch has no default, so index must be one of the listed spans for c to be filled.
    // Spans that do not set alpha are expected to leave 0 in the target's alpha byte; the multiply
    // and screen spans carry the source alpha over, even when the constant alpha weakens their
    // colour.
    int32_t c[3];
    const int32_t sa = chan(s, 3);
    uint32_t alpha = 0;
    for (int i = 0; i < 3; ++i) {
        const int32_t dc = chan(d, i), sc = chan(s, i);
        switch (index) {
        // Returns on the first pass of the loop, because a copy moves the whole word and has no
        // work per channel.
        case sdSpanCopy: return s;
        case sdSpanCopyConst: c[i] = lerpRef(dc, sc, A); break;
        case sdSpanAdd: c[i] = std::min(255, dc + sc); break;
        // Only blue gets the extra 255 before the shift, which rounds it up. A source channel of 1
        // at alpha 128 adds (128 + 255) >> 8 = 1 to blue but 128 >> 8 = 0 to green and red.
        case sdSpanAddConst: c[i] = std::min(255, dc + ((sc * A + (i == 0 ? 255 : 0)) >> 8)); break;
        case sdSpanMultiply: c[i] = (sc * dc) >> 8; alpha = uint32_t(sa); break;
        // The constant alpha pulls the factor toward white rather than scaling the product: at A =
        // 0 the factor is 255 and the target is nearly kept, at A = 255 it comes close to the
        // source channel.
        case sdSpanMultiplyConst: c[i] = (dc * (255 - (((255 - sc) * A) >> 8))) >> 8; alpha = uint32_t(sa); break;
        case sdSpanScreen: c[i] = screenRef(i, dc, sc, sa); alpha = uint32_t(sa); break;
        case sdSpanScreenConst: c[i] = screenRef(i, dc, sc, (sa * A) >> 8); alpha = uint32_t(sa); break;
        case sdSpanBlend: c[i] = lerpRef(dc, sc, sa); break;
        case sdSpanBlendConst: c[i] = lerpRef(dc, sc, (A * sa) >> 8); break;
        // The weight comes from the source alpha and the alpha byte of C; A is not used here, so
        // callers must put the constant alpha into the colour first.
        case sdSpanColorMask: c[i] = lerpRef(dc, chan(C, i), (sa * chan(C, 3)) >> 8); break;
        // The shift by 7 makes 128 the neutral factor: sc * 128 >> 7 is sc. A factor of 255 nearly
        // doubles, so 154 becomes 306 and is cut to 255 before it is blended.
        case sdSpanColorTint: c[i] = lerpRef(dc, std::min(255, (sc * chan(C, i)) >> 7), (A * sa) >> 8); break;
        }
    }
    return word(c, alpha);
}

// Mirrors blitRef for a solid colour whose weight, where one is needed, is the alpha byte of C.
// Blend and add are expected to clear the target alpha, while multiply and screen store the alpha
// of C. There is no default case either, so a new fill span needs its formula here before the
// loops over sdFillSpanCount can test it.
uint32_t fillRef(int index, uint32_t d, uint32_t C)
{
    int32_t c[3];
    uint32_t alpha = 0;
    for (int i = 0; i < 3; ++i) {
        const int32_t dc = chan(d, i), cc = chan(C, i);
        switch (index) {
        case sdFillCopy: return C;
        case sdFillBlend: c[i] = lerpRef(dc, cc, chan(C, 3)); break;
        case sdFillAdd: c[i] = std::min(255, dc + cc); break;
        case sdFillMultiply: c[i] = (dc * cc) >> 8; alpha = C >> 24; break;
        case sdFillScreen: c[i] = screenRef(i, dc, cc, chan(C, 3)); alpha = C >> 24; break;
        }
    }
    return word(c, alpha);
}

// Interpolates along x in the upper and the lower row, then along y between the two results, for
// all four channels including alpha. fx and fy are the 16-bit fractions of the position. Each step
// floors on its own, so folding them into one weighted sum would give other low bits. Between 255
// and 0 at fx 0x8000 the product is -127.5, floored to -128, giving 127.
uint32_t bilinearRef(uint32_t p00, uint32_t p01, uint32_t p10, uint32_t p11, int32_t fx, int32_t fy)
{
    uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
        const int32_t top = chan(p00, i) + ((fx * (chan(p01, i) - chan(p00, i))) >> 16);
        const int32_t bottom = chan(p10, i) + ((fx * (chan(p11, i) - chan(p10, i))) >> 16);
        out |= uint32_t(top + (((bottom - top) * fy) >> 16)) << (8 * i);
    }
    return out;
}

// ---- fixtures

using drawtest::at;

// Pixels that mix extreme and middle channel values and every kind of alpha.
void fillPattern(sdBitmap& b, uint32_t seed)
{
    // The same seed and size give the same pixels, and the resize test depends on this to rebuild
    // a picture that its bitmap no longer holds.
    std::mt19937 rng(seed);
    const uint32_t specials[] = {0x00000000, 0xFFFFFFFF, 0xFF000000, 0x00FFFFFF, 0x80808080,
                                 0x7F010203, 0x01FEFDFC, 0xFF102030, 0x00010101};
    // Treats the pixels as one run of width times height words with no padding between rows;
    // snapshot and the index computations y * width + x in the tests do the same.
    const int n = b.getWidth() * b.getHeight();
    for (int i = 0; i < n; ++i)
        b.image->pixels[i] = (i % 5 == 0) ? specials[(i / 5) % 9] : uint32_t(rng());
}

// Must be taken after the pattern is filled and before drawing, since the spans change the target
// in place and the formulas need the old pixel.
std::vector<uint32_t> snapshot(const sdBitmap& b)
{
    return {b.image->pixels, b.image->pixels + b.getWidth() * b.getHeight()};
}

// Writes the clip straight into the image record in pixels, not logical units, with x1 and y1
// exclusive. Nothing is checked, so the rectangle must lie inside the bitmap, and it has to be set
// after create, which resets it to the whole image.
void setClip(sdBitmap& b, int x0, int y0, int x1, int y1)
{
    b.image->clipX0 = x0;
    b.image->clipY0 = y0;
    b.image->clipX1 = x1;
    b.image->clipY1 = y1;
}

// ---- span selection

TEST(DrawSpanSelection, ModeAlphaAndColourPickTheSpanAndItsInputs)
{
    struct Case {
        const char* what;
        int32_t mode, alpha;
        uint32_t color;
        bool sourceHasAlpha;
        int32_t span;
        uint32_t targetColor; // what the span reads (checked where it reads it)
        // A value of -1 means that selection must leave the target's alpha alone, that is, at the
        // 33 stored before the call.
        int32_t targetAlpha;
    };
    const uint32_t kept = 0x12345678; // the target's colour before selection
    // Alpha is masked to its low byte before a span is chosen: 0x1FF counts as 255 and picks the
    // plain add. The tint rows expect alpha to be stored even at 255, because that span reads it
    // each time. For the colour mask the alpha replaces the top byte of the colour: alpha 40 turns
    // 0xFFAABBCC into 0x28AABBCC. An unknown mode stays with the plain copy even when alpha is
    // below 255.
    const Case cases[] = {
        {"auto, neutral, opaque source: copy", 0, 255, 0x808080, false, sdSpanCopy, kept, -1},
        {"auto, neutral, source with alpha: blend", 0, 255, 0x808080, true, sdSpanBlend, kept, -1},
        {"auto, neutral, opaque, alpha 100", 0, 100, 0x808080, false, sdSpanCopyConst, kept, 100},
        {"auto, neutral, with alpha, alpha 100", 0, 100, 0x808080, true, sdSpanBlendConst, kept, 100},
        {"auto, coloured: tint at full alpha", 0, 255, 0x4080FF, false, sdSpanColorTint, 0x4080FF, 255},
        {"auto, coloured, alpha 7: tint", 0, 7, 0x4080FF, true, sdSpanColorTint, 0x4080FF, 7},
        {"copy", 1, 255, 0x808080, true, sdSpanCopy, kept, -1},
        {"copy, alpha 9", 1, 9, 0, true, sdSpanCopyConst, kept, 9},
        {"add", 2, 255, 0, true, sdSpanAdd, kept, -1},
        {"add, alpha 128", 2, 128, 0, true, sdSpanAddConst, kept, 128},
        {"multiply", 3, 255, 0, true, sdSpanMultiply, kept, -1},
        {"multiply, alpha 1", 3, 1, 0, true, sdSpanMultiplyConst, kept, 1},
        {"screen", 4, 255, 0, true, sdSpanScreen, kept, -1},
        {"screen, alpha 254", 4, 254, 0, true, sdSpanScreenConst, kept, 254},
        {"colour mask", 5, 255, 0xAABBCC, true, sdSpanColorMask, 0xFFAABBCC, -1},
        {"colour mask, alpha 40", 5, 40, 0xFFAABBCC, true, sdSpanColorMask, 0x28AABBCC, 40},
        {"only the low byte of alpha counts", 2, 0x1FF, 0, true, sdSpanAdd, kept, -1},
        {"unknown mode copies", 77, 255, 0, true, sdSpanCopy, kept, -1},
        {"unknown mode with alpha copies by alpha", 77, 50, 0, true, sdSpanCopy, kept, 50},
        {"negative mode copies", -3, 255, 0, true, sdSpanCopy, kept, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdImage target, source;
        // Both fields start with recognisable values, so a selection that writes alpha when it
        // should not is noticed.
        target.color = kept;
        target.alpha = 33;
        source.flags = c.sourceHasAlpha ? sdImageHasAlpha : 0;
        EXPECT_EQ(sdSelectBlitSpan(target, source, c.mode, c.alpha, c.color), c.span);
        if (c.span == sdSpanColorMask || c.span == sdSpanColorTint) {
            EXPECT_EQ(target.color, c.targetColor);
        }
        EXPECT_EQ(target.alpha, c.targetAlpha < 0 ? 33 : c.targetAlpha);
    }
}

// A fill has no constant alpha of its own in the spans, so selection must work it into the colour.
// Add scales the channels, blend and screen put alpha into the top byte, and multiply ignores it.
TEST(DrawSpanSelection, FillModesWeighTheColourByAlpha)
{
    struct Case {
        int32_t mode, alpha;
        uint32_t color;
        int32_t span;
        uint32_t targetColor;
    };
    // In the second row 255, 128 and 1 at alpha 128 become 127, 64 and 0, hence 0x7F4000. At alpha
    // 255 the colour must pass unscaled, since multiplying by 255 and shifting by 8 would turn
    // 0x10 into 0x0F. In the blend row 200 is 0xC8 in the top byte.
    const Case cases[] = {
        {2, 255, 0x102030, sdFillAdd, 0x102030},
        {2, 128, 0xFF8001, sdFillAdd, 0x7F4000},
        {3, 10, 0x102030, sdFillMultiply, 0x102030},
        {4, 10, 0x102030, sdFillScreen, 0x0A102030},
        {0, 255, 0x102030, sdFillCopy, 0x102030},
        {1, 200, 0x102030, sdFillBlend, 0xC8102030},
        {9, 0x1FF, 0x102030, sdFillCopy, 0x102030},
    };
    for (const Case& c : cases) {
        // Mode and alpha are joined into one number for the failure message: mode 2 with alpha 128
        // shows as 2128.
        SCOPED_TRACE(c.mode * 1000 + c.alpha);
        sdImage target;
        EXPECT_EQ(sdSelectFillSpan(target, c.mode, c.alpha, c.color), c.span);
        EXPECT_EQ(target.color, c.targetColor);
    }
}

// ---- spans on the Part's own examples

TEST(DrawSpans, FixedExamplesOfTheFormulas)
{
    struct Case {
        const char* what;
        int span;
        uint32_t d, s;
        int32_t A;
        uint32_t C;
        uint32_t expected;
    };
    // The expected words are written out by hand, so they also guard the reference formulas. In
    // the row for blending by alpha 255, red goes from 0x12 to 18 + floor(153 * 255 / 256) = 170 =
    // 0xAA, and the alpha byte ends at 0. In the multiply row 0x80 * 255 >> 8 is 0x7F.
    const Case cases[] = {
        {"screen white over black: r 255, g 254, b 253", sdSpanScreen, 0xFF000000, 0xFFFFFFFF, 255, 0, 0xFFFFFEFD},
        {"add-const rounds blue up, green and red down", sdSpanAddConst, 0, 0x00010101, 128, 0, 0x00000001},
        {"blend by alpha 0 keeps colour, clears alpha", sdSpanBlend, 0xFF123456, 0x00ABCDEF, 255, 0, 0x00123456},
        {"blend by alpha 255", sdSpanBlend, 0xFF123456, 0xFFABCDEF, 255, 0, 0x00AACCEE},
        {"copy takes the whole word", sdSpanCopy, 0xFF123456, 0x01ABCDEF, 255, 0, 0x01ABCDEF},
        {"copy-const at alpha 0 keeps colour", sdSpanCopyConst, 0xFF123456, 0xFFABCDEF, 0, 0, 0x00123456},
        {"add saturates", sdSpanAdd, 0xFF80FF01, 0x00800101, 255, 0, 0x00FFFF02},
        {"multiply by white nearly keeps", sdSpanMultiply, 0x00FF8040, 0x7FFFFFFF, 255, 0, 0x7FFE7F3F},
        {"tint 0x808080 blends the source as it is", sdSpanColorTint, 0, 0xFF9A4C21, 255, 0x808080, 0x00984B20},
        {"tint 0xFFFFFF nearly doubles, saturating", sdSpanColorTint, 0, 0xFF9A4C21, 255, 0xFFFFFF, 0x00FD9540},
        {"colour mask paints the colour through the source alpha", sdSpanColorMask, 0, 0xFF000000, 255, 0xFF3366CC, 0x003265CA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The reference formula is held against the constant first, so a failure tells whether the
        // oracle or a span is off.
        EXPECT_EQ(blitRef(c.span, c.d, c.s, c.A, c.C), c.expected) << "oracle";
        for (sdLanes lanes : {sdLanes::Scalar, sdLanes::Vector}) {
            sdImage t;
            t.alpha = c.A;
            t.color = c.C;
            // Five pixels so the vector lanes take four at once and the tail one.
            uint32_t d[5] = {c.d, c.d, c.d, c.d, c.d};
            const uint32_t s[5] = {c.s, c.s, c.s, c.s, c.s};
            sdSpans(lanes).blit[c.span](t, d, s, 5);
            for (uint32_t p : d)
                EXPECT_EQ(p, c.expected) << std::hex << p;
        }
    }
}

// At colour 0x808080 the tint computes sc * 128 >> 7 = sc, so both spans reduce to a blend
// weighted by (A * sa) >> 8 and must agree exactly. The 37 pixels are nine groups of four and one
// left over.
TEST(DrawSpans, TintByTheNeutralColourIsTheWeightedBlend)
{
    std::mt19937 rng(5);
    for (int32_t A : {255, 200, 1}) {
        sdImage t;
        t.alpha = A;
        t.color = 0x808080;
        std::vector<uint32_t> src(37), tinted(37), blended;
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = rng();
            tinted[i] = rng();
        }
        // Copied only after tinted has its random pixels, so that both spans start from the same
        // target.
        blended = tinted;
        sdSpans().blit[sdSpanColorTint](t, tinted.data(), src.data(), 37);
        sdSpans().blit[sdSpanBlendConst](t, blended.data(), src.data(), 37);
        EXPECT_EQ(tinted, blended) << A;
    }
}

// ---- every blend mode through sdBitmap::blit: unscaled and scaled drivers, clipped on all sides

struct Placement {
    const char* what;
    // Equal sizes select the one-to-one driver and different sizes the stepping one; the test data
    // and sourceFor both rely on that.
    sdRect target, source;
};

// The source pixel the driver must read for target pixel (px, py); false when the pixel is
// outside the target rectangle or the clip.
bool sourceFor(const sdImage& t, const Placement& p, int px, int py, int& sx, int& sy)
{
    // Works in pixels on the clamped rectangles and writes sx and sy only when it returns true.
    const sdRect& r = p.target;
    const sdRect& s = p.source;
    if (px < std::max(r.x, t.clipX0) || px >= std::min(r.x + r.w, t.clipX1) || py < std::max(r.y, t.clipY0) ||
        py >= std::min(r.y + r.h, t.clipY1))
        return false;
    if (r.w == s.w && r.h == s.h) {
        sx = s.x + px - r.x;
        sy = s.y + py - r.y;
        return true;
    }
    // 16.16 stepping from the first visible column and row.
    const int64_t dx = (int64_t(s.w) << 16) / r.w, dy = (int64_t(s.h) << 16) / r.h;
    // The step is truncated to 16 fraction bits and must not be replaced by an exact ratio. Going
    // from 32 to 48 pixels, the step is 43690; with the target at x = -4, pixel 5 lies at 9 *
    // 43690 = 393210, just below 6 * 65536, and so reads column 5, although 9 * 2 / 3 is 6.
    const int x0 = std::max(r.x, t.clipX0), y0 = std::max(r.y, t.clipY0);
    const int64_t fx = (int64_t(s.x) << 16) + int64_t(x0 - r.x) * dx + int64_t(px - x0) * dx;
    const int64_t fy = (int64_t(s.y) << 16) + int64_t(y0 - r.y) * dy + int64_t(py - y0) * dy;
    sx = int(fx >> 16);
    sy = int(fy >> 16);
    return true;
}

// Runs each mode over each placement on a fresh target, so blends do not build up, and predicts
// all 1200 pixels, including those that must stay as they were.
TEST(DrawBlit, EveryModeUnscaledAndScaledWithClippingOnEverySide)
{
    struct Mode {
        int32_t mode, alpha;
        uint32_t color;
        bool hasAlpha;
        int span;
    };
    // Each row names the span that the mode, alpha, colour and alpha flag should lead to. The
    // colour 0x808080 + 1 differs from neutral by one step in blue, which must already choose the
    // tint.
    const Mode modes[] = {
        {sdBlendAuto, 255, 0x808080, false, sdSpanCopy},       {sdBlendAuto, 255, 0x808080, true, sdSpanBlend},
        {sdBlendAuto, 77, 0x808080, false, sdSpanCopyConst},   {sdBlendAuto, 77, 0x808080, true, sdSpanBlendConst},
        {sdBlendAuto, 255, 0x20C0FF, true, sdSpanColorTint},   {sdBlendAuto, 200, 0x808080 + 1, true, sdSpanColorTint},
        {sdBlendCopy, 255, 0, true, sdSpanCopy},               {sdBlendCopy, 1, 0, true, sdSpanCopyConst},
        {sdBlendAdd, 255, 0, true, sdSpanAdd},                 {sdBlendAdd, 128, 0, true, sdSpanAddConst},
        {sdBlendMultiply, 255, 0, true, sdSpanMultiply},       {sdBlendMultiply, 254, 0, true, sdSpanMultiplyConst},
        {sdBlendScreen, 255, 0, true, sdSpanScreen},           {sdBlendScreen, 100, 0, true, sdSpanScreenConst},
        {sdBlendColorMask, 255, 0x3366CC, true, sdSpanColorMask}, {sdBlendColorMask, 90, 0x3366CC, true, sdSpanColorMask},
    };
    // The target is 40 x 30 with clip (5, 4)-(33, 25); every placement crosses the clip.
    const Placement placements[] = {
        {"unscaled over all four clip edges", {-3, -2, 45, 34}, {1, 2, 45, 34}},
        {"unscaled inside", {8, 9, 10, 7}, {3, 4, 10, 7}},
        {"unscaled cut by the source's right and bottom", {2, 1, 40, 40}, {20, 25, 40, 40}},
        {"enlarged 3/2 over all edges", {-4, -3, 48, 36}, {0, 0, 32, 24}},
        {"reduced by 2 over left and top", {1, 0, 20, 15}, {2, 1, 40, 30}},
        {"stretched in x only", {6, 5, 30, 10}, {4, 2, 7, 10}},
        {"stretched in y only past the right", {30, 3, 9, 27}, {10, 10, 9, 5}},
    };
    sdBitmap source;
    ASSERT_TRUE(source.create(50, 40, 0));
    fillPattern(source, 1);
    for (const Mode& m : modes) {
        // Only the flag changes between modes, not the pixels. With the flag off, auto mode copies
        // or mixes the source as opaque although its pixels still hold mixed alpha bytes.
        source.image->flags = (source.image->flags & ~sdImageHasAlpha) | (m.hasAlpha ? sdImageHasAlpha : 0);
        for (const Placement& p : placements) {
            SCOPED_TRACE(std::string(p.what) + ", mode " + std::to_string(m.mode) + " alpha " +
                         std::to_string(m.alpha) + " span " + std::to_string(m.span));
            sdBitmap target;
            ASSERT_TRUE(target.create(40, 30, sdImageHasAlpha));
            fillPattern(target, 2);
            setClip(target, 5, 4, 33, 25);
            const std::vector<uint32_t> before = snapshot(target);
            target.blit(source, p.target, p.source, m.mode, m.alpha, m.color);
            // Clamp the source rectangle as the drivers do before predicting.
            Placement clamped = p;
            // The source bitmap is 50 by 40, so {20, 25, 40, 40} shrinks to 30 by 15. Only the
            // right and bottom need care, because no placement here starts at a negative source
            // position.
            sdRect& s = clamped.source;
            s.w = std::min(s.w, 50 - s.x);
            s.h = std::min(s.h, 40 - s.y);
            // An unscaled blit must stay one to one after the cut, so the target shrinks with the
            // source. If it kept its size, sourceFor would take the stepping path and predict a
            // stretch.
            if (p.target.w == p.source.w && p.target.h == p.source.h) {
                clamped.target.w = s.w;
                clamped.target.h = s.h;
            }
            int wrong = 0;
            for (int y = 0; y < 30; ++y)
                for (int x = 0; x < 40; ++x) {
                    int sx = 0, sy = 0;
                    const uint32_t d = before[y * 40 + x];
                    // Selection moves the constant alpha into the top byte of the colour for the
                    // colour mask, so the reference gets the same combined word; the other spans
                    // see the plain colour.
                    const uint32_t expected = sourceFor(*target.image, clamped, x, y, sx, sy)
                        ? blitRef(m.span, d, at(source, sx, sy), m.alpha, m.span == sdSpanColorMask
                                  ? (uint32_t(m.alpha) << 24 | m.color) : m.color)
                        : d;
                    // The count rises only on a mismatch, because && stops before it otherwise.
                    // Just the first three wrong pixels are printed, and the check after the loops
                    // still reports the total.
                    if (at(target, x, y) != expected && ++wrong <= 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << at(target, x, y)
                                      << " expected " << expected;
                }
            EXPECT_EQ(wrong, 0);
        }
    }
}

// Calls resamplePixels directly, so the rectangles are pixels and no mode or scale takes part. The
// bilinear span replaces the whole target word, which is why the prediction uses the old pixel
// only outside the drawn area.
TEST(DrawBlit, BilinearDriverWithClippingOnEverySide)
{
    sdBitmap source;
    ASSERT_TRUE(source.create(20, 16, sdImageHasAlpha));
    fillPattern(source, 3);
    const struct {
        const char* what;
        sdRect target, source;
    } cases[] = {
        {"enlarged across all clip edges", {-5, -4, 50, 40}, {2, 1, 13, 11}},
        {"reduced", {6, 5, 9, 7}, {0, 0, 20, 16}},
        {"to one row and column", {10, 10, 1, 1}, {0, 0, 20, 16}},
        {"from one source column", {7, 6, 20, 12}, {19, 0, 1, 16}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sdBitmap target;
        ASSERT_TRUE(target.create(40, 30, 0));
        fillPattern(target, 4);
        setClip(target, 3, 2, 31, 27);
        const std::vector<uint32_t> before = snapshot(target);
        const sdRect& r = c.target;
        const sdRect& s = c.source;
        // The 20 after the pixel pointer is the source row length in pixels and must match the
        // width given to create.
        target.image->resamplePixels(r.x, r.y, r.w, r.h, source.image->pixels, 20, s.x, s.y, s.w, s.h,
                                     sdSpans().bilinear);
        const int64_t dx = (int64_t(s.w) << 16) / r.w, dy = (int64_t(s.h) << 16) / r.h;
        int wrong = 0;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                uint32_t expected = before[y * 40 + x];
                const bool inside = x >= std::max(r.x, 3) && x < std::min(r.x + r.w, 31) && y >= std::max(r.y, 2) &&
                                    y < std::min(r.y + r.h, 27);
                if (inside) {
                    // fx counts from the left edge of the source rectangle while fy already
                    // includes s.y, so s.x is added later when reading and s.y is not.
                    const int64_t fx = int64_t(x - r.x) * dx, fy = (int64_t(s.y) << 16) + int64_t(y - r.y) * dy;
                    const int i = int(fx >> 16), row = int(fy >> 16);
                    // The right neighbour stops at the last column of the rectangle, not of the
                    // bitmap. In the one-column case s.w is 1, so i and j are both 0 and the mix
                    // has no effect along x.
                    const int j = std::min(i + 1, s.w - 1);
                    // The row below is left out when its weight is zero or when the rectangle
                    // ends. Reading row + 1 on the last row of a rectangle that reaches the bottom
                    // would leave the bitmap.
                    const int row1 = ((fy & 0xFFFF) == 0 || row >= s.y + s.h - 1) ? row : row + 1;
                    expected = bilinearRef(at(source, s.x + i, row), at(source, s.x + j, row),
                                           at(source, s.x + i, row1), at(source, s.x + j, row1),
                                           int32_t(fx & 0xFFFF), int32_t(fy & 0xFFFF));
                }
                if (at(target, x, y) != expected && ++wrong <= 3)
                    ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << at(target, x, y)
                                  << " expected " << expected;
            }
        EXPECT_EQ(wrong, 0);
    }
}

// Bypasses span selection: the colour is stored in the image record, where fill spans read it, and
// fillRows gets a rectangle larger than the bitmap on all sides. The clip leaves row 1 and columns
// 2 to 20, which is 19 pixels, so groups of four and a tail both run.
TEST(DrawBlit, FillSpansMatchTheirFormulas)
{
    const uint32_t colours[] = {0x00000000, 0xFFFFFFFF, 0x80102030, 0x01FEFDFC, 0xC8808080};
    for (int span = 0; span < sdFillSpanCount; ++span)
        for (uint32_t c : colours) {
            SCOPED_TRACE(std::to_string(span) + " colour " + std::to_string(c));
            sdBitmap target;
            ASSERT_TRUE(target.create(23, 3, 0));
            fillPattern(target, 5);
            setClip(target, 2, 1, 21, 2);
            const std::vector<uint32_t> before = snapshot(target);
            target.image->color = c;
            target.image->fillRows(-4, -1, 40, 9, sdSpans().fill[span]);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 23; ++x) {
                    const uint32_t d = before[y * 23 + x];
                    const bool inside = x >= 2 && x < 21 && y == 1;
                    EXPECT_EQ(at(target, x, y), inside ? fillRef(span, d, c) : d) << x << "," << y;
                }
        }
}

// ---- vector lanes give the scalar bits

TEST(DrawLanes, VectorSpansEqualScalarSpans)
{
    if (!sdHasVectorLanes())
        GTEST_SKIP() << "no vector lanes on this processor";
    // Scalar spans are the reference here. The other tests tie them to the formulas, and this one
    // needs no formula of its own, so it can vary alpha, colour, length and step widely.
    const sdSpanTable& scalar = sdSpans(sdLanes::Scalar);
    const sdSpanTable& vector = sdSpans(sdLanes::Vector);
    std::mt19937 rng(7);
    const int32_t alphas[] = {0, 1, 2, 127, 128, 129, 254, 255};
    const uint32_t colours[] = {0, 0xFFFFFFFF, 0x808080, 0x80FF7F01, 0x01020304, 0xFFFFFF};
    std::vector<uint32_t> src(300), d0(300), d1(300);
    for (int32_t A : alphas)
        for (uint32_t C : colours)
            for (int count : {0, 1, 3, 4, 5, 8, 63, 257}) {
                for (size_t i = 0; i < src.size(); ++i) {
                    src[i] = rng();
                    d0[i] = d1[i] = rng();
                    // Random alpha bytes seldom hit the ends of the range, so every third pixel is
                    // forced there: alpha 0 at even indexes such as 0 and 6, alpha 255 at odd ones
                    // such as 3 and 9.
                    if (i % 3 == 0)
                        src[i] = (src[i] & 0x00FFFFFF) | (i % 2 ? 0xFF000000 : 0);
                }
                sdImage t;
                t.alpha = A;
                t.color = C;
                // A 16.16 step from 0 up to just under three source pixels per target pixel, so
                // columns are repeated as well as skipped.
                const int32_t dx = int32_t(rng() % 0x30000);
                for (int k = 0; k < sdBlitSpanCount; ++k) {
                    SCOPED_TRACE("span " + std::to_string(k) + " A " + std::to_string(A) + " C " +
                                 std::to_string(C) + " count " + std::to_string(count));
                    // Each span gets new copies of the same target pixels. The whole vectors of
                    // 300 are compared, so a write past count by only one of the two spans is
                    // caught as well.
                    std::vector<uint32_t> a = d0, b = d1;
                    scalar.blit[k](t, a.data(), src.data(), count);
                    vector.blit[k](t, b.data(), src.data(), count);
                    ASSERT_EQ(a, b) << "unscaled";
                    a = d0;
                    b = d1;
                    // Start at 0.5 and step so that the last read stays inside src.
                    const int32_t step = count > 1 ? std::min<int32_t>(dx, int32_t((int64_t(299) << 16) / count)) : dx;
                    // With count 257 the step is at most 299/257, about 1.163, so the last read is
                    // near 0.5 + 256 * 1.163 = 298.3, inside the 300 source pixels. A count of 0
                    // or 1 needs no cap, since no stepped position is read.
                    scalar.scaled[k](t, a.data(), src.data(), count, 0x8000, step);
                    vector.scaled[k](t, b.data(), src.data(), count, 0x8000, step);
                    ASSERT_EQ(a, b) << "scaled";
                }
                for (int k = 0; k < sdFillSpanCount; ++k) {
                    SCOPED_TRACE("fill " + std::to_string(k));
                    std::vector<uint32_t> a = d0, b = d1;
                    // Fill spans take their weight from the top byte of the colour. The word is
                    // built from C each time, so what an earlier span left in t does not matter.
                    t.color = C | uint32_t(A) << 24;
                    scalar.fill[k](t, a.data(), count);
                    vector.fill[k](t, b.data(), count);
                    ASSERT_EQ(a, b);
                }
            }
}

// Feeds both bilinear spans the same two rows, start, step and vertical fraction for 200 rounds of
// random length, and expects the same words.
TEST(DrawLanes, VectorBilinearEqualsScalarBilinear)
{
    if (!sdHasVectorLanes())
        GTEST_SKIP() << "no vector lanes on this processor";
    std::mt19937 rng(11);
    std::vector<uint32_t> row0(300), row1(300);
    // Extreme bytes next to each other give the largest differences.
    const uint32_t words[] = {0x00000000, 0xFFFFFFFF, 0xFF00FF00, 0x00FF00FF, 0x80808080, 0x7F7F7F7F};
    for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < row0.size(); ++i) {
            // Even rounds fill the upper row with the extreme words and rounds divisible by three
            // fill the lower one, so both rows are extreme in every sixth round.
            row0[i] = round % 2 ? rng() : words[rng() % 6];
            row1[i] = round % 3 ? rng() : words[rng() % 6];
        }
        const int count = int(rng() % 257);
        const int32_t lastColumn = 299;
        // Keeps the reads inside the rows. The start is below 1.0 and the step below 299/count, so
        // at count 256 the last position stays under 1 + 255 * 299/256 = 298.9; its left column is
        // at most 298 and the neighbour at most 299.
        const int32_t dx = count > 1 ? int32_t(rng() % ((int64_t(299) << 16) / count)) : int32_t(rng() % 0x30000);
        const int32_t x = int32_t(rng() % 0x10000);
        // The first two rounds pin the ends of the fraction, 0 and 0xFFFF, which random numbers
        // would rarely produce.
        const int32_t fy = round == 0 ? 0 : round == 1 ? 0xFFFF : int32_t(rng() % 0x10000);
        // The two outputs start with different values, so a pixel below count that neither span
        // writes also fails the comparison.
        std::vector<uint32_t> a(300, 1), b(300, 2);
        sdSpans(sdLanes::Scalar).bilinear(a.data(), row0.data(), row1.data(), count, x, dx, fy, lastColumn);
        sdSpans(sdLanes::Vector).bilinear(b.data(), row0.data(), row1.data(), count, x, dx, fy, lastColumn);
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + count, b.begin())) << "round " << round;
    }
}

// Every (source, target, weight) byte triple through the two vector formulas whose 16-bit
// forms are derived: the weighted mix and screen.
TEST(DrawLanes, BlendAndScreenEqualTheFormulaForEveryByteTriple)
{
    if (!sdHasVectorLanes())
        GTEST_SKIP() << "no vector lanes on this processor";
    // The 65536 entries hold each pair of a source and a target byte once; the loop over alpha
    // completes the triples, 16,777,216 for each span.
    std::vector<uint32_t> src(65536), dst(65536), expected(65536);
    sdImage t;
    for (int span : {int(sdSpanBlend), int(sdSpanScreen)})
        for (uint32_t a = 0; a < 256; ++a) {
            for (uint32_t i = 0; i < 65536; ++i) {
                const uint32_t s = i >> 8, d = i & 0xFF;
                // Multiplying by 0x010101 repeats the byte in blue, green and red, so each channel
                // passes through all the triples. This matters for screen, whose channels round
                // differently.
                src[i] = a << 24 | s * 0x010101;
                dst[i] = 0xFF000000 | d * 0x010101;
                expected[i] = blitRef(span, dst[i], src[i], 255, 0);
            }
            // The span overwrites dst, so dst has to be rebuilt for each alpha. The length is a
            // multiple of four, so no pixel is left to a tail.
            sdSpans(sdLanes::Vector).blit[span](t, dst.data(), src.data(), 65536);
            ASSERT_EQ(dst, expected) << "span " << span << " alpha " << a;
        }
}

// ---- bad input draws nothing or what fits

TEST(DrawBadInput, BlitsWithBadRectanglesOrSourcesChangeNothingOutsideTheClip)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    sdBitmap source;
    ASSERT_TRUE(source.create(16, 12, sdImageHasAlpha));
    fillPattern(source, 8);
    // Three odd bitmaps: empty never gets an image, zero has an image without pixels, and tiny has
    // a single pixel. The first two serve as sources in the table and as targets at the end.
    sdBitmap empty, zero, tiny;
    ASSERT_TRUE(zero.create(0, 0, 0));
    ASSERT_TRUE(tiny.create(1, 1, 0));
    fillPattern(tiny, 9);
    struct Case {
        const char* what;
        const sdBitmap* source;
        sdRect target, src;
        // False demands that the clip area stays unchanged. True only permits a change and does
        // not demand one.
        bool drawsSomething;
    };
    // The extreme rows aim at 32-bit overflow. kMin + kMax is -1, so that target ends left of and
    // above the clip, while kMax + kMax does not fit in 32 bits and must not wrap into view.
    const Case cases[] = {
        {"empty target", &source, {5, 5, 0, 0}, {0, 0, 0, 0}, false},
        {"negative target size", &source, {10, 10, -5, -5}, {0, 0, 4, 4}, false},
        {"negative source size, stretched", &source, {5, 5, 4, 4}, {0, 0, -4, -4}, false},
        {"left of the clip", &source, {-20, 5, 16, 12}, {0, 0, 16, 12}, false},
        {"right of the clip", &source, {24, 5, 16, 12}, {0, 0, 16, 12}, false},
        {"above the clip", &source, {5, -20, 16, 12}, {0, 0, 16, 12}, false},
        {"below the clip", &source, {5, 20, 16, 12}, {0, 0, 16, 12}, false},
        {"source rectangle right of the source", &source, {0, 0, 8, 8}, {100, 0, 8, 8}, false},
        {"source rectangle below the source", &source, {0, 0, 8, 8}, {0, 50, 8, 8}, false},
        {"source rectangle left of the source, stretched", &source, {0, 0, 30, 20}, {-40, 0, 8, 8}, true},
        {"source without image", &empty, {0, 0, 8, 8}, {0, 0, 8, 8}, false},
        {"0 x 0 source", &zero, {0, 0, 8, 8}, {0, 0, 8, 8}, false},
        {"extreme target corner", &source, {kMin, kMin, kMax, kMax}, {0, 0, 16, 12}, false},
        {"extreme far corner", &source, {kMax, kMax, kMax, kMax}, {0, 0, 16, 12}, false},
        {"extreme stretch of one pixel", &tiny, {kMin, kMin, kMax, kMax}, {0, 0, 1, 1}, false},
        {"huge stretch over everything", &tiny, {-1000000000, -1000000000, 2000000000, 2000000000}, {0, 0, 1, 1}, true},
        {"huge source rectangle", &source, {0, 0, 30, 20}, {kMin, kMin, kMax, kMax}, true},
    };
    for (const Case& c : cases)
        for (int32_t mode : {0, 1, 3, 4, 5}) {
            SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
            sdBitmap target;
            ASSERT_TRUE(target.create(24, 20, 0));
            fillPattern(target, 10);
            setClip(target, 2, 3, 20, 18);
            const std::vector<uint32_t> before = snapshot(target);
            // Both calls draw on the same target and are judged together, so a stray pixel from
            // either one fails the case; the trace does not say which.
            target.blit(*c.source, c.target, c.src, mode, 200, 0x808080);
            target.blitNineSlice(*c.source, c.target, c.src, mode, 200, 0x808080);
            bool changedInside = false;
            for (int y = 0; y < 20; ++y)
                for (int x = 0; x < 24; ++x) {
                    const bool inClip = x >= 2 && x < 20 && y >= 3 && y < 18;
                    if (!inClip) {
                        EXPECT_EQ(at(target, x, y), before[y * 24 + x]) << x << "," << y;
                    } else if (at(target, x, y) != before[y * 24 + x])
                        changedInside = true;
                }
            if (!c.drawsSomething) {
                EXPECT_FALSE(changedInside);
            }
        }
    // A target without image, or 0 x 0, draws nothing and does not crash.
    for (sdBitmap* t : {&empty, &zero}) {
        t->blit(source, {0, 0, 8, 8}, {0, 0, 8, 8}, 0, 255, 0x808080);
        t->blitNineSlice(source, {0, 0, 8, 8}, {0, 0, 16, 12}, 0, 255, 0x808080);
        t->fillRect({0, 0, 8, 8}, 0xFF, 1, 255);
        t->fillGradient({0, 0, 8, 8}, 0xFF, 1, 0, 255);
        t->frameRect({0, 0, 8, 8}, 2, 0xFF, 1, 255);
        t->drawPixelLine(0, 0, 8, 8, 0xFF, 1);
        t->clearRect({0, 0, 8, 8}, 0xFF);
        t->adjustColor(-1, 1, 0, 1, 1, 1, 0, 0, 0);
        t->halveResolution();
    }
    // None of the calls may give the empty bitmap an image or the 0 x 0 one a size.
    EXPECT_EQ(empty.image, nullptr);
    EXPECT_EQ(zero.getWidth(), 0);
}

// Expects unusable scales to become 1.0, stored as 1024, and colour factors to be ignored or
// saturated instead of overflowing when they are turned into integers.
TEST(DrawBadInput, NonFiniteAndHugeNumbers)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    sdBitmap b;
    ASSERT_TRUE(b.create(8, 4, 0));
    // Even 0.0005 is refused: times 1024 it is about 0.5, less than one unit of the stored scale.
    for (float s : {nan, inf, -inf, 1e30f, -1e30f, 0.0f, -1.0f, 0.0005f}) {
        b.setScale(s);
        EXPECT_EQ(b.image->scaleFixed, 1024) << s;
    }
    // The largest pixel, 31 * 0x070503, has channels 217, 155 and 93, so no channel carries into
    // the next. Every pixel but the first has three non-zero channels.
    for (int i = 0; i < 32; ++i)
        b.image->pixels[i] = 0xFF000000 | uint32_t(i) * 0x070503;
    const std::vector<uint32_t> before = snapshot(b);
    // A non-finite factor is neutral; huge ones saturate the channels without overflow.
    b.adjustColor(nan, nan, nan, nan, nan, nan, nan, nan, nan);
    EXPECT_EQ(snapshot(b), before);
    // A huge factor drives each non-zero channel to 255. Pixel 0 is black, and a product with zero
    // stays zero, so the check starts at 1.
    b.adjustColor(0, 1e30f, 0, 1, 1, 1, 0, 0, 0);
    for (int i = 1; i < 32; ++i)
        EXPECT_EQ(b.image->pixels[i], 0xFFFFFFFF) << i;
    // Works on the white pixels left by the previous call. The huge negative third argument must
    // win over the huge positive first one and end in black with alpha kept.
    b.adjustColor(1e30f, 1, -1e30f, 1, 1, 1, 0, 0, 0);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(b.image->pixels[i], 0xFF000000) << i;
}

// Covers both resize paths with sizes that are empty, negative, very flat and too large. An empty
// size still leaves an image record behind, of width 0, so later calls can read its size.
TEST(DrawBadInput, ResizeToNothingToOneRowAndBeyondTheLimits)
{
    for (bool quality : {false, true}) {
        SCOPED_TRACE(quality);
        sdBitmap b;
        ASSERT_TRUE(b.create(64, 48, 0));
        fillPattern(b, 11);
        b.resize(0, 0, quality);
        ASSERT_NE(b.image, nullptr);
        EXPECT_EQ(b.getWidth(), 0);
        EXPECT_EQ(b.getHeight(), 0);
        b.resize(-5, 7, quality);
        EXPECT_EQ(b.getWidth(), 0);

        ASSERT_TRUE(b.create(64, 48, 0));
        fillPattern(b, 11);
        b.resize(20000, 1, quality);
        ASSERT_EQ(b.getWidth(), 20000);
        ASSERT_EQ(b.getHeight(), 1);
        // The first and last pixels come from the first and last source columns of row 0.
        sdBitmap again;
        // The resize replaced the pixels of b, so the same size and seed are used to build the
        // original once more.
        ASSERT_TRUE(again.create(64, 48, 0));
        fillPattern(again, 11);
        EXPECT_EQ(at(b, 0, 0), at(again, 0, 0));
        // Without quality the step is (64 << 16) / 20000 = 209, and 19999 * 209 >> 16 is 63, the
        // last source column.
        if (!quality) {
            EXPECT_EQ(at(b, 19999, 0), at(again, 63, 0));
        }

        // A size beyond the limits leaves the image as it was.
        b.resize(40000, 1, quality);
        EXPECT_EQ(b.getWidth(), 20000);
        // The width of 20000 was accepted above at height 1; with height 20000 it would need 400
        // million pixels and has to be refused without touching the image.
        b.resize(20000, 20000, quality);
        EXPECT_EQ(b.getWidth(), 20000);
        EXPECT_FALSE(sdBitmap().create(40000, 2, 0));
    }
}

// There is no pixel check, because finishing is the result. Walking tile by tile over two billion
// columns, or stepping by a tile width that comes out as zero for so small a source, would hang
// the test.
TEST(DrawBadInput, NineSliceOfATinySourceIntoAHugeTargetEnds)
{
    sdBitmap target;
    ASSERT_TRUE(target.create(64, 64, 0));
    for (int side : {1, 2, 3}) {
        sdBitmap source;
        ASSERT_TRUE(source.create(side, side, sdImageHasAlpha));
        fillPattern(source, 12);
        target.blitNineSlice(source, {-1000000000, -1000000000, 2000000000, 2000000000}, {0, 0, side, side}, 1,
                             255, 0x808080);
    }
    SUCCEED();
}

TEST(DrawBadInput, PixelLinesOutsideTheClipDrawNothing)
{
    sdBitmap b;
    ASSERT_TRUE(b.create(20, 20, 0));
    setClip(b, 2, 5, 18, 15);
    struct Line {
        int32_t x0, y0, x1, y1;
    };
    // The point (5, 5) lies inside the clip, yet it must draw nothing, because a line leaves out
    // its end pixel and here the end is the start.
    const Line lines[] = {
        {11, 34, 139, 34}, // horizontal below the clip
        {0, 2, 19, 2},     // horizontal above
        {0, 4, 19, 3},     // shallow, above
        {1, 0, 1, 19},     // vertical left of the clip
        {19, 0, 19, 19},   // vertical right of the clip
        {5, 5, 5, 5},      // a point
        {std::numeric_limits<int32_t>::min(), 0, std::numeric_limits<int32_t>::max(), 1}, // above, huge
    };
    // Each line is drawn in both directions, since swapping the ends must not let a pixel through.
    for (const Line& l : lines) {
        b.drawPixelLine(l.x0, l.y0, l.x1, l.y1, 0xFFFFFFFF, 1);
        b.drawPixelLine(l.x1, l.y1, l.x0, l.y0, 0xFFFFFFFF, 2);
    }
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(b.image->pixels[i], 0u) << i;
    // Extreme lines through the clip plot only inside it.
    b.drawPixelLine(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                    std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 0xFFFFFFFF, 1);
    b.drawPixelLine(-1000000, 9, 1000000, 11, 0xFFFFFFFF, 1);
    // Checks only the pixels outside the clip; how the extreme lines look inside it is left open.
    // Their length along x is 4294967295, more than a signed 32-bit difference can hold.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            if (x < 2 || x >= 18 || y < 5 || y >= 15) {
                EXPECT_EQ(at(b, x, y), 0u) << x << "," << y;
            }
}

// ---- whole-image operations

TEST(DrawImageOps, CreateReleaseScaleAndLogicalSize)
{
    sdBitmap b;
    EXPECT_EQ(b.getWidth(), 0);
    EXPECT_EQ(b.getLogicalWidth(), 0);
    EXPECT_EQ(b.getScale(), 1.0f);
    EXPECT_EQ(b.getPixels(), nullptr);
    b.setScale(2); // without image: nothing
    ASSERT_TRUE(b.create(200, 100, sdImageHasAlpha));
    // create adds the flags for heap storage and owned pixels to those asked for; release goes by
    // them when it decides what to free.
    EXPECT_EQ(b.image->flags, sdImageHasAlpha | sdImageOnHeap | sdImageOwnsPixels);
    EXPECT_EQ(b.image->clipX1, 200);
    EXPECT_EQ(b.image->clipY1, 100);
    EXPECT_EQ(at(b, 199, 99), 0u);
    b.setScale(2.0f);
    EXPECT_EQ(b.getLogicalWidth(), 100);
    EXPECT_EQ(b.getLogicalHeight(), 50);
    b.setScale(1.5f);
    // The scale is stored with 10 fraction bits: 1.5 * 1024 = 1536, which converts back to exactly
    // 1.5.
    EXPECT_EQ(b.image->scaleFixed, 1536);
    EXPECT_EQ(b.getScale(), 1.5f);
    b.release();
    EXPECT_EQ(b.image, nullptr);

    // An image record not made by the library is kept, its flags cleared.
    uint32_t pixels[4] = {};
    // Both the record and its pixels live on the stack and neither ownership flag is set, so
    // release may only detach the record from the bitmap, not free it.
    sdImage outside;
    outside.width = outside.height = 2;
    outside.pixels = pixels;
    outside.flags = sdImageHasAlpha;
    b.image = &outside;
    b.release();
    EXPECT_EQ(outside.flags, 0);
    EXPECT_EQ(b.image, nullptr);
}

TEST(DrawImageOps, BlitScalesEachRectangleByItsOwnImage)
{
    sdBitmap source;
    ASSERT_TRUE(source.create(8, 8, 0));
    // Each pixel holds its own index, y * 8 + x, so a wrong column or row shows in the value.
    for (int i = 0; i < 64; ++i)
        source.image->pixels[i] = 0xFF000000 | uint32_t(i);
    // Equal logical rectangles, source at scale 2: the 8 source pixels shrink into 4.
    sdBitmap target;
    ASSERT_TRUE(target.create(8, 8, 0));
    // The source rectangle of 4 x 4 logical units now covers 8 x 8 pixels, while the target at
    // scale 1 still covers 4 x 4. Column x therefore reads column 2 * x.
    source.setScale(2);
    target.blit(source, {0, 0, 4, 4}, {0, 0, 4, 4}, sdBlendCopy, 255, 0x808080);
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(at(target, x, 0), at(source, 2 * x, 0)) << x;
    EXPECT_EQ(at(target, 4, 0), 0u);
    // Both at scale 2: equal pixel sizes copy exactly.
    target.setScale(2);
    target.blit(source, {0, 0, 4, 4}, {0, 0, 4, 4}, sdBlendCopy, 255, 0x808080);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(at(target, x, y), at(source, x, y));
    // drawBitmap of a source without alpha in auto mode copies the word, alpha byte included.
    sdBitmap plain;
    ASSERT_TRUE(plain.create(4, 4, 0));
    // Index 5 is pixel (1, 1) in a bitmap four pixels wide. Its alpha byte 0x12 does not make the
    // source transparent, because the flag in the image record decides.
    plain.image->pixels[5] = 0x12345678;
    sdBitmap onto;
    ASSERT_TRUE(onto.create(4, 4, 0));
    onto.drawBitmap(plain, 0, 0, sdBlendAuto, 255, 0x808080);
    EXPECT_EQ(at(onto, 1, 1), 0x12345678u);
}

TEST(DrawImageOps, StretchLeftOfTheClipStartsAtTheSteppedColumn)
{
    sdBitmap source;
    ASSERT_TRUE(source.create(10, 1, 0));
    for (int i = 0; i < 10; ++i)
        source.image->pixels[i] = uint32_t(i);
    sdBitmap target;
    ASSERT_TRUE(target.create(20, 1, 0));
    setClip(target, 5, 0, 20, 1);
    // 20 target pixels from 10 source pixels: step 0.5; pixel 5 reads column 2, not 0.
    target.blit(source, {0, 0, 20, 1}, {0, 0, 10, 1}, sdBlendCopy, 255, 0x808080);
    EXPECT_EQ(at(target, 4, 0), 0u);
    // The halves step cleanly here: pixel 5 reads column 2 and pixel 19 reads column 9.
    for (int x = 5; x < 20; ++x)
        EXPECT_EQ(at(target, x, 0), uint32_t(x / 2)) << x;
}

// Source pixels that name their own position: 0xFF000000 | x << 8 | y.
void positionPattern(sdBitmap& b)
{
    // Width and height must stay at 256 or below, or x would run into the red byte and y into the
    // green one.
    for (int y = 0; y < b.getHeight(); ++y)
        for (int x = 0; x < b.getWidth(); ++x)
            at(b, x, y) = 0xFF000000 | uint32_t(x) << 8 | uint32_t(y);
}

// Builds the expected source column and row for each target pixel separately, which works because
// corners and edges are placed independently along x and y.
TEST(DrawImageOps, NineSliceCornersEdgeTilesAndFlatCentre)
{
    sdBitmap source;
    ASSERT_TRUE(source.create(24, 24, 0));
    positionPattern(source);
    struct Case {
        int W, H;
        // source column (row) for each target column (row)
        std::function<int(int)> col, row;
        bool centre;
    };
    // Maps a target position to a source position: the first 8 map to themselves, the last 8 to
    // 16..23, and those between repeat 8..15. For size 100, position 92 starts the right corner at
    // 16, while position 91 gives 8 + 83 % 8 = 11, so the last tile is cut off there.
    auto tiled = [](int size) {
        return [size](int t) { return t < 8 ? t : t >= size - 8 ? 16 + t - (size - 8) : 8 + (t - 8) % 8; };
    };
    const Case cases[] = {
        {100, 60, tiled(100), tiled(60), true},
        // 10 wide: corners 5 (left part) and 5 (right part); 11 high: 6 on top, 5 below.
        {10, 11, [](int t) { return t < 5 ? t : 19 + (t - 5); }, [](int t) { return t < 6 ? t : 19 + (t - 6); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.W);
        // Leaves a border of two pixels around the drawn area; it must stay 0.
        sdBitmap target;
        ASSERT_TRUE(target.create(c.W + 4, c.H + 4, 0));
        target.blitNineSlice(source, {2, 2, c.W, c.H}, {0, 0, 24, 24}, sdBlendCopy, 255, 0x808080);
        for (int y = 0; y < c.H + 4; ++y)
            for (int x = 0; x < c.W + 4; ++x) {
                const int tx = x - 2, ty = y - 2;
                uint32_t expected = 0;
                if (tx >= 0 && ty >= 0 && tx < c.W && ty < c.H) {
                    const bool inCentre = tx >= 8 && tx < c.W - 8 && ty >= 8 && ty < c.H - 8;
                    // The centre is the colour of source pixel (8, 8) without its alpha.
                    expected = inCentre && c.centre ? 0x00000808u
                                                     : 0xFF000000 | uint32_t(c.col(tx)) << 8 | uint32_t(c.row(ty));
                }
                ASSERT_EQ(at(target, x, y), expected) << x << "," << y;
            }
    }
    // A centre pixel of alpha 0 leaves the centre untouched; a colour tints it.
    at(source, 8, 8) = 0x00FFFFFF;
    sdBitmap target;
    ASSERT_TRUE(target.create(30, 30, 0));
    target.blitNineSlice(source, {0, 0, 30, 30}, {0, 0, 24, 24}, sdBlendCopy, 255, 0x808080);
    EXPECT_EQ(at(target, 15, 15), 0u);
    // With the tint 0x408000 and a divisor of 128, red becomes 0x40 * 0x40 >> 7 = 0x20, green
    // stays 0x20 because its factor is 0x80, and blue becomes 0.
    at(source, 8, 8) = 0xFF402010;
    target.blitNineSlice(source, {0, 0, 30, 30}, {0, 0, 24, 24}, sdBlendCopy, 255, 0x408000);
    EXPECT_EQ(at(target, 15, 15), 0x00202000u);
}

TEST(DrawImageOps, HalveAveragesTwoByTwoAndDropsTheOddEdge)
{
    sdBitmap b;
    ASSERT_TRUE(b.create(5, 3, sdImageHasAlpha));
    b.setScale(2);
    // The 0x77 words stand in the odd fifth column and the 0x99 words in the odd third row.
    // Neither may enter an average.
    const uint32_t px[] = {0xFF000000, 0x01010101, 0xFFFFFFFF, 0x03030303, 0x77777777,
                           0x00000000, 0x02020202, 0xFFFFFFFF, 0x01010101, 0x77777777,
                           0x99999999, 0x99999999, 0x99999999, 0x99999999, 0x99999999};
    std::copy(std::begin(px), std::end(px), b.image->pixels);
    b.halveResolution();
    ASSERT_EQ(b.getWidth(), 2);
    ASSERT_EQ(b.getHeight(), 1);
    EXPECT_EQ(at(b, 0, 0), 0x40000000u); // (255+1+0+2)>>2 = 64 alpha; (0+1+0+2)>>2 = 0
    EXPECT_EQ(at(b, 1, 0), 0x80808080u); // (255+3+255+1)>>2 = 128
    EXPECT_EQ(b.image->flags & sdImageHasAlpha, sdImageHasAlpha);
    EXPECT_EQ(b.image->scaleFixed, 2048);
}

TEST(DrawImageOps, ResizeHalvesThenResamplesOrStretches)
{
    sdBitmap original;
    ASSERT_TRUE(original.create(100, 100, 0));
    fillPattern(original, 13);

    // With quality: one halving to 50 x 50, then bilinear from 50 to 30.
    sdBitmap b;
    b.copyFrom(original);
    b.setScale(2);
    b.resize(30, 30, true);
    ASSERT_EQ(b.getWidth(), 30);
    // A real change of size sets the scale back to 1.0, unlike halveResolution, which keeps it,
    // and unlike a resize to the same size further down.
    EXPECT_EQ(b.image->scaleFixed, 1024);
    sdBitmap half;
    half.copyFrom(original);
    half.halveResolution();
    sdBitmap expected;
    ASSERT_TRUE(expected.create(30, 30, 0));
    // Repeats by hand what resize should have done. Only one halving fits, since a second one
    // would give 25, below the wanted 30. The first 50 is the row length of the halved picture.
    expected.image->resamplePixels(0, 0, 30, 30, half.image->pixels, 50, 0, 0, 50, 50, sdSpans().bilinear);
    EXPECT_EQ(snapshot(b), snapshot(expected));

    // Without quality: nearest neighbour of the whole image.
    sdBitmap n;
    n.copyFrom(original);
    n.resize(30, 30, false);
    // The truncated step matters here too: it is 218453, so x = 3 lies at 655359, one short of 10
    // * 65536, and reads column 9 instead of 10.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_EQ(at(n, x, y), at(original, x * ((100 << 16) / 30) >> 16, y * ((100 << 16) / 30) >> 16));

    // To its own size: nothing changes, not even the scale.
    sdBitmap same;
    same.copyFrom(original);
    same.setScale(2);
    same.resize(100, 100, true);
    EXPECT_EQ(same.image->scaleFixed, 2048);
    EXPECT_EQ(snapshot(same), snapshot(original));
}

// Copies and plain stretches work in pixels: at scale 2 an odd-sized picture keeps its last
// column and row (logical units would drop them and leave a dark fringe).
TEST(DrawImageOps, CopyAndStretchKeepTheLastColumnAndRowAtAnyScale)
{
    for (float scale : {1.0f, 2.0f, 1.5f}) {
        SCOPED_TRACE(scale);
        sdBitmap source;
        ASSERT_TRUE(source.create(41, 25, sdImageHasAlpha));
        fillPattern(source, 7);
        source.setScale(scale);
        sdBitmap copy;
        copy.copyFrom(source);
        EXPECT_EQ(copy.image->scaleFixed, source.image->scaleFixed);
        EXPECT_EQ(snapshot(copy), snapshot(source));

        // Doubling 41 x 25 gives a step of exactly one half, so each source pixel must appear as a
        // block of 2 x 2, the last column and row included.
        copy.resize(82, 50, false);
        ASSERT_EQ(copy.getWidth(), 82);
        int wrong = 0;
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 82; ++x)
                wrong += at(copy, x, y) != at(source, x / 2, y / 2) ? 1 : 0;
        EXPECT_EQ(wrong, 0);
    }
}

TEST(DrawImageOps, AdjustColorGreysGainsAndOffsets)
{
    const uint32_t px[] = {0xFF102030, 0x80FF0000, 0x0000FF00, 0x12345678, 0xFFFFFFFF};
    struct Case {
        const char* what;
        // The arguments of adjustColor in call order. The table shows the first as saturation, the
        // fourth as red gain and the last as blue offset; {0, 1, 0, 1, 1, 1, 0, 0, 0} is the
        // identity.
        float p[9];
        std::function<uint32_t(uint32_t)> expected;
    };
    auto grey = [](uint32_t p) {
        // Grey is weighted from green and red only, and the weights 184 and 72 add up to 256, so
        // white stays 255. Pure red gives 255 * 72 >> 8 = 71, and blue does not count.
        const uint32_t l = (((p >> 8) & 0xFF) * 184 + ((p >> 16) & 0xFF) * 72) >> 8;
        return (p & 0xFF000000) | l * 0x010101;
    };
    // Gains and offsets are worked out in whole steps: 0.5 becomes 128, so red 255 turns into 255
    // * 128 >> 8 = 127, and blue 0x30 turns into 176. Alpha is kept in each case.
    const Case cases[] = {
        {"saturation -1 makes grey", {-1, 1, 0, 1, 1, 1, 0, 0, 0}, grey},
        {"identity changes nothing", {0, 1, 0, 1, 1, 1, 0, 0, 0}, [](uint32_t p) { return p; }},
        {"half red gain", {0, 1, 0, 0.5f, 1, 1, 0, 0, 0},
         [](uint32_t p) { return (p & 0xFF00FFFF) | ((((p >> 16) & 0xFF) * 128) >> 8) << 16; }},
        {"offset 0.5 on blue only, clamped", {0, 1, 0, 1, 1, 1, 0, 0, 0.5f},
         [](uint32_t p) { return (p & 0xFFFFFF00) | std::min(255u, (p & 0xFF) + 128); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdBitmap b;
        ASSERT_TRUE(b.create(5, 1, 0));
        std::copy(std::begin(px), std::end(px), b.image->pixels);
        b.adjustColor(c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5], c.p[6], c.p[7], c.p[8]);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(b.image->pixels[i], c.expected(px[i])) << std::hex << px[i];
    }
}

// Ten rows from alpha 0 to 200 rise by 20 each, so the last row has 180 and the end value itself
// is not reached. A clip that hides the first rows must not restart the ramp: row 10 has alpha 100
// either way and shows 255 * 100 >> 8 = 99.
TEST(DrawFills, GradientRowAlphasWheneverClipped)
{
    struct Case {
        const char* what;
        int clipY0, clipY1;
        int firstRow, lastRow; // rows drawn, inclusive
    };
    const Case cases[] = {
        {"whole", 0, 20, 5, 14},
        {"last five rows", 10, 20, 10, 14},
        {"first five rows", 0, 10, 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdBitmap b;
        ASSERT_TRUE(b.create(4, 20, 0));
        setClip(b, 1, c.clipY0, 3, c.clipY1);
        // White blended over black shows the row's alpha as (255 * a) >> 8.
        b.fillGradient({0, 5, 4, 10}, 0xFFFFFF, sdBlendCopy, 0, 200);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 4; ++x) {
                uint32_t expected = 0;
                if (y >= c.firstRow && y <= c.lastRow && x >= 1 && x < 3)
                    expected = uint32_t((255 * 20 * (y - 5)) >> 8) * 0x010101;
                EXPECT_EQ(at(b, x, y), expected) << x << "," << y;
            }
    }
}

// Tells three outcomes apart: a hollow frame, a solid rectangle when the bands meet, and nothing
// at thickness 0. In the first case two bands of 3 cover more than the width of 5, so no hole is
// left.
TEST(DrawFills, FramesBandsOrAFilledRectangle)
{
    struct Case {
        sdRect r;
        int t;
        std::function<bool(int, int)> inside;
    };
    const Case cases[] = {
        {{2, 2, 5, 6}, 3, [](int x, int y) { return x >= 2 && x < 7 && y >= 2 && y < 8; }},
        {{1, 1, 10, 8}, 2,
         [](int x, int y) {
             const bool box = x >= 1 && x < 11 && y >= 1 && y < 9;
             const bool hole = x >= 3 && x < 9 && y >= 3 && y < 7;
             return box && !hole;
         }},
        {{1, 1, 10, 8}, 0, [](int, int) { return false; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        sdBitmap b;
        ASSERT_TRUE(b.create(12, 10, 0));
        b.frameRect(c.r, c.t, 0x0000FF, 0, 255);
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 12; ++x)
                EXPECT_EQ(at(b, x, y), c.inside(x, y) ? 0xFFu : 0u) << x << "," << y;
    }
    // With alpha below 255 the frame blends.
    sdBitmap b;
    ASSERT_TRUE(b.create(4, 4, 0));
    b.frameRect({0, 0, 4, 4}, 1, 0x0000FF, 0, 128);
    // One blend gives 255 * 128 >> 8 = 127. The corner belongs to two sides, and if the bands
    // overlapped it would be blended twice and reach 191.
    EXPECT_EQ(at(b, 0, 0), 0x7Fu);
    EXPECT_EQ(at(b, 1, 1), 0u);
}

TEST(DrawFills, ClearAndFillRectangles)
{
    sdBitmap b;
    ASSERT_TRUE(b.create(6, 6, 0));
    b.setScale(2); // logical (1, 1, 1, 1) covers pixels 2..3
    b.clearRect({0, 0, 2, 2}, 0xFF000000);
    // Has to follow the larger clear, part of which it overwrites.
    b.clearRect({1, 1, 1, 1}, 0x222222);
    EXPECT_EQ(at(b, 0, 0), 0xFF000000u);
    EXPECT_EQ(at(b, 2, 3), 0x222222u);
    EXPECT_EQ(at(b, 4, 4), 0u);
    // The rectangle covers all 6 x 6 pixels. Adding to 0xFF000000 yields 0x00010203, because the
    // add fill clears the alpha byte.
    b.fillRect({0, 0, 3, 3}, 0x010203, sdBlendAdd, 255);
    EXPECT_EQ(at(b, 0, 0), 0x00010203u);
    b.fillRect({0, 0, 3, 3}, 0xFFFFFF, sdBlendAdd, 0); // alpha 0: nothing
    EXPECT_EQ(at(b, 0, 0), 0x00010203u);
}

// The line takes one pixel per step along its longer axis and leaves out the far end, whichever
// end is given first.
TEST(DrawFills, PixelLinesStepTheMinorAxis)
{
    struct Case {
        const char* what;
        int x0, y0, x1, y1;
        std::vector<std::pair<int, int>> pixels;
    };
    // In the shallow line y advances by 2/4 for each x, through 0, 0.5, 1 and 1.5, and is rounded
    // down to rows 0, 0, 1, 1. The steep line moves x by a quarter per row and never reaches
    // column 2.
    const Case cases[] = {
        {"diagonal, end excluded", 0, 0, 4, 4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"reversed ends give the same", 4, 4, 0, 0, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"steep", 1, 0, 2, 4, {{1, 0}, {1, 1}, {1, 2}, {1, 3}}},
        {"shallow, half steps", 0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"leaving the clip", 6, 2, 12, 2, {{6, 2}, {7, 2}}},
        {"entering from above the clip", 3, -3, 3, 3, {{3, 0}, {3, 1}, {3, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sdBitmap b;
        ASSERT_TRUE(b.create(10, 6, 0));
        // The clip ends at column 8 while the bitmap has 10 columns, so a line that ran past the
        // clip would leave visible pixels in columns 8 and 9.
        setClip(b, 0, 0, 8, 6);
        b.drawPixelLine(c.x0, c.y0, c.x1, c.y1, 0xFF, 1);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 10; ++x) {
                const bool on = std::find(c.pixels.begin(), c.pixels.end(), std::make_pair(x, y)) != c.pixels.end();
                EXPECT_EQ(at(b, x, y), on ? 0xFFu : 0u) << x << "," << y;
            }
    }
}

} // namespace
