// The controls-state chunk as a host hands it back: any bytes are read without touching
// anything past the chunk's size (the buffer here is exactly that long), a filtered read keeps
// at most one record per wanted key, and what was read writes back to data that reads and
// writes the same again.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "AAX_CChunkDataParser.h"
#include "FuzzSupport.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

std::vector<uint8_t> chunkOf(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(sizeof(AAX_PlugInChunkHeader) + size);
    auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(bytes.data());
    chunk->fSize = static_cast<int32_t>(size);
    chunk->fVersion = -1;
    if (size > 0)
        std::memcpy(AAX_ChunkData(chunk), data, size);
    return bytes;
}

std::vector<uint8_t> written(const AAX_CChunkDataParser& parser)
{
    const int32_t size = parser.GetChunkDataSize();
    if (size < 4)
        std::abort();
    std::vector<uint8_t> bytes(sizeof(AAX_PlugInChunkHeader) + static_cast<size_t>(size));
    auto* chunk = reinterpret_cast<AAX_PlugInChunk*>(bytes.data());
    if (parser.GetChunkData(chunk) != AAX_SUCCESS || chunk->fSize != size)
        std::abort();
    return std::vector<uint8_t>(bytes.begin() + sizeof(AAX_PlugInChunkHeader), bytes.end());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    std::vector<uint8_t> input = chunkOf(data, size);
    AAX_CChunkDataParser first;
    first.LoadChunk(reinterpret_cast<const AAX_PlugInChunk*>(input.data()));
    for (int32_t i = 0; i < first.GetNumRecords(); ++i)
        (void)first.GetRecordType(i);
    double d;
    int32_t l;
    AAX_CString s;
    first.FindDouble("0", &d);
    first.FindInt32("", &l);
    first.FindString("k", &s);

    // Read as the effect reads it: the first record of each wanted key only.
    std::set<std::string> taken;
    AAX_CChunkDataParser kept;
    kept.LoadChunk(reinterpret_cast<const AAX_PlugInChunk*>(input.data()),
        [&](const char* key) { return std::strlen(key) == 1 && taken.insert(key).second; });
    if (kept.GetNumRecords() > 255 || kept.GetNumRecords() > first.GetNumRecords())
        std::abort();

    const std::vector<uint8_t> once = written(first);
    std::vector<uint8_t> reread = chunkOf(once.data(), once.size());
    AAX_CChunkDataParser second;
    second.LoadChunk(reinterpret_cast<const AAX_PlugInChunk*>(reread.data()));
    if (written(second) != once)
        std::abort();
    return 0;
}
