#pragma once
// Installed content as the rest of the program sees it: catalogs of named entries (folders
// or content packs) whose file entries open as byte streams, entry references that name one
// entry of one catalog, and the callback of a resource scan.
//
// Names and paths cross these interfaces as zero-terminated arrays of 32-bit ints, one
// UTF-16 unit (zero-extended) per element.
#include <cstdint>
#include <memory>
#include <string>

#include "WideString.h"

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
    // Reads exactly count bytes at a position without moving; safe from several threads.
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
    // A new catalog for a folder entry, or null (errors are swallowed).
    virtual std::unique_ptr<iVqResourceCatalog> openCatalog(int32_t index) = 0;
    // A new stream for a file entry, or null (errors are swallowed).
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

// ---- Plain folders on disk ----

// A catalog over one folder: its files and sub-folders (hidden ones included), not
// recursive, as the listing returned them. Names are looked up ignoring case; of two names
// equal but for case the later one is found.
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

// A stream over a whole file on disk, opened read-only; reads are positional.
// Throws BryFiles::Exception when the file cannot be opened.
std::shared_ptr<iVqResourceInputStream> openFileResourceStream(const WideString& fullPath);
