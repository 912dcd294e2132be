#include "ImageLoader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "DrawImage.h"
#include "PngDecoder.h"

// ---- sdFileReadMemory

sdFileReadMemory::sdFileReadMemory(int32_t s, const uint8_t* d)
    : size(d && s > 0 ? s : 0), data(d)
{
}

int32_t sdFileReadMemory::read(void* buffer, int32_t count)
{
    if (!buffer)
        return 0;
    const int32_t n = std::clamp(count, 0, size - position);
    if (n > 0)
        std::memcpy(buffer, data + position, size_t(n));
    position += n;
    return n;
}

int32_t sdFileReadMemory::skip(int32_t count)
{
    const int32_t n = std::clamp(count, 0, size - position);
    position += n;
    return n;
}

int32_t sdFileReadMemory::seek(int32_t to)
{
    position = std::clamp(to, 0, size);
    return position;
}

// ---- sdImage::init

sdImage* sdImage::init(int32_t width, int32_t height, uint32_t* pixels, sdImage* target)
{
    if (width <= 0 || height <= 0 || width > sdImageMaxSide || height > sdImageMaxSide ||
        int64_t(width) * height > sdImageMaxPixels)
        return nullptr;
    int32_t flags = 0;
    if (!pixels) {
        pixels = new (std::nothrow) uint32_t[size_t(width) * size_t(height)]();
        if (!pixels)
            return nullptr;
        flags = sdImageOwnsPixels;
    }
    sdImage* img = target;
    if (!img) {
        img = new (std::nothrow) sdImage();
        if (!img) {
            if (flags & sdImageOwnsPixels)
                delete[] pixels;
            return nullptr;
        }
        flags |= sdImageOnHeap;
    }
    img->width = width;
    img->height = height;
    img->pixels = pixels;
    img->flags = flags;
    img->clipX0 = img->clipY0 = 0;
    img->clipX1 = width;
    img->clipY1 = height;
    img->scaleFixed = 1024;
    img->scaleFloat = 1.0f;
    return img;
}

// ---- the loader

namespace {

int32_t readInt16(const uint8_t* p)
{
    return int16_t(uint16_t(p[0] | p[1] << 8));
}

sdImage* loadPng(sdFile& file, sdImage* target)
{
    const uint8_t* data = file.getData();
    const int32_t size = file.getSize();
    if (!data || size <= 0)
        return nullptr;
    sdPngInfo info;
    bool hasAlpha = false;
    uint32_t* pixels = sdPngDecodeArgb(info, data, size_t(size), hasAlpha);
    info.releasePalette();
    if (!pixels)
        return nullptr;
    sdImage* img = sdImage::init(int32_t(info.width), int32_t(info.height), pixels, target);
    if (!img) {
        delete[] pixels;
        return nullptr;
    }
    img->flags |= sdImageOwnsPixels;
    if (hasAlpha)
        img->flags |= sdImageHasAlpha;
    return img;
}

struct sRasterLayout {
    int32_t widthAt, heightAt, bitsAt, pixelsAt;
    bool bmp;
};

constexpr sRasterLayout kTga = {12, 14, 16, 18, false};
constexpr sRasterLayout kBmp = {18, 22, 28, 54, true};

// Uncompressed BMP and TGA pixels: 8-bit grey, 24-bit BGR or 32-bit BGRA rows. The whole
// header must be there; rows the file does not hold stay zero.
sdImage* loadRaster(sdFile& file, sdImage* target, const sRasterLayout& layout)
{
    uint8_t header[54];
    if (file.getSize() < layout.pixelsAt || file.seek(0) != 0 ||
        file.read(header, layout.pixelsAt) != layout.pixelsAt)
        return nullptr;
    const int32_t width = readInt16(header + layout.widthAt);
    int32_t height = readInt16(header + layout.heightAt);
    const int32_t bits = header[layout.bitsAt];
    bool topDown;
    if (layout.bmp) {
        topDown = height < 0;
        if (topDown)
            height = -height;
    } else {
        topDown = (header[17] & 0x20) != 0;
    }
    if (bits != 8 && bits != 24 && bits != 32)
        return nullptr;
    // init refuses sides <= 0, sides beyond 32767 and images above the pixel limit.
    sdImage* img = sdImage::init(width, height, nullptr, target);
    if (!img)
        return nullptr;
    if (bits == 32)
        img->flags |= sdImageHasAlpha;

    const int32_t bytesPerPixel = bits / 8;
    const int32_t rowBytes = width * bytesPerPixel;
    const int32_t padding = layout.bmp && (rowBytes & 3) ? 4 - (rowBytes & 3) : 0;
    std::vector<uint8_t> row(size_t(rowBytes), 0);
    file.seek(layout.pixelsAt);
    for (int32_t r = 0; r < height; ++r) {
        const int32_t got = file.read(row.data(), rowBytes);
        uint32_t* d = img->pixels + size_t(topDown ? r : height - 1 - r) * size_t(width);
        const uint8_t* s = row.data();
        const int32_t count = got / bytesPerPixel;
        for (int32_t x = 0; x < count; ++x, s += bytesPerPixel) {
            if (bits == 8)
                d[x] = s[0] * 0x010101u;
            else if (bits == 24)
                d[x] = 0xFF000000u | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
            else
                d[x] = uint32_t(s[3]) << 24 | uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
        }
        if (got < rowBytes)
            break;
        if (padding)
            file.skip(padding);
    }
    return img;
}

}  // namespace

sdImage* sdLoadImage(sdFile& file, sdImage* target)
{
    uint8_t head[12] = {};
    const int32_t got = file.read(head, sizeof head);
    if (got >= 4 && head[0] == 0x89 && head[1] == 'P' && head[2] == 'N' && head[3] == 'G')
        return loadPng(file, target);
    if (got >= 2 && head[0] == 'B' && head[1] == 'M')
        return loadRaster(file, target, kBmp);
    if (got >= 2 && head[0] == 0 && (head[1] == 0 || head[1] == 1))
        return loadRaster(file, target, kTga);
    return nullptr;
}

bool sdBitmap::loadFromMemory(int32_t size, const void* data)
{
    release();
    sdFileReadMemory file(size, static_cast<const uint8_t*>(data));
    image = sdLoadImage(file, nullptr);
    return image != nullptr;
}
