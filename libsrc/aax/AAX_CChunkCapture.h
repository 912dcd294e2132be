// The bytes of one chunk held from the host's size query to its data request. The host sizes
// its buffer from the first answer; what is copied into it later is exactly those bytes, so a
// state that changed in between can never write past the buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "AAX_Errors.h"
#include "AAX_PlugInChunk.h"

class AAX_CChunkDataParser;

class AAX_CChunkCapture {
public:
    explicit AAX_CChunkCapture(AAX_CTypeID chunkID) : fChunkID(chunkID) {}

    AAX_CTypeID ChunkID() const { return fChunkID; }
    // At the size query: keeps a copy of the bytes; false (nothing held) when they exceed an
    // int32 or cannot be stored.
    bool Capture(const void* data, size_t size);
    // The parser's data as GetChunkData would write it.
    bool Capture(const AAX_CChunkDataParser& parser);
    void Drop();
    bool Held() const { return fHeld; }
    int32_t Size() const { return static_cast<int32_t>(fBytes.size()); }

    // At the data request: -20007 for another chunk, -20008 without a capture or when the
    // state's size is now currentSize instead of the captured one (the host then asks for the
    // size again), else copies the captured bytes and sets the size field. The capture stays
    // until the next Capture or Drop.
    AAX_Result CopyTo(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk, int64_t currentSize) const;

private:
    AAX_CTypeID fChunkID;
    bool fHeld = false;
    std::vector<uint8_t> fBytes;
};
