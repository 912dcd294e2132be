#pragma once
// Folders made and opened one level at a time below an open folder, never through a symbolic
// link: whatever links a destination already holds, nothing extracted into it lands elsewhere.
#include <string>

// Makes the folder `name` (one path part) in the open folder `parent` when missing and opens
// it. Throws std::runtime_error "<shown>: cannot create folder: ..." or "<shown>: cannot open
// folder: ..." when something else (a link, a file) stands there.
int openSubFolderNoFollow(int parent, const std::string& name, const std::string& shown);

// The same for each part of a relative path ("a/b/c"; empty parts are skipped, "." and ".."
// refused): the descriptor of the last one, a duplicate of root for an empty path.
int openFolderPathNoFollow(int root, const std::string& relative, const std::string& shown);

// Owns a descriptor (negative: none) and closes it.
class cScopedFd {
public:
    explicit cScopedFd(int fd = -1) : fFd(fd) {}
    ~cScopedFd();
    cScopedFd(const cScopedFd&) = delete;
    cScopedFd& operator=(const cScopedFd&) = delete;
    int get() const { return fFd; }
    void reset(int fd);
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fFd;
        fFd = -1;
        return fd;
    }

private:
    int fFd;
};
