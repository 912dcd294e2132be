// Every image operation drawn once onto a sheet, at scale 1 and at the retina scale 2, and
// compared with a committed picture. Cells are 32 logical units apart, 12 columns by 9 rows:
//   rows 0-3  the twelve blit cases of kBlits: unscaled at alpha 255, unscaled at the case's
//             alpha, stretched up at 255, squashed at the case's alpha
//   row 4     bilinear resampling, resize (both qualities), halving, copies, a scale-1
//             source, colour adjustment
//   row 5     nine-slice in several sizes and modes, one more colour adjustment
//   row 6     gradients, frames, clear and fill
//   row 7     pixel lines in each mode, then fills, lines, gradients, frames and nine-slice
//             cut by a clip rectangle
//   row 8     unscaled, stretched and bilinear blits cut on the left, top, right and bottom
// Sources are drawn here, at the sheet's scale, so the scale-2 sheet has finer sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "DrawImage.h"
#include "DrawSpans.h"
#include "DrawTestSupport.h"
#include "Golden.h"

namespace {

constexpr int kPitch = 32;      // logical distance between cells
constexpr int kContent = 28;    // logical size of a cell's backdrop
constexpr int kColumns = 12;
constexpr int kRows = 9;
constexpr int kSource = 20;     // logical size of the procedural sources

using drawtest::at;

uint32_t argb(int a, int r, int g, int b)
{
    auto c = [](int v) { return uint32_t(std::clamp(v, 0, 255)); };
    return c(a) << 24 | c(r) << 16 | c(g) << 8 | c(b);
}

// A bitmap of size x size logical units at the given scale, each pixel from its position
// (u, v in 0..255 across the image).
template <class F>
void makeSource(sdBitmap& b, int size, int scale, int32_t flags, F pixel)
{
    const int n = size * scale;
    ASSERT_TRUE(b.create(n, n, flags));
    b.setScale(float(scale));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            at(b, x, y) = pixel(x, y, (2 * x + 1) * 256 / (2 * n), (2 * y + 1) * 256 / (2 * n), n);
}

struct sSources {
    sdBitmap alpha;   // colour ramps and a checker under a soft disc of alpha
    sdBitmap opaque;  // no alpha flag; other ramps, every alpha byte 255
    sdBitmap panel;   // a 3 x 3 grid for nine-slice: coloured corners, striped edges
    sdBitmap unit;    // like alpha, but at scale 1 whatever the sheet's scale
};

void makeSources(sSources& s, int scale)
{
    auto disc = [](int x, int y, int u, int v, int n) {
        const double d = std::sqrt(double((u - 128) * (u - 128) + (v - 128) * (v - 128)));
        const int checker = ((x * 4 / n) + (y * 4 / n)) & 1;
        return argb(int((120 - d) * 4), u, v, checker ? 230 : 40);
    };
    makeSource(s.alpha, kSource, scale, sdImageHasAlpha, disc);
    makeSource(s.unit, kSource, 1, sdImageHasAlpha, disc);
    makeSource(s.opaque, kSource, scale, 0, [](int x, int, int u, int v, int) {
        return argb(255, 255 - u, (x & 2) ? 200 : 90, v);
    });
    makeSource(s.panel, kSource, scale, sdImageHasAlpha, [](int x, int y, int u, int v, int n) {
        const int c = n / 3;
        const int col = x < c ? 0 : x < 2 * c ? 1 : 2;
        const int row = y < c ? 0 : y < 2 * c ? 1 : 2;
        if (col != 1 && row != 1) {
            // Corners: one hue each, brightening to the right so a cut corner shows its side.
            const uint32_t hue[4] = {0xE02020, 0x20C020, 0x2040E0, 0xE0C000};
            const uint32_t h = hue[(row / 2) * 2 + col / 2];
            const int k = 96 + (x % c) * 160 / c;
            return argb(255, int((h >> 16 & 0xFF) * k / 255), int((h >> 8 & 0xFF) * k / 255),
                        int((h & 0xFF) * k / 255));
        }
        if (col == 1 && row == 1)
            return argb(224, 96, 160, 224);  // the centre: only its middle-edge pixel is read
        // Edges: stripes across the tiling direction, plus a ramp along it, so that each
        // tile's start shows.
        const int along = row == 1 ? y % c : x % c;
        const bool stripe = (row == 1 ? y : x) % 3 == 0;
        return argb(200, stripe ? 40 : 240, 80 + along * 150 / c, stripe ? 40 : u / 2 + v / 2);
    });
}

// Opaque backdrop of one cell: a grey ramp on top, blue and orange halves below, so every
// blend shows over dark, light and coloured pixels.
void backdrop(sdBitmap& sheet, int scale, int cx, int cy)
{
    const int n = kContent * scale;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            uint32_t p;
            if (y < n / 2)
                p = argb(255, x * 255 / (n - 1), x * 255 / (n - 1), x * 255 / (n - 1));
            else
                p = x < n / 2 ? 0xFF3050A0u : 0xFFE09040u;
            at(sheet, cx * scale + x, cy * scale + y) = p;
        }
}

