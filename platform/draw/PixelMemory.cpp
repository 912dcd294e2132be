#include "PixelMemory.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <new>

namespace {

// Before the pixels: how many bytes were mapped (0: from the heap). Keeps them 16-byte aligned.
constexpr size_t kHeader = 16;
// From this size on a buffer is mapped on its own.
constexpr size_t kMappedFrom = 256 * 1024;

}  // namespace

uint32_t* sdAllocPixels(size_t count) noexcept
{
    if (count > (std::numeric_limits<size_t>::max() - kHeader) / sizeof(uint32_t))
        return nullptr;
    const size_t bytes = kHeader + count * sizeof(uint32_t);
    uint8_t* block = nullptr;
    size_t mapped = 0;
    if (bytes >= kMappedFrom) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
        block = static_cast<uint8_t*>(p);  // zeroed by the system
        mapped = bytes;
    } else {
        block = new (std::nothrow) uint8_t[bytes]();
        if (!block)
            return nullptr;
    }
    std::memcpy(block, &mapped, sizeof mapped);
    return reinterpret_cast<uint32_t*>(block + kHeader);
}

void sdFreePixels(uint32_t* pixels) noexcept
{
    if (!pixels)
        return;
    uint8_t* block = reinterpret_cast<uint8_t*>(pixels) - kHeader;
    size_t mapped = 0;
    std::memcpy(&mapped, block, sizeof mapped);
    if (mapped)
        ::munmap(block, mapped);
    else
        delete[] block;
}
