/*
 * Manages the life of an image and moves pixels into it: copies, nearest and bilinear stretches,
 * row fills, nine-part frames and whole-image changes of size and colour. The drawing calls of the
 * handle convert logical units to pixels, select a span for the mode, alpha and colour, and pass
 * both to the record's own functions. Those clip the block against the target and run the span
 * once per visible row. Spans receive the target record, so selection has to come before the
 * drawing that uses it. Size changes build a new record, which ends the old one and the path state
 * with it.
 */
#include "DrawImage.h"

#include "DrawPaths.h"
#include "DrawSpans.h"
#include "PixelMemory.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Equals 268,435,456. blitNineSlice adds and subtracts converted positions and sizes in plain
// int32, and up to seven such values together stay below 2^31.
constexpr int64_t kCoordLimit = int64_t(1) << 28;

inline int32_t clampCoord(int64_t v) { return int32_t(std::clamp(v, -kCoordLimit, kCoordLimit)); }

// The visible span [lo, hi) of [pos, pos + size) inside [clip0, clip1), in 64 bits.
struct Range {
    int32_t lo, hi;
    bool empty() const { return lo >= hi; }
};
// With a clip of [0, 5), pos = -3 and size = 10 give [0, 5), while pos = 8 and size = 4 give the
// empty [8, 8). hi is raised to lo, so hi - lo cannot turn negative.
inline Range visible(int32_t pos, int32_t size, int32_t clip0, int32_t clip1)
{
    const int64_t lo = std::max<int64_t>(pos, clip0);
    const int64_t hi = std::min<int64_t>(int64_t(pos) + size, clip1);
    return {int32_t(lo), int32_t(std::max(lo, hi))};
}

inline const uint32_t* pixelAt(const uint32_t* base, int32_t stride, int32_t x, int32_t y)
{
    // The row is widened before the multiplication, so the offset is not computed in 32 bits.
    return base + ptrdiff_t(y) * stride + x;
}

// Clamps a source block to the source image the way blitImage does; false when empty.
bool clampSource(const sdImage& src, int32_t& sx, int32_t& sy, int32_t& w, int32_t& h)
{
    if (w <= 0 || h <= 0 || !src.hasPixels())
        return false;
    // A negative start moves to 0 and keeps its size; a block past the right edge is shortened. In
    // a source 20 wide, sx = 15 and w = 10 leave w = 5, and sx = 25 leaves 0, which returns false.
    sx = std::clamp(sx, 0, src.width);
    sy = std::clamp(sy, 0, src.height);
    w = std::min(w, src.width - sx);
    h = std::min(h, src.height - sy);
    return w > 0 && h > 0;
}

// Truncates toward zero into +-limit; NaN and infinities give the fallback.
int32_t saturatingInt(float v, float limit, int32_t fallback)
{
    // Has to come before the conversion: turning NaN or an infinity into an integer is undefined.
    if (!std::isfinite(v))
        return fallback;
    return int32_t(std::clamp(v, -limit, limit));
}

// 16.16 stepping needs the whole source block below sdImageMaxSide.
bool sourceBlockFits(int32_t sx, int32_t sy, int32_t sw, int32_t sh)
{
    // An end of at most 32767 becomes at most 2,147,418,112 in 16.16, just under 2^31.
    return sx >= 0 && sy >= 0 && sw > 0 && sh > 0 && int64_t(sx) + sw <= sdImageMaxSide &&
           int64_t(sy) + sh <= sdImageMaxSide;
}

} // namespace

// The shift rounds down, also below zero: at scale 1.5 (1536), 3 becomes 4 and -1 becomes -2.
int32_t sdImage::toPixels(int32_t v) const
{
    if (scaleFixed == 1024)
        return clampCoord(v);
    return clampCoord((int64_t(v) * scaleFixed) >> 10);
}

