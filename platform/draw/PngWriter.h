#pragma once
// PNG files of 32-bit pixel buffers for tests and tools: a writer and a small reader over
// libpng. Pixels are words A << 24 | R << 16 | G << 8 | B, as the drawing library holds them;
// files are RGBA 8-bit with the alpha stored as is (no premultiplying, no gamma change).
// Not the product's image loader. Failures throw xPngException naming the file and the cause.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class xPngException : public std::runtime_error {
public:
    explicit xPngException(const std::string& text) : std::runtime_error(text) {}
};

// A decoded image: width × height pixels, row after row without padding.
struct sPngPixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

// Largest width or height either direction accepts (libpng's own default row limit).
constexpr int kPngMaxSide = 1000000;
// Largest width × height either direction accepts.
constexpr int64_t kPngMaxPixels = int64_t(1) << 28;

// The PNG file's bytes of width × height pixels whose rows start stride pixels apart
// (stride >= width). Throws on a null buffer or sizes out of range.
std::vector<uint8_t> encodePng(const uint32_t* pixels, int width, int height, int stride);

// Writes the image to path through a temporary file beside it, so a failed write leaves any
// earlier file whole.
void writePngFile(const std::string& path, const uint32_t* pixels, int width, int height,
                  int stride);

// Decodes a PNG of any colour type and depth to 8-bit ARGB; `what` names the data in errors.
sPngPixels decodePng(const uint8_t* data, size_t size, const std::string& what = "PNG data");

sPngPixels readPngFile(const std::string& path);
