// Anti-aliased shapes: outlines in 1/256 pixel handed to the scanline rasterizer and
// blended with a solid colour into the clip window of the bitmap.
#include "DrawPaths.h"

#include "DrawImage.h"

// The rasterizer shifts negative cover sums left (counter-clockwise contours): defined as
// two's complement since C++20 and by every compiler we build with, but flagged by the
// undefined-behaviour sanitizer under C++17.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("shift-base"))), apply_to = function)
#endif
#include <agg_pixfmt_rgba.h>
#include <agg_rasterizer_scanline_aa.h>
#include <agg_renderer_base.h>
#include <agg_renderer_scanline.h>
#include <agg_rendering_buffer.h>
#include <agg_scanline_u.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "LogUtils.h"

namespace {

inline float floatFromBits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

inline uint32_t bitsOfFloat(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

const float kSinOffset = floatFromBits(0x3F989BD6);     // 1.1922557
const float kSinGain = floatFromBits(0xBFA63B9A);       // -1.2986939
const float kDegreesToTurns = floatFromBits(0xBB360B61); // -1/360: degrees run clockwise
constexpr double kTwoPi = 6.283185307179586;

// Outline coordinates stay within +-2^21 pixels so that the rasterizer's integer
// arithmetic cannot overflow; NaN becomes 0.
constexpr float kSubpixelLimit = float(1 << 29);

inline int toSubpixel(float pixelsFromOrigin)
{
    const float v = pixelsFromOrigin * 256.0f;
    if (std::isnan(v))
        return 0;
    return int(std::clamp(v, -kSubpixelLimit, kSubpixelLimit));
}

// Cells (pixels an outline crosses) one path may make: beyond this the rest of the path is
// dropped with a trace, so that work and memory stay bounded (the rasterizer's own cap, twice
// this, silently drops cells and keeps about 100 MB).
constexpr int64_t kMaxPathCells = int64_t(1) << 21;
// Rasterizer storage above this many cells is given back once paths need much less of it.
constexpr int64_t kKeptPathCells = int64_t(1) << 16;

} // namespace

struct sdPathState {
    using PixelFormat = agg::pixfmt_rgba32;

    uint8_t startPending = 1;
    uint8_t thickDrawn = 0;
    float halfWidth = 0.0f;
    float currentX = 0.0f, currentY = 0.0f; // pixels, not offset by the clip
    int32_t originX = 0, originY = 0;       // clip window the outline is relative to
    int32_t windowW = -1, windowH = -1;     // size the rasterizer clips to
    agg::rendering_buffer buffer;
    PixelFormat format{buffer};
    std::optional<agg::rasterizer_scanline_aa<>> storage{std::in_place};
    agg::rasterizer_scanline_aa<>& rasterizer = *storage;
    agg::scanline_u8 scanline;
    // Cells the outline added since the last rendering may make (an upper estimate), the
    // current contour's start and last point (subpixels), and whether the budget ran out.
    int64_t cells = 0;
    int64_t cellsHeld = 0; // the most one rendering needed since the storage was made
    int startX = 0, startY = 0, lastX = 0, lastY = 0;
    bool contourOpen = false, overBudget = false, budgetTraced = false;

    void attach(sdImage& img)
    {
        const int32_t w = img.clipX1 - img.clipX0, h = img.clipY1 - img.clipY0;
        originX = img.clipX0;
        originY = img.clipY0;
        buffer.attach(reinterpret_cast<agg::int8u*>(img.pixels + ptrdiff_t(originY) * img.width + originX),
                      unsigned(std::max(w, 0)), unsigned(std::max(h, 0)), img.width * 4);
        format.attach(buffer);
        // Setting the clip box discards pending outline, so only when the size changes.
        if (w != windowW || h != windowH) {
            windowW = w;
            windowH = h;
            rasterizer.clip_box(0, 0, std::max(w, 0), std::max(h, 0));
        }
    }