// Copies 1:1. Only the target side is clipped; the source block is taken on trust to lie inside
// src, which blitImage ensures by clamping first. srcStride counts pixels, not bytes.
void sdImage::blitPixels(int32_t x, int32_t y, const uint32_t* src, int32_t srcStride, int32_t sx,
                         int32_t sy, int32_t w, int32_t h, sdBlitSpan span)
{
    if (!pixels || !src)
        return;
    const Range cols = visible(x, w, clipX0, clipX1);
    const Range rows = visible(y, h, clipY0, clipY1);
    if (cols.empty() || rows.empty())
        return;
    // What the clip cuts off at the left or top is skipped in the source as well: x = -3 with sx =
    // 10 and a clip from 0 starts at source column 13.
    const int32_t sx0 = x < clipX0 ? sx + (clipX0 - x) : sx;
    const int32_t sy0 = y < clipY0 ? sy + (clipY0 - y) : sy;
    const uint32_t* s = pixelAt(src, srcStride, sx0, sy0);
    uint32_t* d = pixels + ptrdiff_t(rows.lo) * width + cols.lo;
    const int count = cols.hi - cols.lo;
    for (int32_t row = rows.lo; row < rows.hi; ++row, s += srcStride, d += width)
        span(*this, d, s, count);
}

// Clamping alters only the local copies and leaves x and y alone, so a shortened block covers less
// of the target instead of being stretched.
void sdImage::blitImage(int32_t x, int32_t y, const sdImage& src, int32_t sx, int32_t sy, int32_t w,
                        int32_t h, sdBlitSpan span)
{
    if (!clampSource(src, sx, sy, w, h))
        return;
    blitPixels(x, y, src.pixels, src.width, sx, sy, w, h, span);
}

namespace {
// 16.16 stepping of a stretch: dx per target pixel, and the source position reached at the
// first visible target pixel. Both stay below (source end << 16) because the source sides
// are at most sdImageMaxSide.
struct Stepping {
    int32_t start, step;
};
// Requires size > 0. The step is rounded down, so the last target pixel still reads inside the
// block. Example: 4 source pixels over 8 give a step of 32768 (0.5); with pos = -2 and a clip from
// 0, start is 65536, source pixel 1.
inline Stepping stepping(int32_t pos, int32_t size, int32_t clip0, int32_t srcPos, int32_t srcSize)
{
    const int64_t step = (int64_t(srcSize) << 16) / size;
    int64_t start = int64_t(srcPos) << 16;
    if (pos < clip0)
        start += (int64_t(clip0) - pos) * step;
    return {int32_t(start), int32_t(step)};
}
} // namespace

namespace {
// What a stretch driver needs once per call: the first target pixel, the visible width and
// row count, and the 16.16 source positions and steps (x relative to srcX0).
struct Stretch {
    uint32_t* dst;
    int count, rows;
    Stepping x, y;
};
// Writes out only when it returns true. srcX0 is the column the caller's span counts from:
// blitPixelsScaled passes 0 and keeps absolute columns, resamplePixels passes sx and gets columns
// relative to the block.
bool planStretch(sdImage& t, int32_t x, int32_t y, int32_t w, int32_t h, const uint32_t* src, int32_t srcX0,
                 int32_t sx, int32_t sy, int32_t sw, int32_t sh, Stretch& out)
{
    // Besides rejecting empty targets, this keeps w and h from being zero divisors in stepping.
    if (!sourceBlockFits(sx, sy, sw, sh) || w <= 0 || h <= 0 || !t.pixels || !src)
        return false;
    const Range cols = visible(x, w, t.clipX0, t.clipX1);
    const Range rows = visible(y, h, t.clipY0, t.clipY1);
    if (cols.empty() || rows.empty())
        return false;
    out.dst = t.pixels + ptrdiff_t(rows.lo) * t.width + cols.lo;
    out.count = cols.hi - cols.lo;
    out.rows = rows.hi - rows.lo;
    out.x = stepping(x, w, t.clipX0, sx - srcX0, sw);
    out.y = stepping(y, h, t.clipY0, sy, sh);
    return true;
}
} // namespace

// Nearest-neighbour stretch: the integer part of fy picks the source row, so 2 rows over 4 read
// rows 0, 0, 1, 1. The caller guarantees that the block lies inside src.
void sdImage::blitPixelsScaled(int32_t x, int32_t y, int32_t w, int32_t h, const uint32_t* src,
                               int32_t srcStride, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                               sdScaledSpan span)
{
    Stretch p;
    if (!planStretch(*this, x, y, w, h, src, 0, sx, sy, sw, sh, p))
        return;
    int32_t fy = p.y.start;
    for (int row = 0; row < p.rows; ++row, fy += p.y.step, p.dst += width)
        span(*this, p.dst, src + ptrdiff_t(fy >> 16) * srcStride, p.count, p.x.start, p.x.step);
}

