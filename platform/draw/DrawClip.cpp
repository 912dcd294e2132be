// The clip rectangle every drawing operation honours, set in logical units.
#include "DrawImage.h"

#include <algorithm>

namespace {

// One axis of setClip: the start clamped into the image, the extent to what is left.
void setAxis(int64_t pos, int64_t size, int32_t limit, int32_t& c0, int32_t& c1)
{
    const int64_t start = std::clamp<int64_t>(pos, 0, limit);
    c0 = int32_t(start);
    c1 = int32_t(start + std::clamp<int64_t>(size, 0, limit - start));
}

// One axis of intersectClip; an interval that misses the clip leaves an empty clip at its
// own start.
void intersectAxis(int64_t pos, int64_t size, int32_t limit, int32_t& c0, int32_t& c1)
{
    const int64_t left = std::max<int64_t>(c0, pos);
    const int64_t start = std::clamp<int64_t>(left, 0, limit);
    const int64_t extent = std::max<int64_t>(std::min<int64_t>(pos + size, c1), left) - left;
    c0 = int32_t(start);
    c1 = int32_t(start + std::min<int64_t>(extent, limit - start));
}

int32_t toLogical(int32_t pixels, int32_t scaleFixed)
{
    if (scaleFixed == 1024)
        return pixels;
    return int32_t(int64_t(pixels) * 1024 / scaleFixed);
}

template <class Axis>
void applyToBothAxes(sdImage* img, const sdRect& r, Axis axis)
{
    if (!img)
        return;
    axis(img->toPixels(r.x), img->toPixels(r.w), img->width, img->clipX0, img->clipX1);
    axis(img->toPixels(r.y), img->toPixels(r.h), img->height, img->clipY0, img->clipY1);
}

} // namespace

void sdBitmap::setClip(const sdRect& r) { applyToBothAxes(image, r, setAxis); }

void sdBitmap::intersectClip(const sdRect& r) { applyToBothAxes(image, r, intersectAxis); }

void sdBitmap::getClip(sdRect& out) const
{
    if (!image) {
        out = {};
        return;
    }
    const sdImage& img = *image;
    out.x = toLogical(img.clipX0, img.scaleFixed);
    out.y = toLogical(img.clipY0, img.scaleFixed);
    out.w = toLogical(img.clipX1, img.scaleFixed) - out.x;
    out.h = toLogical(img.clipY1, img.scaleFixed) - out.y;
}