void setClip(sdBitmap& b, int scale, int x, int y, int w, int h)
{
    b.image->clipX0 = x * scale;
    b.image->clipY0 = y * scale;
    b.image->clipX1 = (x + w) * scale;
    b.image->clipY1 = (y + h) * scale;
}

void resetClip(sdBitmap& b) { setClip(b, 1, 0, 0, b.getWidth(), b.getHeight()); }

struct sBlitCase {
    int32_t mode;
    uint32_t color;
    bool opaqueSource;
    int32_t constAlpha;  // the alpha of rows 1 and 3
};

// Copy, add, multiply, screen, colour mask, auto (blend), auto with tints, auto over a
// source without alpha (copy), an unknown mode (copy), and alphas whose low byte is 0 or 128.
const sBlitCase kBlits[kColumns] = {
    {sdBlendCopy, sdNeutralColor, false, 128},
    {sdBlendAdd, sdNeutralColor, false, 128},
    {sdBlendMultiply, sdNeutralColor, false, 128},
    {sdBlendScreen, sdNeutralColor, false, 128},
    {sdBlendColorMask, 0xFF3030, false, 128},
    {sdBlendAuto, sdNeutralColor, false, 128},
    {sdBlendAuto, 0xFF8000, false, 128},
    {sdBlendAuto, 0x404040, false, 64},
    {sdBlendAuto, sdNeutralColor, true, 128},
    {77, sdNeutralColor, false, 200},
    {sdBlendColorMask, 0x20FF20, false, 0},
    {sdBlendAuto, 0xFFFFFF, false, 0x180},
};

