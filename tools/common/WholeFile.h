#pragma once
// Whole-file input, and whole-file and whole-folder output of the tools. Output goes to a
// partial file beside the target that replaces it in one rename once it is all written, so a
// failed write (a full disk, a file size limit) or a stop (see Interrupt.h) leaves neither a
// partial file nor a damaged older one. Devices and pipes are written in place. Errors name
// the path and the system's reason.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Interrupt.h"

namespace toolfiles {

// Files larger than this are taken for a wrong file rather than read whole.
constexpr uint64_t kMaxReadBytes = uint64_t(1) << 30;

// The whole file; throws "Could not open file (path): reason" (a folder included).
inline std::vector<uint8_t> readFile(const std::string& path)
{
    auto fail = [&](int error) -> std::vector<uint8_t> {
        throw std::runtime_error("Could not open file (" + path + "): " + std::strerror(error));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(error);
    }
    std::vector<uint8_t> bytes;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxReadBytes)
        bytes.reserve(static_cast<size_t>(st.st_size));
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0)
            break;
        if (bytes.size() + static_cast<size_t>(n) > kMaxReadBytes) {
            ::close(fd);
            return fail(EFBIG);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

[[noreturn]] inline void failWrite(const std::string& path, int error)
{
    throw std::runtime_error("Could not write file (" + path + "): " + std::strerror(error));
}

// Refuses, before any work, an output path that is a folder, or lies in a folder that is
// missing or not writable.
inline void checkOutputPath(const std::string& path)
{
    if (path.empty())
        failWrite(path, ENOENT);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            failWrite(path, EISDIR);
        if (!S_ISREG(st.st_mode))
            return;  // a device or a pipe is written in place
    } else if (errno != ENOENT) {
        failWrite(path, errno);
    }
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0)
        failWrite(path, errno);
    if (!S_ISDIR(st.st_mode))
        failWrite(path, ENOTDIR);
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        failWrite(path, errno);
}

// Writes all of data to fd: 0, or the system's error (ENOSPC for a write that wrote nothing).
inline int writeAll(int fd, const void* data, size_t size)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// The name of a partial file (or folder) beside path, unique in this process.
inline std::string partialName(const std::string& path)
{
    static std::atomic<unsigned> serial{0};
    return path + "." + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".part";
}

inline void writeWholeFile(const std::string& path, const void* data, size_t size)
{
    checkOutputPath(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            failWrite(path, errno);
        if (const int error = writeAll(fd, data, size)) {
            ::close(fd);
            failWrite(path, error);
        }
        if (::close(fd) != 0)
            failWrite(path, errno);
        return;
    }
    const std::string partial = partialName(path);
    toolsignals::cHold hold;
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        failWrite(path, errno);
    toolsignals::cPartialPath registered(partial);
    hold.release();
    auto fail = [&](int error) {
        ::unlink(partial.c_str());
        failWrite(path, error);
    };
    if (const int error = writeAll(fd, data, size)) {
        ::close(fd);
        fail(error);
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int error = errno;
        ::close(fd);
        fail(error);
    }
    if (::close(fd) != 0)
        fail(errno);
    if (::rename(partial.c_str(), path.c_str()) != 0)
        fail(errno);
}

// A folder made whole under a partial name beside its place, then moved there in one rename:
// a failure or a stop leaves no half folder. The partial folder is removed unless committed.
class cFolderInPlace {
public:
    // replaceOld: whether commit may put the new folder in place of a folder there before
    // (removed once the new one is in place); without it, only a missing or empty folder is
    // replaced.
    cFolderInPlace(const std::filesystem::path& final, bool replaceOld) : fFinal(final), fReplaceOld(replaceOld)
    {
        std::string name = (final.parent_path() / ("." + final.filename().string() + ".part-XXXXXX")).string();
        toolsignals::cHold hold;
        if (!::mkdtemp(&name[0]))
            throw std::runtime_error("Could not create folder (" + final.string() + "): " + std::strerror(errno));
        fRegistered.set(name, true);
        hold.release();
        fWork = name;
        // A folder as mkdir makes it, not mkdtemp's private one.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(name.c_str(), 0777 & ~mask);
    }
    ~cFolderInPlace()
    {
        if (!fWork.empty()) {
            std::error_code error;
            std::filesystem::remove_all(fWork, error);
        }
    }
    cFolderInPlace(const cFolderInPlace&) = delete;
    cFolderInPlace& operator=(const cFolderInPlace&) = delete;

    const std::filesystem::path& work() const { return fWork; }

    // Moves the finished folder to its place; a folder there before goes only once the new one
    // is in place.
    void commit()
    {
        namespace fs = std::filesystem;
        std::error_code error;
        std::string old;
        if (fReplaceOld && fs::exists(fs::symlink_status(fFinal, error))) {
            // Renamed over an empty folder of a unique name, then removed.
            old = (fFinal.parent_path() / ("." + fFinal.filename().string() + ".old-XXXXXX")).string();
            if (!::mkdtemp(&old[0]))
                throw std::runtime_error("Could not replace folder (" + fFinal.string() + "): " +
                                         std::strerror(errno));
            if (::rename(fFinal.c_str(), old.c_str()) != 0) {
                const int why = errno;
                fs::remove(old, error);
                throw std::runtime_error("Could not replace folder (" + fFinal.string() + "): " +
                                         std::strerror(why));
            }
        }
        if (::rename(fWork.c_str(), fFinal.c_str()) != 0) {
            const int why = errno;
            if (!old.empty())
                ::rename(old.c_str(), fFinal.c_str());
            throw std::runtime_error("Could not create folder (" + fFinal.string() + "): " + std::strerror(why));
        }
        fRegistered.clear();
        fWork.clear();
        if (!old.empty())
            fs::remove_all(old, error);
    }

private:
    std::filesystem::path fFinal, fWork;
    bool fReplaceOld;
    toolsignals::cPartialPath fRegistered;
};

}  // namespace toolfiles
