#include "PngWriter.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VqException.h"

namespace {

// libpng's 8-bit layout whose bytes in memory are one of our pixel words: B, G, R, A on a
// little-endian machine, A, R, G, B on a big-endian one.
constexpr png_uint_32 kWordFormat =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    PNG_FORMAT_ARGB;
#else
    PNG_FORMAT_BGRA;
#endif

// The simplified API keeps libpng's longjmp inside libpng and reports failures in the
// image record; these close it on every path.
struct cPngImage {
    png_image image;
    cPngImage() {
        std::memset(&image, 0, sizeof image);
        image.version = PNG_IMAGE_VERSION;
    }
    ~cPngImage() { png_image_free(&image); }
    cPngImage(const cPngImage&) = delete;
    cPngImage& operator=(const cPngImage&) = delete;
    std::string message() const {
        return image.message[0] ? std::string(image.message) : std::string("libpng failed");
    }
};

void checkSizes(const uint32_t* pixels, int width, int height, int stride,
                const std::string& what) {
    if (pixels == nullptr)
        VEMORA_THROW(xPngException(what + ": no pixels"));
    if (width < 1 || height < 1 || width > kPngMaxSide || height > kPngMaxSide ||
        int64_t(width) * height > kPngMaxPixels)
        VEMORA_THROW(xPngException(what + ": cannot store " + std::to_string(width) + " x " +
                                   std::to_string(height) + " pixels"));
    if (stride < width || stride > kPngMaxSide)
        VEMORA_THROW(xPngException(what + ": row stride " + std::to_string(stride) +
                                   " for rows of " + std::to_string(width) + " pixels"));
}

void describe(cPngImage& png, int width, int height) {
    png.image.width = png_uint_32(width);
    png.image.height = png_uint_32(height);
    png.image.format = kWordFormat;
}

// Row stride in libpng's units (components of 8 bits).
png_int_32 componentStride(int stride) { return png_int_32(stride) * 4; }

}  // namespace

std::vector<uint8_t> encodePng(const uint32_t* pixels, int width, int height, int stride) {
    checkSizes(pixels, width, height, stride, "PNG encoding");
    cPngImage png;
    describe(png, width, height);
    // The first pass measures, the second writes.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&png.image, nullptr, &size, 0, pixels, componentStride(stride),
                                   nullptr))
        VEMORA_THROW(xPngException("PNG encoding: " + png.message()));
    std::vector<uint8_t> bytes(size);
    cPngImage second;
    describe(second, width, height);
    if (!png_image_write_to_memory(&second.image, bytes.data(), &size, 0, pixels,
                                   componentStride(stride), nullptr))
        VEMORA_THROW(xPngException("PNG encoding: " + second.message()));
    bytes.resize(size);
    return bytes;
}

void writePngFile(const std::string& path, const uint32_t* pixels, int width, int height,
                  int stride) {
    checkSizes(pixels, width, height, stride, path);
    const std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wbe");
    if (file == nullptr)
        VEMORA_THROW(xPngException(path + ": cannot create " + temporary + ": " +
                                   std::strerror(errno)));
    std::string failure;
    {
        cPngImage png;
        describe(png, width, height);
        if (!png_image_write_to_stdio(&png.image, file, 0, pixels, componentStride(stride),
                                      nullptr))
            failure = png.message();
    }
    if (std::fflush(file) != 0 && failure.empty())
        failure = std::strerror(errno);
    if (std::fclose(file) != 0 && failure.empty())
        failure = std::strerror(errno);
    if (failure.empty() && std::rename(temporary.c_str(), path.c_str()) != 0)
        failure = std::string("cannot replace the file: ") + std::strerror(errno);
    if (!failure.empty()) {
        std::remove(temporary.c_str());
        VEMORA_THROW(xPngException(path + ": " + failure));
    }
}

sPngPixels decodePng(const uint8_t* data, size_t size, const std::string& what) {
    if (data == nullptr || size == 0)
        VEMORA_THROW(xPngException(what + ": empty"));
    cPngImage png;
    if (!png_image_begin_read_from_memory(&png.image, data, size))
        VEMORA_THROW(xPngException(what + ": " + png.message()));
    const png_uint_32 width = png.image.width;
    const png_uint_32 height = png.image.height;
    if (width > png_uint_32(kPngMaxSide) || height > png_uint_32(kPngMaxSide) ||
        int64_t(width) * height > kPngMaxPixels)
        VEMORA_THROW(xPngException(what + ": " + std::to_string(width) + " x " +
                                   std::to_string(height) + " pixels is too large"));
    // Deflate packs at most about 1032 bytes into one: a header promising more rows than the
    // file could hold is cut short, and is refused before its pixels are allocated. (Rows
    // hold at least a filter byte and one bit per pixel.)
    const uint64_t leastRaw = uint64_t(height) * (1 + (uint64_t(width) + 7) / 8);
    if (leastRaw / 1032 > size)
        VEMORA_THROW(xPngException(what + ": too short for " + std::to_string(width) + " x " +
                                   std::to_string(height) + " pixels"));
    png.image.format = kWordFormat;
    sPngPixels out;
    out.pixels.resize(size_t(width) * height);
    if (!png_image_finish_read(&png.image, nullptr, out.pixels.data(),
                               componentStride(int(width)), nullptr))
        VEMORA_THROW(xPngException(what + ": " + png.message()));
    out.width = int(width);
    out.height = int(height);
    return out;
}

sPngPixels readPngFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr)
        VEMORA_THROW(xPngException(path + ": cannot open: " + std::strerror(errno)));
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0)
        bytes.insert(bytes.end(), block, block + got);
    const int failed = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (failed != 0)
        VEMORA_THROW(xPngException(path + ": cannot read: " + std::strerror(failed)));
    return decodePng(bytes.data(), bytes.size(), path);
}
