// File and folder operations by (domain, path).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <juce_core/juce_core.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "BryFiles.h"
#include "FoldersNoFollow.h"
#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "ProductConstants.h"
#include "VqException.h"

namespace {

std::string utf8(const WideString& text) { return BryFiles::toSystemPath(text); }

// Deeper trees than this are refused by the recursive walks (symbolic link cycles).
constexpr int kMaxTreeDepth = 64;

// Whole-content reads keep the size and its terminating 0 inside 32 bits.
constexpr uint64_t kMaxLoadSize = 0xFFFFFFFEull;

// Filled by inspect from one lstat call, so the pair describes the entry itself. The defaults
// stand for a missing entry, an empty path, and any other lstat failure.
struct sNode {
    bool exists = false;
    bool isFolder = false;  // a real folder, not a link to one
};

sNode inspect(const WideString& path) {
    sNode node;
    struct stat st;
    // Separators at the end are cut because "link/" makes lstat resolve the link, and deleteTree
    // would then empty the folder behind it instead of removing the link. An empty path counts as
    // not there.
    if (!path.empty() && ::lstat(utf8(BryFiles::stripTrailingSeparators(path)).c_str(), &st) == 0) {
        node.exists = true;
        node.isFolder = S_ISDIR(st.st_mode);
    }
    return node;
}

// Cuts a separator at the end first, so that an entry written as "a/b/" still gives "b" and not an
// empty name, which would make childOf point back at the folder itself.
WideString nameOf(const BryFiles::Path& entry) {
    return BryFiles::Path(BryFiles::stripTrailingSeparators(entry.toString())).getFileName();
}

// Reads the whole listing into a vector before returning. The recursive walks can therefore delete
// or change entries while looping without disturbing an open directory scan.
std::vector<BryFiles::Path> listFolder(const WideString& folder) {
    std::vector<BryFiles::Path> entries;
    BryFiles::Path(folder).listDirectory(entries, BryFiles::ListOptions());
    return entries;
}

WideString childOf(const WideString& folder, const WideString& name) {
    return BryFiles::withTrailingSeparator(folder) + name;
}

// The separator at the end goes first, so "/a/b" and "/a/b/" have the same parent. The result may
// be written with or without a separator; createDirPath strips it where it compares or tests.
WideString parentOf(const WideString& path) {
    return BryFiles::Path(BryFiles::stripTrailingSeparators(path)).getParent().toString();
}

// Deletes a file, or a folder with everything in it, depth first. Links are removed, never
// followed.
void deleteTree(const WideString& path, int depth) {
    const sNode node = inspect(path);
    // A missing path is success, not an error, so deleting twice is harmless and moveRenameFile
    // reports true for a source that is already gone.
    if (!node.exists)
        return;
    const WideString bare = BryFiles::stripTrailingSeparators(path);
    if (node.isFolder) {
        // The first call has depth 0, so folders down to depth 64 are entered and one at depth 65
        // throws. Files and links at that depth are still removed, and whatever was deleted before
        // the throw stays deleted.
        if (depth > kMaxTreeDepth)
            throw std::runtime_error("folder tree too deep: " + utf8(bare));
        // The folder must be writable for its entries to go, as a read-only folder on other
        // systems would be reset first.
        struct stat st;
        // Listing and unlinking need read, write and search rights for the owner. A folder with
        // mode 0555 gives 0500 under the mask, so it becomes 0755; one with 0755 is left alone.
        // The 07777 mask drops the file type bits, which chmod does not take.
        if (::stat(utf8(bare).c_str(), &st) == 0 && (st.st_mode & 0700) != 0700)
            (void)::chmod(utf8(bare).c_str(), (st.st_mode & 07777) | 0700);
        for (const BryFiles::Path& entry : listFolder(bare))
            deleteTree(childOf(bare, nameOf(entry)), depth + 1);
    }
    // Comes last because a folder can be removed only when it is empty. A link to a folder has
    // isFolder false, so it skips the block above and arrives here directly.
    BryFiles::Path(bare).remove();
}

// Opens a file or a folder with everything in it to every user. Links are neither followed nor
// changed: what they point to may lie outside the tree.
void setPermissionsTree(const WideString& path, int depth) {
    const sNode node = inspect(path);
    if (!node.exists)
        return;
    const WideString bare = BryFiles::stripTrailingSeparators(path);
    // Past the depth limit this walk stops descending but does not throw, unlike deleteTree: the
    // folder at depth 65 is itself still passed to grantUsersAccess, its contents are not. Entries
    // are handled before their folder, and results are dropped so that one refusal does not stop
    // the rest.
    if (node.isFolder && depth <= kMaxTreeDepth)
        for (const BryFiles::Path& entry : listFolder(bare))
            setPermissionsTree(childOf(bare, nameOf(entry)), depth + 1);
    (void)BryFiles::grantUsersAccess(bare, false);
}

// The entry name of an archive as a relative path inside the destination, or empty when it
// would land elsewhere (absolute, a drive, "..", or nothing at all).
std::string safeArchiveName(const std::string& name) {
    std::string text = name;
    // Backslashes become slashes before any check, so "..\x" is split and refused just like
    // "../x".
    for (char& c : text)
        if (c == '\\')
            c = '/';
    // The second character is tested for a colon whatever the first one is, so "C:x" and "C:/x"
    // are both refused. An embedded 0 is refused because the system calls would see the name cut
    // short at that point.
    if (text.empty() || text[0] == '/' || (text.size() >= 2 && text[1] == ':') ||
        text.find('\0') != std::string::npos)
        return std::string();
    std::string out;
    size_t start = 0;
    // Rebuilds the name part by part, dropping empty parts and "." and refusing "..". For example
    // "a//.\b" comes out as "a/b". The bound includes text.size() so that the empty part after a
    // final slash is visited too, which changes nothing and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string part = text.substr(start, end - start);
        // Refused even where the name would stay inside, as in "a/../b", because resolving it
        // correctly would depend on whether "a" is a link.
        if (part == "..")
            return std::string();
        if (!part.empty() && part != ".") {
            if (!out.empty())
                out += '/';
            out += part;
        }
        start = end + 1;
    }
    // The final slash is the only mark of a folder entry that extractFile looks at, so it is put
    // back after the split removed it: "docs\" gives "docs/". A name such as "./" leaves nothing
    // and stays empty, which the caller treats as a refusal.
    if (!out.empty() && text.back() == '/')
        out += '/';
    return out;
}

