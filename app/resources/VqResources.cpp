/*
 * Turns folders on disk and content packs into catalogs whose entries open as byte streams, and
 * reads or hashes such a stream whole. A catalog hands out sub-catalogs and streams by index; each
 * of these carries a parent object that owns what lies beneath it. The lower layers are linked by
 * raw pointers, so teardown runs from the top layer down to the file. The opening helpers throw,
 * the catalogs' open methods turn failure into null, and an entry reference turns that null back
 * into an exception. Packs are also reported as damaged or intact while they are being opened.
 */
#include "VqResources.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "BryFiles.h"
#include "DamagedPacks.h"
#include "LogUtils.h"
#include "StringUtils.h"
#include "VqException.h"

namespace {

// The catalogs swallow open errors (the caller reports the entry as not opened, as a missing
// one); a file that is there but is no regular file gets a line of its own saying why.
void traceRefusedFile(const BryFiles::Exception& e) {
    if (e.getCode() == BryFiles::kErrorNotRegularFile)
        tracePrintf("Resource refused: %s", e.what());
}

// The value is made unsigned before the shift and the mask, so the bit pattern is cut as it
// stands. The low word can come out negative: 0x180000010 gives high 1 and low 0x80000010, which
// is below zero as an int32_t. Whoever joins the words again must treat low as unsigned.
void splitOffset(int64_t offset, int32_t& high, int32_t& low) {
    high = static_cast<int32_t>(static_cast<uint64_t>(offset) >> 32);
    low = static_cast<int32_t>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
}

// The buffer must hold kVqResourceNameBufferSize ints. The limit passed on is one less, 511, which
// leaves the last element for the terminating 0.
void writeName(const WideString& name, int* buffer) {
    wideStringToIntArray(name, kVqResourceNameBufferSize - 1, buffer);
}

int32_t unixTime32(int64_t fileTime) {
    return static_cast<int32_t>(BryFiles::fileTimeToUnixTime(static_cast<uint64_t>(fileTime)));
}

// A plain file as a resource stream: the file, a file stream over it, no filter.
std::unique_ptr<cVqTarnboxResourceFile> openPlainFile(const BryFiles::Path& path) {
    // The stream gets only a raw pointer to the file. The parent shares ownership of it, and that
    // is what keeps the pointer valid once this function returns.
    auto file = std::make_shared<BryFiles::ReadOnlyFile>(path);
    auto parent = std::make_shared<scVqResourceInputStreamFileParent>(file);
    auto stream = std::make_shared<cTarnboxFileInputStream>(path, file.get());
    return std::unique_ptr<cVqTarnboxResourceFile>(new cVqTarnboxResourceFile(parent, stream));
}

std::unique_ptr<cVqTarnboxResourceCatalog> openPackFile(const BryFiles::Path& path) {
    auto file = std::make_shared<BryFiles::ReadOnlyFile>(path);
    auto fileParent = std::make_shared<scVqResourceInputStreamFileParent>(file);
    auto stream = std::make_shared<cTarnboxFileInputStream>(path, file.get());
    auto parent = std::make_shared<scVqResourceInputStreamStreamParent>(fileParent, stream);
    // Only the parsing of the pack sits inside the try. A file that cannot be opened has thrown
    // further up and is not noted as a damaged pack. The rethrow passes the same exception on, so
    // a caller still learns why the pack was refused.
    std::shared_ptr<cTarnboxCatalog> catalog;
    try {
        catalog = std::make_shared<cTarnboxCatalog>(stream.get());
    } catch (...) {
        noteDamagedPack(path.toString(), std::current_exception());
        throw;
    }
    noteIntactPack(path.toString());
    // The base is 0 because this pack starts at the first byte of its file; nested catalogs get a
    // larger one.
    return std::unique_ptr<cVqTarnboxResourceCatalog>(
        new cVqTarnboxResourceCatalog(parent, file, 0, catalog));
}

// A resource read straight through from its start, 64-bit counted, in large reads: the
// framework's hash asks for a few hundred bytes at a time.
class cWholeResourceInput : public juce::InputStream {
public:
    // Keeps a reference, so the stream must outlive this object. It never seeks: the stream must
    // stand at its start before the first read, and nobody else may move it meanwhile.
    cWholeResourceInput(iVqResourceInputStream& stream, int64_t size)
        : fStream(stream), fSize(size), fBuffer(static_cast<size_t>(1) << 20) {}