// The clamped block is still spread over the full w x h, so cutting the source changes the stretch
// factor and not the area covered.
void sdImage::blitImageScaled(int32_t x, int32_t y, int32_t w, int32_t h, const sdImage& src,
                              int32_t sx, int32_t sy, int32_t sw, int32_t sh, sdScaledSpan span)
{
    if (!clampSource(src, sx, sy, sw, sh))
        return;
    blitPixelsScaled(x, y, w, h, src.pixels, src.width, sx, sy, sw, sh, span);
}

void sdImage::resamplePixels(int32_t x, int32_t y, int32_t w, int32_t h, const uint32_t* src,
                             int32_t srcStride, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                             sdBilinearSpan span)
{
    // Positions relative to the block's left column, so the span can find its last one.
    Stretch p;
    if (!planStretch(*this, x, y, w, h, src, sx, sx, sy, sw, sh, p))
        return;
    const int32_t lastRow = sy + sh - 1;
    int32_t fy = p.y.start;
    for (int row = 0; row < p.rows; ++row, fy += p.y.step, p.dst += width) {
        const int32_t r0 = fy >> 16;
        const int32_t frac = fy & 0xFFFF;
        // The lower neighbour stays inside the block: 2 rows over 4 give the pairs (0,0), (0,1),
        // (1,1), (1,1), the last one repeating row 1 although its fraction is one half.
        const int32_t r1 = (frac == 0 || r0 >= lastRow) ? r0 : r0 + 1;
        span(p.dst, pixelAt(src, srcStride, sx, r0), pixelAt(src, srcStride, sx, r1), p.count, p.x.start,
             p.x.step, frac, sw - 1);
    }
}

// Relies on clipX0 <= clipX1 and clipY0 <= clipY1, which std::clamp requires. A size of zero or
// less draws nothing; x = -5 with w = 8 and a clip from 0 leaves 3 pixels.
void sdImage::fillRows(int32_t x, int32_t y, int32_t w, int32_t h, sdFillSpan span)
{
    if (!pixels)
        return;
    const int32_t left = std::clamp(x, clipX0, clipX1);
    const int64_t right = std::min<int64_t>(clipX1, std::max<int64_t>(int64_t(x) + w, clipX0));
    const int count = int(std::max<int64_t>(0, right - left));
    const int32_t top = std::clamp(y, clipY0, clipY1);
    const int64_t bottom = std::min<int64_t>(clipY1, std::max<int64_t>(int64_t(y) + h, clipY0));
    if (count == 0)
        return;
    uint32_t* d = pixels + ptrdiff_t(top) * width + left;
    for (int64_t row = top; row < bottom; ++row, d += width)
        span(*this, d, count);
}

// ---- sdBitmap

bool sdBitmap::create(int32_t w, int32_t h, int32_t flags)
{
    // The old image goes first, so a refused size leaves the handle without an image. Callers that
    // must keep the old one check the limits beforehand, as resize does.
    release();
    // One side of zero or less empties both: 5 x 0 becomes 0 x 0, with a record, a null pixel
    // pointer and a result of true.
    if (w <= 0 || h <= 0)
        w = h = 0;
    if (w > sdImageMaxSide || h > sdImageMaxSide || int64_t(w) * h > sdImageMaxPixels)
        return false;
    // Held by a unique_ptr until the end, so the record is freed if the pixel allocation fails and
    // throws.
    auto img = std::make_unique<sdImage>();
    if (w > 0) {
        img->pixels = sdAllocPixels(size_t(w) * size_t(h));
        if (!img->pixels)
            throw std::bad_alloc();
    }
    img->width = w;
    img->height = h;
    img->flags = flags | sdImageOnHeap | sdImageOwnsPixels;
    img->clipX1 = w;
    img->clipY1 = h;
    img->color = 0;
    image = img.release();
    return true;
}

