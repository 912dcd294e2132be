// The hosts' check of a plug-in library's ELF headers before dlopen, over any bytes as the
// file: it never fails, a file that is no ELF file is never called cut short, and more bytes
// after the same headers never make a file that holds its segments cut short.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "tools/common/PluginFile.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

bool cutShort(const uint8_t* data, size_t size, size_t extra)
{
    const int fd = ::memfd_create("plugin", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize(size + extra, 0);
    if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    const bool cut = pluginfile::isCutShort("/proc/self/fd/" + std::to_string(fd));
    ::close(fd);
    return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const bool cut = cutShort(data, size, 0);
    if (cut && (size < 4 || std::memcmp(data, "\x7f" "ELF", 4) != 0))
        std::abort();
    if (!cut && cutShort(data, size, 4096))
        std::abort();
    return 0;
}
