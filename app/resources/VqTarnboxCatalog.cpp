/*
 * Parses a pack's table of contents into entries sorted by name and opens streams over single
 * members. The constructor does the parsing: the magic first, then the table's length from the
 * last 4 bytes, then the table through a composite stream that undoes its filters. The entries do
 * not change afterwards, so an index stays valid for the catalog's life. A folder member runs the
 * same constructor over a window of its range. Streams opened here move the one source's position,
 * so interleaved sequential reads of two members disturb each other.
 */
#include "VqTarnboxCatalog.h"

#include <algorithm>

#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"

const uint8_t* readTarnboxInt64(const uint8_t* pos, const uint8_t* end, int64_t& value) {
    int32_t low = 0;
    int32_t high = 0;
    if (end - pos < 8)
        VEMORA_THROW(xEOFException());
    pos = readInt32(pos, end, low);
    pos = readInt32(pos, end, high);
    // The low word must widen unsigned: low = -1 with high = 1 gives 0x1FFFFFFFF, while sign
    // extension would fill the upper half with ones.
    value = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                 static_cast<uint32_t>(low));
    return pos;
}

namespace {

// Decodes a name strictly: every byte must belong to a well-formed sequence. Each code point
// becomes one 16-bit unit (its low 16 bits).
WideString decodeName(const uint8_t* begin, const uint8_t* end) {
    // A code point takes at least one byte, so the byte count is room enough: 4 bytes holding a
    // 2-byte letter between two ASCII ones yield 3 points.
    std::vector<uint32_t> points(static_cast<size_t>(end - begin));
    const uint8_t* source = begin;
    uint32_t* target = points.data();
    const int result =
        convertUtf8ToUtf32(source, end, target, points.data() + points.size(), false);
    if (result != kUtfConversionOK || source != end)
        VEMORA_THROW(xVqEOFException("Invalid format (invalid UTF characters in file name)"));
    WideString name;
    name.reserve(static_cast<size_t>(target - points.data()));
    for (const uint32_t* p = points.data(); p < target; ++p)
        name.push_back(static_cast<WideChar>(*p & 0xFFFF));
    return name;
}

const uint8_t* readEntry(const uint8_t* pos, const uint8_t* end, sTarnboxEntry& entry) {
    pos = readTarnboxInt64(pos, end, entry.offset);
    pos = readTarnboxInt64(pos, end, entry.size);
    pos = readInt32(pos, end, entry.attributes);
    pos = readInt32(pos, end, entry.spare1);
    pos = readInt32(pos, end, entry.spare2);
    pos = readTarnboxInt64(pos, end, entry.spareTime1);
    pos = readTarnboxInt64(pos, end, entry.modificationTime);
    pos = readTarnboxInt64(pos, end, entry.spareTime2);
    int32_t length = 0;
    pos = readInt32(pos, end, length);
    // Compared unsigned, so a negative length is refused too: -1 becomes 4294967295. The
    // arithmetic below relies on a length of 0 to 10,000.
    if (static_cast<uint32_t>(length) > static_cast<uint32_t>(kTarnboxMaxNameLength))
        VEMORA_THROW(xVqEOFException("Invalid format (invalid file name length)"));
    if (length == 0)
        return pos;
    if (end - pos < length)
        VEMORA_THROW(xEOFException());
    entry.name = decodeName(pos, pos + length);
    pos += length;
    // Length 5 gives 3 bytes of padding; the outer % 4 turns the 4 that length 8 gives into 0.
    const int32_t padding = (4 - length % 4) % 4;
    // Padding may run past the end: parsing stops there anyway.
    return end - pos < padding ? end : pos + padding;
}

bool nameLess(const sTarnboxEntry& a, const sTarnboxEntry& b) {
    return compareNoCaseWide(a.name, b.name) < 0;
}

}  // namespace

