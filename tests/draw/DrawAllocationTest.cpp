// Drawing a window frame must not allocate: the window paints every frame on the GUI thread
// and the same spans run inside other painting loops. Only the operations that make or
// replace an image may allocate.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "CountingAllocator.h"
#include "DrawImage.h"
#include "DrawSpans.h"
#include "DrawText.h"

namespace {

void pattern(sdBitmap& b, int w, int h, int32_t flags, float scale)
{
    ASSERT_TRUE(b.create(w, h, flags));
    b.setScale(scale);
    for (int i = 0; i < w * h; ++i)
        b.image->pixels[i] = uint32_t(i) * 0x9E3779B1u;
}

// One frame: every blit mode and alpha kind unscaled and stretched, both span lanes, the
// bilinear driver, nine-slice, fills, gradients, frames, lines and colour adjustment, part of
// it cut by a clip rectangle. n moves things about so that every frame differs.
void drawFrame(sdBitmap& target, const sdBitmap& alphaSource, const sdBitmap& opaqueSource,
               sdBitmap& adjusted, int n)
{
    const int32_t modes[] = {sdBlendAuto, sdBlendCopy, sdBlendAdd, sdBlendMultiply,
                             sdBlendScreen, sdBlendColorMask, 99};
    const int32_t alphas[] = {255, 128, 1};
    const uint32_t colors[] = {sdNeutralColor, 0xFF8000};
    const sdRect whole{0, 0, 32, 32};
    int i = 0;
    for (int32_t mode : modes)
        for (int32_t alpha : alphas)
            for (uint32_t color : colors) {
                const sdBitmap& src = (i & 1) ? opaqueSource : alphaSource;
                const int x = (i * 37 + n) % 400 - 20, y = (i * 23 + n) % 260 - 20;
                target.blit(src, {x, y, 32, 32}, whole, mode, alpha, color);
                target.blit(src, {x + 7, y + 3, 45, 19}, whole, mode, alpha, color);
                target.blitNineSlice(src, {x, y, 90 + n, 50}, whole, mode, alpha, color);
                ++i;
            }

    sdImage& t = *target.image;
    const sdImage& a = *alphaSource.image;
    for (sdLanes lanes : {sdLanes::Scalar, sdLanes::Vector}) {
        const sdSpanTable& spans = sdSpans(lanes);
        for (int k = 0; k < sdBlitSpanCount; ++k) {
            t.blitPixels(k * 20 + n, 40, a.pixels, a.width, 0, 0, a.width, a.height,
                         spans.blit[k]);
            t.blitPixelsScaled(k * 20, 90 + n, 50, 30, a.pixels, a.width, 3, 1, 20, 30,
                               spans.scaled[k]);
        }
        for (int k = 0; k < sdFillSpanCount; ++k)
            t.fillRows(k * 30, 150, 25, 25 + n, spans.fill[k]);
        t.resamplePixels(-10 + n, 200, 97, 61, a.pixels, a.width, 2, 2, a.width - 4,
                         a.height - 3, spans.bilinear);
    }

    target.clearRect({0, 0, 40, 40}, 0xFF000000);
    target.fillRect({30, 30, 100, 20 + n}, 0x336699, sdBlendAuto, 200);
    target.fillRect({30, 60, 100, 20}, 0x336699, sdBlendScreen, 255);
    target.fillGradient({200, -10, 80, 300}, 0xFF0000, sdBlendAuto, 0, 255);
    target.fillGradient({300, 50, 80, 100}, 0x00FF00, sdBlendAdd, 255, 0);
    target.frameRect({10, 10, 200 + n, 120}, 3, 0xFFFFFF, sdBlendAuto, 128);
    for (int op = 0; op <= 4; ++op)
        target.drawPixelLine(-50, op * 10 + n, 900, 300 - op * 20, 0xFF00FF00, op);

    // Cut by a clip rectangle, as the window's partial repaints are.
    t.clipX0 = 50 + n;
    t.clipY0 = 30;
    t.clipX1 = 300;
    t.clipY1 = 200 + n;
    target.blit(alphaSource, {40, 20, 300, 250}, whole, sdBlendAuto, 255, sdNeutralColor);
    target.blitNineSlice(opaqueSource, {0, 0, 400, 300}, whole, sdBlendAuto, 180, 0x808080);
    target.drawPixelLine(0, 0, 600, 400, 0xFFFFFFFF, 0);
    t.clipX0 = t.clipY0 = 0;
    t.clipX1 = t.width;
    t.clipY1 = t.height;

    adjusted.adjustColor(-0.2f, 1.01f, 0, 1, 1, 1, 0, 0, 0);
}

TEST(DrawAllocation, AFrameOfDrawingAllocatesNothing)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        sdBitmap target, alphaSource, opaqueSource, adjusted;
        pattern(target, 400 * scale, 300 * scale, sdImageHasAlpha, float(scale));
        pattern(alphaSource, 32 * scale, 32 * scale, sdImageHasAlpha, float(scale));
        pattern(opaqueSource, 32 * scale, 32 * scale, 0, float(scale));
        pattern(adjusted, 64, 64, 0, 1.0f);
        const long allocations = testalloc::allocationsOverBatches(5, [&](int n) {
            drawFrame(target, alphaSource, opaqueSource, adjusted, n);
        });
        EXPECT_EQ(allocations, 0);
    }
}

