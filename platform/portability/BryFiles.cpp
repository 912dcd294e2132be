/*
 * Turns path text into absolute, normalised paths and carries out file system work on them through
 * POSIX calls, throwing Exception with an error code when an operation fails. A Path holds its
 * full text and the offsets of its parts, and its methods query, list, create, copy, move or
 * remove what it names. The file classes share one Impl that owns the descriptor, its path and a
 * writable flag. ExchangingFile writes to a temporary file beside its target; commit renames it
 * over the target, and destruction without a commit removes it.
 */
#include "BryFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <random>
#include <thread>

#include "BrySystem.h"
#include "FileWaits.h"

namespace BryFiles {

namespace {

// Eight attempts have seven waits between them, so an object that stays busy delays its caller by
// about 0.7 seconds before the error comes out.
constexpr int kAttempts = 8;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);

bool isSeparator(WideChar c) { return c == u'/' || c == u'\\'; }

// What a sharing violation is on Windows: the object is busy for a moment.
bool isTransient(int code) {
    return code == EBUSY || code == ETXTBSY || code == EAGAIN || code == EINTR;
}

// Runs op (returning 0 or an errno) up to kAttempts times, waiting between transient failures.
template <typename Op>
int withRetries(Op op) {
    // Each attempt starts op from the beginning, so op must leave nothing behind that makes its
    // next run fail. A permanent error returns at once, and the last attempt returns its code
    // without a further wait.
    for (int attempt = 1;; ++attempt) {
        int code = op();
        if (code == 0 || !isTransient(code) || attempt == kAttempts)
            return code;
        std::this_thread::sleep_for(kRetryDelay);
    }
}

std::string sys(const WideString& text) { return BrySystem::toUtf8(text); }

[[noreturn]] void fail(const char* message, int code, const Path& path) {
    throw Exception(message, code, path);
}

// No Path can be built from text that failed to parse, so the text goes into the message and the
// exception carries an empty Path.
[[noreturn]] void failInterpreting(const WideString& text, int code) {
    throw Exception("Error interpreting path : " + BrySystem::toUtf8(text), code, Path());
}

WideString currentDirectory() {
    // The buffer doubles while getcwd reports it as too short, and the search ends once it has
    // grown past 1 MiB. An empty result means failure, with errno left for the caller to report.
    std::vector<char> buffer(512);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()))
            return BrySystem::fromUtf8(buffer.data());
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return WideString();
        buffer.resize(buffer.size() * 2);
    }
}

FileTime toFileTime(int64_t seconds, int64_t nanoseconds) {
    // 100 ns units since 1601; times before then clamp to 0.
    const int64_t kEpochDelta = 11644473600LL;
    FileTime t;
    if (seconds < -kEpochDelta)
        return t;
    // The Unix epoch, 0 seconds, comes out as 116444736000000000. Nanoseconds are cut to whole 100
    // ns units, so 150 ns counts as 1.
    uint64_t v = static_cast<uint64_t>(seconds + kEpochDelta) * 10000000ULL +
                 static_cast<uint64_t>(nanoseconds / 100);
    t.high = static_cast<uint32_t>(v >> 32);
    t.low = static_cast<uint32_t>(v);
    return t;
}

// Letters outside A to Z pass through unchanged, so comparisons built on this treat accented
// capitals and small letters as different.
char16_t foldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

bool equalsIgnoringCase(const WideString& a, const WideString& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i]))
            return false;
    return true;
}

// "*" and "?" wildcards, ASCII case ignored.
bool globMatch(const WideString& pattern, const WideString& name) {
    // Walks both strings once and remembers only the latest star: on a mismatch that star takes in
    // one more character and matching resumes behind it. With "*ab" on "aab", the first try fails
    // at the second "a", the star then takes one "a", and the rest matches.
    size_t p = 0, n = 0, starP = WideString::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == u'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == u'?' || foldAscii(pattern[p]) == foldAscii(name[n]))) {
            ++p;
            ++n;
        } else if (starP != WideString::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up here, so only stars, which can match nothing, may be left in the
    // pattern.
    while (p < pattern.size() && pattern[p] == u'*')
        ++p;
    return p == pattern.size();
}