// The sheet: (kColumns x kRows cells) logical, drawn at the given scale.
void drawSheet(sdBitmap& sheet, int s)
{
    const int W = kColumns * kPitch + 4, H = kRows * kPitch + 4;
    ASSERT_TRUE(sheet.create(W * s, H * s, sdImageHasAlpha));
    sheet.setScale(float(s));
    for (size_t i = 0; i < size_t(W * s) * size_t(H * s); ++i)
        sheet.image->pixels[i] = 0xFF282828;
    sSources src;
    makeSources(src, s);
    const sdRect whole{0, 0, kSource, kSource};

    // Cell origins (logical) and the inner square a 20-unit source occupies.
    auto cellX = [](int col) { return 4 + col * kPitch; };
    auto cellY = [](int row) { return 4 + row * kPitch; };
    for (int row = 0; row < kRows; ++row)
        for (int col = 0; col < kColumns; ++col)
            backdrop(sheet, s, cellX(col), cellY(row));

    // Draws inside a 20-unit clip square in the cell, marked by a frame just outside it.
    auto clipped = [&](int col, int row, auto draw) {
        const int x = cellX(col) + 4, y = cellY(row) + 4;
        sheet.frameRect({x - 1, y - 1, 22, 22}, 1, 0xFF00FF, sdBlendAuto, 255);
        setClip(sheet, s, x, y, 20, 20);
        draw(x, y);
        resetClip(sheet);
    };

    // Rows 0-3: the blit cases.
    for (int col = 0; col < kColumns; ++col) {
        const sBlitCase& c = kBlits[col];
        const sdBitmap& from = c.opaqueSource ? src.opaque : src.alpha;
        const int x = cellX(col);
        sheet.blit(from, {x + 4, cellY(0) + 4, kSource, kSource}, whole, c.mode, 255, c.color);
        sheet.blit(from, {x + 4, cellY(1) + 4, kSource, kSource}, whole, c.mode, c.constAlpha,
                   c.color);
        sheet.blit(from, {x + 1, cellY(2) + 2, 26, 24}, whole, c.mode, 255, c.color);
        sheet.blit(from, {x + 2, cellY(3) + 8, 24, 12}, whole, c.mode, c.constAlpha, c.color);
    }

    // Row 4: bilinear, resize, halve, copies, scale, colour adjustment.
    {
        const int y = cellY(4);
        const sdImage& a = *src.alpha.image;
        const auto& bilinear = sdSpans().bilinear;
        // A 6 x 6 unit corner of the disc enlarged to 24 x 24, and the whole source squashed.
        sheet.image->resamplePixels((cellX(0) + 2) * s, (y + 2) * s, 24 * s, 24 * s, a.pixels,
                                    a.width, 6 * s, 6 * s, 6 * s, 6 * s, bilinear);
        sheet.image->resamplePixels((cellX(1) + 8) * s, (y + 2) * s, 12 * s, 24 * s, a.pixels,
                                    a.width, 0, 0, a.width, a.height, bilinear);
        // Resizes to 26 and to 9 units, with and without quality, shown pixel for pixel.
        const struct {
            int size;
            bool quality;
        } resizes[] = {{26, true}, {9, true}, {26, false}, {9, false}};
        for (int i = 0; i < 4; ++i) {
            sdBitmap r;
            r.copyFrom(src.alpha);
            r.resize(resizes[i].size * s, resizes[i].size * s, resizes[i].quality);
            r.setScale(float(s));
            sheet.drawBitmap(r, cellX(2 + i) + 1, y + 1, sdBlendCopy, 255, sdNeutralColor);
        }
        sdBitmap half;
        half.copyFrom(src.alpha);
        half.halveResolution();
        sheet.drawBitmap(half, cellX(6) + 9, y + 9, sdBlendCopy, 255, sdNeutralColor);
        // copyFrom with a smaller pixel size keeps the top-left part.
        sdBitmap crop;
        crop.copyFrom(src.opaque, 12 * s, 16 * s);
        sheet.drawBitmap(crop, cellX(7) + 4, y + 4, sdBlendCopy, 255, sdNeutralColor);
        // A scale-1 source on the scale-2 sheet stretches (equal logical, different pixels).
        sheet.drawBitmap(src.unit, cellX(8) + 4, y + 4, sdBlendAuto, 255, sdNeutralColor);
        const struct {
            float v[9];
        } adjust[] = {
            {{-1, 1, 0, 1, 1, 1, 0, 0, 0}},            // grey
            {{1, 1, 0, 1, 1, 1, 0, 0, 0}},             // more saturated
            {{0, 1, 0, 1.5f, 1, 0.5f, -0.1f, 0, 0.2f}},  // channel gains and offsets
            {{-0.5f, 0.6f, 0.3f, 1, 1, 1, 0, 0, 0}},  // less saturated, darker, lifted
        };
        for (int i = 0; i < 4; ++i) {
            sdBitmap c;
            c.copyFrom(src.opaque);
            const float* v = adjust[i].v;
            c.adjustColor(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
            const int cx = i < 3 ? cellX(9 + i) : cellX(11);
            const int cy = i < 3 ? y : cellY(5);
            sheet.drawBitmap(c, cx + 4, cy + 4, sdBlendCopy, 255, sdNeutralColor);
        }
    }

    // Row 5: nine-slice.
    {
        const int y = cellY(5);
        const struct {
            int dx, dy, w, h;
            int32_t mode, alpha;
            uint32_t color;
        } nine[] = {
            {0, 0, 28, 28, sdBlendAuto, 255, sdNeutralColor},
            {0, 7, 28, 14, sdBlendAuto, 255, sdNeutralColor},
            {7, 0, 14, 28, sdBlendAuto, 255, sdNeutralColor},
            {8, 8, 11, 11, sdBlendAuto, 255, sdNeutralColor},  // corners overlap: cut
            {9, 9, 10, 11, sdBlendCopy, 255, sdNeutralColor},
            {0, 0, 28, 28, sdBlendAdd, 255, sdNeutralColor},
            {0, 0, 28, 28, sdBlendAuto, 128, sdNeutralColor},
            {0, 0, 28, 28, sdBlendAuto, 255, 0x40A0FF},
            {0, 0, 28, 28, sdBlendColorMask, 255, 0xFFFF00},
            {0, 0, 28, 28, sdBlendMultiply, 255, sdNeutralColor},
            {0, 0, 28, 28, sdBlendScreen, 255, sdNeutralColor},
        };
        for (int i = 0; i < 11; ++i)
            sheet.blitNineSlice(src.panel, {cellX(i) + nine[i].dx, y + nine[i].dy, nine[i].w,
                                            nine[i].h},
                                whole, nine[i].mode, nine[i].alpha, nine[i].color);
    }

    // Row 6: gradients, frames, clear and fill.
    {
        const int y = cellY(6);
        const struct {
            int32_t mode, top, bottom;
            uint32_t color;
        } gradients[] = {
            {sdBlendAuto, 255, 0, 0xFF2060},
            {sdBlendAuto, 0, 255, 0x20C0FF},
            {sdBlendAdd, 255, 0, 0x806020},
            {sdBlendMultiply, 0, 255, 0x80FF40},
            {sdBlendScreen, 0, 255, 0x4080FF},
        };
        for (int i = 0; i < 5; ++i)
            sheet.fillGradient({cellX(i) + 2, y + 2, 24, 24}, gradients[i].color,
                               gradients[i].mode, gradients[i].top, gradients[i].bottom);
        sheet.frameRect({cellX(5) + 2, y + 2, 24, 24}, 1, 0xFFFF00, sdBlendAuto, 255);
        sheet.frameRect({cellX(6) + 2, y + 2, 24, 24}, 3, 0x00FFFF, sdBlendAuto, 128);
        // Thicker than half the rectangle: the whole rectangle is filled.
        sheet.frameRect({cellX(7) + 6, y + 6, 16, 16}, 9 * s, 0xFF00FF, sdBlendAuto, 255);
        sheet.frameRect({cellX(8) + 2, y + 2, 24, 24}, 2 * s, 0x604020, sdBlendAdd, 255);
        sheet.clearRect({cellX(9) + 2, y + 2, 12, 24}, 0xFF000000);
        sheet.clearRect({cellX(9) + 14, y + 2, 12, 24}, 0x00000000);
        const int x = cellX(10);
        sheet.fillRect({x + 2, y + 2, 12, 12}, 0x40FF40, sdBlendAuto, 100);
        sheet.fillRect({x + 14, y + 2, 12, 12}, 0x404080, sdBlendAdd, 128);
        sheet.fillRect({x + 2, y + 14, 12, 12}, 0xFF8040, sdBlendMultiply, 255);
        sheet.fillRect({x + 14, y + 14, 12, 12}, 0x8040FF, sdBlendScreen, 200);
        sheet.fillRect({cellX(11) + 2, y + 2, 24, 24}, 0x2080FF, sdBlendAuto, 255);
    }

    // Row 7: pixel lines (pixel units), then operations cut by a clip rectangle, which a
    // frame just outside it marks.
    {
        const int y = cellY(7);
        const struct {
            int32_t mode;
            uint32_t color;
        } lineModes[] = {{0, 0xFFFF00}, {sdBlendAdd, 0x604000}, {sdBlendMultiply, 0x80FFFF},
                         {sdBlendScreen, 0xFF4080}};
        for (int i = 0; i < 4; ++i) {
            // A star of sixteen lines from the cell's centre, every slope class.
            const int cx = (cellX(i) + 14) * s, cy = (y + 14) * s, r = 13 * s;
            for (int k = 0; k < 16; ++k) {
                const double t = k * 3.14159265358979 / 8;
                sheet.drawPixelLine(cx, cy, cx + int(std::lround(r * std::cos(t))),
                                    cy + int(std::lround(r * std::sin(t))),
                                    0xFF000000 | lineModes[i].color, lineModes[i].mode);
            }
        }
        // Lines ending on their start draw nothing; 45 degrees steps both axes.
        sheet.drawPixelLine((cellX(4) + 2) * s, (y + 2) * s, (cellX(4) + 26) * s, (y + 26) * s,
                            0xFFFFFFFF, 0);
        sheet.drawPixelLine((cellX(4) + 4) * s, (y + 20) * s, (cellX(4) + 4) * s, (y + 20) * s,
                            0xFFFF0000, 0);
        sheet.drawPixelLine((cellX(4) + 26) * s, (y + 3) * s, (cellX(4) + 2) * s, (y + 9) * s,
                            0xFF00FF00, 0);

        clipped(5, 7, [&](int x, int yy) {
            // Lines crossing each side of the clip, steep and shallow.
            sheet.drawPixelLine((x - 6) * s, (yy + 3) * s, (x + 26) * s, (yy + 15) * s,
                                0xFFFFFFFF, 0);
            sheet.drawPixelLine((x + 4) * s, (yy - 8) * s, (x + 14) * s, (yy + 28) * s,
                                0xFFFFFF00, 0);
            sheet.drawPixelLine((x - 10) * s, (yy + 30) * s, (x + 30) * s, (yy - 10) * s,
                                0xFF00FFFF, 0);
        });
        clipped(6, 7, [&](int x, int yy) {
            sheet.fillRect({x - 4, yy - 4, 14, 14}, 0xFF4040, sdBlendAuto, 255);
            sheet.fillRect({x + 10, yy + 10, 14, 14}, 0x40FF40, sdBlendAuto, 160);
        });
        // Cut at the top: the first visible row starts part way down the ramp.
        clipped(7, 7, [&](int x, int yy) {
            sheet.fillGradient({x + 2, yy - 10, 16, 36}, 0xFFFFFF, sdBlendAuto, 0, 255);
        });
        clipped(8, 7, [&](int x, int yy) {
            sheet.frameRect({x - 6, yy + 2, 20, 16}, 3, 0x00FF80, sdBlendAuto, 255);
        });
        clipped(9, 7, [&](int x, int yy) {
            sheet.blitNineSlice(src.panel, {x + 6, yy + 6, 24, 24}, whole, sdBlendAuto, 255,
                                sdNeutralColor);
        });
        clipped(10, 7, [&](int x, int yy) {
            sheet.blitNineSlice(src.panel, {x - 10, yy - 10, 24, 24}, whole, sdBlendAuto, 255,
                                sdNeutralColor);
        });
        clipped(11, 7, [&](int x, int yy) {
            // Clipped on all four sides at once.
            sheet.blit(src.alpha, {x - 4, yy - 4, 28, 28}, whole, sdBlendAuto, 255,
                       sdNeutralColor);
        });
    }

    // Row 8: blits cut on each side, unscaled, stretched and bilinear.
    {
        const int shifts[4][2] = {{-8, 0}, {0, -8}, {8, 0}, {0, 8}};  // left, top, right, bottom
        const sdImage& a = *src.alpha.image;
        for (int side = 0; side < 4; ++side) {
            const int dx = shifts[side][0], dy = shifts[side][1];
            clipped(side, 8, [&](int x, int y) {
                sheet.blit(src.alpha, {x + dx, y + dy, kSource, kSource}, whole, sdBlendAuto,
                           255, sdNeutralColor);
            });
            clipped(4 + side, 8, [&](int x, int y) {
                sheet.blit(src.alpha, {x + dx - 2, y + dy - 2, 24, 24}, whole, sdBlendAuto, 255,
                           sdNeutralColor);
            });
            clipped(8 + side, 8, [&](int x, int y) {
                sheet.image->resamplePixels((x + dx - 2) * s, (y + dy - 2) * s, 24 * s, 24 * s,
                                            a.pixels, a.width, 0, 0, a.width, a.height,
                                            sdSpans().bilinear);
            });
        }
    }
}

class ImageSheet : public ::testing::TestWithParam<int> {};

TEST_P(ImageSheet, EveryOperationMatchesItsGolden)
{
    const int scale = GetParam();
    sdBitmap sheet;
    drawSheet(sheet, scale);
    ASSERT_TRUE(sheet.image && sheet.image->hasPixels());
    golden::expectMatchesGolden("images-" + std::to_string(scale) + "x", sheet.getPixels(),
                                sheet.getWidth(), sheet.getHeight(), sheet.getWidth());
}

INSTANTIATE_TEST_SUITE_P(Scales, ImageSheet, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Scale" + std::to_string(info.param);
                         });

}  // namespace