// Can be called repeatedly, as both pointers are null afterwards. The path state is dropped even
// when there is no image.
void sdBitmap::release()
{
    sdFreePathState(pathState);
    pathState = nullptr;
    if (!image)
        return;
    // The two flags are independent: borrowed pixels stay with their owner, and a record that is
    // not on the heap is only detached and not deleted.
    if (image->flags & sdImageOwnsPixels)
        sdFreePixels(image->pixels);
    image->pixels = nullptr;
    if (image->flags & sdImageOnHeap)
        delete image;
    else
        image->flags = 0;
    image = nullptr;
}

void sdBitmap::copyFrom(const sdBitmap& source, int32_t w, int32_t h)
{
    // create releases this handle's image first, so copying onto itself would destroy the source.
    if (&source == this)
        return;
    const sdImage* src = source.image;
    if (w == -1)
        w = src ? src->width : 0;
    if (h == -1)
        h = src ? src->height : 0;
    if (!create(w, h, src ? (src->flags & sdImageHasAlpha) : 0))
        return;
    if (!src)
        return;
    // Must follow create, which starts the new record at scale 1.0.
    image->scaleFixed = src->scaleFixed;
    image->scaleFloat = src->scaleFloat;
    // Pixel units: logical ones would lose the last column and row of an odd-sized picture
    // at scale 2.
    const int32_t index = sdSelectBlitSpan(*image, *src, sdBlendCopy, 255, sdNeutralColor);
    // The block is always the full source; the clip of the new image cuts it. A 10 x 10 source
    // copied to 6 x 6 keeps its top left 6 x 6 pixels and is not shrunk.
    image->blitImage(0, 0, *src, 0, 0, src->width, src->height, sdSpans().blit[index]);
}

// Averages each 2 x 2 block into one pixel. An odd last column or row is dropped, so 5 x 5 becomes
// 2 x 2, and a side of 1 ends in a 0 x 0 image.
void sdBitmap::halveResolution()
{
    if (!image)
        return;
    const sdImage& src = *image;
    const int32_t w = src.width >> 1, h = src.height >> 1;
    sdBitmap half;
    if (!half.create(w, h, src.flags & sdImageHasAlpha))
        return;
    half.image->scaleFixed = src.scaleFixed;
    half.image->scaleFloat = src.scaleFloat;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* r0 = src.pixels + ptrdiff_t(2 * y) * src.width;
        const uint32_t* r1 = r0 + src.width;
        uint32_t* d = half.image->pixels + ptrdiff_t(y) * w;
        for (int32_t x = 0; x < w; ++x) {
            const uint32_t a = r0[2 * x], b = r0[2 * x + 1], c = r1[2 * x], e = r1[2 * x + 1];
            // Two channels per word: each 8-bit sum of four fits in 10 bits.
            const uint32_t even = ((a & 0xFF00FF) + (b & 0xFF00FF) + (c & 0xFF00FF) + (e & 0xFF00FF)) >> 2;
            const uint32_t odd = (((a >> 8) & 0xFF00FF) + ((b >> 8) & 0xFF00FF) + ((c >> 8) & 0xFF00FF) +
                                  ((e >> 8) & 0xFF00FF)) >> 2;
            // The masks remove the bits that the division by four pushed from the upper channel
            // into the gap above the lower one.
            d[x] = (even & 0xFF00FF) | (odd & 0xFF00FF) << 8;
        }
    }
    // src refers to the record freed here and must not be used afterwards. Clearing half.image
    // below hands the new record over; otherwise the destructor of half would free it as well.
    release();
    image = half.image;
    half.image = nullptr;
}

