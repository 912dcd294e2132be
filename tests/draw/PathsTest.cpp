// Clip rectangle, anti-aliased shapes and thick polylines of the drawing library.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "DrawImage.h"
#include "DrawPaths.h"
#include "DrawTestSupport.h"
#include "Golden.h"
#include "TraceLines.h"

#if defined(__SANITIZE_ADDRESS__)
#define PATHS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PATHS_TEST_ASAN 1
#endif
#endif
#ifdef PATHS_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace {

constexpr uint32_t kBackground = 0x5A3C1E0Fu;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A w x h bitmap filled with kBackground, at the given scale.
void makeBitmap(sdBitmap& b, int w, int h, float scale = 1.0f)
{
    ASSERT_TRUE(b.create(w, h, sdImageHasAlpha));
    b.setScale(scale);
    std::fill(b.getPixels(), b.getPixels() + size_t(w) * h, kBackground);
}

using drawtest::at;

bool insideClip(const sdImage& img, int x, int y)
{
    return x >= img.clipX0 && x < img.clipX1 && y >= img.clipY0 && y < img.clipY1;
}

// Pixels that differ from kBackground, split into those inside and outside the clip.
struct Changed {
    int inside = 0, outside = 0;
};
Changed changed(const sdBitmap& b)
{
    Changed c;
    for (int y = 0; y < b.getHeight(); ++y)
        for (int x = 0; x < b.getWidth(); ++x)
            if (at(b, x, y) != kBackground)
                ++(insideClip(*b.image, x, y) ? c.inside : c.outside);
    return c;
}

struct PixelClip {
    int x0, y0, x1, y1;
};
PixelClip pixelClip(const sdBitmap& b) { return {b.image->clipX0, b.image->clipY0, b.image->clipX1, b.image->clipY1}; }
bool operator==(const PixelClip& a, const PixelClip& b)
{
    return a.x0 == b.x0 && a.y0 == b.y0 && a.x1 == b.x1 && a.y1 == b.y1;
}
std::ostream& operator<<(std::ostream& os, const PixelClip& c)
{
    return os << "[" << c.x0 << "," << c.y0 << " .. " << c.x1 << "," << c.y1 << ")";
}

} // namespace

