#pragma once
// Installed content as the rest of the program sees it: catalogs of named entries (folders
// or content packs) whose file entries open as byte streams, entry references that name one
// entry of one catalog, and the callback of a resource scan.
//
// Every catalog and stream keeps what it was opened from alive (file, pack, outer packs), so
// a caller may drop everything but the one object it uses. Every stream opened from a pack
// reads through a position of its own, so streams of one pack may be used on different
// threads at once (each stream by one thread at a time).
//
// Names and paths cross these interfaces as zero-terminated arrays of 32-bit ints, one
// UTF-16 unit (zero-extended) per element.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VqTarnboxCatalog.h"
#include "WideString.h"

namespace BryFiles {
class ReadOnlyFile;
}

// A name buffer: at most 511 characters and the terminating 0.
constexpr int kVqResourceNameBufferSize = 512;

// A readable resource (a file, or a member of a pack). Positions and sizes are 32-bit.
class iVqResourceInputStream {
public:
    // The length in bytes, or 0 when it does not fit in 31 bits.
    virtual int32_t getSize() = 0;
    virtual void setPosition(int32_t position) = 0;
    // Reads exactly count bytes at the current position and advances. A read past the end
    // throws xVqEOFException.
    virtual void read(int32_t count, void* destination) = 0;
    // Reads exactly count bytes at a position without moving. Refused ("Random access not
    // support by stream") for pack members stored with a CRC or scrambler filter.
    virtual void readAt(int32_t position, int32_t count, void* destination) = 0;
    // Where the bytes lie: a byte offset (high word first) in the file on disk, and that
    // file's path, cut to maxLength characters, with the terminating 0.
    virtual void getLocation(int32_t& offsetHigh, int32_t& offsetLow, int32_t maxLength,
                             int* path) = 0;
    virtual ~iVqResourceInputStream() = default;
};

// A flat list of named entries; some are folders (sub-catalogs), the others open as streams.
// Lists never change after construction and may be read from any thread.
class iVqResourceCatalog {
public:
    virtual int32_t getCount() = 0;
    // Writes the entry's name, cut to 511 characters, and the terminating 0.
    virtual void getName(int32_t index, int* name) = 0;
    // Seconds since 1970-01-01 UTC (0 for anything earlier), low 32 bits.
    virtual int32_t getModificationTime(int32_t index) = 0;
    // The entry's byte offset inside the file that holds it (0 for a plain file) as two
    // words, high first, and, for a folder catalog, the file's full path (at most maxLength
    // characters and the terminating 0).
    virtual void getLocation(int32_t index, int32_t& offsetHigh, int32_t& offsetLow,
                             int32_t maxLength, int* path) = 0;
    // Index of the entry whose name equals the zero-terminated name ignoring case, else -1.
    virtual int32_t findIndex(const int* name) = 0;
    virtual bool isFolder(int32_t index) = 0;
    // A new catalog for a folder entry (in a folder: a sub-folder or a ".tarnbox" file), or
    // null (errors are swallowed).
    virtual std::unique_ptr<iVqResourceCatalog> openCatalog(int32_t index) = 0;
    // A new stream for a file entry, or null (errors are swallowed). A pack member's filter
    // string and CRC are checked on the stream's first operation, which throws then.
    virtual std::unique_ptr<iVqResourceInputStream> openStream(int32_t index) = 0;
    virtual ~iVqResourceCatalog() = default;
};

// One entry of one catalog. The default value has no catalog and index -1.
struct sResourceEntryRef {
    std::shared_ptr<iVqResourceCatalog> catalog;
    int32_t index = -1;

    sResourceEntryRef() = default;
    sResourceEntryRef(std::shared_ptr<iVqResourceCatalog> catalog_, int32_t index_)
        : catalog(std::move(catalog_)), index(index_) {}

