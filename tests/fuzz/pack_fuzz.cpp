// Content packs: the bytes are a pack file, opened and walked the way the resource scan and
// the sample loader use it (names, times, locations, nested packs, whole and positional reads).
// Format and read errors are the expected answer to bad input and are caught here.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "FuzzSupport.h"
#include "StringUtils.h"
#include "VqResources.h"

namespace {

int gVisits = 0;

void walk(iVqResourceCatalog& catalog, int depth) {
    for (int32_t i = 0; i < catalog.getCount() && ++gVisits < 2000; ++i) {
        int name[kVqResourceNameBufferSize];
        catalog.getName(i, name);
        catalog.findIndex(name);
        catalog.getModificationTime(i);
        int32_t high = 0, low = 0;
        catalog.getLocation(i, high, low, 0, nullptr);
        if (catalog.isFolder(i)) {
            std::unique_ptr<iVqResourceCatalog> sub = catalog.openCatalog(i);
            if (sub && depth < 10)  // as deep as the resource scan goes
                walk(*sub, depth + 1);
            continue;
        }
        std::unique_ptr<iVqResourceInputStream> stream = catalog.openStream(i);
        if (!stream)
            continue;
        try {
            std::vector<uint8_t> bytes;
            readWholeResource(*stream, bytes);
            uint8_t tail[8];
            if (stream->getSize() >= 8)
                stream->readAt(stream->getSize() - 8, 8, tail);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The pack lives in an anonymous in-memory file, reached by its /proc path.
    const int fd = memfd_create("pack_fuzz", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        std::shared_ptr<cVqTarnboxResourceCatalog> catalog =
            openTarnboxResourceCatalog(utf8ToWideString(path.c_str()));
        gVisits = 0;
        walk(*catalog, 0);
    } catch (const std::exception&) {
    }
    ::close(fd);
    return 0;
}