    juce::int64 getTotalLength() override { return fSize; }
    bool isExhausted() override { return fPosition >= fSize; }
    juce::int64 getPosition() override { return fPosition; }
    // Input is forward-only. Asking for the current position succeeds as a no-op, any other
    // position is refused.
    bool setPosition(juce::int64 position) override { return position == fPosition; }
    // Copies out of the buffer and refills it when it is used up. fFetched counts bytes taken from
    // the stream and fPosition bytes handed out, so fFetched runs ahead by what is still buffered.
    // With a size of 2.5 MiB the refills are 1 MiB, 1 MiB and 0.5 MiB. A result below count means
    // the end was reached; a failing stream read throws through here.
    int read(void* destination, int count) override {
        auto* out = static_cast<uint8_t*>(destination);
        int given = 0;
        while (given < count) {
            if (fUsed == fFilled) {
                const int64_t left = fSize - fFetched;
                if (left <= 0)
                    break;
                fFilled = static_cast<int32_t>(std::min<int64_t>(left, fBuffer.size()));
                fStream.read(fFilled, fBuffer.data());
                fFetched += fFilled;
                fUsed = 0;
            }
            const int n = std::min(count - given, fFilled - fUsed);
            std::memcpy(out + given, fBuffer.data() + fUsed, static_cast<size_t>(n));
            fUsed += n;
            given += n;
        }
        fPosition += given;
        return given;
    }

private:
    iVqResourceInputStream& fStream;
    int64_t fSize;
    int64_t fPosition = 0;
    int64_t fFetched = 0;
    std::vector<uint8_t> fBuffer;
    int32_t fFilled = 0;
    int32_t fUsed = 0;
};

// Names that differ only in case are equivalent under this order, so a map using it holds one key
// for them.
struct NoCaseWideLess {
    bool operator()(const WideString& a, const WideString& b) const {
        return compareNoCaseWide(a, b) < 0;
    }
};

}  // namespace

// ---- sResourceEntryRef ----

WideString sResourceEntryRef::getName() const {
    if (!catalog)
        return WideString();
    // Zeroed first, and the last element is set to 0 again after the call, so the conversion finds
    // a terminator whatever the catalog wrote.
    int buffer[kVqResourceNameBufferSize] = {0};
    catalog->getName(index, buffer);
    buffer[kVqResourceNameBufferSize - 1] = 0;
    return intArrayToWide(buffer);
}

std::shared_ptr<iVqResourceInputStream> sResourceEntryRef::openStream() const {
    std::unique_ptr<iVqResourceInputStream> stream;
    if (catalog)
        stream = catalog->openStream(index);
    if (!stream) {
        // A missing catalog and a catalog that returned null end up here alike. Without a catalog
        // the name is empty and the text reads "Could not open file ()".
        std::string text = "Could not open file (" + wideToUtf8(getName()) + ")";
        VEMORA_THROW(xVqException(text.c_str()));
    }
    return std::shared_ptr<iVqResourceInputStream>(std::move(stream));
}

// ---- Keep-alive parents ----

scVqResourceInputStreamParent::~scVqResourceInputStreamParent() {
    // The second object may read through something the first one owns, such as a stream over a
    // file, so it has to go first.
    second.reset();
    first.reset();
}

// ---- Resource stream ----

cVqTarnboxResourceFile::cVqTarnboxResourceFile(std::shared_ptr<scVqResourceInputStreamParent> parent,
                                               std::shared_ptr<iTarnboxInputStream> stream,
                                               std::shared_ptr<iTarnboxInputStream> below)
    : fParent(std::move(parent)), fBelow(std::move(below)), fStream(std::move(stream)) {}

// Top layer first: fStream may read through fBelow, and fBelow through the file that fParent keeps
// open. Releasing the parent earlier could leave a raw pointer dangling.
cVqTarnboxResourceFile::~cVqTarnboxResourceFile() {
    fStream.reset();
    fBelow.reset();
    fParent.reset();
}

int32_t cVqTarnboxResourceFile::getSize() {
    const int64_t size = fStream->getSize();
    // The largest size reported is 2147483647; 2147483648 and above, and negative sizes, become 0.
    // A caller that must tell a huge resource from an empty one has to ask getFullSize().
    return size >= 0 && size < 0x80000000LL ? static_cast<int32_t>(size) : 0;
}

void cVqTarnboxResourceFile::setPosition(int32_t position) {
    fStream->seek(position);
}

void cVqTarnboxResourceFile::read(int32_t count, void* destination) {
    fStream->read(count, destination);
}

void cVqTarnboxResourceFile::readAt(int32_t position, int32_t count, void* destination) {
    fStream->readAt(position, count, destination);
}