    const std::shared_ptr<iVqResourceCatalog>& getCatalog() const { return catalog; }
    int32_t getIndex() const { return index; }
    bool hasCatalog() const { return catalog != nullptr; }
    // The entry's name; empty without a catalog.
    WideString getName() const;
    // Throws xVqException "Could not open file (" + UTF-8 name + ")" when the catalog
    // yields no stream (or there is no catalog).
    std::shared_ptr<iVqResourceInputStream> openStream() const;
};

// The callback of a resource scan: called once per resource found. folder is the entry's
// folder inside the scanned domain in UTF-8 (empty at the top, else ending in "/"), name the
// entry's name in UTF-8 (empty for a folder entry). The action copies what it keeps.
class iScanForResourcesAction {
public:
    virtual void onResourceFound(const std::string& folder, const std::string& name,
                                 const sResourceEntryRef& entry) = 0;

protected:
    // Actions are never deleted through this interface.
    ~iScanForResourcesAction() = default;
};

// ---- Keep-alive parents ----

// Holds what a catalog or stream was opened from; releases second, then first.
class scVqResourceInputStreamParent {
public:
    virtual ~scVqResourceInputStreamParent();

protected:
    std::shared_ptr<void> first;
    std::shared_ptr<void> second;
};

// An open file (second).
class scVqResourceInputStreamFileParent : public scVqResourceInputStreamParent {
public:
    explicit scVqResourceInputStreamFileParent(std::shared_ptr<BryFiles::ReadOnlyFile> file) {
        second = std::move(file);
    }
    std::shared_ptr<BryFiles::ReadOnlyFile> getFile() const {
        return std::static_pointer_cast<BryFiles::ReadOnlyFile>(second);
    }
};

// The file parent of a file (first) and a stream over that file (second).
class scVqResourceInputStreamStreamParent : public scVqResourceInputStreamParent {
public:
    scVqResourceInputStreamStreamParent(std::shared_ptr<scVqResourceInputStreamFileParent> file,
                                        std::shared_ptr<cTarnboxFileInputStream> stream) {
        first = std::move(file);
        second = std::move(stream);
    }
    std::shared_ptr<BryFiles::ReadOnlyFile> getFile() const {
        return std::static_pointer_cast<scVqResourceInputStreamFileParent>(first)->getFile();
    }
    cTarnboxFileInputStream* getStream() const {
        return static_cast<cTarnboxFileInputStream*>(second.get());
    }
};

// The parent of a pack catalog (first) and that catalog (second).
class scVqResourceInputStreamTarnboxCatalogParent : public scVqResourceInputStreamParent {
public:
    scVqResourceInputStreamTarnboxCatalogParent(std::shared_ptr<scVqResourceInputStreamParent> parent,
                                                std::shared_ptr<cTarnboxCatalog> catalog) {
        first = std::move(parent);
        second = std::move(catalog);
    }
};

// ---- The one resource stream class ----

class cVqTarnboxResourceFile : public iVqResourceInputStream {
public:
    // below: a stream under `stream` that only this object reads through (may be empty).
    cVqTarnboxResourceFile(std::shared_ptr<scVqResourceInputStreamParent> parent,
                           std::shared_ptr<iTarnboxInputStream> stream,
                           std::shared_ptr<iTarnboxInputStream> below = nullptr);
    ~cVqTarnboxResourceFile() override;

    int32_t getSize() override;
    void setPosition(int32_t position) override;
    void read(int32_t count, void* destination) override;
    void readAt(int32_t position, int32_t count, void* destination) override;
    void getLocation(int32_t& offsetHigh, int32_t& offsetLow, int32_t maxLength,
                     int* path) override;

    // The length in bytes whatever its size.
    int64_t getFullSize() { return fStream->getSize(); }

private:
    std::shared_ptr<scVqResourceInputStreamParent> fParent;
    std::shared_ptr<iTarnboxInputStream> fBelow;
    std::shared_ptr<iTarnboxInputStream> fStream;
};

// ---- Plain folders on disk ----

