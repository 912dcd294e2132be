#pragma once
// The drawing library's ARGB32 image (sdImage), the handle that owns it and carries the
// image operations (sdBitmap), and logical rectangles (sdRect). Pixels are words
// A << 24 | R << 16 | G << 8 | B, rows contiguous, stride = width. Logical units map to
// pixels through the image's scale: (v * scaleFixed) >> 10, 1024 = 1.0.
//
// Nothing here throws for bad input: empty or off-clip rectangles, source rectangles
// outside the source, sources without pixels and non-finite numbers draw nothing (or
// what fits). Images are at most sdImageMaxSide pixels a side, so that 16.16 source
// stepping cannot overflow.
#include <cstdint>

struct sdImage;
struct sdPathState; // DrawPaths.cpp

// Spans: per-row pixel kernels (DrawSpans.h). Count <= 0 does nothing.
using sdBlitSpan = void (*)(sdImage& target, uint32_t* dst, const uint32_t* src, int count);
// x and dx in 16.16 fixed point; the i-th pixel reads src[(x + i * dx) >> 16].
using sdScaledSpan = void (*)(sdImage& target, uint32_t* dst, const uint32_t* src, int count,
                              int32_t x, int32_t dx);
using sdFillSpan = void (*)(sdImage& target, uint32_t* dst, int count);
// Bilinear: fy is the 16-bit fraction between row0 and row1; lastColumn is the index of
// the source block's last column, which stands in for its own right-hand neighbour.
using sdBilinearSpan = void (*)(uint32_t* dst, const uint32_t* row0, const uint32_t* row1,
                                int count, int32_t x, int32_t dx, int32_t fy, int32_t lastColumn);

enum : int32_t {
    sdImageHasAlpha = 1,
    sdImageOnHeap = 0x800,
    sdImageOwnsPixels = 0x1000,
};

constexpr int32_t sdImageMaxSide = 32767;
constexpr int64_t sdImageMaxPixels = int64_t(1) << 26;

enum sdBlendMode : int32_t {
    sdBlendAuto = 0,
    sdBlendCopy = 1,
    sdBlendAdd = 2,
    sdBlendMultiply = 3,
    sdBlendScreen = 4,
    sdBlendColorMask = 5,
};

constexpr uint32_t sdNeutralColor = 0x808080;

struct sdRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

struct sdImage {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t* pixels = nullptr;
    int32_t flags = 0;
    int32_t clipX0 = 0, clipY0 = 0; // inclusive
    int32_t clipX1 = 0, clipY1 = 0; // exclusive
    uint32_t color = 0;
    int32_t alpha = 255;
    int32_t scaleFixed = 1024;
    float scaleFloat = 1.0f;

    bool hasPixels() const { return pixels && width > 0 && height > 0; }
    // Fills target (flags 0) or a new heap record (sdImageOnHeap) with the size, full clip,
    // scale 1.0 and the pixels; without pixels it allocates width * height zeroed words and
    // sets sdImageOwnsPixels. Null (target untouched) when a side is <= 0 or beyond the limits.
    static sdImage* init(int32_t width, int32_t height, uint32_t* pixels, sdImage* target);
    // Logical unit -> pixels, saturated to +-2^28 so that sums of a few stay in int32.
    int32_t toPixels(int32_t v) const;

    // Pixel units, no scaling. The target's clip limits every write.
    void blitPixels(int32_t x, int32_t y, const uint32_t* src, int32_t srcStride, int32_t sx,
                    int32_t sy, int32_t w, int32_t h, sdBlitSpan span);
    void blitImage(int32_t x, int32_t y, const sdImage& src, int32_t sx, int32_t sy, int32_t w,
                   int32_t h, sdBlitSpan span);
    void blitPixelsScaled(int32_t x, int32_t y, int32_t w, int32_t h, const uint32_t* src,
                          int32_t srcStride, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                          sdScaledSpan span);
    void blitImageScaled(int32_t x, int32_t y, int32_t w, int32_t h, const sdImage& src,
                         int32_t sx, int32_t sy, int32_t sw, int32_t sh, sdScaledSpan span);
    // Bilinear stretch of a source block that must lie inside the source pixels.
    void resamplePixels(int32_t x, int32_t y, int32_t w, int32_t h, const uint32_t* src,
                        int32_t srcStride, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                        sdBilinearSpan span);
    void fillRows(int32_t x, int32_t y, int32_t w, int32_t h, sdFillSpan span);
    // One-pixel line in pixel units; pixelOp is 2 add, 3 multiply, 4 screen, else set.
    void plotLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t pixelOp);
};

class sdBitmap {
public:
    sdBitmap() = default;
    ~sdBitmap() { release(); }
    sdBitmap(const sdBitmap&) = delete;
    sdBitmap& operator=(const sdBitmap&) = delete;

    sdImage* image = nullptr;

