/*
 * Keeps a private copy of a chunk's bytes and hands it out on request. Both Capture overloads drop
 * the old copy first and set fHeld only at the end, so a failure leaves nothing held. CopyTo
 * changes nothing in the capture and can be repeated.
 */
#include "AAX_CChunkCapture.h"

#include <cstring>
#include <new>

#include "AAX_CChunkDataParser.h"

bool AAX_CChunkCapture::Capture(const void* data, size_t size)
{
    Drop();
    // Size() narrows to int32, hence the limit; null data is accepted with size 0, which counts as
    // a held, empty capture.
    if (size > INT32_MAX || (size > 0 && !data))
        return false;
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        fBytes.assign(bytes, bytes + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    fHeld = true;
    return true;
}

bool AAX_CChunkCapture::Capture(const AAX_CChunkDataParser& parser)
{
    Drop();
    const int32_t size = parser.GetChunkDataSize();
    if (size < 0)
        return false;
    try {
        fBytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (!parser.WriteData(fBytes.data(), size)) {
        fBytes.clear();
        return false;
    }
    fHeld = true;
    return true;
}

void AAX_CChunkCapture::Drop()
{
    fHeld = false;
    fBytes.clear();
}

AAX_Result AAX_CChunkCapture::CopyTo(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk, int64_t currentSize) const
{
    if (chunkID != fChunkID)
        return AAX_ERROR_INVALID_CHUNK_ID;
    if (!chunk)
        return AAX_ERROR_NULL_ARGUMENT;
    if (!fHeld || currentSize != static_cast<int64_t>(fBytes.size()))
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    // An empty vector may return a null data pointer, which memcpy must not be given.
    if (!fBytes.empty())
        std::memcpy(AAX_ChunkData(chunk), fBytes.data(), fBytes.size());
    chunk->fSize = Size();
    return AAX_SUCCESS;
}