// Folder wildcards in their usual sense: "*.*" takes names without a dot too.
bool patternMatches(const WideString& pattern, const WideString& name) {
    if (globMatch(pattern, name))
        return true;
    // A pattern ending in ".*" is tried again without those two characters, so "take.*" also
    // accepts "take", and "*.*" becomes "*".
    size_t n = pattern.size();
    return n >= 2 && pattern[n - 2] == u'.' && pattern[n - 1] == u'*' &&
           globMatch(pattern.substr(0, n - 2), name);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

int fsyncDirectoryOf(const std::string& file) {
    // A rename is recorded in the folder, so the folder itself has to be synced for the new name
    // to survive a crash. "/a/b" syncs "/a", and a file directly under the root syncs "/".
    size_t slash = file.rfind('/');
    std::string dir = (slash == std::string::npos || slash == 0) ? "/" : file.substr(0, slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

// write may take only part of the data, so the loop continues from where it stopped. A result of 0
// is turned into EIO, as repeating it could go on forever.
int writeAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        ssize_t w = ::write(fd, data, count);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (w == 0)
            return EIO;
        data += w;
        count -= static_cast<size_t>(w);
    }
    return 0;
}

// Copies a regular file to a new file (never replacing one). Returns 0 or an errno; a partial
// target is removed.
int copyRegularFile(const std::string& from, const std::string& to) {
    // As openExisting: a pipe or device must neither block the open nor be read.
    int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return errno;
    // The type is taken from the open descriptor, so it describes the very file that will be read,
    // even if the path is changed meanwhile.
    struct stat st;
    if (::fstat(in, &st) != 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return S_ISDIR(st.st_mode) ? EISDIR : kErrorNotRegularFile;
    }
    // The non-blocking flag was wanted for the open alone and is cleared before the data is read.
    const int status = ::fcntl(in, F_GETFL);
    if (status == -1 || ::fcntl(in, F_SETFL, status & ~O_NONBLOCK) == -1) {
        int e = errno;
        ::close(in);
        return e;
    }
    // O_EXCL makes an existing target fail with EEXIST. It also means that from here on the target
    // is this call's own file, which is why removing it after an error cannot destroy someone
    // else's data.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int e = errno;
        ::close(in);
        return e;
    }
    int code = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t r = ::read(in, buffer.data(), buffer.size());
        if (r < 0) {
            if (errno == EINTR)
                continue;
            code = errno;
            break;
        }
        if (r == 0)
            break;
        code = writeAll(out, buffer.data(), static_cast<size_t>(r));
        if (code != 0)
            break;
    }
    if (code == 0) {
        // The times are set after the last write, which would otherwise overwrite the modification
        // time. A failure here does not spoil the copy.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::futimens(out, times);
    }
    // Some file systems report a failed write only at close, so its result counts, but it must not
    // hide an earlier error.
    if (::close(out) != 0 && code == 0)
        code = errno;
    ::close(in);
    if (code != 0)
        ::unlink(to.c_str());
    return code;
}

// Creates a new file with a fresh name "<folder><prefix><6 random letters>.tmp"; returns its
// name (empty on failure, errno in code).
std::string createUniqueFile(const std::string& folder, const std::string& prefix, int& code) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Seeded per call, not kept per thread: a thread-local engine took 2.5 KB of the static TLS
    // a dynamically loaded plug-in has room for.
    static std::atomic<uint64_t> calls{0};
    // The shift binds tighter than the xor, so the process id goes into the upper half of the
    // seed. The call counter gives two calls in one process different seeds even if the random
    // device repeats itself.
    std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(::getpid()) << 32 ^
                           calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder + prefix;
        // The modulus leaves out the string's terminator and so picks one of 62 characters.
        for (int i = 0; i < 6; ++i)
            name.push_back(kLetters[random() % (sizeof(kLetters) - 1)]);
        name += ".tmp";
        // Uniqueness comes from O_EXCL and not from the random letters: checking and creating are
        // one step, so two processes cannot both get the same name.
        int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            code = 0;
            return name;
        }
        // Only a taken name is worth another try; a missing folder or a lack of rights would fail
        // the same way for the next 99 names.
        if (errno != EEXIST) {
            code = errno;
            return std::string();
        }
    }
    code = EEXIST;
    return std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Free helpers