    // A side <= 0 gives a 0 x 0 image; a size beyond the limits gives no image (false).
    bool create(int32_t width, int32_t height, int32_t flags);
    void release();
    // -1 for a side means the source's pixel size.
    void copyFrom(const sdBitmap& source, int32_t width = -1, int32_t height = -1);
    void halveResolution();
    void resize(int32_t width, int32_t height, bool quality);
    void adjustColor(float saturation, float gain, float offset, float gainR, float gainG,
                     float gainB, float offsetR, float offsetG, float offsetB);
    // Non-finite scales and scales outside 1/1024 .. 64 are ignored.
    void setScale(float scale);
    // Releases the bitmap and loads a PNG, BMP or TGA file held in memory (ImageLoader.h);
    // whether an image resulted.
    bool loadFromMemory(int32_t size, const void* data);

    int32_t getWidth() const { return image ? image->width : 0; }
    int32_t getHeight() const { return image ? image->height : 0; }
    int32_t getLogicalWidth() const;
    int32_t getLogicalHeight() const;
    float getScale() const { return image ? image->scaleFloat : 1.0f; }
    uint32_t* getPixels() const { return image ? image->pixels : nullptr; }

    void blit(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect,
              int32_t mode, int32_t alpha, uint32_t color);
    void blitAt(const sdBitmap& source, int32_t x, int32_t y, const sdRect& sourceRect,
                int32_t mode, int32_t alpha, uint32_t color);
    void drawBitmap(const sdBitmap& source, int32_t x, int32_t y, int32_t mode, int32_t alpha,
                    uint32_t color);
    void blitNineSlice(const sdBitmap& source, const sdRect& target, const sdRect& sourceRect,
                       int32_t mode, int32_t alpha, uint32_t color);

    // Flat fills, gradients, frames and the pixel line (DrawFills.cpp).
    void clearRect(const sdRect& rect, uint32_t colorWord);
    void fillRect(const sdRect& rect, uint32_t color, int32_t mode, int32_t alpha);
    void fillGradient(const sdRect& rect, uint32_t color, int32_t mode, int32_t alphaTop,
                      int32_t alphaBottom);
    // Thickness in pixels, not scaled.
    // Text (DrawText.cpp): positions, rectangle and spacing in logical units.
    void drawText(const char* text, const struct sdFont* font, int32_t x, int32_t y, const sdRect& rect,
                  uint32_t color, int32_t flags, int32_t spacing, int32_t mode, int32_t alpha);
    void drawTextAt(const char* text, const struct sdFont* font, int32_t x, int32_t y, uint32_t color,
                    int32_t flags, int32_t spacing, int32_t mode, int32_t alpha);
    void frameRect(const sdRect& rect, int32_t thickness, uint32_t color, int32_t mode,
                   int32_t alpha);
    // Pixel coordinates, not scaled.
    void drawPixelLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t color,
                       int32_t mode);

    // The clip rectangle in logical units (DrawClip.cpp). No stack: callers save getClip's
    // rectangle and restore it with setClip.
    void setClip(const sdRect& rect);
    void intersectClip(const sdRect& rect);
    void getClip(sdRect& out) const;

    // Anti-aliased paths (DrawPaths.cpp). Floats are logical; angles of addArc are turns
    // (0 up, counter-clockwise), those of ring segments and knobs degrees clockwise. The
    // mode arguments are ignored: paths always blend. Path calls before a begin do nothing.
    void beginPath();
    void moveTo(float x, float y);
    void lineTo(float x, float y);
    void addArc(float cx, float cy, float r, float from, float to, bool reverse, float density);
    void fillPath(uint32_t color, int32_t mode, int32_t alpha);
    void drawEllipse(float cx, float cy, float rx, float ry, uint32_t color, int32_t mode,
                     int32_t alpha, float thickness, int32_t segments);
    void drawRingSegment(float cx, float cy, float r, float from, float to, uint32_t color,
                         int32_t mode, int32_t alpha, float thickness, float density);
    void drawKnob(float cx, float cy, float r, float angle, uint32_t color, int32_t mode,
                  int32_t alpha, float thickness, float pointerPosition, float pointerWidth,
                  float density);
    // values holds count floats, one per column x .. x + w; a shorter array narrows the curve.
    void drawValueCurve(bool filled, const sdRect& rect, float divisor, float unused,
                        float offset, const float* values, int32_t count, uint32_t color,
                        int32_t unused2, int32_t alpha);
    void beginThickPath(float width);
    void beginThickPathAt(float x, float y, float width);
    void thickMoveTo(float x, float y);
    void thickLineTo(float x, float y);
    void fillThickPath(uint32_t color, int32_t mode, int32_t alpha);

private:
    bool drawable() const { return image && image->hasPixels(); }
    // Created by the first begin, reused across frames, freed with the image.
    sdPathState* pathState = nullptr;
    sdPathState* attachPath();
};