void cVqTarnboxResourceFile::getLocation(int32_t& offsetHigh, int32_t& offsetLow,
                                         int32_t maxLength, int* path) {
    splitOffset(fStream->getFilePosition(), offsetHigh, offsetLow);
    if (path)
        wideStringToIntArray(fStream->getFilePath().toString(), maxLength, path);
}

// ---- Folder catalog ----

struct cVqExternalResourceCatalog::Impl {
    // children, directories and names run in parallel: one index addresses the same entry in all
    // three, and nameIndex maps to that index. valid() checks children alone, so the vectors must
    // keep equal lengths.
    std::vector<BryFiles::Path> children;
    std::vector<bool> directories;  // as the listing saw them: no stat per entry
    std::vector<WideString> names;
    std::map<WideString, int32_t, NoCaseWideLess> nameIndex;

    bool valid(int32_t index) const {
        return index >= 0 && index < static_cast<int32_t>(children.size());
    }
};

cVqExternalResourceCatalog::cVqExternalResourceCatalog(const WideString& folderPath)
    : fImpl(new Impl) {
    BryFiles::Path folder(BryFiles::withTrailingSeparator(folderPath));
    folder.listDirectory(fImpl->children, BryFiles::ListOptions());
    for (size_t i = 0; i < fImpl->children.size(); ++i) {
        // The listing marks folders with a trailing separator.
        const WideString path = fImpl->children[i].toString();
        fImpl->directories.push_back(!path.empty() && path.back() == u'/');
        WideString name = fImpl->children[i].getFileName();
        fImpl->names.push_back(name);
        // Assignment overwrites, so a later name equal but for case takes over the lookup. With
        // "A.txt" at 3 and "a.TXT" at 4, either spelling finds 4, while entry 3 can still be
        // reached by its index.
        fImpl->nameIndex[name] = static_cast<int32_t>(i);
    }
}

cVqExternalResourceCatalog::~cVqExternalResourceCatalog() = default;

int32_t cVqExternalResourceCatalog::getCount() {
    return static_cast<int32_t>(fImpl->children.size());
}

void cVqExternalResourceCatalog::getName(int32_t index, int* name) {
    writeName(fImpl->valid(index) ? fImpl->names[index] : WideString(), name);
}

int32_t cVqExternalResourceCatalog::getModificationTime(int32_t index) {
    if (!fImpl->valid(index))
        return 0;
    // Asked for at call time rather than kept from the listing, so the result can change while the
    // list of entries does not.
    BryFiles::FileInfo info = fImpl->children[index].getInfo();
    return unixTime32(static_cast<int64_t>(info.lastWriteTime.value()));
}

void cVqExternalResourceCatalog::getLocation(int32_t index, int32_t& offsetHigh,
                                             int32_t& offsetLow, int32_t maxLength, int* path) {
    offsetHigh = 0;
    offsetLow = 0;
    if (path)
        wideStringToIntArray(getChildPath(index), maxLength, path);
}

int32_t cVqExternalResourceCatalog::findIndex(const int* name) {
    if (!name)
        return -1;
    auto it = fImpl->nameIndex.find(intArrayToWide(name));
    return it == fImpl->nameIndex.end() ? -1 : it->second;
}

bool cVqExternalResourceCatalog::isFolder(int32_t index) {
    if (!fImpl->valid(index))
        return false;
    const BryFiles::Path& child = fImpl->children[index];
    // The extension is compared without its dot. Both kinds count as folders here; openCatalog()
    // tells them apart and tests for a real directory first, so a directory named "x.tarnbox"
    // opens as a folder and not as a pack.
    return fImpl->directories[static_cast<size_t>(index)] ||
           compareNoCaseWide(child.getExtension(), u"tarnbox") == 0;
}

std::unique_ptr<iVqResourceCatalog> cVqExternalResourceCatalog::openCatalog(int32_t index) {
    try {
        if (!isFolder(index))
            return nullptr;
        const BryFiles::Path& child = fImpl->children[index];
        if (fImpl->directories[static_cast<size_t>(index)])
            return std::unique_ptr<iVqResourceCatalog>(
                new cVqExternalResourceCatalog(child.toString()));
        return openPackFile(child);
    } catch (const BryFiles::Exception& e) {
        traceRefusedFile(e);
    } catch (...) {
    }
    return nullptr;
}

// Only the index is checked, not isFolder(). A ".tarnbox" file therefore opens here as its raw
// bytes, although it also counts as a folder entry.
std::unique_ptr<iVqResourceInputStream> cVqExternalResourceCatalog::openStream(int32_t index) {
    try {
        // Opening refuses a folder, a pipe or a device itself: no stat first.
        if (fImpl->valid(index))
            return openPlainFile(fImpl->children[index]);
    } catch (const BryFiles::Exception& e) {
        traceRefusedFile(e);
    } catch (...) {
    }
    return nullptr;
}

