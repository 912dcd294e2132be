#include "VqResources.h"

#include <map>
#include <vector>

#include "BryFiles.h"
#include "StringUtils.h"
#include "VqException.h"

// ---- sResourceEntryRef ----

WideString sResourceEntryRef::getName() const {
    if (!catalog)
        return WideString();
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
        std::string text = "Could not open file (" + wideToUtf8(getName()) + ")";
        VEMORA_THROW(xVqException(text.c_str()));
    }
    return std::shared_ptr<iVqResourceInputStream>(std::move(stream));
}

// ---- File stream ----

namespace {

class cVqFileResourceStream : public iVqResourceInputStream {
public:
    explicit cVqFileResourceStream(const BryFiles::Path& path) : fFile(path) {
        uint64_t size = fFile.getSize();
        fSize = size >= 0x80000000ull ? 0 : static_cast<int32_t>(size);
    }

    int32_t getSize() override { return fSize; }
    void setPosition(int32_t position) override { fPosition = position; }

    void read(int32_t count, void* destination) override {
        readAt(fPosition, count, destination);
        fPosition += count;
    }

    void readAt(int32_t position, int32_t count, void* destination) override {
        if (count == 0)
            return;
        if (count < 0 || position < 0 || static_cast<int64_t>(position) + count > fSize)
            VEMORA_THROW(xVqEOFException("End of file error (trying to read beyond end of file)"));
        fFile.readExactly(static_cast<uint64_t>(position), count, destination);
    }

    void getLocation(int32_t& offsetHigh, int32_t& offsetLow, int32_t maxLength,
                     int* path) override {
        offsetHigh = 0;
        offsetLow = 0;
        if (path)
            wideStringToIntArray(fFile.getPath().toString(), maxLength, path);
    }

private:
    BryFiles::ReadOnlyFile fFile;
    int32_t fSize = 0;
    int32_t fPosition = 0;
};

struct NoCaseWideLess {
    bool operator()(const WideString& a, const WideString& b) const {
        return compareNoCaseWide(a, b) < 0;
    }
};

}  // namespace

std::shared_ptr<iVqResourceInputStream> openFileResourceStream(const WideString& fullPath) {
    return std::make_shared<cVqFileResourceStream>(BryFiles::Path(fullPath));
}

// ---- Folder catalog ----

struct cVqExternalResourceCatalog::Impl {
    std::vector<BryFiles::Path> children;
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
        WideString name = fImpl->children[i].getFileName();
        fImpl->names.push_back(name);
        fImpl->nameIndex[name] = static_cast<int32_t>(i);
    }
}

cVqExternalResourceCatalog::~cVqExternalResourceCatalog() = default;

int32_t cVqExternalResourceCatalog::getCount() {
    return static_cast<int32_t>(fImpl->children.size());
}

void cVqExternalResourceCatalog::getName(int32_t index, int* name) {
    wideStringToIntArray(fImpl->valid(index) ? fImpl->names[index] : WideString(),
                         kVqResourceNameBufferSize - 1, name);
}

int32_t cVqExternalResourceCatalog::getModificationTime(int32_t index) {
    if (!fImpl->valid(index))
        return 0;
    BryFiles::FileInfo info = fImpl->children[index].getInfo();
    return static_cast<int32_t>(BryFiles::fileTimeToUnixTime(info.lastWriteTime.value()));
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
    return fImpl->valid(index) && fImpl->children[index].isDirectory();
}

std::unique_ptr<iVqResourceCatalog> cVqExternalResourceCatalog::openCatalog(int32_t index) {
    try {
        if (isFolder(index))
            return std::unique_ptr<iVqResourceCatalog>(
                new cVqExternalResourceCatalog(fImpl->children[index].toString()));
    } catch (...) {
    }
    return nullptr;
}

std::unique_ptr<iVqResourceInputStream> cVqExternalResourceCatalog::openStream(int32_t index) {
    try {
        if (fImpl->valid(index) && !fImpl->children[index].isDirectory())
            return std::unique_ptr<iVqResourceInputStream>(
                new cVqFileResourceStream(fImpl->children[index]));
    } catch (...) {
    }
    return nullptr;
}

WideString cVqExternalResourceCatalog::getChildPath(int32_t index) const {
    return fImpl->valid(index) ? fImpl->children[index].toString() : WideString();
}