    // Logical point -> subpixels relative to the attached window.
    int subX(float x, float scale) const { return toSubpixel(x * scale - float(originX)); }
    int subY(float y, float scale) const { return toSubpixel(y * scale - float(originY)); }

    // Cells of a line, with both ends held to the clip window as the rasterizer's clipper does.
    int64_t lineCells(int x0, int y0, int x1, int y1) const
    {
        const int64_t w = int64_t(std::max(windowW, 0)) << 8, h = int64_t(std::max(windowH, 0)) << 8;
        const int64_t dx = std::clamp<int64_t>(x1, 0, w) - std::clamp<int64_t>(x0, 0, w);
        const int64_t dy = std::clamp<int64_t>(y1, 0, h) - std::clamp<int64_t>(y0, 0, h);
        return ((dx < 0 ? -dx : dx) + (dy < 0 ? -dy : dy)) / 256 + 2;
    }

    // Takes the line's cells from the budget; false once it is spent.
    bool spend(int64_t n)
    {
        if (overBudget)
            return false;
        if (cells + n > kMaxPathCells) {
            overBudget = true;
            return false;
        }
        cells += n;
        return true;
    }

    void closeContour()
    {
        if (contourOpen)
            spend(lineCells(lastX, lastY, startX, startY));
        contourOpen = false;
    }

    void point(int x, int y)
    {
        if (startPending) {
            startPending = 0;
            closeContour();
            if (overBudget)
                return;
            rasterizer.move_to(x, y);
            startX = lastX = x;
            startY = lastY = y;
            contourOpen = true;
        } else {
            if (!spend(lineCells(lastX, lastY, x, y)))
                return;
            rasterizer.line_to(x, y);
            lastX = x;
            lastY = y;
        }
    }

    void addThickSegment(float x0, float y0, float x1, float y1, float hw)
    {
        const float dx = x1 - x0, dy = y1 - y0;
        if (std::fabs(dx) < 0.001f && std::fabs(dy) < 0.001f)
            return;
        const float L = dx * dx + dy * dy;
        if (!std::isfinite(L))
            return;
        // Inverse square root with one Newton step.
        const float m = floatFromBits(0x5F3759DF - (bitsOfFloat(L) >> 1));
        const float k = (1.5f - L * 0.5f * m * m) * m * hw;
        const float nx = dx * k, ny = dy * k;
        const int a = toSubpixel(x0), b = toSubpixel(y0), c = toSubpixel(x1), d = toSubpixel(y1);
        const int64_t side = lineCells(a, b, c, d), cap = lineCells(0, 0, toSubpixel(2 * hw), 0);
        if (!spend(2 * (side + cap)))
            return;
        rasterizer.move_to(toSubpixel(x0 - ny), toSubpixel(y0 + nx));
        rasterizer.line_to(toSubpixel(x1 - ny), toSubpixel(y1 + nx));
        rasterizer.line_to(toSubpixel(x1 + ny), toSubpixel(y1 - nx));
        rasterizer.line_to(toSubpixel(x0 + ny), toSubpixel(y0 - nx));
        thickDrawn = 1;
    }