WideString cVqExternalResourceCatalog::getChildPath(int32_t index) const {
    return fImpl->valid(index) ? fImpl->children[index].toString() : WideString();
}

// ---- Pack catalog ----

cVqTarnboxResourceCatalog::cVqTarnboxResourceCatalog(
    std::shared_ptr<scVqResourceInputStreamParent> parent,
    std::shared_ptr<BryFiles::ReadOnlyFile> file, int64_t base,
    std::shared_ptr<cTarnboxCatalog> catalog)
    : fParent(std::move(parent)), fFile(std::move(file)), fBase(base),
      fCatalog(std::move(catalog)) {}

// The catalog reads through streams over the file, so it is released before the file and the
// parent.
cVqTarnboxResourceCatalog::~cVqTarnboxResourceCatalog() {
    fCatalog.reset();
    fFile.reset();
    fParent.reset();
}

int32_t cVqTarnboxResourceCatalog::getCount() {
    return fCatalog->getCount();
}

void cVqTarnboxResourceCatalog::getName(int32_t index, int* name) {
    writeName(fCatalog->entry(index).name, name);
}

int32_t cVqTarnboxResourceCatalog::getModificationTime(int32_t index) {
    return unixTime32(fCatalog->entry(index).modificationTime);
}

void cVqTarnboxResourceCatalog::getLocation(int32_t index, int32_t& offsetHigh,
                                            int32_t& offsetLow, int32_t, int*) {
    // Added as unsigned, so a sum that does not fit wraps instead of being undefined signed
    // overflow. openPrivateWindow() refuses such a sum outright. With base 4096 and entry offset
    // 512 the result is high 0, low 4608.
    splitOffset(static_cast<int64_t>(static_cast<uint64_t>(fBase) +
                                     static_cast<uint64_t>(fCatalog->entry(index).offset)),
                offsetHigh, offsetLow);
}

int32_t cVqTarnboxResourceCatalog::findIndex(const int* name) {
    return name ? fCatalog->findIndex(intArrayToWide(name)) : -1;
}

bool cVqTarnboxResourceCatalog::isFolder(int32_t index) {
    return fCatalog->entry(index).isFolder();
}

// Builds two layers: a stream over the whole file on disk, returned in below, and a window on top
// limited to the entry's bytes. The window is given only a raw pointer, so the caller must keep
// below alive as long as the window.
std::shared_ptr<iTarnboxInputStream> cVqTarnboxResourceCatalog::openPrivateWindow(
    int32_t index, std::shared_ptr<iTarnboxInputStream>& below, bool fetching) {
    // Each stream and nested catalog gets a file stream of its own over the shared file, so
    // that readers of different members never move each other's position.
    fCatalog->checkMemberRange(index);
    const sTarnboxEntry& entry = fCatalog->entry(index);
    int64_t start = 0;
    // The start is counted from the beginning of the file on disk, because below spans the whole
    // file and not just this pack.
    if (__builtin_add_overflow(fBase, entry.offset, &start))
        VEMORA_THROW(xVqEOFException("Seek error (position unreachable)"));
    below = std::make_shared<cTarnboxFileInputStream>(fFile->getPath(), fFile.get());
    std::shared_ptr<cTarnboxPartialInputStream> window;
    if (fetching)
        window = std::make_shared<cTarnboxFetchingWindow>(below.get(), start, entry.size);
    else
        window = std::make_shared<cTarnboxPartialInputStream>(below.get(), start, entry.size);
    window->seek(0);
    return window;
}

// There is no isFolder() check, so index should be that of a folder member: whatever fails in here
// is noted as damage of the pack file. The new parent holds this catalog's parent and its parsed
// catalog, so a chain of nested packs keeps every outer level alive.
std::unique_ptr<iVqResourceCatalog> cVqTarnboxResourceCatalog::openCatalog(int32_t index) {
    try {
        auto parent = std::make_shared<scVqResourceInputStreamTarnboxCatalogParent>(fParent, fCatalog);
        std::shared_ptr<iTarnboxInputStream> below;
        std::shared_ptr<iTarnboxInputStream> window = openPrivateWindow(index, below, false);
        auto sub = std::make_shared<cTarnboxInternalSubCatalog>(window, below);
        // Bases add up with nesting: a pack at offset 1000 of a top-level pack gets base 1000, and
        // its member at offset 200 lies at byte 1200 of the file. This sum cannot overflow, as
        // openPrivateWindow() has already tested the same two values.
        return std::unique_ptr<iVqResourceCatalog>(new cVqTarnboxResourceCatalog(
            parent, fFile, fBase + fCatalog->entry(index).offset, sub));
    } catch (...) {
        // A nested pack that does not read is damage of the pack file that holds it.
        noteDamagedPack(fFile->getPath().toString(), std::current_exception());
    }
    return nullptr;
}

