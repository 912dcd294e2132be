// The controls-state chunk: typed key/value records after the header 01 01 01 01, every record
// a tag-and-key text and a big-endian value, each padded to a multiple of 4 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "AAX_CString.h"
#include "AAX_Errors.h"
#include "AAX_PlugInChunk.h"

class AAX_CChunkDataParser {
public:
    // Record types; kNone only for a record that was never given a value.
    enum : int32_t { kNone = 0, kFloat = 1, kInt32 = 2, kDouble = 3, kInt16 = 4, kString = 5 };
    // Result of a GetChunkData that could not write its records.
    static constexpr AAX_Result kWriteError = -333;

    AAX_CChunkDataParser() = default;
    virtual ~AAX_CChunkDataParser() = default;

    void Clear();
    void AddDouble(const char* key, double value);
    void AddInt32(const char* key, int32_t value);
    void AddString(const char* key, const AAX_CString& value);

    // Bytes the records take with the header; -1 when that exceeds an int32.
    int32_t GetChunkDataSize() const;
    // Writes exactly GetChunkDataSize() bytes of data and then the size field.
    AAX_Result GetChunkData(AAX_PlugInChunk* chunk) const;
    // Writes the same bytes into data (capacity bytes available); false when they do not fit.
    bool WriteData(uint8_t* data, int32_t capacity) const;
    // Which records a load keeps, asked once per record read with a known tag.
    using KeyFilter = std::function<bool(const char* key)>;
    // Replaces the records by the chunk's and takes over its version. Reads nothing beyond the
    // size field: a record that runs past it is dropped and the reading stops there. Records
    // with an unknown tag, and those the filter refuses, are skipped: a damaged chunk costs no
    // memory beyond the records asked for.
    void LoadChunk(const AAX_PlugInChunk* chunk, const KeyFilter& keep = {});

    int32_t FindIndex(const AAX_CString& key) const;
    bool FindDouble(const char* key, double* out) const;
    bool FindInt32(const char* key, int32_t* out) const;
    bool FindString(const char* key, AAX_IString* out) const;

    int32_t GetChunkVersion() const { return fChunkVersion; }
    int32_t GetNumRecords() const { return static_cast<int32_t>(fRecords.size()); }
    int32_t GetRecordType(int32_t index) const { return fRecords.at(static_cast<size_t>(index)).fType; }

private:
    struct Record {
        int32_t fType = kNone;
        AAX_CString fKey;
        union {
            double fDouble;
            int32_t fInt32;
            float fFloat;
            int16_t fInt16;
        } fValue{};
        AAX_CString fText;
    };

    Record& Append(int32_t type, const char* key);
    void LoadRecords(const uint8_t* data, int32_t size, const KeyFilter& keep);
    const Record* Find(const char* key, int32_t type) const;

    mutable int32_t fLastFoundIndex = -1;
    int32_t fChunkVersion = -1;
    std::vector<Record> fRecords;
};
