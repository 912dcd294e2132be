#pragma once
// A Lua allocator over one preallocated arena, so that a script that runs on
// the audio thread takes its memory without calling the system heap. Blocks of
// up to 4096 bytes come from free lists of power-of-two classes carved from
// the arena; larger blocks, blocks made before the arena was installed and
// requests beyond a full arena go to the state's previous allocator (and are
// counted), up to a limit beyond which the allocator refuses, which Lua
// reports as a memory error.
#include <cstddef>
#include <cstdint>
#include <memory>

struct lua_State;

class cLuaMidiArena {
public:
    // arenaBytes: the arena (rounded down to 16 bytes); systemLimit: the most
    // bytes the previous allocator may hold for this state at once.
    cLuaMidiArena(size_t arenaBytes, size_t systemLimit);
    cLuaMidiArena(const cLuaMidiArena&) = delete;
    cLuaMidiArena& operator=(const cLuaMidiArena&) = delete;

    // Makes this the state's allocator. The arena must outlive the state.
    void install(lua_State* state);

    // Requests the previous allocator served (new blocks, growth and frees of
    // blocks outside the arena).
    int64_t getSystemCalls() const { return fSystemCalls; }
    size_t getArenaBytesInUse() const { return fArenaInUse; }

    static constexpr size_t kLargestPooled = 4096;

private:
    static void* allocate(void* self, void* block, size_t oldSize, size_t newSize);
    void* take(size_t size);
    void give(void* block, size_t size);
    void* system(void* block, size_t oldSize, size_t newSize);
    bool owns(const void* block) const { return block >= fBegin && block < fEnd; }

    static constexpr int kClasses = 9;  // 16 .. 4096 bytes

    std::unique_ptr<unsigned char[]> fStorage;
    unsigned char* fBegin = nullptr;
    unsigned char* fEnd = nullptr;
    unsigned char* fNext = nullptr;
    void* fFree[kClasses] = {};
    size_t fArenaInUse = 0;
    // Bytes this allocator added to the system heap (blocks made before it was
    // installed and freed since count negative).
    int64_t fSystemInUse = 0;
    size_t fSystemLimit;
    int64_t fSystemCalls = 0;
    void* (*fPrevious)(void*, void*, size_t, size_t) = nullptr;
    void* fPreviousData = nullptr;
};