    // Blends everything added since the last rendering, then drops it.
    void render(uint32_t color, int32_t alpha)
    {
        alpha = std::clamp(alpha, 0, 255);
        if (alpha > 0 && windowW > 0 && windowH > 0) {
            agg::renderer_base<PixelFormat> renderer(format);
            const agg::rgba8 c(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF, unsigned(alpha));
            agg::render_scanlines_aa_solid(rasterizer, scanline, renderer, c);
        }
        rasterizer.reset();
        if (overBudget && !budgetTraced) {
            budgetTraced = true;
            tracePrintf("Drawing: a path needs more than %lld cells; the rest of it is not drawn",
                        static_cast<long long>(kMaxPathCells));
        }
        // The rasterizer keeps its largest storage. A big one is given back after a path
        // beyond the budget, or once paths need far less; a big path drawn every frame keeps it.
        cellsHeld = std::max(cellsHeld, cells);
        if (cellsHeld > kKeptPathCells && (overBudget || cells < cellsHeld / 4)) {
            storage.emplace();
            rasterizer.clip_box(0, 0, std::max(windowW, 0), std::max(windowH, 0));
            cellsHeld = 0;
        }
        cells = 0;
        contourOpen = false;
        overBudget = false;
    }
};

void sdFreePathState(sdPathState* state) { delete state; }

float sdFastSinTurns(float t)
{
    const float u = 2.0f * (t - std::trunc(t)) - 1.0f;
    const float v = u - std::fabs(u) * u;
    const float a = std::fabs(v) + kSinOffset;
    return (a * a + 1.0f) * (v * kSinGain);
}

int32_t sdArcPointCount(float r, float from, float to, float density)
{
    const double radius = std::fabs(double(r));
    const double sweep = std::min(std::fabs(double(to) - double(from)), 1.0);
    const double n = double(density) * kTwoPi * radius * sweep * 60.0 / (radius + 60.0);
    if (!(n > 0.0))
        return 2;
    return int32_t(std::min(n, double(sdMaxCurvePoints - 2))) + 2;
}

int32_t sdEllipseSegmentCount(float rx, float ry, int32_t segments)
{
    if (segments != -1)
        return std::clamp(segments, 0, sdMaxCurvePoints);
    const double n = (double(rx) + double(ry)) * 2.0;
    if (!(n > 0.0))
        return 0;
    return int32_t(std::min(n, double(sdMaxCurvePoints)));
}

// ---- sdBitmap

sdPathState* sdBitmap::attachPath()
{
    if (!drawable())
        return nullptr;
    if (!pathState) {
        pathState = new (std::nothrow) sdPathState();
        if (!pathState)
            return nullptr;
    }
    pathState->attach(*image);
    return pathState;
}

void sdBitmap::beginPath()
{
    if (sdPathState* p = attachPath())
        p->startPending = 1;
}

void sdBitmap::moveTo(float x, float y)
{
    beginPath();
    if (!pathState)
        return;
    const float s = image->scaleFloat;
    pathState->point(pathState->subX(x, s), pathState->subY(y, s));
}

void sdBitmap::lineTo(float x, float y)
{
    if (!pathState)
        return;
    const float s = image->scaleFloat;
    pathState->point(pathState->subX(x, s), pathState->subY(y, s));
}

void sdBitmap::addArc(float cx, float cy, float r, float from, float to, bool reverse, float density)
{
    if (!pathState)
        return;
    const int32_t n = sdArcPointCount(r, from, to, density);
    const float delta = to - from;
    const float last = float(n - 1);
    for (int32_t k = 0; k < n; ++k) {
        const float t = from + delta * (float(reverse ? n - 1 - k : k) / last) + 128.0f;
        lineTo(cx - r * sdFastSinTurns(t), cy - r * sdFastSinTurns(t + 0.25f));
    }
}

void sdBitmap::fillPath(uint32_t color, int32_t, int32_t alpha)
{
    if (pathState)
        pathState->render(color, alpha);
}

void sdBitmap::drawEllipse(float cx, float cy, float rx, float ry, uint32_t color, int32_t mode,
                           int32_t alpha, float thickness, int32_t segments)
{
    if (!drawable())
        return;
    const int32_t n = sdEllipseSegmentCount(rx, ry, segments);
    auto contour = [&](float ex, float ey, bool backwards) {
        moveTo(cx, cy - ey);
        for (int32_t i = 1; i <= n; ++i) {
            const float f = float(backwards ? n + 1 - i : i) / float(n);
            lineTo(cx - ex * sdFastSinTurns(f), cy - ey * sdFastSinTurns(f + 0.25f));
        }
    };
    contour(rx, ry, false);
    // The inner contour runs the other way, so the non-zero rule leaves a hole.
    if (thickness >= 0.0f && rx - thickness > 0.0f && ry - thickness > 0.0f)
        contour(rx - thickness, ry - thickness, true);
    fillPath(color, mode, alpha);
}

void sdBitmap::drawRingSegment(float cx, float cy, float r, float from, float to, uint32_t color,
                               int32_t mode, int32_t alpha, float thickness, float density)
{
    const float f = from * kDegreesToTurns, t = to * kDegreesToTurns;
    beginPath();
    addArc(cx, cy, r, f, t, false, density);
    addArc(cx, cy, r - thickness, t, f, false, density);
    fillPath(color, mode, alpha);
}

void sdBitmap::drawKnob(float cx, float cy, float r, float angle, uint32_t color, int32_t mode,
                        int32_t alpha, float thickness, float pointerPosition, float pointerWidth,
                        float density)
{
    const float T = angle * kDegreesToTurns;
    beginPath();
    if (!pathState)
        return;
    addArc(cx, cy, r, T, T + 1.0f, false, density);
    pathState->startPending = 1;
    const float ri = r - thickness;
    if (ri > 0.0f) {
        // The inner circle runs backwards, leaving a notch of +-l turns for the pointer's
        // tongue, which ends in a half circle around C.
        const float h = thickness * pointerWidth * 0.5f;
        const float l = h / (ri * float(kTwoPi));
        addArc(cx, cy, ri, T + 1.0f - l, T + l, false, density);
        const float px = cx - r * sdFastSinTurns(T + 128.0f);
        const float py = cy - r * sdFastSinTurns(T + 128.25f);
        const float tipX = px + (cx - px) * pointerPosition;
        const float tipY = py + (cy - py) * pointerPosition;
        addArc(tipX, tipY, h, T + 0.25f, T + 0.75f, false, density);
    }
    fillPath(color, mode, alpha);
}

void sdBitmap::drawValueCurve(bool filled, const sdRect& rect, float divisor, float, float offset,
                              const float* values, int32_t count, uint32_t color, int32_t,
                              int32_t alpha)
{
    if (!drawable() || !values || count <= 0 || rect.w < 0)
        return;
    const int32_t w = std::min(rect.w, count - 1);
    const float base = offset + float(rect.y);
    const float x = float(rect.x);
    if (filled) {
        moveTo(x + float(w), base);
        lineTo(x, base);
    } else {
        beginThickPath(1.6f);
        thickMoveTo(x, values[0] / divisor + base);
    }
    // One column past the last value, which it repeats.
    for (int64_t k = 0; k <= int64_t(w) + 1; ++k) {
        const float y = values[std::min<int64_t>(k, w)] / divisor + base;
        if (filled)
            lineTo(x + float(k), y);
        else
            thickLineTo(x + float(k), y);
    }
    if (filled)
        fillPath(color, 0, alpha);
    else
        fillThickPath(color, 0, alpha);
}

void sdBitmap::beginThickPath(float width)
{
    sdPathState* p = attachPath();
    if (!p)
        return;
    p->halfWidth = width * 0.5f * image->scaleFloat;
    p->startPending = 1;
    p->thickDrawn = 0;
}

void sdBitmap::beginThickPathAt(float x, float y, float width)
{
    beginThickPath(width);
    thickMoveTo(x, y);
}

void sdBitmap::thickMoveTo(float x, float y)
{
    if (!pathState)
        return;
    pathState->currentX = x * image->scaleFloat;
    pathState->currentY = y * image->scaleFloat;
    pathState->startPending = 0;
}

void sdBitmap::thickLineTo(float x, float y)
{
    sdPathState* p = pathState;
    if (!p)
        return;
    const float px = x * image->scaleFloat, py = y * image->scaleFloat;
    if (p->startPending) {
        p->startPending = 0;
    } else {
        const float ox = float(p->originX), oy = float(p->originY);
        p->addThickSegment(p->currentX - ox, p->currentY - oy, px - ox, py - oy, p->halfWidth);
    }
    p->currentX = px;
    p->currentY = py;
}

void sdBitmap::fillThickPath(uint32_t color, int32_t mode, int32_t alpha)
{
    if (pathState && pathState->thickDrawn)
        fillPath(color, mode, alpha);
}