// A catalog over one folder: its files and sub-folders (hidden ones included), not
// recursive, sorted by name. Names are looked up ignoring case; of two names equal but for
// case the later one is found. A ".tarnbox" file (extension in any case) is a folder entry
// that opens as a pack catalog.
class cVqExternalResourceCatalog : public iVqResourceCatalog {
public:
    // Throws BryFiles::Exception when the folder cannot be listed.
    explicit cVqExternalResourceCatalog(const WideString& folderPath);
    ~cVqExternalResourceCatalog() override;

    int32_t getCount() override;
    void getName(int32_t index, int* name) override;
    int32_t getModificationTime(int32_t index) override;
    void getLocation(int32_t index, int32_t& offsetHigh, int32_t& offsetLow, int32_t maxLength,
                     int* path) override;
    int32_t findIndex(const int* name) override;
    bool isFolder(int32_t index) override;
    std::unique_ptr<iVqResourceCatalog> openCatalog(int32_t index) override;
    std::unique_ptr<iVqResourceInputStream> openStream(int32_t index) override;

    // The full path of a child (empty for an index out of range).
    WideString getChildPath(int32_t index) const;

private:
    struct Impl;
    std::unique_ptr<Impl> fImpl;
};

// ---- Content packs ----

// A catalog over a pack or a folder member of one. Its entries' locations are byte offsets
// in the file on disk (base + the entry's offset); the path buffer is left untouched.
class cVqTarnboxResourceCatalog : public iVqResourceCatalog {
public:
    // file: the pack's file, kept alive by parent; base: where the catalog's pack starts in it.
    cVqTarnboxResourceCatalog(std::shared_ptr<scVqResourceInputStreamParent> parent,
                              std::shared_ptr<BryFiles::ReadOnlyFile> file, int64_t base,
                              std::shared_ptr<cTarnboxCatalog> catalog);
    ~cVqTarnboxResourceCatalog() override;

    int32_t getCount() override;
    void getName(int32_t index, int* name) override;
    int32_t getModificationTime(int32_t index) override;
    void getLocation(int32_t index, int32_t& offsetHigh, int32_t& offsetLow, int32_t maxLength,
                     int* path) override;
    int32_t findIndex(const int* name) override;
    bool isFolder(int32_t index) override;
    std::unique_ptr<iVqResourceCatalog> openCatalog(int32_t index) override;
    std::unique_ptr<iVqResourceInputStream> openStream(int32_t index) override;

    const cTarnboxCatalog& getTarnboxCatalog() const { return *fCatalog; }
    // The pack's file on disk, and where this catalog's pack starts in it.
    const std::shared_ptr<BryFiles::ReadOnlyFile>& getFile() const { return fFile; }
    int64_t getBase() const { return fBase; }

private:
    // A window over the entry's range that reads through a file stream of its own; a file
    // member's fetches its first bytes at once.
    std::shared_ptr<iTarnboxInputStream> openPrivateWindow(int32_t index,
                                                           std::shared_ptr<iTarnboxInputStream>& below,
                                                           bool fetching);

    std::shared_ptr<scVqResourceInputStreamParent> fParent;
    std::shared_ptr<BryFiles::ReadOnlyFile> fFile;
    int64_t fBase;
    std::shared_ptr<cTarnboxCatalog> fCatalog;
};

// A catalog over a pack file on disk. Throws what opening the file or reading the pack throws.
std::shared_ptr<cVqTarnboxResourceCatalog> openTarnboxResourceCatalog(const WideString& fullPath);

// ---- Free functions ----

// A stream over a whole plain file. Throws BryFiles::Exception when it cannot be opened.
std::shared_ptr<iVqResourceInputStream> openFileResourceStream(const WideString& fullPath);

// The whole stream: the vector gets its size (with room for one more byte) and the bytes.
// A resource of 2 GiB or more throws xVqException "Resource too large" rather than reading
// as empty.
void readWholeResource(iVqResourceInputStream& stream, std::vector<uint8_t>& bytes);
std::string readWholeResourceAsString(iVqResourceInputStream& stream);
// The MD5 of the whole stream, read from its start to its end whatever its size, as 32
// lower-case hexadecimal digits. Throws what reading throws.
std::string hashWholeResource(iVqResourceInputStream& stream);
