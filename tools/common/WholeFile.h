#pragma once
// Whole-file output of the content tools: the bytes go to a file beside the target that
// replaces it in one rename once they are all written, so a failed write (a full disk, a file
// size limit) leaves neither a partial file nor a damaged older one. Devices and pipes are
// written in place. Errors name the path and the system's reason.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "BryFiles.h"

namespace toolfiles {

[[noreturn]] inline void failWrite(const std::string& path, int error)
{
    throw std::runtime_error("Could not write file (" + path + "): " + std::strerror(error));
}

// Refuses, before any work, an output path that is a folder or lies in a missing folder.
inline void checkOutputPath(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            failWrite(path, EISDIR);
        return;
    }
    if (errno != ENOENT)
        failWrite(path, errno);
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0)
        failWrite(path, errno);
    if (!S_ISDIR(st.st_mode))
        failWrite(path, ENOTDIR);
}

// Writes all of data to fd: 0, or the system's error (EIO for a write that wrote nothing).
inline int writeAll(int fd, const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

inline void writeWholeFile(const std::string& path, const void* data, size_t size)
{
    checkOutputPath(path);
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            failWrite(path, errno);
        if (const int error = writeAll(fd, bytes, size)) {
            ::close(fd);
            failWrite(path, error);
        }
        if (::close(fd) != 0)
            failWrite(path, errno);
        return;
    }
    try {
        // An uncommitted exchanging file removes itself.
        BryFiles::ExchangingFile file(BryFiles::Path(BryFiles::fromSystemPath(path)));
        for (size_t done = 0; done < size;) {
            const int32_t n = static_cast<int32_t>(std::min<size_t>(size - done, size_t{1} << 30));
            file.write(static_cast<uint64_t>(done), n, bytes + done);
            done += static_cast<size_t>(n);
        }
        file.commit();
    } catch (const BryFiles::Exception& e) {
        failWrite(path, e.getCode());
    }
}

}  // namespace toolfiles