// With quality, halves while the target still fits in half the size, then finishes bilinearly:
// 1000 x 600 to 200 x 100 goes through 500 x 300 and 250 x 150. Without it, one nearest-neighbour
// stretch does everything.
void sdBitmap::resize(int32_t w, int32_t h, bool quality)
{
    if (!image)
        return;
    w = std::max(w, 0);
    h = std::max(h, 0);
    if (w > sdImageMaxSide || h > sdImageMaxSide || int64_t(w) * h > sdImageMaxPixels)
        return; // beyond what an image may hold: keep the one there is
    if (quality) {
        // A side that reaches 1 stops the halving: 0 x 0 and 1 x N targets would halve forever.
        while (image->width >= 2 && image->height >= 2 && w <= image->width / 2 && h <= image->height / 2)
            halveResolution();
    }
    // Also ends the work when halving alone hit the target, as with 1024 x 1024 to 256 x 256.
    if (image->width == w && image->height == h)
        return;
    // The pixels move to a temporary because create discards the ones held here before the stretch
    // can read them.
    sdBitmap tmp;
    tmp.copyFrom(*this, -1, -1);
    const int32_t hasAlpha = tmp.image ? (tmp.image->flags & sdImageHasAlpha) : 0;
    release();
    if (!create(w, h, hasAlpha) || !tmp.image)
        return;
    if (quality) {
        const sdImage& t = *tmp.image;
        if (t.hasPixels())
            image->resamplePixels(0, 0, w, h, t.pixels, t.width, 0, 0, t.width, t.height,
                                  sdSpans().bilinear);
    } else if (tmp.image->hasPixels()) {
        const sdImage& t = *tmp.image;
        const int32_t index = sdSelectBlitSpan(*image, t, sdBlendCopy, 255, sdNeutralColor);
        image->blitImageScaled(0, 0, w, h, t, 0, 0, t.width, t.height, sdSpans().scaled[index]);
    }
}

void sdBitmap::adjustColor(float s, float g, float o, float gR, float gG, float gB, float oR, float oG,
                           float oB)
{
    if (!drawable())
        return;
    if (s == 0 && g == 1 && o == 0 && gR == 1 && gG == 1 && gB == 1 && oR == 0 && oG == 0 && oB == 0)
        return;
    // Limits keep the per-pixel products inside 64 bits; a non-finite factor is neutral.
    constexpr float kLimit = float(1 << 24);
    // Index 0 is blue, 1 green and 2 red, matching the shift of 8 * k used to pack the result.
    const int64_t off[3] = {saturatingInt((o + oB) * 256.0f, kLimit, 0),
                            saturatingInt((o + oG) * 256.0f, kLimit, 0),
                            saturatingInt((o + oR) * 256.0f, kLimit, 0)};
    const int64_t gain[3] = {saturatingInt(g * gB * 256.0f, kLimit, 256),
                             saturatingInt(g * gG * 256.0f, kLimit, 256),
                             saturatingInt(g * gR * 256.0f, kLimit, 256)};
    // The sign is flipped because the loop adds the weighted distance to luma. For a channel of
    // 100 and luma 60, s = 1 gives 140 and s = -1 gives 60, the grey value.
    const int64_t wsat = saturatingInt(s * -256.0f, kLimit, 0);
    const bool saturate = s != 0 && wsat != 0;
    uint32_t* p = image->pixels;
    const size_t n = size_t(image->width) * size_t(image->height);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t px = p[i];
        const int64_t c[3] = {px & 0xFF, (px >> 8) & 0xFF, (px >> 16) & 0xFF};
        // The weights 184 and 72 add up to 256, so an equal grey keeps its value; blue does not
        // contribute.
        const int64_t luma = (c[1] * 184 + c[2] * 72) >> 8;
        uint32_t out = px & 0xFF000000;
        for (int k = 0; k < 3; ++k) {
            const int64_t v = saturate ? c[k] + ((wsat * (luma - c[k])) >> 8) : c[k];
            // Only the final value is clamped; the saturated v may leave 0..255 in between, and
            // gain or offset can bring it back.
            out |= uint32_t(std::clamp<int64_t>(off[k] + ((gain[k] * v) >> 8), 0, 255)) << (8 * k);
        }
        p[i] = out;
    }
}

void sdBitmap::setScale(float scale)
{
    if (!image || !std::isfinite(scale))
        return;
    // The range is tested as a double, before the conversion to int32. A scale of 0.0005 truncates
    // to 0 and is ignored.
    const double fixed = std::trunc(double(scale) * 1024);
    if (fixed < 1 || fixed > 64 * 1024)
        return;
    image->scaleFixed = int32_t(fixed);
    // Derived from the truncated value so that both fields agree: 1.3 is stored as 1331 and reads
    // back as about 1.2998.
    image->scaleFloat = float(image->scaleFixed) * (1.0f / 1024);
}

// Rounds down, so converting back may give less: 101 pixels at scale 2 are 50 units, which map to
// 100 pixels.
int32_t sdBitmap::getLogicalWidth() const
{
    if (!image)
        return 0;
    return image->scaleFixed == 1024 ? image->width : int32_t(int64_t(image->width) * 1024 / image->scaleFixed);
}

