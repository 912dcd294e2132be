#include "LuaMidiArena.h"

#include <cstring>

extern "C" {
#include <lua.h>
}

namespace {

constexpr size_t kSmallest = 16;

// The class whose blocks hold size bytes (size <= kLargestPooled).
int classOf(size_t size)
{
    int c = 0;
    size_t capacity = kSmallest;
    while (capacity < size) {
        capacity <<= 1;
        ++c;
    }
    return c;
}

inline size_t capacityOf(int c) { return kSmallest << c; }

}  // namespace

cLuaMidiArena::cLuaMidiArena(size_t arenaBytes, size_t systemLimit) : fSystemLimit(systemLimit)
{
    const size_t bytes = arenaBytes / kSmallest * kSmallest;
    // One spare alignment unit so that the arena itself starts 16-byte aligned.
    fStorage.reset(new unsigned char[bytes + kSmallest]);
    const uintptr_t raw = reinterpret_cast<uintptr_t>(fStorage.get());
    fBegin = fStorage.get() + (kSmallest - raw % kSmallest) % kSmallest;
    fEnd = fBegin + bytes;
    fNext = fBegin;
}

void cLuaMidiArena::install(lua_State* state)
{
    fPrevious = lua_getallocf(state, &fPreviousData);
    lua_setallocf(state, &cLuaMidiArena::allocate, this);
}

void* cLuaMidiArena::take(size_t size)
{
    if (size <= kLargestPooled) {
        const int c = classOf(size);
        void* block = fFree[c];
        if (block != nullptr) {
            std::memcpy(&fFree[c], block, sizeof(void*));
            fArenaInUse += capacityOf(c);
            return block;
        }
        if (static_cast<size_t>(fEnd - fNext) >= capacityOf(c)) {
            block = fNext;
            fNext += capacityOf(c);
            fArenaInUse += capacityOf(c);
            return block;
        }
    }
    return system(nullptr, 0, size);
}

void cLuaMidiArena::give(void* block, size_t size)
{
    if (!owns(block)) {
        system(block, size, 0);
        return;
    }
    // Lua names the size it asked for; the class of that size never exceeds the
    // block's real class, so the block is at least as large as its new list says.
    const int c = classOf(size);
    std::memcpy(block, &fFree[c], sizeof(void*));
    fFree[c] = block;
    fArenaInUse -= capacityOf(c);
}

void* cLuaMidiArena::system(void* block, size_t oldSize, size_t newSize)
{
    ++fSystemCalls;
    const int64_t change = static_cast<int64_t>(newSize) - static_cast<int64_t>(oldSize);
    if (change > 0 && fSystemInUse + change > static_cast<int64_t>(fSystemLimit))
        return nullptr;
    void* result = fPrevious(fPreviousData, block, oldSize, newSize);
    if (newSize == 0 || result != nullptr)
        fSystemInUse += change;
    return result;
}

void* cLuaMidiArena::allocate(void* self, void* block, size_t oldSize, size_t newSize)
{
    cLuaMidiArena& a = *static_cast<cLuaMidiArena*>(self);
    if (newSize == 0) {
        if (block != nullptr)
            a.give(block, oldSize);
        return nullptr;
    }
    if (block == nullptr)
        return a.take(newSize);
    if (a.owns(block)) {
        if (newSize <= kLargestPooled && classOf(newSize) == classOf(oldSize))
            return block;
        void* moved = a.take(newSize);
        if (moved == nullptr)
            // Lua relies on shrinking never failing: keep the larger block.
            return newSize <= oldSize ? block : nullptr;
        std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
        a.give(block, oldSize);
        return moved;
    }
    // A block of the system heap: move it into the arena when it fits there.
    if (newSize <= kLargestPooled) {
        const int c = classOf(newSize);
        if (a.fFree[c] != nullptr || static_cast<size_t>(a.fEnd - a.fNext) >= capacityOf(c)) {
            void* moved = a.take(newSize);
            std::memcpy(moved, block, oldSize < newSize ? oldSize : newSize);
            a.system(block, oldSize, 0);
            return moved;
        }
    }
    void* grown = a.system(block, oldSize, newSize);
    if (grown == nullptr && newSize <= oldSize)
        return block;
    return grown;
}