// The counter sees the library's own allocations: the zero above is not a dead counter.
TEST(DrawAllocation, MakingOrReplacingAnImageAllocates)
{
    sdBitmap source;
    pattern(source, 40, 30, sdImageHasAlpha, 1.0f);
    const struct {
        const char* what;
        void (*run)(sdBitmap& b, const sdBitmap& source);
    } cases[] = {
        {"create", [](sdBitmap& b, const sdBitmap&) { b.create(20, 10, 0); }},
        {"copyFrom", [](sdBitmap& b, const sdBitmap& s) { b.copyFrom(s); }},
        {"resize with quality", [](sdBitmap& b, const sdBitmap& s) {
             b.copyFrom(s);
             testalloc::gAllocations = 0;
             b.resize(17, 13, true);
         }},
        {"resize without quality", [](sdBitmap& b, const sdBitmap& s) {
             b.copyFrom(s);
             testalloc::gAllocations = 0;
             b.resize(90, 70, false);
         }},
        {"halveResolution", [](sdBitmap& b, const sdBitmap& s) {
             b.copyFrom(s);
             testalloc::gAllocations = 0;
             b.halveResolution();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sdBitmap b;
        testalloc::gAllocations = 0;
        testalloc::gCounting = true;
        c.run(b, source);
        testalloc::gCounting = false;
        EXPECT_GT(testalloc::gAllocations.load(), 0);
        EXPECT_TRUE(b.image && b.image->hasPixels());
    }
}

// Text of up to 512 characters lays out on the stack; only longer texts allocate, for the call.
TEST(DrawAllocation, TextAllocatesOnlyBeyondTheFixedPlacements)
{
    sdFont* font = nullptr;
    sdFontCreateBuiltIn(font);
    sdBitmap target;
    pattern(target, 400, 300, 0, 1.0f);
    const std::string longText(600, 'x');
    struct {
        const char* text;
        bool allocates;
    } cases[] = {{"Kick 12 snare hat to", false}, {longText.c_str(), true}};
    for (const auto& c : cases) {
        const long allocations = testalloc::allocationsOverBatches(3, [&](int n) {
            for (int i = 0; i < 100; ++i)
                sdDrawTextAt(target, c.text, font, (i * 37 + n) % 400, (i * 13) % 300, 0xFFFFFF,
                             sdTextWrap | (i % 3), 1, sdBlendColorMask, 255);
        });
        EXPECT_EQ(allocations > 0, c.allocates) << c.text;
    }
    sdFontFree(font);
}

}  // namespace
