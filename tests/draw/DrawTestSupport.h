#pragma once
// Pixel access for the drawing tests.
#include <cstddef>
#include <cstdint>

#include "DrawImage.h"

namespace drawtest {

// The pixel at (x, y) in pixel units, row by row from the top left; no bounds check.
inline uint32_t& at(sdBitmap& b, int x, int y) { return b.image->pixels[size_t(y) * b.getWidth() + x]; }
inline uint32_t at(const sdBitmap& b, int x, int y) { return b.getPixels()[size_t(y) * b.getWidth() + x]; }

}  // namespace drawtest