// Writes one archive entry as `leaf` of the open folder: into a new side file, renamed over the
// name once complete (a link of that name is replaced, never followed). Empty, or the error.
std::string writeEntryAt(int folder, const std::string& leaf, juce::InputStream& in,
                         int64_t expectedSize, uint32_t executeBits) {
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link to a folder count as a link, which the rename below may
    // replace. A real folder could not be replaced by a file, so it is reported before any data is
    // written.
    if (::fstatat(folder, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return "a folder stands where the entry goes";
    static std::atomic<uint32_t> counter{0};
    std::string side;
    cScopedFd out;
    // O_EXCL makes the open fail if the name is taken, even by a link, and the next try uses the
    // next counter value. Only EEXIST is worth another try; any other error ends the loop with
    // errno still telling the cause. The process id and the shared atomic counter keep parallel
    // extractions apart.
    for (int attempt = 0; attempt < 100 && out.get() < 0; ++attempt) {
        side = ".pelmor-extract-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        out.reset(::openat(folder, side.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0 && errno != EEXIST)
            break;
    }
    if (out.get() < 0)
        return std::string("cannot create: ") + std::strerror(errno);
    std::string error;
    std::vector<char> buffer(1 << 16);
    int64_t position = 0;
    while (error.empty()) {
        const int got = in.read(buffer.data(), static_cast<int>(buffer.size()));
        if (got < 0)
            error = "cannot read entry";
        if (got <= 0)
            break;
        // write may take fewer bytes than offered, so the rest is sent again from the offset
        // reached. With 65536 bytes read and 40000 taken, the next call offers 25536. An EINTR
        // result leaves the offset as it is and simply repeats.
        for (int done = 0; error.empty() && done < got;) {
            const ssize_t w =
                ::write(out.get(), buffer.data() + done, static_cast<size_t>(got - done));
            if (w > 0)
                done += static_cast<int>(w);
            else if (w < 0 && errno != EINTR)
                error = std::string("cannot write: ") + std::strerror(errno);
        }
        position += got;
    }
    // A stream that ends early looks like a normal end to the loop above, so the total is compared
    // with the size the archive states. A mismatch keeps the side file from being renamed.
    if (error.empty() && position != expectedSize)
        error = "entry damaged";
    // Programs keep their execute bits (archives made on systems with them).
    if (error.empty() && executeBits != 0 && ::fstat(out.get(), &st) == 0)
        (void)::fchmod(out.get(), (st.st_mode & 07777) | executeBits);
    // The content must reach the disk before the rename, otherwise a crash could leave the final
    // name pointing at incomplete data.
    if (error.empty() && ::fsync(out.get()) != 0)
        error = std::string("cannot write: ") + std::strerror(errno);
    if (error.empty() && ::renameat(folder, side.c_str(), folder, leaf.c_str()) != 0)
        error = std::string("cannot write: ") + std::strerror(errno);
    // Any failure after the side file was created ends here, so no partial file stays behind.
    // After a successful rename the side name no longer exists and must not be unlinked.
    if (!error.empty())
        (void)::unlinkat(folder, side.c_str(), 0);
    return error;
}

// An archive read through the file layer, which opens only a regular file and never blocks
// in the open (a pipe in the archive's place must not hang the caller).
class cArchiveInput : public juce::InputStream {
public:
    explicit cArchiveInput(const WideString& path)
        : fFile(BryFiles::Path(path)), fSize(static_cast<int64_t>(fFile.getSizeWhenOpened())) {}

    juce::int64 getTotalLength() override { return fSize; }
    bool isExhausted() override { return fPosition >= fSize; }
    juce::int64 getPosition() override { return fPosition; }
    bool setPosition(juce::int64 position) override {
        fPosition = juce::jlimit<juce::int64>(0, fSize, position);
        return true;
    }
    // Follows the juce convention of 0 at the end and -1 on failure. The file layer's exception is
    // turned into -1 here, so it does not travel through the ZIP code. The position moves only by
    // the bytes received, so a failed read leaves it unchanged.
    int read(void* destination, int count) override {
        if (count <= 0 || fPosition >= fSize)
            return 0;
        try {
            const int32_t got = fFile.read(static_cast<uint64_t>(fPosition), count, destination);
            fPosition += got;
            return got;
        } catch (const BryFiles::Exception&) {
            return -1;
        }
    }

private:
    // Must stay declared before fSize: members are initialised in declaration order, and the
    // constructor computes fSize from the opened file.
    BryFiles::ReadOnlyFile fFile;
    int64_t fSize;
    int64_t fPosition = 0;
};

// True when the archive ends with a ZIP end record (an archive without entries still has
// one).
bool hasZipEndRecord(juce::InputStream& in) {
    const juce::int64 size = in.getTotalLength();
    // An end record has 22 fixed bytes followed by a comment of at most 65535, so it must start
    // within the last 65557 bytes. A shorter archive is searched whole, and one under 22 bytes
    // cannot hold a record.
    const juce::int64 window = juce::jmin<juce::int64>(size, 65535 + 22);
    if (window < 22)
        return false;
    juce::MemoryBlock tail;
    in.setPosition(size - window);
    in.readIntoMemoryBlock(tail, static_cast<ssize_t>(window));
    if (tail.getSize() < 22)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(tail.getData());
    // Searches backwards for the record's signature. The highest start is size - 22, so a full
    // record fits behind it and bytes[i + 3] stays in range; for a tail of exactly 22 bytes only i
    // = 0 is tried.
    for (size_t i = tail.getSize() - 22 + 1; i-- > 0;)
        if (bytes[i] == 'P' && bytes[i + 1] == 'K' && bytes[i + 2] == 5 && bytes[i + 3] == 6)
            return true;
    return false;
}

}  // namespace

// Text for error messages only. A null domain gives just "NULL" and drops the path, while domain
// "data" with a null path gives "data:NULL".
std::string resourceAsString(const char* domain, const char* path) {
    if (domain == nullptr)
        return "NULL";
    return std::string(domain) + ":" + (path ? path : "NULL");
}

// Wraps a failure of one operation into its error text.
#define RESOURCE_OPERATION(name, domain, path, body)                                          \
    try {                                                                                     \
        body                                                                                  \
    } catch (const std::exception& e) {                                                       \
        VEMORA_THROW(std::runtime_error(std::string(name "() exception: ") + e.what() +       \
                                        " | resource: " + resourceAsString(domain, path)));   \
    } catch (...) {                                                                           \
        VEMORA_THROW(std::runtime_error(std::string(name "() unknown exception: resource: ") + \
                                        resourceAsString(domain, path)));                     \
    }

bool cIOResourceInstance::fileExists(const std::string& domain, const char* path) {
    // The path is resolved outside the try, so an exception from getResourcePath reaches the
    // caller. Only a failure of the test itself is answered with false, which means false can also
    // stand for "could not be determined".
    const WideString full = getResourcePath(domain, path);
    try {
        return !full.empty() && BryFiles::Path(full).exists();
    } catch (const std::exception&) {
        return false;
    }
}

bool cIOResourceInstance::isFolder(const std::string& domain, const char* path) {
    const WideString full = getResourcePath(domain, path);
    try {
        return !full.empty() && BryFiles::Path(full).isDirectory();
    } catch (const std::exception&) {
        return false;
    }
}

int64_t cIOResourceInstance::getFileSize(const std::string& domain, const char* path) {
    const BryFiles::FileInfo info = BryFiles::Path(getResourcePath(domain, path)).getInfo();
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 4294967301.
    return static_cast<int64_t>((static_cast<uint64_t>(info.sizeHigh) << 32) + info.sizeLow);
}

std::string cIOResourceInstance::getModificationDate(const std::string& domain, const char* path) {
    const BryFiles::FileInfo info = BryFiles::Path(getResourcePath(domain, path)).getInfo();
    return formatDateTime(
        static_cast<time_t>(BryFiles::fileTimeToUnixTime(info.lastWriteTime.value())));
}

void cIOResourceInstance::loadTextFile(const std::string& domain, const char* path,
                                       std::vector<uint8_t>& bytes) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cIOResourceInstance::loadTextFile");
    const WideString full = getResourcePath(domain, path);
    // The block is a macro argument: a comma in it that is not inside parentheses would split it
    // into extra arguments and break the build. The result holds the file's bytes plus one 0, so
    // an empty file gives a vector of size 1 and callers must not count the last byte as content.
    RESOURCE_OPERATION("loadTextFile", domain.c_str(), path, {
        BryFiles::ReadOnlyFile file{BryFiles::Path(full)};
        const uint64_t size = file.getSize();
        if (size > kMaxLoadSize)
            throw std::runtime_error("resource too large (" + std::to_string(size) + " bytes)");
        bytes.assign(static_cast<size_t>(size) + 1, 0);
        // A file that shrank meanwhile gives what it still holds.
        uint64_t done = 0;
        while (done < size) {
            // The read call takes a 32-bit signed count, so a request is capped at 1 GiB. A file
            // of 2.5 GiB is read as 1, 1 and 0.5 GiB. A read shorter than its chunk ends the loop.
            const int32_t chunk =
                static_cast<int32_t>(std::min<uint64_t>(size - done, 0x40000000ull));
            const int32_t got = file.read(done, chunk, bytes.data() + done);
            done += static_cast<uint64_t>(got);
            if (got < chunk)
                break;
        }
        bytes.resize(static_cast<size_t>(done) + 1);
        bytes[static_cast<size_t>(done)] = 0;
    })
}

