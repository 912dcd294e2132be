#include "ImageLoader.h"

#include "DrawImage.h"

// Placeholder until the loader lands.
sdFileReadMemory::sdFileReadMemory(int32_t s, const uint8_t* d) : size(s < 0 ? 0 : s), data(d) {}
int32_t sdFileReadMemory::read(void*, int32_t) { return 0; }
int32_t sdFileReadMemory::skip(int32_t) { return 0; }
int32_t sdFileReadMemory::seek(int32_t) { return 0; }
sdImage* sdLoadImage(sdFile&, sdImage*) { return nullptr; }
sdImage* sdImage::init(int32_t, int32_t, uint32_t*, sdImage*) { return nullptr; }
bool sdBitmap::loadFromMemory(int32_t, const void*) { release(); return false; }
