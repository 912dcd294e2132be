#include "ImageLoader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "DrawImage.h"
#include "LogUtils.h"
#include "PixelMemory.h"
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
        pixels = sdAllocPixels(size_t(width) * size_t(height));
        if (!pixels)
            return nullptr;
        flags = sdImageOwnsPixels;
    }
    sdImage* img = target;
    if (!img) {
        img = new (std::nothrow) sdImage();
        if (!img) {
            if (flags & sdImageOwnsPixels)
                sdFreePixels(pixels);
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

int32_t readU16(const uint8_t* p)
{
    return p[0] | p[1] << 8;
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
        sdFreePixels(pixels);
        return nullptr;
    }
    img->flags |= sdImageOwnsPixels;
    if (hasAlpha)
        img->flags |= sdImageHasAlpha;
    return img;
}

uint32_t readU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

sdImage* refuse(const char* format, const char* what, int64_t value)
{
    tracePrintf(format, what, static_cast<long long>(value));
    return nullptr;
}

// Whether a picture of these sides fits the image limits; traced when it does not.
bool sidesFit(const char* format, int64_t width, int64_t height)
{
    if (width <= 0 || width > sdImageMaxSide)
        refuse(format, "width", width);
    else if (height <= 0 || height > sdImageMaxSide)
        refuse(format, "height", height);
    else if (width * height > sdImageMaxPixels)
        refuse(format, "pixels", width * height);
    else
        return true;
    return false;
}

// One stored pixel: 8-bit palette index or opaque grey (as a grey PNG: blend modes and
// tints read every pixel's alpha), BGR or BGRA, the fourth byte through alphaOf when given.
inline uint32_t storedPixel(const uint8_t* s, int32_t bytesPerPixel, const uint32_t* palette,
                            const uint8_t* alphaOf)
{
    if (bytesPerPixel == 1)
        return palette ? palette[s[0]] : 0xFF000000u | s[0] * 0x010101u;
    const uint32_t rgb = uint32_t(s[2]) << 16 | uint32_t(s[1]) << 8 | s[0];
    if (bytesPerPixel == 3)
        return 0xFF000000u | rgb;
    return uint32_t(alphaOf ? alphaOf[s[3]] : s[3]) << 24 | rgb;
}

// The alpha bytes of the pixels stored so far: their AND and OR (<< 24).
struct sAlpha {
    uint32_t all = 0xFF000000u, any = 0;
};

// One row of stored pixels into d, right to left when mirrored (the first stored pixel is
// the rightmost); opaque sets every alpha byte to 255, else alphaOf (when given) maps each
// fourth byte to its alpha.
void storeRow(uint32_t* d, const uint8_t* s, int32_t width, int32_t bytesPerPixel,
              const uint32_t* palette, bool mirrored, bool opaque, sAlpha& alpha,
              const uint8_t* alphaOf = nullptr)
{
    const uint32_t set = opaque ? 0xFF000000u : 0u;
    const int32_t step = mirrored ? -1 : 1;
    if (mirrored)
        d += width - 1;
    for (int32_t x = 0; x < width; ++x, s += bytesPerPixel, d += step) {
        *d = storedPixel(s, bytesPerPixel, palette, alphaOf) | set;
        alpha.all &= *d;
        alpha.any |= *d;
    }
    alpha.all &= 0xFF000000u;
    alpha.any &= 0xFF000000u;
}

// As a PNG: a picture is drawn with its alpha only when some pixel is not opaque, as the
// blend of an opaque pixel is a level darker than the pixel itself.
void markAlpha(sdImage* img, int32_t bits, const sAlpha& alpha)
{
    if (bits == 32 && alpha.all != 0xFF000000u)
        img->flags |= sdImageHasAlpha;
}

// Uncompressed BMP: 8-bit (through its palette, or grey without one), 24-bit or 32-bit rows
// from the header's pixel offset. A file too short for its rows is refused before anything
// is allocated.
sdImage* loadBmp(sdFile& file, sdImage* target)
{
    constexpr const char* kRefused = "BMP picture could not be decoded: %s %lld";
    uint8_t h[70] = {};
    const int32_t size = file.getSize();
    if (size < 54 || file.seek(0) != 0 || file.read(h, std::min(size, 70)) < 54)
        return nullptr;
    const uint32_t infoSize = readU32(h + 14);
    if (infoSize < 40 || infoSize > uint32_t(size))
        return refuse(kRefused, "info header of bytes", infoSize);
    const int64_t width = int32_t(readU32(h + 18));
    // Negative for top-down rows; -INT32_MIN is beyond every limit as an int64.
    int64_t height = int32_t(readU32(h + 22));
    const int32_t bits = h[28] | h[29] << 8;
    const uint32_t compression = readU32(h + 30);
    const uint32_t offset = readU32(h + 10);
    const bool topDown = height < 0;
    if (topDown)
        height = -height;
    if (bits != 8 && bits != 24 && bits != 32)
        return refuse(kRefused, "bits per pixel", bits);
    // Bit fields are read when they are the plain byte order of a 32-bit pixel.
    const bool plainFields = bits == 32 && size >= 66 && readU32(h + 54) == 0xFF0000u &&
                             readU32(h + 58) == 0xFF00u && readU32(h + 62) == 0xFFu;
    if (compression != 0 && !((compression == 3 || compression == 6) && plainFields))
        return refuse(kRefused, "compression", compression);
    // With bit fields the fourth byte is alpha only when the header gives it a mask: its own
    // (headers of 56 bytes or more) or, with BI_ALPHABITFIELDS, a fourth mask after the
    // others; both lie at byte 66. Without a mask the fourth byte is padding.
    const bool fields = compression != 0;
    const uint32_t alphaMask = fields && (infoSize >= 56 || compression == 6) ? readU32(h + 66) : 0;
    uint8_t alphaOf[256];
    if (alphaMask != 0) {
        // The colours take the low three bytes: the alpha bits are a run in the fourth.
        const uint32_t top = alphaMask >> 24;
        const int shift = top ? __builtin_ctz(top) : 0;
        const uint32_t most = top >> shift;
        if ((alphaMask & 0xFFFFFFu) != 0 || (most & (most + 1)) != 0)
            return refuse(kRefused, "alpha mask", alphaMask);
        for (uint32_t b = 0; b < 256; ++b)
            alphaOf[b] = uint8_t((((b & top) >> shift) * 255 + most / 2) / most);
    }
    const int64_t paletteAt = 14 + int64_t(infoSize);
    if (offset < paletteAt || offset > uint32_t(size))
        return refuse(kRefused, "pixel offset", offset);
    if (!sidesFit(kRefused, width, height))
        return nullptr;

    const int32_t bytesPerPixel = bits / 8;
    const int64_t rowBytes = width * bytesPerPixel;
    const int64_t stride = (rowBytes + 3) & ~int64_t(3);
    if (int64_t(offset) + (height - 1) * stride + rowBytes > size)
        return refuse(kRefused, "rows missing, bytes", size);

    // An 8-bit file with a palette between the headers and the pixels is drawn with it.
    uint32_t palette[256];
    bool hasPalette = false;
    if (bits == 8 && offset - paletteAt >= 4) {
        const uint32_t used = size >= 50 ? readU32(h + 46) : 0;
        const int64_t count = std::min<int64_t>({(offset - paletteAt) / 4, used ? used : 256, 256});
        uint8_t entries[1024];
        file.seek(int32_t(paletteAt));
        if (file.read(entries, int32_t(count * 4)) != count * 4)
            return nullptr;
        for (int32_t i = 0; i < 256; ++i) {
            const uint8_t* e = entries + 4 * std::min<int64_t>(i, count - 1);
            palette[i] = 0xFF000000u | uint32_t(e[2]) << 16 | uint32_t(e[1]) << 8 | e[0];
        }
        hasPalette = true;
    }

    // The row first: once the picture is made nothing can fail.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(stride)]());
    if (!row)
        return refuse(kRefused, "out of memory for a row of bytes", stride);
    sdImage* img = sdImage::init(int32_t(width), int32_t(height), nullptr, target);
    if (!img)
        return nullptr;
    file.seek(int32_t(offset));
    sAlpha alpha;
    for (int64_t r = 0; r < height; ++r) {
        file.read(row.get(), int32_t(r + 1 < height ? stride : rowBytes));
        uint32_t* d = img->pixels + size_t(topDown ? r : height - 1 - r) * size_t(width);
        storeRow(d, row.get(), int32_t(width), bytesPerPixel, hasPalette ? palette : nullptr, false,
                 fields && alphaMask == 0, alpha, alphaMask != 0 ? alphaOf : nullptr);
    }
    // Without bit fields the fourth byte is reserved, and most writers leave it 0: a picture
    // whose fourth bytes are all 0 is opaque, not invisible.
    if (bits == 32 && compression == 0 && alpha.any == 0) {
        const size_t count = size_t(width) * size_t(height);
        for (size_t i = 0; i < count; ++i)
            img->pixels[i] |= 0xFF000000u;
        return img;
    }
    markAlpha(img, bits, alpha);
    return img;
}

// TGA run-length packets, which may run across rows: a count byte (bit 7 a run of one pixel
// repeated, else that many raw pixels) and the pixels.
struct sRunLength {
    int32_t runLeft = 0, rawLeft = 0;
    uint8_t runPixel[4] = {};

    // One row of width pixels into row; false when the data end first.
    bool read(sdFile& file, uint8_t* row, int32_t width, int32_t bytesPerPixel)
    {
        for (int32_t x = 0; x < width; ++x, row += bytesPerPixel) {
            if (runLeft == 0 && rawLeft == 0) {
                uint8_t packet = 0;
                if (file.read(&packet, 1) != 1)
                    return false;
                const int32_t count = (packet & 0x7F) + 1;
                if (packet & 0x80) {
                    if (file.read(runPixel, bytesPerPixel) != bytesPerPixel)
                        return false;
                    runLeft = count;
                } else {
                    rawLeft = count;
                }
            }
            if (runLeft > 0) {
                std::memcpy(row, runPixel, size_t(bytesPerPixel));
                --runLeft;
            } else {
                if (file.read(row, bytesPerPixel) != bytesPerPixel)
                    return false;
                --rawLeft;
            }
        }
        return true;
    }
};

// Whether the packets from the file's position cover count pixels; walks them without
// storing anything, so that a damaged file is refused before its picture is made. Of a raw
// packet only the pixels the picture needs must be there, as the decoder reads no more.
bool packetsCover(sdFile& file, int64_t count, int32_t bytesPerPixel)
{
    for (int64_t covered = 0; covered < count;) {
        uint8_t packet = 0;
        if (file.read(&packet, 1) != 1)
            return false;
        const int32_t pixels = int32_t(std::min<int64_t>((packet & 0x7F) + 1, count - covered));
        const int32_t bytes = packet & 0x80 ? bytesPerPixel : pixels * bytesPerPixel;
        if (file.skip(bytes) != bytes)
            return false;
        covered += pixels;
    }
    return true;
}

// Frees what sdImage::init made and puts the caller's record back as it was.
void discard(sdImage* img, sdImage* target, const sdImage& saved)
{
    sdFreePixels(img->pixels);
    if (img == target)
        *target = saved;
    else
        delete img;
}

// TGA: true colour (type 2, 24 or 32 bits), grey (type 3, 8 bits) and their run-length
// encoded forms (10, 11); a colour map they carry is skipped. Rows bottom-up or top-down
// (descriptor bit 5), pixels left to right or right to left (bit 4). A file too short for its
// pixels is refused.
sdImage* loadTga(sdFile& file, sdImage* target)
{
    constexpr const char* kRefused = "TGA picture could not be decoded: %s %lld";
    uint8_t h[18];
    const int32_t size = file.getSize();
    if (size < 18 || file.seek(0) != 0 || file.read(h, 18) != 18)
        return nullptr;
    const int32_t width = readU16(h + 12), height = readU16(h + 14);
    const int32_t bits = h[16], type = h[2];
    const bool topDown = (h[17] & 0x20) != 0, mirrored = (h[17] & 0x10) != 0;
    // A 32-bit file declaring no alpha bits holds something else in its fourth bytes.
    const bool opaque = (h[17] & 0x0F) == 0;
    if (h[1] > 1)
        return refuse(kRefused, "colour map type", h[1]);
    if (type != 2 && type != 3 && type != 10 && type != 11)
        return refuse(kRefused, h[1] ? "colour map type 1 with image type" : "image type", type);
    const bool grey = type == 3 || type == 11, rle = type >= 10;
    if (grey ? bits != 8 : bits != 24 && bits != 32)
        return refuse(kRefused, "bits per pixel", bits);
    if (!sidesFit(kRefused, width, height))
        return nullptr;
    const int32_t bytesPerPixel = bits / 8;
    const int64_t pixels = int64_t(width) * height;
    // The colour map follows the image ID: entries of whole bytes each.
    const int64_t mapBytes = h[1] ? int64_t(readU16(h + 5)) * ((h[7] + 7) / 8) : 0;
    const int64_t dataAt = 18 + int64_t(h[0]) + mapBytes;
    if (dataAt > size)
        return refuse(kRefused, "colour map runs past the end, bytes", size);
    // A packet holds at most 128 pixels.
    const int64_t least = rle ? (pixels + 127) / 128 * (1 + bytesPerPixel) : pixels * bytesPerPixel;
    if (dataAt + least > size)
        return refuse(kRefused, "pixels missing, bytes", size);
    if (rle && (file.seek(int32_t(dataAt)) != dataAt || !packetsCover(file, pixels, bytesPerPixel)))
        return refuse(kRefused, "packets missing, bytes", size);

    const int32_t rowBytes = width * bytesPerPixel;
    // The row first, as for a BMP.
    std::unique_ptr<uint8_t[]> row(new (std::nothrow) uint8_t[size_t(rowBytes)]());
    if (!row)
        return refuse(kRefused, "out of memory for a row of bytes", rowBytes);
    const sdImage saved = target ? *target : sdImage{};
    sdImage* img = sdImage::init(width, height, nullptr, target);
    if (!img)
        return nullptr;
    file.seek(int32_t(dataAt));
    sRunLength packets;
    sAlpha alpha;
    for (int32_t r = 0; r < height; ++r) {
        if (rle && !packets.read(file, row.get(), width, bytesPerPixel)) {
            discard(img, target, saved);
            return refuse(kRefused, "packets missing from row", r);
        }
        if (!rle)
            file.read(row.get(), rowBytes);
        uint32_t* d = img->pixels + size_t(topDown ? r : height - 1 - r) * size_t(width);
        storeRow(d, row.get(), width, bytesPerPixel, nullptr, mirrored, bits == 32 && opaque, alpha);
    }
    markAlpha(img, bits, alpha);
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
        return loadBmp(file, target);
    // TGA has no signature: its colour-map type and image type (byte 0 is the length of an
    // image ID that may come first).
    const auto tgaType = [](uint8_t t) { return t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11; };
    if (got >= 3 && head[1] <= 1 && tgaType(head[2]))
        return loadTga(file, target);
    return nullptr;
}

bool sdBitmap::loadFromMemory(int32_t size, const void* data)
{
    release();
    sdFileReadMemory file(size, static_cast<const uint8_t*>(data));
    image = sdLoadImage(file, nullptr);
    return image != nullptr;
}