void cIOResourceInstance::saveFile(const std::string& domain, const char* path, const void* data,
                                   int32_t count, bool append) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cIOResourceInstance::saveFile");
    const WideString full = getResourcePath(domain, path);
    // A count of 0 is valid even with null data and writes an empty file. Appending to a target
    // that is not an existing file falls through to the replacing branch, which creates it.
    RESOURCE_OPERATION("saveFile", domain.c_str(), path, {
        if (count < 0 || (count > 0 && data == nullptr))
            throw std::runtime_error("no data to write");
        const BryFiles::Path target(full);
        if (append && target.isFile()) {
            BryFiles::ReadWriteFile file(target, true, true);
            file.write(file.getSize(), count, data);
        } else {
            // Needed only in this branch, since a file being appended to already has its folder.
            createDirPath(parentOf(full));
            // The side file replaces the target in one rename after it reached the disk: a
            // failure on the way leaves the old file whole.
            BryFiles::ExchangingFile file(target);
            file.write(uint64_t(0), count, data);
            file.commit();
        }
    })
}

void cIOResourceInstance::createDirPath(const WideString& fullPath) {
    // Existence is tested on the bare path: "name/" does not exist when "name" is a file.
    auto bare = [](const BryFiles::Path& p) {
        return BryFiles::stripTrailingSeparators(p.toString());
    };
    // Uses stat, which follows links, so a link to a folder is no collision. A dangling link makes
    // stat fail and is not reported as a file either; the check after createDirectory deals with
    // that case.
    auto isFileAt = [](const WideString& p) {
        struct stat st;
        return !p.empty() && ::stat(utf8(p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
    };
    auto collision = [](const WideString& file) {
        VEMORA_THROW(std::runtime_error(
            "createDirPath: A file exists which collides with the desired path: " + utf8(file) +
            ". Please rename or remove this file and retry."));
    };
    const BryFiles::Path target(fullPath);
    // Each round creates one level, the topmost missing one. With "/a" present and "/a/b/c"
    // wanted, the first round climbs to "/a/b" and creates it, the second creates "/a/b/c", and
    // the loop then ends. An existing folder ends it at once.
    while (!target.isDirectory()) {
        if (isFileAt(bare(target)))
            collision(bare(target));
        BryFiles::Path missing = target;
        for (;;) {
            const BryFiles::Path parent = missing.getParent();
            // Climbing stops below the first ancestor that exists, links included, or at the top
            // of the path, where the parent equals the path itself and the climb would never end.
            if (inspect(parent.toString()).exists || bare(parent) == bare(missing))
                break;
            missing = parent;
        }
        const WideString parentText = bare(missing.getParent());
        VEMORA_TRACE("createDirPath test file: %s", utf8(parentText).c_str());
        if (isFileAt(parentText))
            collision(parentText);
        missing.createDirectory();
        // A dangling link where the folder should be would otherwise loop here forever.
        if (!missing.isDirectory())
            VEMORA_THROW(std::runtime_error("createDirPath: could not create " +
                                            utf8(missing.toString())));
        VEMORA_TRACE("createDirPath: created dir: %s", utf8(missing.toString()).c_str());
    }
}

void cIOResourceInstance::copyFile(const std::string& sourceDomain, const char* sourcePath,
                                   const std::string& destinationDomain,
                                   const char* destinationPath, bool recursive) {
    const WideString source = getResourcePath(sourceDomain, sourcePath);
    const WideString destination = getResourcePath(destinationDomain, destinationPath);
    std::string error;
    try {
        createDirPath(parentOf(destination));
        BryFiles::Path(source).copyTo(BryFiles::Path(destination));
    } catch (const std::exception& e) {
        error = std::string("copyFile() exception: ") + e.what() + " | ";
    } catch (...) {
        error = "copyFile() unknown exception: ";
    }
    // The plain copy is tried first, and only its failure leads to the entry by entry copy. A
    // success there clears the first error; a second failure replaces it, so the message names the
    // last attempt only.
    if (!error.empty() && recursive) {
        try {
            copyRecursive(source, destination);
            error.clear();
        } catch (const std::exception& e) {
            error = std::string("copyFile() copyRecursive: exception: ") + e.what() + " | ";
        } catch (...) {
            error = "copyFile() copyRecursive: unknown exception: ";
        }
    }
    if (!error.empty())
        VEMORA_THROW(std::runtime_error(
            error + "source: " + resourceAsString(sourceDomain.c_str(), sourcePath) +
            " | destination: " + resourceAsString(destinationDomain.c_str(), destinationPath)));
}

void cIOResourceInstance::copyRecursive(const WideString& source, const WideString& destination) {
    copyRecursive(source, destination, 0);
}

void cIOResourceInstance::copyRecursive(const WideString& source, const WideString& destination,
                                        int depth) {
    const BryFiles::Path from(source);
    if (!from.exists())
        throw std::runtime_error("copyRecursive() iSrcPath is not there : " + utf8(source));
    if (from.isDirectory()) {
        if (depth > kMaxTreeDepth)
            throw std::runtime_error("copyRecursive() folder tree too deep: " + utf8(source));
        // The destination folder may already exist. Contents are then merged: entries of the same
        // name are replaced and others stay.
        createDirPath(destination);
        for (const BryFiles::Path& entry : listFolder(source)) {
            const WideString name = nameOf(entry);
            copyRecursive(childOf(source, name), childOf(destination, name), depth + 1);
        }
        return;
    }
    const BryFiles::Path to(destination);
    if (to.isDirectory())
        throw std::runtime_error("copyRecursive() mismatching file vs dirs? " + utf8(source) +
                                 "  " + utf8(destination));
    // An existing target is removed so that copyTo gets a free name. Its folder is known to exist
    // in that case, which is why only the other branch creates the parents.
    if (to.exists())
        to.remove();
    else
        createDirPath(parentOf(destination));
    from.copyTo(to);
}

bool cIOResourceInstance::moveRenameFile(const std::string& sourceDomain, const char* sourcePath,
                                         const char* destinationDomain,
                                         const char* destinationPath, bool noThrow) {
    std::string error;
    try {
        const WideString source = getResourcePath(sourceDomain, sourcePath);
        // Both destination arguments null means delete the source. If only one is null it is still
        // a move, with a null domain taken as the empty one. Path resolution is inside the try
        // here, so noThrow covers its failures too.
        if (destinationDomain != nullptr || destinationPath != nullptr) {
            const WideString destination =
                getResourcePath(destinationDomain ? destinationDomain : "", destinationPath);
            createDirPath(parentOf(destination));
            BryFiles::Path(source).moveTo(BryFiles::Path(destination));
        } else {
            deleteTree(source, 0);
        }
    } catch (const std::exception& e) {
        error = std::string("moveRenameFile() exception: ") + e.what() + " | ";
    } catch (...) {
        error = "moveRenameFile() unknown exception: ";
    }
    if (error.empty())
        return true;
    if (noThrow) {
        VEMORA_TRACE("moveRenameFile() noThrow error: %s", error.c_str());
        return false;
    }
    const std::string destinationText =
        (destinationDomain == nullptr && destinationPath == nullptr)
            ? std::string("NULL")
            : resourceAsString(destinationDomain ? destinationDomain : "", destinationPath);
    VEMORA_THROW(std::runtime_error(error + "source: " +
                                    resourceAsString(sourceDomain.c_str(), sourcePath) +
                                    " | destination: " + destinationText));
    return false;
}

void cIOResourceInstance::extractFile(const std::string& archiveDomain, const char* archivePath,
                                      const std::string& destinationDomain,
                                      const char* destinationPath) {
    const WideString archive = getResourcePath(archiveDomain, archivePath);
    const WideString destination = getResourcePath(destinationDomain, destinationPath);
    std::string error;
    try {
        std::unique_ptr<cArchiveInput> input;
        try {
            input.reset(new cArchiveInput(archive));
        } catch (const BryFiles::Exception& e) {
            error = e.getCode() == ENOENT ? std::string("the archive does not exist") : e.what();
        }
        // Declared after its input: gone before it.
        std::unique_ptr<juce::ZipFile> zip;
        if (error.empty()) {
            // This constructor only borrows the stream, so the input must outlive the ZipFile and
            // every entry stream made from it.
            zip.reset(new juce::ZipFile(*input));
            // ZipFile shows no entries both for an empty archive and for a file it cannot parse.
            // The end record tells them apart, so an empty archive succeeds and does nothing.
            if (zip->getNumEntries() == 0 && !hasZipEndRecord(*input))
                error = "not a ZIP archive";
        }
        // Every entry is checked before anything is written, so a hostile archive leaves no
        // trace.
        std::vector<std::string> names;
        for (int i = 0; error.empty() && zip && i < zip->getNumEntries(); ++i) {
            const juce::ZipFile::ZipEntry* entry = zip->getEntry(i);
            const std::string name = entry->filename.toStdString();
            const std::string safe = safeArchiveName(name);
            if (safe.empty())
                error = "entry outside the destination: " + name;
            else if (entry->isSymbolicLink)
                error = "entry is a symbolic link: " + name;
            // One name is stored per entry, in order, so names[i] belongs to getEntry(i) in the
            // writing loop. After an error the list may end with a refused name, but the writing
            // loop does not run then.
            names.push_back(safe);
        }
        // Folders are made and opened from the destination's descriptor one part at a time,
        // never through a link: links already inside cannot carry an entry elsewhere.
        cScopedFd root;
        if (error.empty() && zip && zip->getNumEntries() > 0) {
            createDirPath(destination);
            // The destination itself may be a link, as O_NOFOLLOW is not set here; the ban on
            // links applies to the parts below this descriptor.
            root.reset(::open(utf8(BryFiles::stripTrailingSeparators(destination)).c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (root.get() < 0)
                error = std::string("cannot open the destination: ") + std::strerror(errno);
        }
        for (int i = 0; error.empty() && zip && i < zip->getNumEntries(); ++i) {
            const std::string& name = names[static_cast<size_t>(i)];
            // back() needs a name that is not empty, which the checking loop guarantees. For a
            // folder entry, opening the path is the whole job and the descriptor is closed at
            // once.
            if (name.back() == '/') {
                cScopedFd made(openFolderPathNoFollow(root.get(), name, name));
                continue;
            }
            // "bin/tool" splits into parent "bin" and leaf "tool"; a top-level "tool" has an empty
            // parent and is placed relative to the root descriptor.
            const size_t slash = name.rfind('/');
            const bool top = slash == std::string::npos;
            const std::string parent = top ? std::string() : name.substr(0, slash);
            const std::string leaf = name.substr(top ? 0 : slash + 1);
            const cScopedFd folder(openFolderPathNoFollow(root.get(), parent, name));
            std::unique_ptr<juce::InputStream> in(zip->createStreamForEntry(i));
            if (!in) {
                error = "cannot read entry: " + name;
                break;
            }
            const juce::ZipFile::ZipEntry* entry = zip->getEntry(i);
            // Archives made on Unix keep the file mode in the upper 16 bits of the attributes, and
            // only the execute bits are taken: 0755 gives 0111, 0644 gives 0. The first failure
            // ends the loop, and entries already written stay in place.
            const std::string failed =
                writeEntryAt(folder.get(), leaf, *in, entry->uncompressedSize,
                             (entry->externalFileAttributes >> 16) & 0111);
            if (!failed.empty())
                error = failed + ": " + name;
        }
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!error.empty())
        VEMORA_THROW(std::runtime_error(
            "extractFile() failed: " + error + " | source: " +
            resourceAsString(archiveDomain.c_str(), archivePath) + " | destination: " +
            resourceAsString(destinationDomain.c_str(), destinationPath)));
}

void cIOResourceInstance::setPermissionsRecursive(const std::string& domain, const char* path) {
    setPermissionsTree(getResourcePath(domain, path), 0);
}

void cIOResourceInstance::createFolder(const std::string& domain, const char* path,
                                       bool parentOnly) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cIOResourceInstance::createFolder");
    const WideString full = getResourcePath(domain, path);
    // With parentOnly the last part of the path is taken as a file still to be written, so only
    // the folders above it are created.
    RESOURCE_OPERATION("createFolder", domain.c_str(), path,
                       { createDirPath(parentOnly ? parentOf(full) : full); })
}

bool cIOResourceInstance::isFolderEmpty(const std::string& domain, const char* path) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cIOResourceInstance::isFolderEmpty");
    const WideString full = getResourcePath(domain, path);
    RESOURCE_OPERATION("isFolderEmpty", domain.c_str(), path, { return listFolder(full).empty(); })
    return false;
}

// Takes a plain system path, not a domain and path pair. Returns -1 for an empty path or a failed
// query, so callers must test for it before comparing sizes.
int64_t cIOResourceInstance::getFreeDiskSpace(const std::string& folder) {
    struct statvfs info;
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0)
        return -1;
    // f_bavail counts the blocks open to ordinary users, without the reserve for root, in units of
    // f_frsize: 1000 blocks of 4096 give 4096000 bytes. Both are widened first so that the product
    // does not overflow 32 bits.
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}
