// The controls-state chunk: its bytes, reading chunks that are short, malformed or cut off
// (nothing read outside the chunk: every buffer here is exactly as long as its chunk), lookups,
// and the capture that keeps the size query and the data request consistent.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "AAX_CChunkCapture.h"
#include "AAX_CChunkDataParser.h"

namespace {

// Data starts this many bytes into a record, so every offset quoted in the tests below counts from
// here and not from the start of the buffer.
constexpr size_t kHeader = sizeof(AAX_PlugInChunkHeader);

// A host's chunk record with exactly dataBytes of data after the header.
struct cChunkBuffer {
    // The fill covers header and data alike, so a byte still reading 0xAB afterwards was not
    // written. Padding must therefore be stored as explicit zeros to pass the byte comparisons.
    explicit cChunkBuffer(size_t dataBytes, uint8_t fill = 0xAB) : bytes(kHeader + dataBytes, fill) {}
    // The size field is given apart from the data so that a test can state a size the buffer does
    // not have, such as -1 with no data at all. The version is fixed at 7, which the loading tests
    // read back.
    cChunkBuffer(const std::vector<uint8_t>& data, int32_t sizeField) : bytes(kHeader + data.size(), 0)
    {
        // An empty vector may return a null data pointer, and memcpy must not be given null even
        // for zero bytes.
        if (!data.empty())
            std::memcpy(bytes.data() + kHeader, data.data(), data.size());
        chunk()->fSize = sizeField;
        chunk()->fVersion = 7;
    }
    // The pointer aims into the vector's storage, so it holds only while bytes is not resized or
    // destroyed.
    AAX_PlugInChunk* chunk() { return reinterpret_cast<AAX_PlugInChunk*>(bytes.data()); }
    // Takes everything after the header regardless of fSize, so a wrong size field cannot hide
    // bytes from a comparison.
    std::vector<uint8_t> data() const { return std::vector<uint8_t>(bytes.begin() + kHeader, bytes.end()); }
    std::vector<uint8_t> bytes;
};

// Follows the host's sequence: ask for the size, allocate exactly that much, then fetch.
// GetChunkData must also store the same size in the record's header.
std::vector<uint8_t> written(const AAX_CChunkDataParser& parser)
{
    const int32_t size = parser.GetChunkDataSize();
    cChunkBuffer buffer(static_cast<size_t>(size));
    EXPECT_EQ(parser.GetChunkData(buffer.chunk()), AAX_SUCCESS);
    EXPECT_EQ(buffer.chunk()->fSize, size);
    return buffer.data();
}

// The left operand is taken by value and extended, so kMagic can be reused as a prefix without
// being changed.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// These four bytes open every chunk written here and count towards its size. Data that starts
// differently loads as no records.
const std::vector<uint8_t> kMagic = {1, 1, 1, 1};

// A record is a type character, an underscore, the key and its NUL, padded with zeros to a
// multiple of 4, then the value with its high byte first. For "ab" the key part takes 5 bytes,
// padded to 8, so with the prefix and the 4-byte value the chunk is 4 + 8 + 4 = 16 bytes.
TEST(AaxChunk, RecordBytes)
{
    struct {
        const char* name;
        std::function<void(AAX_CChunkDataParser&)> fill;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", [](AAX_CChunkDataParser&) {}, kMagic},
        {"double, one-character key", [](AAX_CChunkDataParser& p) { p.AddDouble("0", 0.5); },
            kMagic + std::vector<uint8_t>{0x64, 0x5F, 0x30, 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
        {"int32, two-character key", [](AAX_CChunkDataParser& p) { p.AddInt32("ab", 1); },
            kMagic + std::vector<uint8_t>{'l', '_', 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 1}},
        {"negative int32", [](AAX_CChunkDataParser& p) { p.AddInt32("n", -2); },
            kMagic + std::vector<uint8_t>{'l', '_', 'n', 0, 0xFF, 0xFF, 0xFF, 0xFE}},
        {"text of 2", [](AAX_CChunkDataParser& p) { p.AddString("k", AAX_CString("hi")); },
            kMagic + std::vector<uint8_t>{'r', '_', 'k', 0, 'h', 'i', 0, 0}},
        {"text of 4, then a record", [](AAX_CChunkDataParser& p) {
             // Four characters leave no room for the NUL in their word, so the text takes 8 bytes,
             // from offset 8 to 16, and the next record's tag sits at 16. A writer that padded
             // without counting the NUL would put it at 12.
             p.AddString("k", AAX_CString("four"));
             p.AddInt32("z", 3);
         },
            kMagic + std::vector<uint8_t>{'r', '_', 'k', 0, 'f', 'o', 'u', 'r', 0, 0, 0, 0, 'l', '_', 'z', 0, 0, 0, 0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AAX_CChunkDataParser parser;
        c.fill(parser);
        EXPECT_EQ(parser.GetChunkDataSize(), static_cast<int32_t>(c.bytes.size()));
        // The size is checked separately before this, because written() allocates whatever the
        // parser reports and would otherwise blur a size error with a content error.
        EXPECT_EQ(written(parser), c.bytes);
    }

    AAX_CChunkDataParser three;
    for (const char* key : {"0", "1", "2"})
        three.AddDouble(key, 0.25);
    // 4 bytes of prefix plus three records of 4 key bytes and 8 value bytes: 4 + 3 * 12 = 40.
    EXPECT_EQ(three.GetChunkDataSize(), 40);
}

TEST(AaxChunk, HundredParametersRoundTrip)
{
    AAX_CChunkDataParser out;
    for (int i = 0; i < 100; ++i)
        out.AddDouble(std::to_string(i).c_str(), i / 99.0);
    out.AddInt32("bypass", 1);
    out.AddString("name", AAX_CString("Snare"));
    // The buffer gets the parser's own reported size as its size field, as a host would store it.
    cChunkBuffer buffer(written(out), out.GetChunkDataSize());

    AAX_CChunkDataParser in;
    in.LoadChunk(buffer.chunk());
    EXPECT_EQ(in.GetChunkVersion(), 7);
    // 100 doubles, one int32 and one text.
    ASSERT_EQ(in.GetNumRecords(), 102);
    for (int i = 0; i < 100; ++i) {
        // -1 lies outside the stored range of 0 to 1, so a lookup that reports success without
        // storing a value is noticed.
        double value = -1;
        ASSERT_TRUE(in.FindDouble(std::to_string(i).c_str(), &value)) << i;
        // Exact comparison is right here: the eight bytes of the double are carried unchanged,
        // with no conversion to text or float.
        EXPECT_EQ(value, i / 99.0);
    }
    int32_t bypass = 0;
    EXPECT_TRUE(in.FindInt32("bypass", &bypass));
    EXPECT_EQ(bypass, 1);
    AAX_CString name;
    EXPECT_TRUE(in.FindString("name", &name));
    EXPECT_STREQ(name.Get(), "Snare");
    // Another type under the same key is not a match.
    double asDouble = 5;
    EXPECT_FALSE(in.FindDouble("bypass", &asDouble));
    // A failed lookup leaves the caller's variable as it was, so a default placed there beforehand
    // survives.
    EXPECT_EQ(asDouble, 5);
    EXPECT_FALSE(in.FindInt32("missing", &bypass));
    // Written again, the same bytes.
    EXPECT_EQ(written(in), buffer.data());
}

TEST(AaxChunk, ShortOrForeignDataGivesNoRecords)
{
    // The sizes step through negative, zero, shorter than the prefix and exactly the prefix. The
    // last case holds a complete double record behind a wrong first byte, so only the prefix check
    // can reject it.
    struct {
        const char* name;
        int32_t sizeField;
        std::vector<uint8_t> data;
    } cases[] = {
        {"size -1", -1, {}},
        {"size INT32_MIN", INT32_MIN, {}},
        {"size 0", 0, {}},
        {"size 3", 3, {1, 1, 1}},
        {"size 4", 4, kMagic},
        {"other header", 16, {2, 1, 1, 1, 'd', '_', '0', 0, 0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cChunkBuffer buffer(c.data, c.sizeField);
        AAX_CChunkDataParser parser;
        parser.AddDouble("old", 1); // replaced by the load
        parser.LoadChunk(buffer.chunk());
        EXPECT_EQ(parser.GetNumRecords(), 0);
        // The version comes from the header and is taken even when the data is rejected.
        EXPECT_EQ(parser.GetChunkVersion(), 7);
    }
    AAX_CChunkDataParser parser;
    parser.LoadChunk(nullptr);
    EXPECT_EQ(parser.GetNumRecords(), 0);
    // With no chunk there is no header to read, and the version reads -1.
    EXPECT_EQ(parser.GetChunkVersion(), -1);
}

TEST(AaxChunk, RecordsRunningPastTheEndAreDroppedAndReadingStops)
{
    AAX_CChunkDataParser out;
    out.AddDouble("0", 0.5);            // value ends at 16
    out.AddInt32("ab", 9);              // value ends at 28
    out.AddString("k", AAX_CString("hi")); // text's NUL at 34
    const std::vector<uint8_t> full = written(out);
    ASSERT_EQ(full.size(), 36u);
    // Cutting starts at 4 to keep the prefix whole, so each result depends on the records alone.
    for (size_t cut = 4; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The buffer ends where the size field says: a read beyond it is a fault.
        cChunkBuffer buffer(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)), static_cast<int32_t>(cut));
        AAX_CChunkDataParser in;
        in.LoadChunk(buffer.chunk());
        // Each comparison adds 1 once that record's value is complete: a cut at 27 gives 1, a cut
        // at 28 gives 2. The text counts from 35, when its NUL at 34 is included, although the
        // padding byte after it is still missing.
        const int32_t complete = (cut >= 16) + (cut >= 28) + (cut >= 35);
        EXPECT_EQ(in.GetNumRecords(), complete);
    }

    // A key text without its NUL in the first 256 bytes ends the reading too.
    std::vector<uint8_t> longKey = kMagic;
    longKey.push_back('d');
    longKey.push_back('_');
    // 400 characters put the 256-byte limit well inside the chunk, so the limit is reached before
    // the data ends.
    longKey.insert(longKey.end(), 400, 'k');
    cChunkBuffer buffer(longKey, static_cast<int32_t>(longKey.size()));
    AAX_CChunkDataParser in;
    in.LoadChunk(buffer.chunk());
    EXPECT_EQ(in.GetNumRecords(), 0);
}

TEST(AaxChunk, UnknownTagsAreSkippedAndUnusedOnesNeverFound)
{
    const std::vector<uint8_t> data = kMagic + std::vector<uint8_t>{
        'x', '_', 'q', 0, //  unknown tag: no value, not kept; the next record at the next multiple of 4
        'f', '_', 'f', 0, 0x3F, 0x80, 0, 0, // float 1.0
        's', '_', 's', 0, 0x01, 0x02, 0, 0, // int16
        'd', '_', 'd', 0, 0x40, 0, 0, 0, 0, 0, 0, 0, // double 2.0
    };
    cChunkBuffer buffer(data, static_cast<int32_t>(data.size()));
    AAX_CChunkDataParser in;
    in.LoadChunk(buffer.chunk());
    // Float and int16 records are kept with their types even though no lookup here returns them;
    // the unknown one leaves no entry, so the float has index 0.
    ASSERT_EQ(in.GetNumRecords(), 3);
    EXPECT_EQ(in.GetRecordType(0), AAX_CChunkDataParser::kFloat);
    EXPECT_EQ(in.GetRecordType(1), AAX_CChunkDataParser::kInt16);
    double value = 0;
    int32_t integer = 0;
    EXPECT_FALSE(in.FindDouble("q", &value));
    EXPECT_FALSE(in.FindInt32("q", &integer));
    EXPECT_FALSE(in.FindDouble("f", &value));
    EXPECT_FALSE(in.FindInt32("s", &integer));
    EXPECT_TRUE(in.FindDouble("d", &value));
    EXPECT_EQ(value, 2.0);

    // Written back, the rest reads the same again.
    const std::vector<uint8_t> again = written(in);
    EXPECT_EQ(static_cast<int32_t>(again.size()), in.GetChunkDataSize());
    // Skips the 4 prefix bytes and the 4 bytes of the dropped record. The remaining 28 bytes
    // return unchanged, so types that cannot be looked up still survive loading and saving.
    EXPECT_EQ(again, kMagic + std::vector<uint8_t>(data.begin() + 8, data.end()));
}

TEST(AaxChunk, LookupsContinueAfterTheLastFoundRecord)
{
    AAX_CChunkDataParser parser;
    parser.AddInt32("a", 1);
    parser.AddInt32("b", 2);
    parser.AddInt32("a", 3);
    parser.AddInt32("c", 4);
    // The parser remembers its position between calls, so these steps depend on their order. After
    // "a" at 2 the search starts at 3, finds no "b" there and goes round to 1.
    struct {
        const char* key;
        int32_t index;
    } steps[] = {
        {"a", 0}, // from the beginning: the first
        {"a", 2}, // right after it: the second
        {"b", 1}, // wraps around
        {"c", 3}, // last record: the next lookup starts at 0 again
        {"a", 0},
        {"z", -1},
        {"b", 1},
    };
    for (const auto& step : steps)
        EXPECT_EQ(parser.FindIndex(AAX_CString(step.key)), step.index) << step.key;
    int32_t value = 0;
    EXPECT_FALSE(parser.FindInt32(nullptr, &value)); // the empty key
    parser.AddInt32("", 5);
    // A null key and "" name the same record, which is why this lookup succeeds only after the
    // empty key was added.
    EXPECT_TRUE(parser.FindInt32(nullptr, &value));
    EXPECT_EQ(value, 5);
}

TEST(AaxChunk, CaptureKeepsSizeAndDataConsistent)
{
    AAX_CChunkDataParser state;
    state.AddDouble("0", 0.25);
    state.AddDouble("1", 0.75);
    AAX_CChunkCapture capture(kAAX_ControlsChunkID);

    // No size query yet.
    cChunkBuffer early(64);
    // The id and the buffer are valid, so the refusal comes from there being nothing captured yet.
    EXPECT_EQ(capture.CopyTo(kAAX_ControlsChunkID, early.chunk(), state.GetChunkDataSize()), AAX_ERROR_INCORRECT_CHUNK_SIZE);

    ASSERT_TRUE(capture.Capture(state));
    const int32_t reported = capture.Size();
    // Taken from the same state as the capture, this is the reference for what the host must
    // receive later.
    const std::vector<uint8_t> atSizeQuery = written(state);

    // The state changes before the host asks for the data.
    struct {
        const char* name;
        std::function<void(AAX_CChunkDataParser&)> change;
        AAX_CTypeID id;
        AAX_Result result;
    } cases[] = {
        {"same size, other values", [](AAX_CChunkDataParser& p) {
             p.Clear();
             p.AddDouble("0", 1.0);
             p.AddDouble("1", 0.0);
         },
            kAAX_ControlsChunkID, AAX_SUCCESS},
        {"grown", [](AAX_CChunkDataParser& p) { p.AddDouble("2", 0.5); }, kAAX_ControlsChunkID, AAX_ERROR_INCORRECT_CHUNK_SIZE},
        {"shrunk", [](AAX_CChunkDataParser& p) { p.Clear(); }, kAAX_ControlsChunkID, AAX_ERROR_INCORRECT_CHUNK_SIZE},
        {"other chunk", [](AAX_CChunkDataParser&) {}, kAAX_StateChunkID, AAX_ERROR_INVALID_CHUNK_ID},
    };
    // One capture serves all cases, while the current state is rebuilt each time. Both start at 4
    // + 2 * 12 = 28 bytes; "grown" reaches 40 and "shrunk" falls to 4.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AAX_CChunkDataParser now;
        now.AddDouble("0", 0.25);
        now.AddDouble("1", 0.75);
        c.change(now);
        // The host's buffer is what the size query promised.
        cChunkBuffer host(static_cast<size_t>(reported));
        // An unlikely size value shows whether a refused copy touched the header.
        host.chunk()->fSize = -5;
        EXPECT_EQ(capture.CopyTo(c.id, host.chunk(), now.GetChunkDataSize()), c.result);
        if (c.result == AAX_SUCCESS) {
            // The host gets the values from the time of the size query, 0.25 and 0.75, and not the
            // current 1.0 and 0.0. The current size serves only to decide whether the copy is
            // allowed.
            EXPECT_EQ(host.data(), atSizeQuery);
            EXPECT_EQ(host.chunk()->fSize, reported);
        } else {
            // A refusal writes nothing, neither data nor size field.
            EXPECT_EQ(host.data(), std::vector<uint8_t>(static_cast<size_t>(reported), 0xAB));
            EXPECT_EQ(host.chunk()->fSize, -5);
        }
    }
    EXPECT_EQ(capture.CopyTo(kAAX_ControlsChunkID, nullptr, reported), AAX_ERROR_NULL_ARGUMENT);

    // A blob captured the same way.
    AAX_CChunkCapture blob(kAAX_StateChunkID);
    const char bytes[] = "state blob";
    // The size includes the terminating NUL, 11 bytes in all. It is no multiple of 4, so raw blobs
    // are taken without the padding that records get.
    ASSERT_TRUE(blob.Capture(bytes, sizeof bytes));
    cChunkBuffer host(sizeof bytes);
    EXPECT_EQ(blob.CopyTo(kAAX_StateChunkID, host.chunk(), sizeof bytes), AAX_SUCCESS);
    EXPECT_EQ(std::memcmp(host.data().data(), bytes, sizeof bytes), 0);
    blob.Drop();
    // Dropping returns the capture to the state before any size query, with the same error.
    EXPECT_EQ(blob.CopyTo(kAAX_StateChunkID, host.chunk(), sizeof bytes), AAX_ERROR_INCORRECT_CHUNK_SIZE);
}

} // namespace
