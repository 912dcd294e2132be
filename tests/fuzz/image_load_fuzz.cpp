// PNG, BMP and TGA files through the drawing library's image loader, into a new record and
// into a caller's record; whatever loads must have a size within the library's limits and
// pixels the size of it.
#include <cstdlib>

#include "DrawImage.h"
#include "FuzzSupport.h"
#include "ImageLoader.h"
#include "PixelMemory.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

void checkImage(const sdImage* image, int32_t ownership) {
    if (!image)
        return;
    if (image->width <= 0 || image->height <= 0 || image->width > sdImageMaxSide ||
        image->height > sdImageMaxSide ||
        int64_t(image->width) * image->height > sdImageMaxPixels || !image->pixels ||
        (image->flags & ~sdImageHasAlpha) != ownership)
        std::abort();
    // Reading the last pixel lets the sanitizer see an allocation shorter than the image.
    volatile uint32_t last = image->pixels[size_t(image->width) * size_t(image->height) - 1];
    (void)last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > size_t(INT32_MAX))
        return 0;
    {
        sdBitmap owner;
        sdFileReadMemory file(int32_t(size), data);
        owner.image = sdLoadImage(file, nullptr);
        checkImage(owner.image, sdImageOnHeap | sdImageOwnsPixels);
    }
    sdImage target;
    sdFileReadMemory file(int32_t(size), data);
    const sdImage* loaded = sdLoadImage(file, &target);
    if (loaded && loaded != &target)
        std::abort();
    if (!loaded && (target.pixels || target.flags != 0))
        std::abort();
    checkImage(loaded, sdImageOwnsPixels);
    if (target.flags & sdImageOwnsPixels)
        sdFreePixels(target.pixels);
    return 0;
}
