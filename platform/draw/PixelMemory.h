#pragma once
// Pixel buffers of pictures. The big ones are mapped on their own and given back to the system
// when freed: the C library keeps a freed block of a picture's size in the heap of the thread
// that made it (pictures are decoded on short-lived threads), and a host that opens and closes
// the plug-in would grow by its pictures each time.
#include <cstddef>
#include <cstdint>

// `count` pixels, zeroed; null when there is no memory for them.
uint32_t* sdAllocPixels(size_t count) noexcept;
// Frees what sdAllocPixels gave (null is fine).
void sdFreePixels(uint32_t* pixels) noexcept;

struct sdPixelsDeleter {
    void operator()(uint32_t* pixels) const noexcept { sdFreePixels(pixels); }
};