TEST(DrawClip, SetAndIntersectInLogicalUnits)
{
    struct Case {
        const char* name;
        float scale;
        sdRect set;
        bool intersect;
        sdRect with;
        PixelClip pixels;
        sdRect logical;
    };
    const Case cases[] = {
        {"scale 2 maps to pixels 20..59", 2.0f, {10, 10, 20, 20}, false, {}, {20, 20, 60, 60}, {10, 10, 20, 20}},
        {"negative x clamps to 0 and keeps the width", 1.0f, {-5, 3, 10, 4}, false, {}, {0, 3, 10, 7}, {0, 3, 10, 4}},
        {"beyond the image is cut to it", 1.0f, {90, 70, 50, 50}, false, {}, {90, 70, 100, 80}, {90, 70, 10, 10}},
        {"negative sizes are empty", 1.0f, {5, 5, -3, -1}, false, {}, {5, 5, 5, 5}, {5, 5, 0, 0}},
        {"start beyond the image", 1.0f, {500, -500, 5, 5}, false, {}, {100, 0, 100, 5}, {100, 0, 0, 5}},
        {"intersection of overlapping rectangles", 1.0f, {10, 10, 40, 40}, true, {30, 0, 40, 20}, {30, 10, 50, 20}, {30, 10, 20, 10}},
        {"intersection right of the clip is empty at its left edge", 1.0f, {10, 10, 20, 20}, true, {60, 15, 5, 5}, {60, 15, 60, 20}, {60, 15, 0, 5}},
        {"intersection far outside stays in the image", 1.0f, {10, 10, 20, 20}, true, {1 << 30, -(1 << 30), 5, 5}, {100, 10, 100, 10}, {100, 10, 0, 0}},
        {"intersection at scale 2", 2.0f, {0, 0, 50, 40}, true, {5, 5, 100, 10}, {10, 10, 100, 30}, {5, 5, 45, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdBitmap b;
        makeBitmap(b, 100, 80, c.scale);
        b.setClip(c.set);
        if (c.intersect)
            b.intersectClip(c.with);
        EXPECT_EQ(pixelClip(b), c.pixels);
        sdRect r;
        b.getClip(r);
        EXPECT_EQ(r.x, c.logical.x);
        EXPECT_EQ(r.y, c.logical.y);
        EXPECT_EQ(r.w, c.logical.w);
        EXPECT_EQ(r.h, c.logical.h);
    }
}

TEST(DrawPaths, FastSineFollowsTheSine)
{
    float worst = 0.0f;
    for (int i = 0; i <= 4096; ++i) {
        const double t = i / 4096.0;
        worst = std::max(worst, float(std::fabs(sdFastSinTurns(float(t + 128.0)) - std::sin(2.0 * M_PI * t))));
    }
    EXPECT_LT(worst, 1e-4f);
    EXPECT_NEAR(sdFastSinTurns(128.25f), 1.0f, 1e-4f);
    EXPECT_NEAR(sdFastSinTurns(128.75f), -1.0f, 1e-4f);
}

TEST(DrawPaths, CurvePointCountsSaturate)
{
    struct Arc {
        float r, from, to, density;
        int32_t points;
    };
    const Arc arcs[] = {
        {60, 0, 1, 1, 190},            // full circle of radius 60
        {60, 0.25f, -0.25f, 1, 96},    // half circle, either direction
        {60, 0, 3, 1, 190},            // more than a turn counts as one
        {10, 0, 1, 1, 55},             // small radii get few points
        {6000, 0, 1, 1, 375},          // large ones saturate toward 2 pi 60
        {0, 0, 1, 1, 2},               // radius 0 keeps its end points
        {-60, 0, 1, 1, 190},           // a negative radius is the same circle turned
        {60, 0, 1, -1, 2},
        {60, 0, 1, 1e9f, sdMaxCurvePoints},
        {1e30f, 0, 1, 1, 378},           // 2 pi 60 at most, whatever the radius
        {kInf, 0, 1, 1, 2},
        {kNaN, 0, 1, 1, 2},
        {60, kNaN, 1, 1, 2},
        {60, 0, 1, kNaN, 2},
    };
    for (const Arc& a : arcs)
        EXPECT_EQ(sdArcPointCount(a.r, a.from, a.to, a.density), a.points)
            << "r " << a.r << " from " << a.from << " to " << a.to << " density " << a.density;

    struct Ellipse {
        float rx, ry;
        int32_t segments, count;
    };
    const Ellipse ellipses[] = {
        {10, 5, -1, 30}, {0.2f, 0.2f, -1, 0}, {5, 5, 8, 8}, {5, 5, 0, 0}, {5, 5, -7, 0},
        {5, 5, 1 << 30, sdMaxCurvePoints}, {1e9f, 1e9f, -1, sdMaxCurvePoints},
        {-10, -5, -1, 0}, {kNaN, 5, -1, 0}, {kInf, 5, -1, sdMaxCurvePoints},
    };
    for (const Ellipse& e : ellipses)
        EXPECT_EQ(sdEllipseSegmentCount(e.rx, e.ry, e.segments), e.count)
            << "rx " << e.rx << " ry " << e.ry << " segments " << e.segments;
}

TEST(DrawPaths, ShapesCoverTheirInsideInTheColourGiven)
{
    sdBitmap b;
    makeBitmap(b, 64, 64);
    // Opaque: the colour word lands channel by channel, alpha 255.
    b.drawEllipse(32, 32, 20, 12, 0x102030, 0, 255, -1, -1);
    EXPECT_EQ(at(b, 32, 32), 0xFF102030u);
    EXPECT_EQ(at(b, 50, 32), 0xFF102030u);
    EXPECT_EQ(at(b, 32, 22), 0xFF102030u);
    EXPECT_EQ(at(b, 32, 16), kBackground); // above ry
    EXPECT_EQ(at(b, 56, 32), kBackground); // right of rx
    // The rim is anti-aliased: some pixel lies strictly between the colour and the background.
    bool partial = false;
    for (int x = 0; x < 64; ++x)
        partial |= at(b, x, 32) != kBackground && at(b, x, 32) != 0xFF102030u;
    EXPECT_TRUE(partial);

    // A ring leaves its inside alone; a knob's tongue reaches in toward the pointer.
    makeBitmap(b, 64, 64);
    b.drawEllipse(32, 32, 20, 20, 0xFFFFFF, 0, 255, 4, -1);
    EXPECT_EQ(at(b, 32, 32), kBackground);
    EXPECT_EQ(at(b, 32, 14), 0xFFFFFFFFu);
    makeBitmap(b, 64, 64);
    b.drawKnob(32, 32, 20, 90, 0xFFFFFF, 0, 255, 4, 0.6f, 1.0f, 1);
    EXPECT_EQ(at(b, 32, 14), 0xFFFFFFFFu);    // ring at the top
    EXPECT_EQ(at(b, 44, 32), 0xFFFFFFFFu);    // tongue at 90 degrees (right), inside the ring
    EXPECT_EQ(at(b, 20, 32), kBackground);    // no tongue on the left
    EXPECT_EQ(at(b, 32, 32), kBackground);    // the tip stops short of the centre

    // A ring segment clockwise from the top to the right.
    makeBitmap(b, 64, 64);
    b.drawRingSegment(32, 32, 20, 0, 90, 0xFFFFFF, 0, 255, 5, 1);
    EXPECT_EQ(at(b, 44, 20), 0xFFFFFFFFu); // upper right
    EXPECT_EQ(at(b, 18, 46), kBackground); // lower left
    EXPECT_EQ(at(b, 32, 32), kBackground);

    // Half alpha over transparent black: colour channels halfway, the alpha byte follows the
    // blender's alpha rule (a + alpha - a * alpha).
    ASSERT_TRUE(b.create(16, 16, sdImageHasAlpha));
    b.drawEllipse(8, 8, 6, 6, 0xFF8000, 0, 128, -1, -1);
    const uint32_t p = at(b, 8, 8);
    EXPECT_EQ(p >> 24, 128u);
    EXPECT_NEAR(int((p >> 16) & 0xFF), 128, 1);
    EXPECT_NEAR(int((p >> 8) & 0xFF), 64, 1);
    EXPECT_EQ(p & 0xFF, 0u);
}

TEST(DrawPaths, OutlineIsRenderedOnceAndIntoTheWindowOfItsBegin)
{
    sdBitmap b;
    makeBitmap(b, 40, 40);
    const auto square = [&](float x0, float y0, float x1, float y1) {
        b.moveTo(x0, y0);
        b.lineTo(x1, y0);
        b.lineTo(x1, y1);
        b.lineTo(x0, y1);
    };
    // Added without rendering, then rendered by the next fill; a second fill adds nothing.
    square(4, 4, 12, 12);
    b.fillPath(0x00FF00, 0, 128);
    const uint32_t once = at(b, 8, 8);
    EXPECT_NE(once, kBackground);
    b.fillPath(0x00FF00, 0, 128);
    EXPECT_EQ(at(b, 8, 8), once);

    // The clip changes between begin and fill: the outline still goes to the first window.
    makeBitmap(b, 40, 40);
    b.setClip({10, 10, 20, 20});
    b.beginPath();
    b.setClip({0, 0, 40, 40});
    b.lineTo(0, 0);
    b.lineTo(40, 0);
    b.lineTo(40, 40);
    b.lineTo(0, 40);
    b.fillPath(0xFFFFFF, 0, 255);
    b.setClip({10, 10, 20, 20});
    EXPECT_EQ(changed(b).outside, 0);
    EXPECT_EQ(changed(b).inside, 400);
}

TEST(DrawPaths, ThickPolylines)
{
    sdBitmap b;
    makeBitmap(b, 64, 64, 2.0f);
    // A horizontal segment 4 logical units wide at scale 2: 8 pixels tall (the edge rows
    // lose a little to the inverse square root's approximation).
    b.beginThickPathAt(4, 16, 4);
    b.thickLineTo(28, 16);
    b.fillThickPath(0xFFFFFF, 0, 255);
    for (int y = 29; y < 35; ++y)
        EXPECT_EQ(at(b, 30, y), 0xFFFFFFFFu) << y;
    EXPECT_GE(at(b, 30, 28) & 0xFF, 0xF8u);
    EXPECT_GE(at(b, 30, 35) & 0xFF, 0xF8u);
    EXPECT_EQ(at(b, 30, 27), kBackground);
    EXPECT_EQ(at(b, 30, 36), kBackground);
    EXPECT_EQ(at(b, 6, 32), kBackground); // no cap before the start

    // Coincident points add nothing, and a fill with no segment draws nothing; a segment
    // that follows them still draws.
    makeBitmap(b, 64, 64);
    b.beginThickPath(3);
    b.thickLineTo(10, 10);
    b.thickLineTo(10, 10);
    b.thickLineTo(10.0005f, 10.0005f);
    b.fillThickPath(0xFFFFFF, 0, 255);
    EXPECT_EQ(changed(b).inside, 0);
    b.thickLineTo(30, 10);
    b.fillThickPath(0xFFFFFF, 0, 255);
    EXPECT_EQ(at(b, 20, 10), 0xFFFFFFFFu);

    // The first line-to after a plain begin only sets the current point.
    makeBitmap(b, 64, 64);
    b.beginThickPath(3);
    b.thickLineTo(10, 10);
    b.fillThickPath(0xFFFFFF, 0, 255);
    EXPECT_EQ(changed(b).inside, 0);
}

TEST(DrawPaths, ValueCurves)
{
    sdBitmap b;
    makeBitmap(b, 40, 40);
    const std::vector<float> values(21, 10.0f);
    // Filled from the base line y + offset = 30 up (negative divisor) to 30 - 10 = 20.
    b.drawValueCurve(true, {5, 25, 20, 10}, -1.0f, 0, 5.0f, values.data(), int32_t(values.size()), 0xFFFFFF, 0, 255);
    EXPECT_EQ(at(b, 15, 25), 0xFFFFFFFFu);
    EXPECT_EQ(at(b, 15, 18), kBackground);
    EXPECT_EQ(at(b, 15, 31), kBackground);
    EXPECT_EQ(at(b, 3, 25), kBackground);

    // The outline is a 1.6-wide line through the values (positive divisor: downward).
    makeBitmap(b, 40, 40);
    b.drawValueCurve(false, {5, 10, 20, 10}, 2.0f, 0, 0.0f, values.data(), int32_t(values.size()), 0xFFFFFF, 0, 255);
    EXPECT_NE(at(b, 15, 14), kBackground);
    EXPECT_EQ(at(b, 15, 10), kBackground);
    EXPECT_EQ(at(b, 15, 18), kBackground);

    // A shorter array narrows the curve instead of reading past it (ASan).
    makeBitmap(b, 40, 40);
    const std::vector<float> few(3, 4.0f);
    b.drawValueCurve(true, {5, 20, 30, 10}, 1.0f, 0, 0.0f, few.data(), int32_t(few.size()), 0xFFFFFF, 0, 255);
    EXPECT_NE(at(b, 6, 22), kBackground);
    EXPECT_EQ(at(b, 20, 22), kBackground);
}

// Every call is made on a 64 x 64 bitmap clipped to (8, 8, 40, 40); nothing may change
// outside the clip, and the calls marked so must change nothing at all.
TEST(DrawPathsBadInput, NothingOrWhatFitsInsideTheClip)
{
    struct Case {
        const char* name;
        std::function<void(sdBitmap&)> draw;
        bool drawsNothing;
    };
    const float big = 1e30f;
    const Case cases[] = {
        {"NaN centre", [](sdBitmap& b) { b.drawEllipse(kNaN, 32, 10, 10, 0xFFFFFF, 0, 255, -1, -1); }, true},
        {"NaN radius", [](sdBitmap& b) { b.drawKnob(32, 32, kNaN, 0, 0xFFFFFF, 0, 255, 4, 0.5f, 1, 1); }, true},
        {"NaN path points", [](sdBitmap& b) {
             b.moveTo(kNaN, kNaN);
             b.lineTo(kNaN, 20);
             b.lineTo(20, kNaN);
             b.fillPath(0xFFFFFF, 0, 255);
         }, false},
        {"huge polygon", [big](sdBitmap& b) {
             b.moveTo(-big, -big);
             b.lineTo(big, -big);
             b.lineTo(big, big);
             b.lineTo(-big, big);
             b.fillPath(0xFFFFFF, 0, 255);
         }, false},
        {"huge ellipse", [big](sdBitmap& b) { b.drawEllipse(32, 32, big, big, 0xFFFFFF, 0, 255, 2, -1); }, false},
        {"ellipse of radius 1e9 with segments -1", [](sdBitmap& b) { b.drawEllipse(32, 32, 1e9f, 1e9f, 0xFFFFFF, 0, 255, -1, -1); }, false},
        {"huge centre", [big](sdBitmap& b) { b.drawRingSegment(-big, big, 10, 0, 270, 0xFFFFFF, 0, 255, 3, 1); }, false},
        {"radius -60", [](sdBitmap& b) { b.drawRingSegment(32, 32, -60, 0, 360, 0xFFFFFF, 0, 255, 5, 1); }, false},
        {"knob of radius -60", [](sdBitmap& b) { b.drawKnob(32, 32, -60, 30, 0xFFFFFF, 0, 255, 4, 0.5f, 1, 1); }, false},
        {"density 1e9", [](sdBitmap& b) { b.drawKnob(32, 32, 20, 45, 0xFFFFFF, 0, 255, 4, 0.5f, 1, 1e9f); }, false},
        {"knob with a huge pointer", [](sdBitmap& b) { b.drawKnob(32, 32, 20, 45, 0xFFFFFF, 0, 255, 19.9f, 1e6f, 1e30f, 1); }, false},
        {"infinite angles", [](sdBitmap& b) { b.drawRingSegment(32, 32, 20, -kInf, kInf, 0xFFFFFF, 0, 255, 5, 1); }, false},
        {"thick line of huge width and length", [big](sdBitmap& b) {
             b.beginThickPathAt(-big, 20, big);
             b.thickLineTo(big, 24);
             b.thickLineTo(kNaN, 24);
             b.thickLineTo(30, kInf);
             b.fillThickPath(0xFFFFFF, 0, 255);
         }, false},
        {"coincident thick points", [](sdBitmap& b) {
             b.beginThickPathAt(20, 20, 4);
             for (int i = 0; i < 100; ++i)
                 b.thickLineTo(20, 20);
             b.fillThickPath(0xFFFFFF, 0, 255);
         }, true},
        {"value curve with divisor 0 and huge rectangle", [](sdBitmap& b) {
             const float v[4] = {1, -1, kNaN, 0};
             b.drawValueCurve(true, {-(1 << 30), 20, 1 << 30, 10}, 0.0f, 0, 0, v, 4, 0xFFFFFF, 0, 255);
             b.drawValueCurve(false, {10, 20, 1 << 30, 10}, 0.0f, 0, kNaN, v, 4, 0xFFFFFF, 0, 255);
         }, false},
        {"value curve without values", [](sdBitmap& b) {
             const float v[1] = {1};
             b.drawValueCurve(true, {10, 20, 10, 10}, 1, 0, 0, v, 0, 0xFFFFFF, 0, 255);
             b.drawValueCurve(false, {10, 20, 10, 10}, 1, 0, 0, nullptr, 4, 0xFFFFFF, 0, 255);
             b.drawValueCurve(true, {10, 20, -5, 10}, 1, 0, 0, v, 1, 0xFFFFFF, 0, 255);
         }, true},
        {"alpha 0", [](sdBitmap& b) { b.drawEllipse(32, 32, 10, 10, 0xFFFFFF, 0, 0, -1, -1); }, true},
        {"path calls before any begin", [](sdBitmap& b) {
             b.lineTo(10, 10);
             b.addArc(30, 30, 10, 0, 1, false, 1);
             b.fillPath(0xFFFFFF, 0, 255);
             b.thickMoveTo(10, 10);
             b.thickLineTo(30, 30);
             b.fillThickPath(0xFFFFFF, 0, 255);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdBitmap b;
        makeBitmap(b, 64, 64);
        b.setClip({8, 8, 40, 40});
        c.draw(b);
        const Changed ch = changed(b);
        EXPECT_EQ(ch.outside, 0);
        if (c.drawsNothing) {
            EXPECT_EQ(ch.inside, 0);
        }

        // The same into an empty clip, and into one set with negative sizes: nothing.
        for (const sdRect& clip : {sdRect{70, 8, 10, 10}, sdRect{20, 20, -10, -10}}) {
            makeBitmap(b, 64, 64);
            b.setClip(clip);
            c.draw(b);
            const Changed none = changed(b);
            EXPECT_EQ(none.inside + none.outside, 0);
        }
    }
}

TEST(DrawPathsBadInput, PathStateDiesWithTheImage)
{
    // Pending outline must not outlive the pixels it was attached to (ASan).
    sdBitmap b;
    makeBitmap(b, 32, 32);
    b.moveTo(0, 0);
    b.lineTo(30, 0);
    b.halveResolution();
    b.lineTo(30, 30);
    b.fillPath(0xFFFFFF, 0, 255);
    EXPECT_EQ(at(b, 8, 8), kBackground);

    b.beginThickPath(4);
    b.release();
    b.thickLineTo(10, 10);
    b.fillThickPath(0xFFFFFF, 0, 255);
    b.drawKnob(10, 10, 5, 0, 0xFFFFFF, 0, 255, 2, 0.5f, 1, 1);
    EXPECT_EQ(b.getPixels(), nullptr);

    makeBitmap(b, 32, 32);
    b.beginPath();
    b.resize(64, 64, true);
    b.lineTo(60, 60);
    b.fillPath(0xFFFFFF, 0, 255);
}

namespace {

// Heap bytes in use: what the allocator in force reports.
int64_t heapInUse()
{
#ifdef PATHS_TEST_ASAN
    return int64_t(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return int64_t(m.uordblks) + int64_t(m.hblkhd);
#endif
}

} // namespace

// One path that needs more cells than a path may have (7000 tall segments of a thick line):
// the rest of it is dropped with a trace, what came before is drawn, the rasterizer's big
// storage is given back, and the next path draws whole.
TEST(DrawPathsBadInput, APathBeyondTheCellBudgetIsCutWithATraceAndItsStorageFreed)
{
    sdBitmap b;
    makeBitmap(b, 400, 600);
    cTraceLines lines;
    const int64_t before = heapInUse();
    b.beginThickPathAt(0, 5, 2);
    for (int i = 1; i <= 7000; ++i)
        b.thickLineTo(float(i) * 0.05f, (i & 1) ? 595.0f : 5.0f);
    b.fillThickPath(0xFFFFFF, 0, 255);
    const int64_t held = heapInUse() - before;
    EXPECT_TRUE(lines.contains("a path needs more than"));
    EXPECT_LT(held, int64_t(8) << 20) << "bytes kept after the path";
    EXPECT_NE(at(b, 20, 300), kBackground);

    std::fill(b.getPixels(), b.getPixels() + 400 * 600, kBackground);
    b.drawEllipse(200, 300, 50, 50, 0xFFFFFF, 0, 255, -1, -1);
    EXPECT_EQ(at(b, 200, 300), 0xFFFFFFFFu);
    EXPECT_EQ(at(b, 200, 340), 0xFFFFFFFFu);
}

namespace {

// One sheet of every shape kind, partly clipped, in logical units of 160 x 120.
void drawSheet(sdBitmap& b)
{
    b.clearRect({0, 0, 160, 120}, 0xFF202020);
    b.setClip({4, 4, 152, 112});
    b.drawEllipse(24, 24, 18, 12, 0xE04040, 0, 255, -1, -1);
    b.drawEllipse(64, 24, 18, 18, 0x40E040, 0, 200, 5, -1);
    b.drawEllipse(104, 24, 14, 14, 0x4040E0, 0, 255, -1, 6);
    b.drawRingSegment(144, 24, 18, -135, 135, 0xE0E040, 0, 255, 4, 1);
    b.drawKnob(24, 66, 18, -60, 0xF0F0F0, 0, 255, 5, 0.7f, 1.2f, 1);
    b.drawKnob(64, 66, 18, 150, 0x40E0E0, 0, 160, 3, 0.4f, 1.0f, 1);
    float values[41];
    for (int i = 0; i <= 40; ++i)
        values[i] = 10.0f * sdFastSinTurns(128.0f + i / 40.0f);
    b.drawValueCurve(true, {88, 50, 40, 30}, -1.0f, 0, 15.0f, values, 41, 0xE080E0, 0, 200);
    b.drawValueCurve(false, {88, 50, 40, 30}, -1.0f, 0, 15.0f, values, 41, 0xFFFFFF, 0, 255);
    // A thick zig-zag and a filled triangle leaving the clip at the bottom and the right.
    b.beginThickPathAt(8, 100, 3);
    for (int i = 1; i <= 8; ++i)
        b.thickLineTo(8.0f + i * 9.0f, (i & 1) ? 88.0f : 104.0f);
    b.fillThickPath(0xFFA020, 0, 255);
    b.moveTo(110, 90);
    b.lineTo(170, 100);
    b.lineTo(120, 130);
    b.fillPath(0x20A0FF, 0, 180);
    b.beginPath();
    b.addArc(140, 70, 12, 0, 0.75f, false, 1);
    b.lineTo(140, 70);
    b.fillPath(0xA0FF20, 0, 255);
}

} // namespace

TEST(DrawPathsGolden, SheetAtScaleOneAndTwo)
{
    for (float scale : {1.0f, 2.0f}) {
        sdBitmap b;
        ASSERT_TRUE(b.create(int(160 * scale), int(120 * scale), sdImageHasAlpha));
        b.setScale(scale);
        drawSheet(b);
        golden::expectMatchesGolden(scale == 1.0f ? "paths" : "paths-scale2", b.getPixels(), b.getWidth(),
                                    b.getHeight(), b.getWidth());
    }
}
