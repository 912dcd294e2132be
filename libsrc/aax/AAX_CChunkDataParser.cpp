/*
 * Converts between a list of typed records and the flat bytes of a chunk. Writing takes two passes
 * over the records, one that sums the size and one that fills the buffer, and both must apply the
 * same padding. Loading clears the list, checks the header and then walks the data with an offset
 * that is a multiple of 4 at the start of each record. Lookups share a remembered position, so
 * their cost and, for duplicate keys, their result depend on the lookup before.
 */
#include "AAX_CChunkDataParser.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "AAX_Assert.h"

namespace {

constexpr uint8_t kHeader[4] = {1, 1, 1, 1};
constexpr int64_t kMaxKeyText = 255;

int64_t roundUp4(int64_t n)
{
    // Adding 3 and clearing the two low bits gives 7 -> 8 and 8 -> 8.
    return (n + 3) & ~int64_t(3);
}

// Big-endian value bytes, whatever the processor's order.
template <class T>
void putBigEndian(uint8_t* out, T value)
{
    uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits |= uint64_t(bytes[i]) << (8 * i); // assemble from the little end upwards
    // Emits the highest byte first: the float 1.0, bits 3F800000, becomes 3F 80 00 00.
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = uint8_t(bits >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
T getBigEndian(const uint8_t* in)
{
    // The reverse of putBigEndian: the first byte read ends up highest, then the value is rebuilt
    // from its low byte upwards.
    uint64_t bits = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        bits = (bits << 8) | in[i];
    uint8_t bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = uint8_t(bits >> (8 * i));
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
}

} // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "value bytes are assembled for a little-endian processor");

void AAX_CChunkDataParser::Clear()
{
    fRecords.clear();
    // The remembered index refers to the old records and must go with them.
    fLastFoundIndex = -1;
    fChunkVersion = -1;
}

// The reference points into fRecords and holds only until the next append, so callers fill in the
// value at once. Keys are not checked for duplicates.
AAX_CChunkDataParser::Record& AAX_CChunkDataParser::Append(int32_t type, const char* key)
{
    Record& record = fRecords.emplace_back();
    record.fType = type;
    record.fKey.Set(key);
    return record;
}

void AAX_CChunkDataParser::AddDouble(const char* key, double value)
{
    Append(kDouble, key).fValue.fDouble = value;
}

void AAX_CChunkDataParser::AddInt32(const char* key, int32_t value)
{
    Append(kInt32, key).fValue.fInt32 = value;
}

void AAX_CChunkDataParser::AddString(const char* key, const AAX_CString& value)
{
    Append(kString, key).fText = value;
}

int32_t AAX_CChunkDataParser::GetChunkDataSize() const
{
    int64_t size = 4;
    for (const Record& record : fRecords) {
        // A record read with an unknown tag has no value we could write back: it is left out.
        if (record.fType == kNone)
            continue;
        // Two tag bytes, the key and its NUL, padded. One int32 under "Gain" makes 4 + roundUp4(7)
        // + 4 = 16 bytes in all.
        size += roundUp4(2 + int64_t(record.fKey.Length()) + 1);
        switch (record.fType) {
        case kDouble: size += 8; break;
        case kString: size += roundUp4(int64_t(record.fText.Length()) + 1); break;
        default: size += 4; break;
        }
        // Tested after every record, so the 64-bit sum stops long before it could overflow itself.
        if (size > INT32_MAX)
            return -1;
    }
    return static_cast<int32_t>(size);
}

bool AAX_CChunkDataParser::WriteData(uint8_t* data, int32_t capacity) const
{
    const int32_t size = GetChunkDataSize();
    if (!data || size < 0 || size > capacity)
        return false;
    // Clears the padding too, so equal records give equal bytes and no old buffer contents reach
    // the chunk.
    std::memset(data, 0, static_cast<size_t>(size));
    std::memcpy(data, kHeader, 4);
    int64_t offset = 4;
    for (const Record& record : fRecords) {
        uint8_t value[8] = {};
        // valueBytes is what gets copied, valueSpace what the record occupies; an int16 copies 2
        // bytes and leaves 2 zero bytes behind it.
        int64_t valueBytes = 4;
        int64_t valueSpace = 4;
        const char* tag = "";
        switch (record.fType) {
        case kNone: continue;
        case kDouble:
            putBigEndian(value, record.fValue.fDouble);
            valueBytes = valueSpace = 8;
            tag = "d_";
            break;
        case kInt16:
            putBigEndian(value, record.fValue.fInt16);
            valueBytes = 2;
            tag = "s_";
            break;
        case kString:
            valueBytes = int64_t(record.fText.Length()) + 1;
            valueSpace = roundUp4(valueBytes);
            tag = "r_";
            break;
        case kFloat:
            putBigEndian(value, record.fValue.fFloat);
            tag = "f_";
            break;
        default:
            putBigEndian(value, record.fValue.fInt32);
            tag = "l_";
            break;
        }
        const int64_t keyBytes = int64_t(record.fKey.Length()) + 1;
        // Because offset is a multiple of 4, this matches the padding summed in GetChunkDataSize:
        // from offset 4, "Gain" ends at 11 and its value starts at 12.
        const int64_t valueOffset = roundUp4(offset + 2 + keyBytes);
        // Stops the write if this layout and the computed size ever disagree.
        if (valueOffset + valueSpace > size)
            return false;
        std::memcpy(data + offset, tag, 2);
        std::memcpy(data + offset + 2, record.fKey.Get(), static_cast<size_t>(keyBytes));
        if (record.fType == kString)
            std::memcpy(data + valueOffset, record.fText.Get(), static_cast<size_t>(valueBytes));
        else
            std::memcpy(data + valueOffset, value, static_cast<size_t>(valueBytes));
        offset = valueOffset + valueSpace;
    }
    return true;
}

AAX_Result AAX_CChunkDataParser::GetChunkData(AAX_PlugInChunk* chunk) const
{
    if (!chunk)
        return AAX_ERROR_NULL_ARGUMENT;
    const int32_t size = GetChunkDataSize();
    // The computed size also serves as the capacity, so the caller must have provided that many
    // data bytes behind the chunk.
    if (size < 0 || !WriteData(AAX_ChunkData(chunk), size)) {
        AAX_HostTrace(0x8000000, "AAX_CChunkDataParser::GetChunkData ERROR: %s",
            size < 0 ? "chunk data too large" : "aborting: chunk data will overflow buffer");
        return kWriteError;
    }
    chunk->fSize = size;
    return AAX_SUCCESS;
}

void AAX_CChunkDataParser::LoadChunk(const AAX_PlugInChunk* chunk, const KeyFilter& keep)
{
    Clear();
    if (!chunk)
        return;
    // Taken over before the header check, so a chunk with a foreign header leaves its version but
    // no records.
    fChunkVersion = chunk->fVersion;
    const int32_t size = chunk->fSize;
    if (size <= 4)
        return;
    const uint8_t* data = AAX_ChunkData(chunk);
    if (std::memcmp(data, kHeader, 4) != 0)
        return;
    LoadRecords(data, size, keep);
}

void AAX_CChunkDataParser::LoadRecords(const uint8_t* data, int32_t size, const KeyFilter& keep)
{
    int64_t offset = 4;
    // Each pass moves offset on by at least 4, even for an empty text, so the loop ends on any
    // input. Rounding may carry offset past size, which also ends it.
    while (offset < size) {
        // The tag-and-key text: its NUL must lie within 256 bytes and within the data.
        const int64_t window = std::min<int64_t>(kMaxKeyText + 1, size - offset);
        const void* nul = std::memchr(data + offset, 0, static_cast<size_t>(window));
        if (!nul)
            break;
        const char* text = reinterpret_cast<const char*>(data + offset);
        const int64_t textLength = static_cast<const uint8_t*>(nul) - (data + offset);
        Record record;
        // Skips the two tag characters; a shorter text gives an empty key.
        record.fKey.Set(textLength > 2 ? text + 2 : "");
        offset = roundUp4(offset + textLength + 1);
        // Computed in 64 bits, so an offset near INT32_MAX cannot wrap.
        const auto fits = [&](int64_t bytes) { return offset + bytes <= size; };
        // A fixed-size value of `bytes` bytes taking `space` bytes of the data.
        const auto readValue = [&](auto& field, int32_t type, int64_t bytes, int64_t space) {
            // Only the value bytes must be present, not the padding: a final int16 with just its 2
            // bytes is still accepted.
            if (!fits(bytes))
                return false;
            record.fType = type;
            field = getBigEndian<std::remove_reference_t<decltype(field)>>(data + offset);
            offset += space;
            return true;
        };
        bool complete = true;
        // The first letter alone selects the type; the second tag character is not checked.
        switch (textLength > 0 ? text[0] : 0) {
        case 'd': complete = readValue(record.fValue.fDouble, kDouble, 8, 8); break;
        case 'f': complete = readValue(record.fValue.fFloat, kFloat, 4, 4); break;
        case 'l': complete = readValue(record.fValue.fInt32, kInt32, 4, 4); break;
        case 's': complete = readValue(record.fValue.fInt16, kInt16, 2, 4); break;
        case 'r': {
            // fits(1) comes first because offset may lie past the end, where size - offset would
            // turn into a huge length.
            const void* end = fits(1) ? std::memchr(data + offset, 0, static_cast<size_t>(size - offset)) : nullptr;
            complete = end != nullptr;
            if (!complete)
                break;
            const int64_t length = static_cast<const uint8_t*>(end) - (data + offset);
            record.fType = kString;
            record.fText.Set(reinterpret_cast<const char*>(data + offset));
            offset += roundUp4(length + 1);
            break;
        }
        default:
            // No value we could read: skipped, the next record follows the text.
            continue;
        }
        if (!complete)
            break; // the record runs past the end: dropped, and nothing after it is read
        // The filter runs after the value was read, so offset already points to the next record
        // when one is refused.
        if (keep && !keep(record.fKey.Get()))
            continue;
        fRecords.push_back(std::move(record));
    }
}

int32_t AAX_CChunkDataParser::FindIndex(const AAX_CString& key) const
{
    const int32_t n = GetNumRecords();
    // Searching starts behind the last hit, so keys looked up in stored order match at the first
    // comparison. Duplicates are returned in turn: with keys A, B, A, repeated lookups of A give
    // 0, 2, 0. After a hit on the last record the search restarts at the front.
    if (fLastFoundIndex >= n - 1)
        fLastFoundIndex = -1;
    for (int32_t i = fLastFoundIndex + 1; i < n; ++i) {
        if (fRecords[static_cast<size_t>(i)].fKey.Equals(key))
            return fLastFoundIndex = i;
    }
    // Wrap around to the records before the last one found.
    for (int32_t i = 0; i <= fLastFoundIndex; ++i) {
        if (fRecords[static_cast<size_t>(i)].fKey.Equals(key))
            return fLastFoundIndex = i;
    }
    return -1;
}

// The type is tested only on the record FindIndex returns; a mismatch answers null without trying
// a later record with the same key.
const AAX_CChunkDataParser::Record* AAX_CChunkDataParser::Find(const char* key, int32_t type) const
{
    const int32_t index = FindIndex(AAX_CString(key));
    if (index < 0 || fRecords[static_cast<size_t>(index)].fType != type)
        return nullptr;
    return &fRecords[static_cast<size_t>(index)];
}

bool AAX_CChunkDataParser::FindDouble(const char* key, double* out) const
{
    const Record* record = Find(key, kDouble);
    if (!record || !out)
        return false;
    *out = record->fValue.fDouble;
    return true;
}

bool AAX_CChunkDataParser::FindInt32(const char* key, int32_t* out) const
{
    const Record* record = Find(key, kInt32);
    if (!record || !out)
        return false;
    *out = record->fValue.fInt32;
    return true;
}

bool AAX_CChunkDataParser::FindString(const char* key, AAX_IString* out) const
{
    const Record* record = Find(key, kString);
    if (!record || !out)
        return false;
    // out is written only on success, so a caller's default survives a missing key.
    out->Set(record->fText.Get());
    return true;
}
