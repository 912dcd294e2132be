#pragma once
// The content-pack container (".tarnbox"): a read-only file of member files and, as folder
// members, nested packs.
//
// Layout of a pack of S bytes (little-endian; 64-bit integers low word first):
//   0          4  magic 0x192CE3F7
//   4          .. member data, reached only through the table of contents
//   S - 4 - L  L  table of contents: a composite stream (filter string, entries, CRC trailer)
//   S - 4      4  L, at most 10,000,000
// Each entry: offset, size (int64), attributes (int32, 0x10 = folder member), two spare
// int32, three int64 times (the second the modification time as a FILETIME), the name length
// (int32, at most 10,000) and the UTF-8 name, padded to a multiple of 4. A file member's range
// is a composite stream; a folder member's range is a complete pack whose offsets count from
// the range's first byte. A member's range must lie inside its pack's member area (after the
// magic, before the table): a member that covers its own pack would open without end.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VqTarnboxStreams.h"
#include "WideString.h"

constexpr int32_t kTarnboxMagic = 0x192CE3F7;
constexpr int32_t kTarnboxMaxTocSize = 10000000;
constexpr int32_t kTarnboxMaxNameLength = 10000;
constexpr int32_t kTarnboxFolderAttribute = 0x10;
// The fixed part of an entry in bytes: its fields up to and including the name length.
constexpr int32_t kTarnboxEntryFixedSize = 56;

struct sTarnboxEntry {
    int64_t offset = 0;
    int64_t size = 0;
    int32_t attributes = 0;
    int32_t spare1 = 0;
    int32_t spare2 = 0;
    int64_t spareTime1 = 0;
    int64_t modificationTime = 0;  // 100-ns ticks since 1601-01-01 UTC
    int64_t spareTime2 = 0;
    WideString name;

    bool isFolder() const { return (attributes & kTarnboxFolderAttribute) != 0; }
};

// Reads a little-endian 64-bit integer stored low word first; throws xEOFException when fewer
// than 8 bytes lie before end.
const uint8_t* readTarnboxInt64(const uint8_t* pos, const uint8_t* end, int64_t& value);

class cTarnboxCatalog {
public:
    // Reads the magic and the table of contents; throws on any format error. The source is
    // not owned and must outlive the catalog and every stream opened from it.
    explicit cTarnboxCatalog(iTarnboxInputStream* source);
    virtual ~cTarnboxCatalog();

    int32_t getCount() const { return static_cast<int32_t>(fEntries.size()); }
    // index in 0 .. getCount() - 1 (not tested here).
    sTarnboxEntry getEntry(int32_t index) const { return fEntries[static_cast<size_t>(index)]; }
    const sTarnboxEntry& entry(int32_t index) const { return fEntries[static_cast<size_t>(index)]; }
    // Index of the entry whose name equals the name ignoring case, else -1.
    int32_t findIndex(const WideString& name) const;
    // Throws xVqFormatException "Invalid format (member outside its pack)" unless the entry's
    // range lies inside the member area. Every open of a member checks this first.
    void checkMemberRange(int32_t index) const;
    // The bytes of the table of contents as stored.
    int32_t getTableSize() const { return fTableSize; }

    // A window over the entry's range, positioned at its start; a file member's fetches its
    // first bytes at once. Owned by the caller.
    cTarnboxPartialInputStream* openEntryWindow(int32_t index, bool fetching = false);
    // A file member's stream (its filter string is read on first use). Owned by the caller.
    cTarnboxInternalFileInputStream* openFile(int32_t index);
    // A folder member's catalog, read at once. Owned by the caller.
    class cTarnboxInternalSubCatalog* openSubCatalog(int32_t index);

    iTarnboxInputStream* getSource() const { return fSource; }

private:
    iTarnboxInputStream* fSource;
    std::vector<sTarnboxEntry> fEntries;
    int64_t fMemberAreaEnd = 0;  // where the table of contents starts
    int32_t fTableSize = 0;
};

// The catalog of a folder member: it owns the window over the member's range (its source),
// and optionally whatever that window reads through.
class cTarnboxInternalSubCatalog : public cTarnboxCatalog {
public:
    explicit cTarnboxInternalSubCatalog(std::shared_ptr<iTarnboxInputStream> window,
                                        std::shared_ptr<iTarnboxInputStream> below = nullptr);
    ~cTarnboxInternalSubCatalog() override;

private:
    std::shared_ptr<iTarnboxInputStream> fBelow;
    std::shared_ptr<iTarnboxInputStream> fWindow;
};
