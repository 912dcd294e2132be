// Flat fills, vertical alpha gradients, rectangle frames and the one-pixel line.
#include "DrawImage.h"
#include "DrawSpans.h"

#include <algorithm>
#include <cstdlib>

namespace {

sdRect toPixels(const sdImage& image, const sdRect& r)
{
    return {image.toPixels(r.x), image.toPixels(r.y), image.toPixels(r.w), image.toPixels(r.h)};
}

} // namespace

// The fill span has no colour parameter, so the word travels in the image record and must be
// stored before fillRows runs.
void sdBitmap::clearRect(const sdRect& rect, uint32_t colorWord)
{
    if (!drawable())
        return;
    image->color = colorWord;
    const sdRect p = toPixels(*image, rect);
    image->fillRows(p.x, p.y, p.w, p.h, sdSpans().fill[sdFillCopy]);
}

void sdBitmap::fillRect(const sdRect& rect, uint32_t color, int32_t mode, int32_t alpha)
{
    if (!drawable() || (alpha & 0xFF) == 0)
        return;
    const int32_t span = sdSelectFillSpan(*image, mode, alpha, color);
    const sdRect p = toPixels(*image, rect);
    image->fillRows(p.x, p.y, p.w, p.h, sdSpans().fill[span]);
}

// Gives each row its own alpha, stepping from alphaTop towards alphaBottom, which the last row
// stops short of: 0 to 200 over 4 rows gives 0, 50, 100, 150.
void sdBitmap::fillGradient(const sdRect& rect, uint32_t color, int32_t mode, int32_t alphaTop,
                            int32_t alphaBottom)
{
    const int64_t a0 = alphaTop & 0xFF, a1 = alphaBottom & 0xFF;
    if (!drawable() || (a0 == 0 && a1 == 0))
        return;
    sdImage& img = *image;
    // Every mode takes the row's alpha in the colour's alpha byte; for add it is ignored.
    const sdFillSpan span = sdSpans().fill[sdSelectFillSpan(img, mode, 128, color)];
    const sdRect p = toPixels(img, rect);
    const int64_t y = p.y, h = p.h;
    // fillRows clips too, but the first visible row is needed here to start the ramp at the right
    // alpha. Past the check below, h and y + h - r0 are positive, so both can be divided by.
    const int64_t r0 = std::min<int64_t>(std::max<int64_t>(y, img.clipY0), img.clipY1);
    const int64_t r1 = std::min<int64_t>(img.clipY1, std::max<int64_t>(y + h, img.clipY0));
    if (r0 >= r1)
        return;
    // Rows above the clip still count: y = -2, h = 4, alpha 0 to 200 and a clip from row 0 give s
    // = 100 and a step of 50, so rows 0 and 1 get 100 and 150, as they would without the clip.
    const int64_t s = y < img.clipY0 ? a0 + (a1 - a0) * (r0 - y) / h : a0;
    const int64_t step = (a1 - s) * 65536 / ((y + h) - r0);
    int64_t acc = 0;
    const uint32_t rgb = img.color & 0xFFFFFF;
    for (int64_t row = r0; row < r1; ++row, acc += step) {
        img.color = rgb | uint32_t(s + (acc >> 16)) << 24;
        img.fillRows(p.x, int32_t(row), p.w, 1, span);
    }
}

