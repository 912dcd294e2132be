/*
 * Walks down a folder path by descriptors, making and opening each level relative to the one
 * above. openFolderPathNoFollow passes each part to openSubFolderNoFollow, and cScopedFd holds the
 * current level. The caller keeps root and must close the returned descriptor.
 */
#include "FoldersNoFollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

int openSubFolderNoFollow(int parent, const std::string& name, const std::string& shown) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw std::runtime_error(shown + ": cannot create folder: not a plain name");
    // An existing entry passes here; the open below refuses it unless it is a real folder.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        throw std::runtime_error(shown + ": cannot create folder: " + std::strerror(errno));
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(shown + ": cannot open folder: " + std::strerror(errno));
    return fd;
}

int openFolderPathNoFollow(int root, const std::string& relative, const std::string& shown) {
    cScopedFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0)
        throw std::runtime_error(shown + ": cannot open folder: " + std::strerror(errno));
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        // The child is opened before reset closes its parent; if that throws, the destructor
        // closes the parent. In "a//b" the empty part has end equal to start.
        if (end > start)
            current.reset(openSubFolderNoFollow(current.get(), relative.substr(start, end - start),
                                                shown));
        start = end + 1;
    }
    return current.release();
}

cScopedFd::~cScopedFd() {
    if (fFd >= 0)
        ::close(fFd);
}

void cScopedFd::reset(int fd) {
    if (fFd >= 0 && fFd != fd)
        ::close(fFd);
    fFd = fd;
}
