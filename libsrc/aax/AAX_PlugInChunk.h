// The chunk record a host hands over to save or restore state, and the plug-in's two chunks.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t AAX_CTypeID;

// Laid out as the host lays it out; the data of fSize bytes follows the header at offset 56.
struct AAX_PlugInChunkHeader {
    int32_t fSize;
    int32_t fVersion;
    uint8_t fUnused[12];
    AAX_CTypeID fChunkID;
    char fName[32];
};
static_assert(offsetof(AAX_PlugInChunkHeader, fChunkID) == 20, "chunk layout");
static_assert(offsetof(AAX_PlugInChunkHeader, fName) == 24, "chunk layout");
static_assert(sizeof(AAX_PlugInChunkHeader) == 56, "chunk layout");

struct AAX_PlugInChunk : AAX_PlugInChunkHeader {
    // Reached through AAX_ChunkData: the host's record is longer than this type says.
};

inline uint8_t* AAX_ChunkData(AAX_PlugInChunk* chunk)
{
    return reinterpret_cast<uint8_t*>(chunk) + sizeof(AAX_PlugInChunkHeader);
}
inline const uint8_t* AAX_ChunkData(const AAX_PlugInChunk* chunk)
{
    return reinterpret_cast<const uint8_t*>(chunk) + sizeof(AAX_PlugInChunkHeader);
}

// The controls-state chunk (e l c k) and the framework's state chunk (j u c e).
constexpr AAX_CTypeID kAAX_ControlsChunkID = 0x656C636B;
constexpr AAX_CTypeID kAAX_StateChunkID = 0x6A756365;
constexpr const char* kAAX_ControlsChunkName = "Zararodi Controls State";
