// Content packs: the bytes are a pack file in a folder, found by the resource scan the process
// globals run over their domains (nested packs included, with the scan's own limits), then
// read the way the sample loader reads members (whole and positional reads). The run's time
// limit is what catches a scan that fans out. Format and read errors are the expected answer
// to bad input and are caught here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "ScanForResources.h"
#include "VqResources.h"

namespace {

std::string gFolder;

void removeFolder() {
    ::unlink((gFolder + "/p.tarnbox").c_str());
    ::rmdir(gFolder.c_str());
}

// Keeps every entry the scan reports.
class cCollect : public iScanForResourcesAction {
public:
    void onResourceFound(const std::string&, const std::string& name,
                         const sResourceEntryRef& entry) override {
        entries.emplace_back(name, entry);
    }
    std::vector<std::pair<std::string, sResourceEntryRef>> entries;
};

void readMember(iVqResourceCatalog& catalog, int32_t index) {
    std::unique_ptr<iVqResourceInputStream> stream = catalog.openStream(index);
    if (!stream)
        return;
    try {
        std::vector<uint8_t> bytes;
        readWholeResource(*stream, bytes);
        uint8_t tail[8];
        if (stream->getSize() >= 8)
            stream->readAt(stream->getSize() - 8, 8, tail);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::fuzz::quietTraceLog();
    char folder[] = "/tmp/pelmor-pack-fuzz-XXXXXX";
    if (::mkdtemp(folder)) {
        gFolder = folder;
        std::atexit(removeFolder);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (gFolder.empty())
        return 0;
    const std::string path = gFolder + "/p.tarnbox";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    ::close(fd);
    try {
        cCollect found;
        cScanForResources scanner;
        scanner.addAction(&found, nullptr);
        scanner.scanFolder(gFolder, false, true, true);
        // Members reached along several paths of a fanned-out pack are read once: the reads
        // are this target's addition, the scan above is what must stay bounded.
        std::set<std::pair<int64_t, std::string>> read;
        for (const auto& item : found.entries) {
            iVqResourceCatalog& catalog = *item.second.catalog;
            const int32_t index = item.second.index;
            int name[kVqResourceNameBufferSize];
            catalog.getName(index, name);
            catalog.findIndex(name);
            catalog.getModificationTime(index);
            int32_t high = 0, low = 0;
            catalog.getLocation(index, high, low, 0, nullptr);
            if (item.first.empty() || catalog.isFolder(index))
                continue;
            const int64_t at = static_cast<int64_t>(
                (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                static_cast<uint32_t>(low));
            if (read.insert({at, item.first}).second)
                readMember(catalog, index);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