// Stacks the member stream on the window and the window on a private file stream. The result owns
// below directly, next to the parent. Unlike in openCatalog(), a failure is not noted as pack
// damage; the caller just gets null.
std::unique_ptr<iVqResourceInputStream> cVqTarnboxResourceCatalog::openStream(int32_t index) {
    try {
        auto parent = std::make_shared<scVqResourceInputStreamTarnboxCatalogParent>(fParent, fCatalog);
        std::shared_ptr<iTarnboxInputStream> below;
        std::shared_ptr<iTarnboxInputStream> window = openPrivateWindow(index, below, true);
        auto stream = std::make_shared<cTarnboxInternalFileInputStream>(window);
        return std::unique_ptr<iVqResourceInputStream>(
            new cVqTarnboxResourceFile(parent, stream, below));
    } catch (...) {
    }
    return nullptr;
}

std::shared_ptr<cVqTarnboxResourceCatalog> openTarnboxResourceCatalog(const WideString& fullPath) {
    return openPackFile(BryFiles::Path(fullPath));
}

// ---- Free functions ----

std::shared_ptr<iVqResourceInputStream> openFileResourceStream(const WideString& fullPath) {
    return std::shared_ptr<iVqResourceInputStream>(openPlainFile(BryFiles::Path(fullPath)));
}

// Reads from the start wherever the stream stood, and leaves it at the end. The size checks come
// before the vector is touched, so a refused size leaves its old content alone. If a read throws
// later, the vector holds a partial result that must not be used.
void readWholeResource(iVqResourceInputStream& stream, std::vector<uint8_t>& bytes) {
    const int32_t size = stream.getSize();
    if (size < 0)
        VEMORA_THROW(xVqException("Invalid resource size"));
    if (size == 0) {
        // 0 also stands for "does not fit": never let a large resource read as empty.
        if (auto* file = dynamic_cast<cVqTarnboxResourceFile*>(&stream))
            if (file->getFullSize() != 0)
                VEMORA_THROW(xVqException("Resource too large (2 GiB or more)"));
    }
    bytes.clear();
    // Gives even an empty resource its spare byte of capacity.
    bytes.reserve(1);
    if (size == 0)
        return;
    // The size is what the resource claims; memory grows only with bytes really read, so a
    // damaged member that claims far more than its file holds fails on its first short read.
    constexpr int32_t kChunk = 1 << 22;
    const size_t total = static_cast<size_t>(size);
    stream.setPosition(0);
    size_t done = 0;
    while (done < total) {
        const size_t n = std::min(total - done, static_cast<size_t>(kChunk));
        // Capacity at least doubles but is capped at total + 1, the spare byte included. For 10
        // MiB, starting from a capacity of 1, the requests are 4 MiB + 1, then 8 MiB + 2, then 10
        // MiB + 1. The cap is never below what the chunk needs, since done + n is at most total.
        if (done + n + 1 > bytes.capacity())
            bytes.reserve(std::min(total + 1, std::max(bytes.capacity() * 2, done + n + 1)));
        bytes.resize(done + n);
        stream.read(static_cast<int32_t>(n), bytes.data() + done);
        done += n;
    }
}

std::string readWholeResourceAsString(iVqResourceInputStream& stream) {
    std::vector<uint8_t> bytes;
    readWholeResource(stream, bytes);
    // Built from a range, so zero bytes inside the resource are kept and do not end the string.
    return std::string(bytes.begin(), bytes.end());
}

// Works in 64 bits and through a fixed buffer, so it takes resources that readWholeResource()
// refuses. For 3 GiB, getSize() gives 0, getFullSize() gives 3221225472, and the content passes
// through in 3072 refills.
std::string hashWholeResource(iVqResourceInputStream& stream) {
    int64_t size = stream.getSize();
    // 0 also stands for "does not fit": the whole content is hashed, never nothing.
    if (size == 0)
        if (auto* file = dynamic_cast<cVqTarnboxResourceFile*>(&stream))
            size = file->getFullSize();
    // Needed because the adapter reads on from wherever the stream stands; without it a stream
    // already used would run past its end.
    stream.setPosition(0);
    cWholeResourceInput input(stream, size);
    return juce::MD5(input).toHexString().toStdString();
}