WideString getFullPathName(const WideString& text) {
    // Works on the text alone: nothing has to exist and links are not resolved. In "/data", the
    // text "a\..\b\" becomes "/data/b/".
    if (text.empty())
        failInterpreting(text, EINVAL);
    // System calls stop at the first NUL, so text with one inside would name a different file from
    // the one it shows.
    if (text.find(u'\0') != WideString::npos)
        failInterpreting(text, EINVAL);
    WideString s = text;
    for (auto& c : s)
        if (c == u'\\')
            c = u'/';
    // Noted before splitting, because empty parts are dropped and the closing separator would be
    // lost with them.
    bool trailing = s.back() == u'/';
    if (s[0] != u'/') {
        WideString cwd = currentDirectory();
        if (cwd.empty() || cwd[0] != u'/')
            failInterpreting(text, errno ? errno : ENOENT);
        s = cwd + u"/" + s;
    }
    std::vector<WideString> parts;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(u'/', i);
        if (j == WideString::npos)
            j = s.size();
        WideString part = s.substr(i, j - i);
        if (part.empty() || part == u".") {
            // nothing
        } else if (part == u"..") {
            // At the root there is nothing to go up to, so further ".." parts have no effect and
            // "/../a" is "/a".
            if (!parts.empty())
                parts.pop_back();
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    WideString out = u"/";
    for (size_t k = 0; k < parts.size(); ++k) {
        out += parts[k];
        // Separators go between parts, and after the last one only if the input ended in one. The
        // root has no parts and stays a single "/".
        if (k + 1 < parts.size() || trailing)
            out += u'/';
    }
    return out;
}

std::string narrowCopy(const WideString& text) {
    // Keeps the low byte of each unit and drops the rest, so it is exact only up to U+00FF; U+0141
    // comes out as 0x41, "A".
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(text[i] & 0xFF);
    return out;
}

WideString getSeparator() { return u"/"; }

bool endsWithSeparator(const WideString& text) { return !text.empty() && isSeparator(text.back()); }

WideString withTrailingSeparator(const WideString& text) {
    return endsWithSeparator(text) ? text : text + u"/";
}

WideString stripTrailingSeparators(const WideString& text) {
    size_t n = text.size();
    // The root consists of nothing but a separator and becomes empty text.
    while (n > 0 && isSeparator(text[n - 1]))
        --n;
    return text.substr(0, n);
}

int64_t fileTimeToUnixTime(uint64_t fileTime) {
    // The subtracted constant is half a second, 5000000 units, below the Unix epoch, so the
    // division rounds to the nearest second: 0.4 s gives 0 and 0.5 s gives 1. Times before 1970
    // give 0.
    if (fileTime < 116444736000000000ULL)
        return 0;
    return static_cast<int64_t>((fileTime - 116444735995000000ULL) / 10000000ULL);
}

int64_t fileTimeToUnixTime(uint32_t high, uint32_t low) {
    return fileTimeToUnixTime((static_cast<uint64_t>(high) << 32) | low);
}

bool grantUsersAccess(const WideString& path, bool fullAccess) {
    std::string p = sys(path);
    struct stat st;
    // A link is left alone: its target may lie anywhere, far from the tree being opened up.
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
        return false;
    // Folders need the execute bit to be entered, so they get 0777 or 0555 where files get 0666 or
    // 0444. Bits are only added: a file of mode 0600 without fullAccess becomes 0644.
    mode_t add = S_ISDIR(st.st_mode) ? (fullAccess ? 0777 : 0555) : (fullAccess ? 0666 : 0444);
    mode_t mode = (st.st_mode & 07777) | add;
    // Changing a mode takes ownership or privilege, so a file that is open enough already succeeds
    // without the call.
    if (mode == (st.st_mode & 07777))
        return true;
    // No-follow here too: a link put in its place since the look above is refused.
    return ::fchmodat(AT_FDCWD, p.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
}

std::string toSystemPath(const WideString& text) { return BrySystem::toUtf8(text); }
WideString fromSystemPath(const std::string& text) { return BrySystem::fromUtf8(text); }

// ---------------------------------------------------------------------------------------------
// Exception

Exception::Exception(const std::string& message, int32_t code, const Path& path)
    : fMessage(message), fCode(code), fPath(path) {
    // The text is put together once here, so that what() only hands out a pointer and can be
    // noexcept.
    std::string text = message;
    if (!path.isEmpty())
        text += " : " + BrySystem::toUtf8(path.toString());
    // These two codes are this library's own values, so they get their wording here instead of
    // going through the system's error texts.
    if (code == kErrorHandleEOF)
        text += " : Reached the end of the file. [" + std::to_string(code) + "]";
    else if (code == kErrorNotRegularFile)
        text += " : Not a regular file (a pipe, device or socket). [" + std::to_string(code) + "]";
    else
        text = BrySystem::appendErrorCode(text, code);
    fWhat = text;
}

const char* Exception::what() const noexcept { return fWhat.c_str(); }

// ---------------------------------------------------------------------------------------------
// Path

struct Path::Impl {
    // For "/a/b.txt" parentEnd and nameStart are 3, extStart is 4 and nameEnd is 8. The offsets
    // index into full, so the two have to change together. full is empty in a default-constructed
    // Path, and the queries take that as no path.
    WideString full;
    size_t parentEnd = 0;  // just after the last separator before the name; 0 = no parent
    size_t nameStart = 0;
    size_t nameEnd = 0;    // before a trailing separator
    size_t extStart = 0;   // the name's last ".", or nameEnd
};

Path::Path() : fImpl(new Impl) {}

Path::Path(const WideString& given) : fImpl(new Impl) {
    WideString text = given;
    // The longer prefix is tested first, since the shorter one matches it too.
    // "\\?\UNC\server\share" becomes "\\server\share", which ends up as "/server/share"; other
    // "\\?\" text just loses those four characters.
    if (text.compare(0, 8, u"\\\\?\\UNC\\") == 0)
        text = u"\\" + text.substr(7);
    else if (text.compare(0, 4, u"\\\\?\\") == 0)
        text = text.substr(4);

    // A last component of only dots names a folder: keep the trailing separator.
    if (!text.empty()) {
        size_t last = text.find_last_not_of(u'.');
        if (last == WideString::npos || (isSeparator(text[last]) && last + 1 < text.size()))
            text += u'/';
    }

    WideString full = getFullPathName(text);
    // A normalised path has to survive another normalisation unchanged, as getParent and getChild
    // feed their pieces through this constructor again.
    if (getFullPathName(full) != full)
        failInterpreting(given, EINVAL);

    Impl& m = *fImpl;
    m.full = full;
    size_t d = full.size();
    // A closing separator is not part of the name, except for the root, where it is the entire
    // text.
    m.nameEnd = (d > 1 && full[d - 1] == u'/') ? d - 1 : d;
    m.extStart = m.nameEnd;
    size_t stop = 0;
    bool stopped = false;
    // Searches backwards for whichever comes first, a dot or a separator. In "/a.b/c" the
    // separator is met first, so the folder's dot does not count as an extension and extStart
    // stays at nameEnd.
    for (size_t i = m.nameEnd; i-- > 0;) {
        if (full[i] == u'.') {
            m.extStart = i;
            stop = i;
            stopped = true;
            break;
        }
        if (full[i] == u'/') {
            stop = i;
            stopped = true;
            break;
        }
    }
    // From a dot, this finds the separator in front of the name; from a separator, it finds that
    // same one. For "/x/.cfg" the dot is the first character of the name, so the base name is
    // empty and the extension is "cfg".
    size_t slash = stopped ? full.rfind(u'/', stop) : WideString::npos;
    m.nameStart = slash == WideString::npos ? 0 : slash + 1;
    m.parentEnd = (full == u"/") ? 0 : m.nameStart;
}

Path::Path(const Path& other) : fImpl(new Impl(*other.fImpl)) {}
// Swaps with a fresh Impl, so the moved-from Path is an empty one and not a null pointer, which
// the other methods would dereference.
Path::Path(Path&& other) noexcept : fImpl(new Impl) { std::swap(fImpl, other.fImpl); }

Path& Path::operator=(const Path& other) {
    if (this != &other)
        *fImpl = *other.fImpl;
    return *this;
}

Path& Path::operator=(Path&& other) noexcept {
    // The other object receives this one's former value, and that value is released when the other
    // object dies.
    std::swap(fImpl, other.fImpl);
    return *this;
}

Path::~Path() = default;

bool Path::isEmpty() const { return fImpl->full.empty(); }
WideString Path::toString() const { return fImpl->full; }

// The result keeps its closing separator: "/a/b" gives "/a/". The root and an empty Path have
// parentEnd 0, and the constructor throws for the empty text that results.
Path Path::getParent() const { return Path(fImpl->full.substr(0, fImpl->parentEnd)); }

WideString Path::getFileName() const {
    return stripTrailingSeparators(fImpl->full.substr(fImpl->nameStart));
}

WideString Path::getBaseName() const {
    return fImpl->full.substr(fImpl->nameStart, fImpl->extStart - fImpl->nameStart);
}

WideString Path::getExtension() const {
    const Impl& m = *fImpl;
    // A name without a dot and a name ending in one both give empty text.
    if (m.extStart < m.nameEnd && m.full[m.extStart] == u'.')
        return m.full.substr(m.extStart + 1, m.nameEnd - m.extStart - 1);
    return WideString();
}

Path Path::getChild(const WideString& name) const {
    // A name starting with a separator is taken as a full path and replaces this one. Otherwise
    // the joined text is normalised, so a ".." in name can lead out of this folder.
    if (!name.empty() && isSeparator(name[0]))
        return Path(name);
    return Path(withTrailingSeparator(fImpl->full) + name);
}

bool Path::exists() const {
    struct stat st;
    // stat follows links, so a link whose target is gone counts as not existing.
    return !isEmpty() && ::stat(sys(fImpl->full).c_str(), &st) == 0;
}

bool Path::isDirectory() const {
    struct stat st;
    return !isEmpty() && ::stat(sys(fImpl->full).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Path::isFile() const {
    struct stat st;
    // Anything that is not a folder passes, pipes and devices included; opening one of those
    // through the file classes is refused later.
    return !isEmpty() && ::stat(sys(fImpl->full).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

FileInfo Path::getInfo() const {
    struct statx sx;
    if (::statx(AT_FDCWD, sys(fImpl->full).c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        fail("Error obtaining file or directory info", errno, *this);
    FileInfo info;
    info.isDirectory = S_ISDIR(sx.stx_mode);
    // Not every file system records a birth time. The mask tells whether this one did, and the
    // time of the last status change stands in when it did not.
    const struct statx_timestamp& born = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
    info.creationTime = toFileTime(born.tv_sec, born.tv_nsec);
    info.lastWriteTime = toFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    info.lastAccessTime = toFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    // Read-only means that no write bit is set for anyone; it does not say whether the calling
    // user may write.
    info.readOnly = (sx.stx_mode & 0222) == 0;
    WideString name = getFileName();
    info.hidden = !name.empty() && name[0] == u'.';
    int32_t attributes = 0;
    if (info.readOnly)
        attributes |= kAttributeReadOnly;
    if (info.hidden)
        attributes |= kAttributeHidden;
    if (info.isDirectory)
        attributes |= kAttributeDirectory;
    // The normal attribute is given only when no other one applies.
    info.attributes = attributes ? attributes : kAttributeNormal;
    info.sizeHigh = static_cast<uint32_t>(sx.stx_size >> 32);
    info.sizeLow = static_cast<uint32_t>(sx.stx_size);
    return info;
}

void Path::list(std::vector<Path>& result, const WideString& pattern,
                const ListOptions& options) const {
    // Entries are named inside the folder actually listed (relative folders are taken within
    // this path), so every result names an existing entry.
    Path folder = *this;
    WideString namePattern = pattern;
    size_t cut = pattern.find_last_of(u"/\\");
    if (cut != WideString::npos) {
        folder = getChild(pattern.substr(0, cut + 1));
        namePattern = pattern.substr(cut + 1);
    }
    std::string folderText = sys(withTrailingSeparator(folder.toString()));
    // The owner closes the directory stream on each way out, including the exceptions thrown
    // below.
    std::unique_ptr<DIR, DirCloser> dir(::opendir(folderText.c_str()));
    if (!dir)
        fail("Error listing file directory", errno, *this);

    struct Entry {
        std::string name;
        bool isDirectory;
    };
    std::vector<Entry> kept;
    for (;;) {
        // readdir returns null both at the end and on an error. errno is cleared before the call,
        // so a nonzero value afterwards can only mean an error.
        errno = 0;
        struct dirent* e = ::readdir(dir.get());
        filewaits::noteCallReturned();
        if (!e) {
            if (errno != 0)
                fail("Error listing file directory", errno, *this);
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        WideString wide = BrySystem::fromUtf8(name);
        if (!patternMatches(namePattern, wide))
            continue;
        bool isDir = e->d_type == DT_DIR;
        // Some file systems leave the type unknown, and for a link the target's type matters, so
        // both are looked up with stat. A link to a folder counts as a folder and a broken link as
        // a file.
        if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
            struct stat st;
            isDir = ::stat((folderText + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (options.directoriesOnly && !isDir)
            continue;
        if (options.filesOnly && isDir)
            continue;
        if (options.skipHidden && name[0] == '.')
            continue;
        if (!options.extension.empty()) {
            size_t dot = wide.rfind(u'.');
            // A name without a dot is compared as a whole, so a file called "wav" passes the
            // extension filter "wav".
            WideString ext = dot == WideString::npos ? wide : wide.substr(dot + 1);
            if (!equalsIgnoringCase(ext, options.extension))
                continue;
        }
        kept.push_back({name, isDir});
    }
    // Directory order is arbitrary here; callers get names in a stable order.
    std::sort(kept.begin(), kept.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    // Paths are added only after the whole folder was read, so a read error leaves result as it
    // was. Earlier contents of result are kept, and folders are marked by a closing separator.
    for (const Entry& e : kept) {
        WideString wide = BrySystem::fromUtf8(e.name);
        result.push_back(folder.getChild(e.isDirectory ? wide + u"/" : wide));
    }
}

void Path::listDirectory(std::vector<Path>& result, const ListOptions& options) const {
    // The pattern holds this path in full, and list splits it off again. Without an extension it
    // is "*.*", which patternMatches also lets match names that have no dot.
    WideString pattern = withTrailingSeparator(fImpl->full) + u"*." +
                         (options.extension.empty() ? WideString(u"*") : options.extension);
    list(result, pattern, options);
}

void Path::createDirectory() const {
    std::string p = sys(fImpl->full);
    // An already existing name counts as success, so calls can be repeated. Only the last
    // component is created; a missing parent is an error.
    int code = withRetries([&] {
        if (::mkdir(p.c_str(), 0777) == 0 || errno == EEXIST)
            return 0;
        return errno;
    });
    if (code != 0)
        fail("Error creating directory", code, *this);
    // Best effort: a folder that keeps its inherited rights is still usable by its creator.
    (void)grantUsersAccess(fImpl->full, false);
}

namespace {
int removeCode(const std::string& p) {
    // Without a closing separator in the path, lstat sees a link itself, so the link is removed
    // and its target stays. rmdir takes only empty folders, so contents are never removed along
    // with one.
    return withRetries([&] {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0)
            return errno;
        int rc = S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
        return rc == 0 ? 0 : errno;
    });
}
}  // namespace

// Reports failure as false, which suits cleanup during another error, where an exception would
// hide the first one.
bool Path::tryRemove() const { return !isEmpty() && removeCode(sys(fImpl->full)) == 0; }

void Path::remove() const {
    int code = isEmpty() ? ENOENT : removeCode(sys(fImpl->full));
    if (code != 0)
        fail("Error deleting file or directory", code, *this);
}

void Path::copyTo(const Path& target) const {
    std::string from = sys(fImpl->full), to = sys(target.toString());
    // Retrying works because a failed copy removes its partial target; left in place, it would
    // make the next exclusive create fail. An existing target gives EEXIST, which is not transient
    // and fails at once.
    int code = withRetries([&] { return copyRegularFile(from, to); });
    if (code != 0)
        fail("Error copying directory", code, *this);
}

void Path::moveTo(const Path& target) const {
    std::string from = sys(fImpl->full), to = sys(stripTrailingSeparators(target.toString()));
    // rename refuses a regular file whose name ends in a separator, so both names lose theirs
    // first.
    std::string fromBare = sys(stripTrailingSeparators(fImpl->full));
    // A plain rename replaces an existing target file in one step. Only EXDEV, meaning two
    // different file systems, leads to the copy below.
    int code = withRetries([&] { return ::rename(fromBare.c_str(), to.c_str()) == 0 ? 0 : errno; });
    if (code == EXDEV) {
        // Another file system: copy beside the target, swap it in, then drop the source.
        std::string folder = to.substr(0, to.rfind('/') + 1);
        // The temporary file lies in the target's folder, so the final rename stays within one
        // file system. The call also overwrites code, so the EXDEV is gone once a name was found.
        std::string temp = createUniqueFile(folder, ".move", code);
        if (code == 0) {
            ::unlink(temp.c_str());
            // The placeholder was removed just before because copyRegularFile creates its target
            // exclusively. A folder cannot be moved this way and ends with EISDIR.
            code = copyRegularFile(from, temp);
            if (code == 0) {
                // The copied data is synced before the rename, so that after a crash the target
                // name does not point to contents that never reached the disk.
                int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    ::fsync(fd);
                    ::close(fd);
                }
                code = ::rename(temp.c_str(), to.c_str()) == 0 ? 0 : errno;
                if (code != 0)
                    ::unlink(temp.c_str());
                else if (::unlink(from.c_str()) != 0)
                    code = errno;
            }
        }
    }
    if (code != 0)
        fail("Error renaming or moving file or directory", code, *this);
    (void)fsyncDirectoryOf(to);
}

int Path::createFileHandle(int openFlags, int mode) const {
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts. The
    // caller owns the result, and mode matters only when a file is created.
    int fd = ::open(sys(fImpl->full).c_str(), openFlags | O_CLOEXEC, mode);
    filewaits::noteCallReturned();
    if (fd < 0)
        fail((openFlags & O_CREAT) ? "Error creating file" : "Error opening file", errno, *this);
    return fd;
}

Path Path::createTempFileBeside() const {
    if (isEmpty())
        fail("Error creating temporary file", EINVAL, Path());
    WideString folder, prefix;
    // For a folder the file goes inside it with no prefix. Otherwise it goes beside this path:
    // "/a/b.txt" gives "/a/b", six random characters and ".tmp". The file exists on return, and
    // removing it is up to the caller.
    if (isDirectory()) {
        folder = withTrailingSeparator(fImpl->full);
    } else {
        folder = fImpl->full.substr(0, fImpl->parentEnd);
        prefix = getBaseName();
    }
    int code = 0;
    std::string name = createUniqueFile(sys(folder), sys(prefix), code);
    if (name.empty())
        fail("Error creating temporary file", code, Path());
    return Path(BrySystem::fromUtf8(name));
}

// ---------------------------------------------------------------------------------------------
// Files

struct ReadOnlyFile::Impl {
    Path path;
    // Owned by this Impl and closed with it; -1 means nothing is open. Code that closes it earlier
    // must set it back to -1, or the number would be closed a second time.
    int fd = -1;
    // write checks this flag, not the mode the descriptor was opened with, which is how a
    // committed file can turn read-only while its descriptor stays open.
    bool writable = false;
    uint64_t openedSize = 0;
    ~Impl() {
        if (fd >= 0)
            ::close(fd);
    }
};

namespace {
int openExisting(const Path& path, int flags, uint64_t* size = nullptr) {
    // Non-blocking, so that a pipe without a writer answers at once; the descriptor itself is
    // checked (a path checked first could be swapped before the open).
    int fd = path.createFileHandle(flags | O_NONBLOCK);
    struct stat st;
    int code = ::fstat(fd, &st) == 0 ? 0 : errno;
    if (code == 0 && !S_ISREG(st.st_mode))
        code = S_ISDIR(st.st_mode) ? EISDIR : kErrorNotRegularFile;
    if (code == 0) {
        // With the type known to be a regular file, the flag used for the open is cleared again,
        // so later reads and writes run in the ordinary blocking mode.
        const int status = ::fcntl(fd, F_GETFL);
        if (status == -1 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == -1)
            code = errno;
    }
    // The descriptor has no owner yet, so it is closed here before the throw. The error was saved
    // in code earlier, as close may change errno.
    if (code != 0) {
        ::close(fd);
        throw Exception("Error opening file", code, path);
    }
    if (size)
        *size = static_cast<uint64_t>(st.st_size);
    return fd;
}
}  // namespace

ReadOnlyFile::ReadOnlyFile() : fImpl(new Impl) {}

ReadOnlyFile::ReadOnlyFile(const Path& path, bool /*allowOthersToWrite*/) : fImpl(new Impl) {
    // Files are not locked against other writers here; the flag only matters elsewhere.
    fImpl->path = path;
    fImpl->fd = openExisting(path, O_RDONLY, &fImpl->openedSize);
}

ReadOnlyFile::~ReadOnlyFile() = default;

const Path& ReadOnlyFile::getPath() const { return fImpl->path; }

// Asks the system at each call, so growth caused by another process shows up.
uint64_t ReadOnlyFile::getSize() const {
    struct stat st;
    if (::fstat(fImpl->fd, &st) != 0)
        fail("Error obtaining size of file", errno, fImpl->path);
    return static_cast<uint64_t>(st.st_size);
}

uint64_t ReadOnlyFile::getSizeWhenOpened() const {
    // A file this object writes changes size under it.
    return fImpl->writable ? getSize() : fImpl->openedSize;
}

void ReadOnlyFile::getSize(uint32_t& high, uint32_t& low) const {
    uint64_t size = getSize();
    high = static_cast<uint32_t>(size >> 32);
    low = static_cast<uint32_t>(size);
}

int32_t ReadOnlyFile::read(uint64_t position, int32_t count, void* destination) const {
    // The system's file offset is signed, so larger positions are refused before the cast could
    // make them negative.
    if (count < 0 || position > static_cast<uint64_t>(INT64_MAX))
        fail("Error reading from file", EINVAL, fImpl->path);
    char* out = static_cast<char*>(destination);
    int32_t done = 0;
    while (done < count) {
        // pread takes its position as an argument and does not move the descriptor's own offset.
        // It may deliver less than asked, so the loop goes on; a result below count therefore
        // means the end of the file.
        ssize_t r = ::pread(fImpl->fd, out + done, static_cast<size_t>(count - done),
                            static_cast<off_t>(position + done));
        filewaits::noteCallReturned();
        if (r < 0) {
            if (errno == EINTR)
                continue;
            fail("Error reading from file", errno, fImpl->path);
        }
        if (r == 0)
            break;
        done += static_cast<int32_t>(r);
    }
    return done;
}

int32_t ReadOnlyFile::read(uint32_t positionHigh, uint32_t positionLow, int32_t count,
                           void* destination) const {
    return read((static_cast<uint64_t>(positionHigh) << 32) | positionLow, count, destination);
}

int32_t ReadOnlyFile::readExactly(uint64_t position, int32_t count, void* destination) const {
    // A file that ends too early is an error here, yet the bytes it did deliver have already been
    // written to destination.
    if (read(position, count, destination) != count)
        fail("Error reading from file", kErrorHandleEOF, fImpl->path);
    return count;
}

int32_t ReadOnlyFile::readExactly(uint32_t positionHigh, uint32_t positionLow, int32_t count,
                                  void* destination) const {
    return readExactly((static_cast<uint64_t>(positionHigh) << 32) | positionLow, count,
                       destination);
}

ReadWriteFile::ReadWriteFile() = default;

ReadWriteFile::ReadWriteFile(const Path& path, bool /*shareRead*/, bool /*shareWrite*/) {
    fImpl->path = path;
    // Opens without O_CREAT, so the file has to exist. writable is set only after the open and its
    // checks have succeeded.
    fImpl->fd = openExisting(path, O_RDWR);
    fImpl->writable = true;
}

ReadWriteFile::~ReadWriteFile() = default;

void ReadWriteFile::write(uint64_t position, int32_t count, const void* source) {
    // Catches a default-constructed object, which has no descriptor, and an ExchangingFile that
    // was already committed.
    if (!fImpl->writable)
        fail("Error writing to file", EBADF, fImpl->path);
    if (count < 0 || position > static_cast<uint64_t>(INT64_MAX))
        fail("Error writing to file", EINVAL, fImpl->path);
    const char* in = static_cast<const char*>(source);
    int32_t done = 0;
    while (done < count) {
        // Writing behind the end makes the file longer. If a later round fails, the parts written
        // before it stay in the file.
        ssize_t w = ::pwrite(fImpl->fd, in + done, static_cast<size_t>(count - done),
                             static_cast<off_t>(position + done));
        if (w < 0) {
            if (errno == EINTR)
                continue;
            fail("Error writing to file", errno, fImpl->path);
        }
        if (w == 0)
            fail("Error writing to file", EIO, fImpl->path);
        done += static_cast<int32_t>(w);
    }
}

void ReadWriteFile::write(uint32_t positionHigh, uint32_t positionLow, int32_t count,
                          const void* source) {
    write((static_cast<uint64_t>(positionHigh) << 32) | positionLow, count, source);
}

ExchangingFile::ExchangingFile(const Path& target) : ExchangingFile(target, Options()) {}

ExchangingFile::ExchangingFile(const Path& target, const Options& options) : fTarget(target) {
    // Lying in the target's own folder, the temporary file is on the same file system, which the
    // rename in commit depends on.
    Path temp = target.createTempFileBeside();
    fImpl->path = temp;
    // The destructor does not run for an object whose constructor threw, so the temporary file has
    // to be removed here.
    try {
        fImpl->fd = temp.createFileHandle(O_RDWR | O_TRUNC);
    } catch (...) {
        temp.tryRemove();
        throw;
    }
    fImpl->writable = true;
    // The mode belongs to the file and not to its name, so it carries over to the target when
    // commit renames it.
    if (options.readOnly) {
        // The open descriptor keeps writing; only later opens see the file read-only.
        struct stat st;
        if (::fstat(fImpl->fd, &st) == 0)
            (void)::fchmod(fImpl->fd, st.st_mode & 07555);
    }
}

ExchangingFile::~ExchangingFile() {
    // A target still being set means that nothing was committed, and the temporary file is
    // dropped. After a commit fTarget is empty, the file stays, and Impl closes the descriptor.
    if (!fTarget.isEmpty()) {
        if (fImpl->fd >= 0) {
            ::close(fImpl->fd);
            fImpl->fd = -1;
        }
        fImpl->path.tryRemove();
    }
}

const Path& ExchangingFile::getTarget() const { return fTarget; }

void ExchangingFile::commit() {
    // Makes a second call do nothing, as the first one cleared the target.
    if (fTarget.isEmpty())
        return;
    // The contents must be on disk before the name changes hands; otherwise a crash could leave
    // the target pointing to missing data in place of the old file.
    if (::fsync(fImpl->fd) != 0)
        fail("Error committing file", errno, fTarget);
    // One rename replaces the target atomically: no moment without a file, and a failure leaves
    // the old one as it was.
    std::string from = sys(fImpl->path.toString()), to = sys(fTarget.toString());
    // When this fails, fTarget is still set, so the caller may commit again, or the destructor
    // clears the temporary file away.
    int code = withRetries([&] { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; });
    if (code != 0)
        fail("Error committing file", code, fTarget);
    (void)fsyncDirectoryOf(to);
    // The descriptor now refers to the committed file; keep it for reading only.
    fImpl->path = fTarget;
    fImpl->writable = false;
    // Comes last because the path above is taken from it. The empty target is the mark of a
    // finished commit that commit and the destructor test.
    fTarget = Path();
}

}  // namespace BryFiles