cTarnboxCatalog::cTarnboxCatalog(iTarnboxInputStream* source) : fSource(source) {
    uint8_t word[4];
    int32_t value = 0;
    source->seek(0);
    source->read(4, word);
    readInt32(word, word + 4, value);
    if (value != kTarnboxMagic)
        VEMORA_THROW(xVqFormatException("Invalid format (not Tarnbox file)"));

    const int64_t size = source->getSize();
    source->seek(size - 4);
    source->read(4, word);
    int32_t tocSize = 0;
    readInt32(word, word + 4, tocSize);
    if (static_cast<uint32_t>(tocSize) > static_cast<uint32_t>(kTarnboxMaxTocSize))
        VEMORA_THROW(xVqFormatException("Invalid format (invalid table of contents size)"));

    std::vector<sTarnboxEntry> entries;
    {
        // With a size of 1000 and a tocSize of 200 the table starts at 796. A tocSize too large
        // for the source makes the start negative, and a file stream or window below then refuses
        // the seek to 0.
        cTarnboxFetchingWindow window(source, size - 4 - tocSize, tocSize, tocSize);
        window.seek(0);
        cTarnboxCompositeInputStream toc(&window);
        const int64_t n = toc.getSize();
        if (n > 0) {
            std::vector<uint8_t> data(static_cast<size_t>(n));
            // One read to the end makes a CRC filter compare its checksum before any entry is
            // parsed.
            toc.read(static_cast<int32_t>(n), data.data());
            const uint8_t* pos = data.data();
            const uint8_t* end = pos + data.size();
            // Bounded by the table's own size, whatever its entries claim.
            entries.reserve(data.size() / kTarnboxEntryFixedSize + 1);
            while (pos < end) {
                sTarnboxEntry entry;
                pos = readEntry(pos, end, entry);
                entries.push_back(std::move(entry));
            }
        }
    }
    // Indices follow this order, not the stored one, and findIndex's binary search depends on it.
    // Names equal but for case have no defined order among themselves; findIndex returns the first
    // of them.
    std::sort(entries.begin(), entries.end(), nameLess);
    fEntries = std::move(entries);
    fMemberAreaEnd = size - 4 - tocSize;
    fTableSize = tocSize;
}

cTarnboxCatalog::~cTarnboxCatalog() = default;

int32_t cTarnboxCatalog::findIndex(const WideString& name) const {
    auto it = std::lower_bound(fEntries.begin(), fEntries.end(), name,
                               [](const sTarnboxEntry& e, const WideString& n) {
                                   return compareNoCaseWide(e.name, n) < 0;
                               });
    if (it == fEntries.end() || compareNoCaseWide(it->name, name) != 0)
        return -1;
    return static_cast<int32_t>(it - fEntries.begin());
}

// Subtracts instead of adding offset and size, a sum that could overflow. With the table at 796,
// offset 700 and size 96 pass, while size 97 is refused.
void cTarnboxCatalog::checkMemberRange(int32_t index) const {
    const sTarnboxEntry& e = entry(index);
    // The magic is 4 bytes; the member area ends where the table starts.
    if (e.offset >= 4 && e.size >= 0 && e.offset <= fMemberAreaEnd &&
        e.size <= fMemberAreaEnd - e.offset)
        return;
    tracePrintf("Refused pack member %s: offset %lld, size %lld outside the member area 4..%lld",
                wideToUtf8(e.name).c_str(), static_cast<long long>(e.offset),
                static_cast<long long>(e.size), static_cast<long long>(fMemberAreaEnd));
    VEMORA_THROW(xVqFormatException("Invalid format (member outside its pack)"));
}

cTarnboxPartialInputStream* cTarnboxCatalog::openEntryWindow(int32_t index, bool fetching) {
    checkMemberRange(index);
    const sTarnboxEntry& e = entry(index);
    std::unique_ptr<cTarnboxPartialInputStream> window(
        fetching ? new cTarnboxFetchingWindow(fSource, e.offset, e.size)
                 : new cTarnboxPartialInputStream(fSource, e.offset, e.size));
    window->seek(0);
    return window.release();
}

cTarnboxInternalFileInputStream* cTarnboxCatalog::openFile(int32_t index) {
    std::shared_ptr<iTarnboxInputStream> window(openEntryWindow(index, true));
    return new cTarnboxInternalFileInputStream(std::move(window));
}

cTarnboxInternalSubCatalog* cTarnboxCatalog::openSubCatalog(int32_t index) {
    // No fetching here: the catalog constructor goes from the magic straight to the last bytes, so
    // the start of the range is of little use to it.
    std::shared_ptr<iTarnboxInputStream> window(openEntryWindow(index, false));
    return new cTarnboxInternalSubCatalog(std::move(window));
}

// The base is initialised before the members, so it parses through window.get() while the
// parameter still owns the window; the move into fWindow comes after.
cTarnboxInternalSubCatalog::cTarnboxInternalSubCatalog(std::shared_ptr<iTarnboxInputStream> window,
                                                       std::shared_ptr<iTarnboxInputStream> below)
    : cTarnboxCatalog(window.get()), fBelow(std::move(below)), fWindow(std::move(window)) {}

cTarnboxInternalSubCatalog::~cTarnboxInternalSubCatalog() = default;
