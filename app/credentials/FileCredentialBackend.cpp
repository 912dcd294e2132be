/*
 * Stores each target's login in a small file of its own and checks the state of the disk on every
 * call. Writing prepares the folder, fills and syncs a side file, then renames it over the final
 * name. Reading opens the folder, opens the file relative to that descriptor, checks owner and
 * mode of both, and only then parses the bytes. Both take the file name from fileFor, and the
 * object holds nothing but the folder path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "CredentialBackend.h"
#include "CredentialFileFormat.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "ProductConstants.h"
#include "StringUtils.h"

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

// Makes one folder level; an existing directory is fine.
int makeOneFolder(const std::string& path) {
    // EEXIST also comes back when the name is a file or a link. For the last level makeFolder
    // checks this afterwards; a parent that is a plain file makes the next mkdir fail.
    if (::mkdir(path.c_str(), kFolderMode) == 0 || errno == EEXIST)
        return 0;
    return errno;
}

// Makes the path's missing parents (mode 0700, as the configuration folders want).
int makeParents(const std::string& path) {
    // The search starts at 1 to skip the root slash: "/a/b/c" makes "/a" and "/a/b" and leaves the
    // last level to makeFolder.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const int error = makeOneFolder(path.substr(0, slash));
        if (error != 0)
            return error;
    }
    return 0;
}

// Syncing a file covers its contents; a new, replaced or removed name becomes durable through its
// folder.
int syncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const int error = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

int writeAll(int fd, const std::string& text) {
    size_t done = 0;
    // A write may take fewer bytes than asked, or be interrupted before taking one, so the loop
    // goes on from what was done.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// A trailing slash would make lstat and O_NOFOLLOW follow a link in the folder's place.
std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Why a stored folder or file is not one that this user's writes made ("" when it is): owned by
// someone else, or open to others.
std::string refusal(const struct stat& info) {
    if (info.st_uid != ::geteuid())
        return "it belongs to another user";
    // 077 covers all group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
    if ((info.st_mode & 077) != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "others may use it (mode %03o)",
                      static_cast<unsigned>(info.st_mode & 0777));
        return text;
    }
    return std::string();
}

}  // namespace

cFileCredentialBackend::cFileCredentialBackend(std::string folder)
    : fFolder(withoutTrailingSlash(std::move(folder))) {}

std::string cFileCredentialBackend::fileFor(const std::string& target) const {
    if (target.empty())
        return std::string();
    static const char kDigits[] = "0123456789ABCDEF";
    std::string name;
    for (size_t i = 0; i < target.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(target[i]);
        // "%" is not plain either, which keeps different targets apart: "a/b" becomes "a%2Fb",
        // while "a%2Fb" becomes "a%252Fb". A target of ".." becomes "%2E.", no longer a step
        // upwards.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            name.push_back(static_cast<char>(c));
        } else {
            name.push_back('%');
            name.push_back(kDigits[c >> 4]);
            name.push_back(kDigits[c & 15]);
        }
    }
    return fFolder + "/" + name;
}

// The folder must be a real directory of this user, closed to everyone else.
int cFileCredentialBackend::makeFolder() {
    int error = makeParents(fFolder);
    if (error == 0)
        error = makeOneFolder(fFolder);
    if (error != 0)
        return error;
    struct stat info;
    // lstat looks at a link itself, so a link to a directory fails the S_ISDIR test.
    if (::lstat(fFolder.c_str(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    if (info.st_uid != ::geteuid())
        return EACCES;
    // An own folder with another mode, such as 0755, is narrowed here, whereas read refuses it.
    if ((info.st_mode & 07777) != kFolderMode && ::chmod(fFolder.c_str(), kFolderMode) != 0)
        return errno;
    return 0;
}

int cFileCredentialBackend::read(const std::string& target, cUserCredentials& login) {
    const std::string file = fileFor(target);
    if (file.empty())
        return EINVAL;
    // What writing makes is all that reading takes: the folder itself no link, and folder and
    // file of this user and closed to everyone else. Anything else is left as it is.
    const int folderFd = ::open(fFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) {
        const int error = errno;
        // With O_DIRECTORY and O_NOFOLLOW together, a link can be reported as either error.
        if (error == ELOOP || error == ENOTDIR) {
            tracePrintf("Ignoring the credential folder %s: it is a link or no folder",
                        fFolder.c_str());
            return EBADMSG;
        }
        return error;
    }
    const std::string name = file.substr(fFolder.size() + 1);
    // Opening relative to folderFd ties the file to the folder checked below, even if the path is
    // swapped meanwhile. O_NONBLOCK keeps a FIFO from stalling the open; the S_ISREG test then
    // rejects it.
    const int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Saved first, because close may overwrite errno. ENOENT, the plain case of no stored
        // login, is returned without a trace.
        const int error = errno;
        ::close(folderFd);
        if (error == ELOOP) {
            tracePrintf("Ignoring the credential file %s: it is a link", file.c_str());
            return EBADMSG;
        }
        return error;
    }
    struct stat folderInfo;
    std::string refused;
    if (::fstat(folderFd, &folderInfo) != 0)
        refused = std::strerror(errno);
    else
        refused = refusal(folderInfo);
    ::close(folderFd);
    if (!refused.empty()) {
        ::close(fd);
        tracePrintf("Ignoring the credential folder %s: %s", fFolder.c_str(), refused.c_str());
        return EACCES;
    }
    std::vector<char> bytes;
    bool damaged = false;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        damaged = true;
    } else if (!(refused = refusal(info)).empty()) {
        ::close(fd);
        tracePrintf("Ignoring the credential file %s: %s", file.c_str(), refused.c_str());
        return EACCES;
    } else {
        // One byte beyond the limit tells an oversized file from a full one.
        bytes.resize(credentialfile::kMaxFileSize + 1);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                return error;
            }
            if (n == 0)
                break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
        // At 65537 bytes parse fails on size alone; on any failure it leaves login untouched.
        damaged = !credentialfile::parse(bytes.data(), bytes.size(), login);
    }
    ::close(fd);
    if (damaged) {
        tracePrintf("Ignoring the damaged credential file %s", file.c_str());
        return EBADMSG;
    }
    return 0;
}

int cFileCredentialBackend::write(const std::string& target, const cUserCredentials& login) {
    const std::string file = fileFor(target);
    if (file.empty())
        return EINVAL;
    // A file the reader refuses would lose the login it replaces.
    const std::string text = credentialfile::format(login);
    // Hex doubles each byte and the fixed text takes 29, so user id and token may have 32753 bytes
    // together (65535 in the file).
    if (text.size() > credentialfile::kMaxFileSize)
        return EFBIG;
    int error = makeFolder();
    if (error != 0)
        return error;
    // A hidden side file in the same folder: escaped names never begin with ".".
    std::string side = fFolder + "/." + file.substr(fFolder.size() + 1) + ".XXXXXX";
    // mkostemp replaces the X's in place, so it needs a writable, zero-terminated buffer; side
    // then takes the real name for rename and unlink.
    std::vector<char> pattern(side.begin(), side.end());
    pattern.push_back(0);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    side = pattern.data();
    if (::fchmod(fd, kFileMode) != 0)
        error = errno;
    // Each step runs only while error is 0, so the first failure is the one returned; close runs
    // regardless.
    if (error == 0)
        error = writeAll(fd, text);
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // an incomplete file.
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(side.c_str(), file.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(side.c_str());
        return error;
    }
    // The rename is done; a failing folder sync only weakens its durability.
    syncFolder(fFolder);
    return 0;
}

int cFileCredentialBackend::erase(const std::string& target) {
    const std::string file = fileFor(target);
    if (file.empty())
        return EINVAL;
    // Removes a link itself, not what it points to; with nothing stored the result is ENOENT.
    if (::unlink(file.c_str()) != 0)
        return errno;
    syncFolder(fFolder);
    return 0;
}

std::string getDefaultCredentialFolder() {
    const WideString config = createPosixSystemFolders()->getFolder(eSystemFolder::kConfig);
    // No separator is added after the configuration folder, so getFolder's result has to end with
    // one.
    return wideToUtf8(config) + getManufacturerName() + "/credentials";
}

std::shared_ptr<CredentialBackend> createDefaultCredentialBackend() {
    return std::make_shared<cFileCredentialBackend>(getDefaultCredentialFolder());
}