int32_t sdBitmap::getLogicalHeight() const
{
    if (!image)
        return 0;
    return image->scaleFixed == 1024 ? image->height : int32_t(int64_t(image->height) * 1024 / image->scaleFixed);
}

// Each rectangle is converted with its own image's scale, so equal logical sizes can still need a
// stretch: a source at scale 1 drawn into a target at scale 2 is doubled.
void sdBitmap::blit(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect, int32_t mode,
                    int32_t alpha, uint32_t color)
{
    if ((alpha & 0xFF) == 0 || !drawable() || &source == this || !source.image || !source.image->hasPixels())
        return;
    const sdImage& src = *source.image;
    const int32_t x = image->toPixels(target.x), y = image->toPixels(target.y);
    const int32_t w = image->toPixels(target.w), h = image->toPixels(target.h);
    const int32_t sx = src.toPixels(sourceRect.x), sy = src.toPixels(sourceRect.y);
    const int32_t sw = src.toPixels(sourceRect.w), sh = src.toPixels(sourceRect.h);
    const int32_t index = sdSelectBlitSpan(*image, src, mode, alpha, color);
    const sdSpanTable& spans = sdSpans();
    // One index serves both tables, so the choice between copy and stretch does not affect the
    // selected mode.
    if (w == sw && h == sh)
        image->blitImage(x, y, src, sx, sy, w, h, spans.blit[index]);
    else
        image->blitImageScaled(x, y, w, h, src, sx, sy, sw, sh, spans.scaled[index]);
}

void sdBitmap::blitAt(const sdBitmap& source, int32_t x, int32_t y, const sdRect& sourceRect, int32_t mode,
                      int32_t alpha, uint32_t color)
{
    blit(source, sdRect{x, y, sourceRect.w, sourceRect.h}, sourceRect, mode, alpha, color);
}

void sdBitmap::drawBitmap(const sdBitmap& source, int32_t x, int32_t y, int32_t mode, int32_t alpha,
                          uint32_t color)
{
    const int32_t w = source.getLogicalWidth(), h = source.getLogicalHeight();
    blit(source, sdRect{x, y, w, h}, sdRect{0, 0, w, h}, mode, alpha, color);
}