// Draws four strips that do not overlap, so a translucent colour is blended once per pixel,
// corners included: 10 x 8 with t = 2 gives 10 x 2 at top and bottom and 2 x 4 at the sides.
void sdBitmap::frameRect(const sdRect& rect, int32_t t, uint32_t color, int32_t mode, int32_t alpha)
{
    if (!drawable() || (alpha & 0xFF) == 0)
        return;
    const sdFillSpan span = sdSpans().fill[sdSelectFillSpan(*image, mode, alpha, color)];
    const sdRect p = toPixels(*image, rect);
    // Opposite strips would overlap, as with 3 pixels of width and t = 2, so one solid block is
    // drawn.
    if (p.w < 2 * int64_t(t) || p.h < 2 * int64_t(t)) {
        image->fillRows(p.x, p.y, p.w, p.h, span);
        return;
    }
    if (t <= 0)
        return;
    image->fillRows(p.x, p.y, p.w, t, span);
    image->fillRows(p.x, p.y + t, t, p.h - 2 * t, span);
    image->fillRows(p.x + p.w - t, p.y + t, t, p.h - 2 * t, span);
    image->fillRows(p.x, p.y + p.h - t, p.w, t, span);
}

void sdBitmap::drawPixelLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color, int32_t mode)
{
    if (!drawable())
        return;
    image->color = color;
    image->plotLine(x0, y0, x1, y1, mode);
}

// Steps one pixel at a time along the longer axis and carries the other in 16.16. The end with the
// larger major coordinate is left out: (0,0) to (4,2) plots x = 0..3 on rows 0, 0, 1, 1.
void sdImage::plotLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t pixelOp)
{
    if (!pixels || clipX0 >= clipX1 || clipY0 >= clipY1)
        return;
    void (*plot)(sdImage&, int32_t, int32_t) = pixelOp == 2   ? sdPixelAdd
                                               : pixelOp == 3 ? sdPixelMultiply
                                               : pixelOp == 4 ? sdPixelScreen
                                                              : sdPixelSet;
    // Work in (major, minor) coordinates, 64-bit so that no difference overflows.
    const bool xMajor = std::llabs(int64_t(x1) - x0) >= std::llabs(int64_t(y1) - y0);
    int64_t a0 = xMajor ? x0 : y0, b0 = xMajor ? y0 : x0;
    int64_t a1 = xMajor ? x1 : y1, b1 = xMajor ? y1 : x1;
    if (a1 < a0) {
        std::swap(a0, a1);
        std::swap(b0, b1);
    }
    if (a0 == a1)
        return;
    const int64_t aClip0 = xMajor ? clipX0 : clipY0, aClip1 = xMajor ? clipX1 : clipY1;
    const int64_t bClip0 = xMajor ? clipY0 : clipX0, bLast = (xMajor ? clipY1 : clipX1) - 1;
    // Both ends beyond the same minor edge: nothing to draw (and, for a line parallel to
    // the major axis, no minor extent to divide by).
    if ((b0 < bClip0 && b1 < bClip0) || (b0 > bLast && b1 > bLast))
        return;
    const int64_t ea0 = a0, eb0 = b0, da = a1 - a0, db = b1 - b0; // the original line
    // Measured from the unclipped line, so moving one end does not bend the other: (0,-2) to (4,2)
    // with rows clipped at 0 starts at x = 2, y = 0.
    auto moveInside = [&](int64_t& a, int64_t& b) {
        const int64_t edge = b < bClip0 ? bClip0 : b > bLast ? bLast : b;
        if (edge != b) {
            // db != 0: the ends lie on both sides of the edge. 128-bit: both factors reach 2^32.
            a = ea0 + int64_t(__int128(edge - eb0) * da / db);
            b = edge;
        }
    };
    moveInside(a0, b0);
    moveInside(a1, b1);
    if (a1 <= a0)
        return;
    const int64_t step = ((b1 - b0) * 65536) / (a1 - a0);
    // The major axis is clipped by starting later, with b advanced by the skipped steps. Both ends
    // now lie within the minor clip, so the loop needs no bounds check per pixel.
    const int64_t start = std::max(a0, aClip0), end = std::min(a1, aClip1);
    int64_t b = b0 * 65536 + (start - a0) * step;
    for (int64_t a = start; a < end; ++a, b += step) {
        const int32_t minor = int32_t(b >> 16);
        if (xMajor)
            plot(*this, int32_t(a), minor);
        else
            plot(*this, minor, int32_t(a));
    }
}