// Cuts the source into thirds per axis: corners are copied 1:1, edges repeat their middle third,
// and the centre is filled flat. A source side under 3 has thirds of 0, so that axis has no corner
// or tile size and its middle spans the whole target.
void sdBitmap::blitNineSlice(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect,
                             int32_t mode, int32_t alpha, uint32_t color)
{
    if ((alpha & 0xFF) == 0 || !drawable() || &source == this || !source.image || !source.image->hasPixels())
        return;
    const sdImage& src = *source.image;
    sdImage& dst = *image;
    const int32_t X = dst.toPixels(target.x), Y = dst.toPixels(target.y);
    const int32_t W = dst.toPixels(target.w), H = dst.toPixels(target.h);
    const int32_t SX = src.toPixels(sourceRect.x), SY = src.toPixels(sourceRect.y);
    const int32_t SW = src.toPixels(sourceRect.w), SH = src.toPixels(sourceRect.h);
    if (W <= 0 || H <= 0 || SW <= 0 || SH <= 0)
        return;
    const sdBlitSpan span = sdSpans().blit[sdSelectBlitSpan(dst, src, mode, alpha, color)];

    // One axis: the widths of the first and last column, their source and target offsets.
    struct Axis {
        int32_t first, last; // column widths
        int32_t lastSrc, lastDst; // where the last column starts, source and target
        int32_t mid; // the middle's size in the target
        int32_t tile; // the middle tile's source size
    };
    auto axis = [](int32_t pos, int32_t size, int32_t srcPos, int32_t srcSize) {
        const int32_t c = srcSize / 3;
        Axis a{c, c, srcPos + 2 * c, pos + size - c, size - 2 * c, c};
        // Too small for both corners: each gives up its inner part. With a source of 30 and a
        // target of 15, c = 10 and over = 5, so first = 8 and last = 7, and the last column starts
        // 3 pixels later in the source to keep its outer edge.
        if (a.mid < 0) {
            const int32_t over = -a.mid;
            const int32_t k = over / 2;
            a.first = c - k;
            a.last = c - (over - k);
            a.lastSrc += over - k;
            a.lastDst = pos + size - c + (over - k);
            a.mid = 0;
        }
        return a;
    };
    const Axis ax = axis(X, W, SX, SW);
    const Axis ay = axis(Y, H, SY, SH);

    // Corners.
    dst.blitImage(X, Y, src, SX, SY, ax.first, ay.first, span);
    dst.blitImage(ax.lastDst, Y, src, ax.lastSrc, SY, ax.last, ay.first, span);
    dst.blitImage(X, ay.lastDst, src, SX, ay.lastSrc, ax.first, ay.last, span);
    dst.blitImage(ax.lastDst, ay.lastDst, src, ax.lastSrc, ay.lastSrc, ax.last, ay.last, span);

    // Edges are tiled; only tiles that reach the clip are drawn, so a huge target with a
    // tiny source tile costs no more than the visible part.
    // Calls draw(position, length) for each tile of the middle [start, start + mid) that
    // reaches [clip0, clip1).
    auto tiles = [](int32_t start, int32_t mid, int32_t tile, int32_t clip0, int32_t clip1, auto draw) {
        // A tile of 0 would divide by zero below and never advance t.
        if (tile <= 0 || mid <= 0)
            return;
        const int64_t end = int64_t(start) + mid;
        int64_t t = start;
        // Skips whole tiles only, so the pattern does not shift with the clip: start = 10, tile =
        // 10 and clip0 = 37 begin at 30.
        if (clip0 > start)
            t += (int64_t(clip0) - start) / tile * tile;
        // The last tile is cut to what is left: a middle of 25 with tiles of 10 draws 10, 10 and
        // 5.
        for (; t < end && t < clip1; t += tile)
            draw(int32_t(t), int32_t(std::min<int64_t>(tile, end - t)));
    };
    auto tileRow = [&](int32_t y, int32_t srcY, int32_t rowH) {
        // The middle begins at X + ax.tile only when the first column has its full width, which
        // holds whenever ax.mid is positive.
        tiles(X + ax.tile, ax.mid, ax.tile, dst.clipX0, dst.clipX1, [&](int32_t x, int32_t len) {
            dst.blitImage(x, y, src, SX + ax.tile, srcY, len, rowH, span);
        });
    };
    auto tileColumn = [&](int32_t x, int32_t srcX, int32_t colW) {
        tiles(Y + ay.tile, ay.mid, ay.tile, dst.clipY0, dst.clipY1, [&](int32_t y, int32_t len) {
            dst.blitImage(x, y, src, srcX, SY + ay.tile, colW, len, span);
        });
    };
    tileRow(Y, SY, ay.first);
    tileColumn(X, SX, ax.first);
    tileRow(ay.lastDst, ay.lastSrc, ay.last);
    tileColumn(ax.lastDst, ax.lastSrc, ax.last);

    // The centre is one flat colour taken from the source's centre pixel.
    if (ax.mid == 0 || ay.mid == 0)
        return;
    // This is the top left pixel of the middle ninth. It is checked against the source because SX
    // and SY come from the caller's rectangle without clamping.
    const int32_t px = SX + ax.tile, py = SY + ay.tile;
    if (px < 0 || py < 0 || px >= src.width || py >= src.height)
        return;
    const uint32_t p = src.pixels[ptrdiff_t(py) * src.width + px];
    // Full alpha takes a path of its own, since 255 * 255 >> 8 would give 254 and make an opaque
    // centre slightly translucent.
    const int32_t a = (alpha & 0xFF) == 255 ? int32_t(p >> 24) : int32_t(((p >> 24) * uint32_t(alpha & 0xFF)) >> 8);
    if (a == 0)
        return;
    uint32_t c = 0;
    // 0x80 per channel leaves the colour as it is, v * 128 >> 7 = v. Higher values brighten up to
    // the cap: 200 with 0xFF gives 398, stored as 255.
    for (int shift = 0; shift < 24; shift += 8)
        c |= std::min<uint32_t>(255, (((p >> shift) & 0xFF) * ((color >> shift) & 0xFF)) >> 7) << shift;
    const int32_t fill = sdSelectFillSpan(dst, mode, a, c);
    dst.fillRows(X + ax.tile, Y + ay.tile, ax.mid, ay.mid, sdSpans().fill[fill]);
}
