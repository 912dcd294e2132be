/*
 * Writes a pack front to back: a magic number, the stored bytes of the members, then a table of
 * contents followed by its length. A folder member is itself a whole pack nested at that spot.
 * Packs come either from members held in memory or from a directory tree, which is scanned and
 * checked before output begins. File contents go through an encoder into a sink, whose byte
 * position yields offsets and sizes and whose running CRC yields entry checksums. That CRC must be
 * reset before a file's encoder is created and taken after the encoder finishes.
 */
#include "TarnboxWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../../common/Interrupt.h"
#include "StringUtils.h"
#include "VqTarnboxCatalog.h"
#include "VqTarnboxStreams.h"

namespace tarnbox {

namespace {

constexpr size_t kChunk = 1 << 20;

// Little-endian whatever the host: 0x01020304 is appended as 04 03 02 01.
void put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put64(std::vector<uint8_t>& b, int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    put32(b, static_cast<uint32_t>(u & 0xFFFFFFFFu));  // low word first
    put32(b, static_cast<uint32_t>(u >> 32));
}

class cSink {
public:
    virtual ~cSink() = default;
    void write(const uint8_t* data, size_t n) {
        fCrc = crc32Update(data, data + n, fCrc);
        put(data, n);
    }
    int64_t position() const { return fPosition; }
    // The CRC-32 of the bytes written since the last call.
    uint32_t takeCrc() {
        const uint32_t crc = fCrc;
        fCrc = 0;
        return crc;
    }

protected:
    // Must advance fPosition by n itself, because write() updates only the CRC.
    virtual void put(const uint8_t* data, size_t n) = 0;

    int64_t fPosition = 0;
    uint32_t fCrc = 0;
};

class cMemorySink : public cSink {
public:
    explicit cMemorySink(std::vector<uint8_t>& out) : fOut(out) {}

protected:
    void put(const uint8_t* data, size_t n) override {
        fOut.insert(fOut.end(), data, data + n);
        fPosition += static_cast<int64_t>(n);
    }

private:
    std::vector<uint8_t>& fOut;
};

// Buffers output for a descriptor it does not own. There is no flush on destruction, so the owner
// has to call flush() after the last write or lose the tail.
class cFileSink : public cSink {
public:
    cFileSink(int fd, const std::string& name) : fFd(fd), fName(name) { fBuffer.reserve(kChunk); }
    void flush() {
        size_t done = 0;
        // write() may accept only part of the buffer, so the loop resumes at done. A zero return
        // counts as failure, which keeps the loop from spinning.
        while (done < fBuffer.size()) {
            const ssize_t w = ::write(fFd, fBuffer.data() + done, fBuffer.size() - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                throw std::runtime_error(fName + ": cannot write: " + std::strerror(errno));
            done += static_cast<size_t>(w);
        }
        fBuffer.clear();
    }

protected:
    void put(const uint8_t* data, size_t n) override {
        fPosition += static_cast<int64_t>(n);
        while (n > 0) {
            // The buffer is emptied as soon as it fills, so there is room for at least one byte
            // here. With 10 bytes of room and n = 25, 10 are copied, the buffer is flushed and 15
            // start the next one.
            const size_t k = std::min(n, kChunk - fBuffer.size());
            fBuffer.insert(fBuffer.end(), data, data + k);
            data += k;
            n -= k;
            if (fBuffer.size() == kChunk)
                flush();
        }
    }

private:
    int fFd;
    std::string fName;
    std::vector<uint8_t> fBuffer;
};

// Runs bytes through the filters of a filter string in order and on into a sink.
class cEncoder {
public:
    // The filter string and its NUL go straight to the sink, unfiltered, but they count towards
    // the sink's position and CRC.
    cEncoder(const std::string& filters, cSink& sink) : fSink(sink) {
        for (char c : filters)
            fStages.push_back(Stage{c, 0, cTarnboxXOrInputStream::kSeed});
        const uint8_t nul = 0;
        fSink.write(reinterpret_cast<const uint8_t*>(filters.data()), filters.size());
        fSink.write(&nul, 1);
    }

    // May be called repeatedly: each stage keeps its CRC or XOR state between calls, so the chunk
    // sizes do not affect the output.
    void push(const uint8_t* data, size_t n) { pushFrom(0, data, n); }

    // Call once, after the last push. Each CRC trailer passes through the later stages only: with
    // "Cx" the CRC of the plain content is itself XORed, and with "CC" the second CRC also covers
    // the first trailer.
    void finish() {
        for (size_t k = 0; k < fStages.size(); ++k) {
            if (fStages[k].kind == 'x')
                continue;
            const uint32_t crc = fStages[k].crc;
            const uint8_t trailer[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                                        uint8_t(crc >> 24)};
            pushFrom(k + 1, trailer, 4);
        }
    }

private:
    struct Stage {
        char kind;
        uint32_t crc;
        uint32_t state;
    };

    // Works on a copy because 'x' changes bytes in place. Kinds other than 'x' leave the bytes
    // alone and just update their CRC, so 'C' and 'c' encode alike.
    void pushFrom(size_t first, const uint8_t* data, size_t n) {
        fScratch.assign(data, data + n);
        uint8_t* bytes = fScratch.data();
        for (size_t k = first; k < fStages.size(); ++k) {
            Stage& s = fStages[k];
            if (s.kind == 'x') {
                uint32_t state = s.state;
                for (size_t i = 0; i < n; ++i) {
                    // The state steps before use, so the first byte is XORed with the top byte of
                    // step(kSeed), not of kSeed.
                    state = cTarnboxXOrInputStream::step(state);
                    bytes[i] ^= static_cast<uint8_t>(state >> 24);
                }
                s.state = state;
            } else {
                s.crc = crc32Update(bytes, bytes + n, s.crc);
            }
        }
        fSink.write(bytes, n);
    }

    cSink& fSink;
    std::vector<Stage> fStages;
    std::vector<uint8_t> fScratch;
};

// The offset counts from the start of the pack holding the entry. Size and CRC describe stored
// bytes, including filter string and trailers, not the original content.
struct sEntry {
    int64_t offset = 0;
    int64_t size = 0;
    int32_t attributes = 0;
    int64_t modificationTime = 0;
    std::string name;
    bool hasCrc = false;
    uint32_t crc = 0;
};

// A record is 56 fixed bytes plus the name, zero-padded to a multiple of four: a 5-byte name gives
// 61, padded to 64. The length field holds the unpadded UTF-8 byte count.
void writeToc(cSink& sink, const std::vector<sEntry>& entries, const std::string& tocFilters) {
    std::vector<uint8_t> toc;
    for (const sEntry& e : entries) {
        put64(toc, e.offset);
        put64(toc, e.size);
        put32(toc, static_cast<uint32_t>(e.attributes));
        put32(toc, e.hasCrc ? e.crc : 0);
        // The mark tells a real CRC that happens to be 0 from an entry without one.
        put32(toc, e.hasCrc ? static_cast<uint32_t>(kEntryCrcMark) : 0);
        put64(toc, 0);
        put64(toc, e.modificationTime);
        put64(toc, 0);
        put32(toc, static_cast<uint32_t>(e.name.size()));
        toc.insert(toc.end(), e.name.begin(), e.name.end());
        while (toc.size() % 4)
            toc.push_back(0);
    }
    // The size limit and the length written below apply to the encoded table, filter string and
    // NUL included. With table filter "C" an empty pack is 4 bytes of magic, 6 of table and 4 of
    // length.
    const std::vector<uint8_t> stored = encodeComposite(tocFilters, toc);
    if (stored.size() > static_cast<size_t>(kTarnboxMaxTocSize))
        throw std::runtime_error("too many members: the table of contents exceeds " +
                                 std::to_string(kTarnboxMaxTocSize) + " bytes");
    sink.write(stored.data(), stored.size());
    std::vector<uint8_t> length;
    put32(length, static_cast<uint32_t>(stored.size()));
    sink.write(length.data(), length.size());
}

void writeMagic(cSink& sink) {
    std::vector<uint8_t> magic;
    put32(magic, static_cast<uint32_t>(kTarnboxMagic));
    sink.write(magic.data(), magic.size());
}

void writeMemoryPack(cSink& sink, const std::vector<sMember>& members, const std::string& tocFilters) {
    // Offsets are taken relative to this base, so a nested pack reads the same as a standalone
    // one.
    const int64_t base = sink.position();
    writeMagic(sink);
    std::vector<sEntry> entries;
    for (const sMember& m : members) {
        sEntry e;
        e.name = m.name;
        e.modificationTime = m.modificationTime;
        // A negative attribute value means "use the default for this kind of member".
        e.attributes = m.attributes >= 0 ? m.attributes : (m.folder ? kTarnboxFolderAttribute : 0);
        e.offset = sink.position() - base;
        if (m.folder) {
            writeMemoryPack(sink, m.children, tocFilters);
        } else {
            // Drops the CRC gathered from the magic, earlier members or nested packs. It has to
            // precede the encoder, whose constructor already writes.
            sink.takeCrc();
            cEncoder encoder(m.filters, sink);
            encoder.push(m.content.data(), m.content.size());
            encoder.finish();
            e.hasCrc = m.entryCrc;
            e.crc = sink.takeCrc();
        }
        // A first member of 3 bytes with filter "C" starts at offset 4 and takes 2 + 3 + 4 = 9
        // bytes, so the next starts at 13.
        e.size = sink.position() - base - e.offset;
        entries.push_back(std::move(e));
    }
    writeToc(sink, entries, tocFilters);
}

// ---- Folder walk ----

struct sNode {
    std::string name;   // UTF-8
    WideString wide;
    std::string path;   // full path
    // Path below the packed folder, joined with '/' and empty for the root; filter rules match
    // against it.
    std::string relative;
    bool folder = false;
    // Size seen by the scan; writeFile later reads exactly this many bytes.
    int64_t size = 0;
    int64_t modificationTime = 0;
    std::vector<sNode> children;
};

// Always throws, so callers carry on without a return after it.
void failFile(const std::string& path, const std::string& why) {
    throw std::runtime_error(path + ": " + why);
}

// Fills node.children recursively and adds regular file sizes to total for progress. The root has
// depth 0, so folders up to depth 64 are accepted.
void scanFolder(sNode& node, int64_t& total, int depth) {
    if (depth > 64)
        failFile(node.path, "folders nested too deeply");
    DIR* dir = ::opendir(node.path.c_str());
    if (!dir)
        failFile(node.path, std::string("cannot list folder: ") + std::strerror(errno));
    // Closes the directory on the throwing paths too. Parents stay open during recursion, one
    // descriptor per level.
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        sNode child;
        child.name = name;
        child.path = node.path + "/" + name;
        child.relative = node.relative.empty() ? name : node.relative + "/" + name;
        // Comes before the conversion below, so only valid UTF-8 up to U+FFFF reaches it.
        const std::string why = checkMemberName(name);
        if (!why.empty())
            failFile(child.path, why);
        child.wide = utf8ToWideString(name.c_str());
        struct stat st;
        // lstat does not follow symbolic links, so a link ends up in the last branch and is
        // refused.
        if (::lstat(child.path.c_str(), &st) != 0)
            failFile(child.path, std::string("cannot examine: ") + std::strerror(errno));
        child.modificationTime = unixToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (S_ISDIR(st.st_mode)) {
            child.folder = true;
            scanFolder(child, total, depth + 1);
        } else if (S_ISREG(st.st_mode)) {
            child.size = st.st_size;
            total += st.st_size;
        } else {
            failFile(child.path, "not a regular file or folder");
        }
        node.children.push_back(std::move(child));
    }
    // readdir gives no useful order. Sorting puts names that are equal apart from case side by
    // side, which the neighbour check below depends on.
    std::sort(node.children.begin(), node.children.end(), [](const sNode& a, const sNode& b) {
        return compareNoCaseWide(a.wide, b.wide) < 0;
    });
    for (size_t i = 1; i < node.children.size(); ++i)
        if (compareNoCaseWide(node.children[i - 1].wide, node.children[i].wide) == 0)
            failFile(node.children[i].path,
                     "name differs from \"" + node.children[i - 1].name + "\" only in case");
}

// Streams a scanned tree in the same layout as writeMemoryPack. It keeps references to the sink
// and options, which must outlive it.
class cFolderWriter {
public:
    cFolderWriter(cSink& sink, const sFolderOptions& options, int64_t total)
        : fSink(sink), fOptions(options), fTotal(total), fBuffer(kChunk) {}

    void writePack(const sNode& folder) {
        const int64_t base = fSink.position();
        writeMagic(fSink);
        std::vector<sEntry> entries;
        for (const sNode& child : folder.children) {
            sEntry e;
            e.name = child.name;
            e.modificationTime = child.modificationTime;
            e.attributes = child.folder ? kTarnboxFolderAttribute : 0;
            e.offset = fSink.position() - base;
            if (child.folder) {
                writePack(child);
            } else {
                fSink.takeCrc();
                writeFile(child);
                e.hasCrc = true;
                e.crc = fSink.takeCrc();
            }
            e.size = fSink.position() - base - e.offset;
            entries.push_back(std::move(e));
        }
        writeToc(fSink, entries, fOptions.tocFilters);
    }

private:
    // The first matching rule wins, and an empty pattern matches everything, so rules after it are
    // not reached. With flags 0, '*' also matches '/': "*.txt" covers "docs/a.txt". Without a
    // match the file is stored unfiltered.
    std::string filtersFor(const std::string& relative) const {
        for (const auto& rule : fOptions.rules)
            if (rule.first.empty() || ::fnmatch(rule.first.c_str(), relative.c_str(), 0) == 0)
                return rule.second;
        return std::string();
    }

    void writeFile(const sNode& file) {
        // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after the
        // scan.
        const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            failFile(file.path, std::string("cannot open: ") + std::strerror(errno));
        std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
            ::close(*f);
            delete f;
        });
        cEncoder encoder(filtersFor(file.relative), fSink);
        // Reading stops at the scanned size, so bytes appended since are left out, while a file
        // that became shorter is an error. An empty file skips the loop but still gets its filter
        // string and trailers.
        int64_t left = file.size;
        while (left > 0) {
            const ssize_t r = ::read(fd, fBuffer.data(), static_cast<size_t>(std::min<int64_t>(left, kChunk)));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                failFile(file.path, std::string("cannot read: ") + std::strerror(errno));
            if (r == 0)
                failFile(file.path, "file shrank while being packed");
            encoder.push(fBuffer.data(), static_cast<size_t>(r));
            left -= r;
            fDone += r;
            if (fOptions.progress)
                fOptions.progress(fDone, fTotal);
        }
        encoder.finish();
    }

    cSink& fSink;
    const sFolderOptions& fOptions;
    int64_t fTotal;
    // Runs across all files of the tree, to be compared with fTotal.
    int64_t fDone = 0;
    std::vector<uint8_t> fBuffer;
};

}  // namespace

// Returns an empty string when the filters are acceptable, otherwise the reason. An empty filter
// string passes.
std::string checkFilterString(const std::string& filters) {
    if (filters.size() > static_cast<size_t>(cTarnboxCompositeInputStream::kMaxFilterLength))
        return "filter string longer than 16 characters";
    for (char c : filters)
        if (c != 'C' && c != 'c' && c != 'x')
            return std::string("unknown filter '") + c + "' (use C, c or x)";
    return std::string();
}

// Returns the reason for refusal, or an empty string. Both separators are refused on every
// platform, so a name stays a single path component.
std::string checkMemberName(const WideString& name) {
    if (name.empty())
        return "empty member name";
    if (name.size() > 511)
        return "member name longer than 511 characters";
    if (name == u"." || name == u"..")
        return "member name \"" + wideToUtf8(name) + "\" would leave the folder";
    for (WideChar c : name) {
        if (c == u'/' || c == u'\\')
            return "member name \"" + wideToUtf8(name) + "\" holds a path separator";
        if (c == 0)
            return "member name holds a NUL";
    }
    return std::string();
}

std::string checkMemberName(const std::string& utf8Name) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(utf8Name.data());
    const uint8_t* end = p + utf8Name.size();
    WideString wide;
    while (p < end) {
        uint32_t cp = 0;
        const int n = decodeUtf8Sequence(p, end, cp);
        if (n == 0)
            return "member name is not valid UTF-8";
        // Each code point becomes one 16-bit unit; larger ones would be cut off by the cast below.
        if (cp > 0xFFFF)
            return "member name holds a character above U+FFFF";
        wide.push_back(static_cast<WideChar>(cp));
        p += n;
    }
    return checkMemberName(wide);
}

std::vector<uint8_t> encodeComposite(const std::string& filters, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out;
    cMemorySink sink(out);
    cEncoder encoder(filters, sink);
    encoder.push(content.data(), content.size());
    encoder.finish();
    return out;
}

// Converts to 100-nanosecond ticks counted from 1601, the Windows FILETIME origin. One second and
// 250 ns give 116444736010000002; the remaining 50 ns are dropped.
int64_t unixToFileTime(int64_t seconds, int64_t nanoseconds) {
    return (seconds + 11644473600LL) * 10000000LL + nanoseconds / 100;
}

std::vector<uint8_t> buildPack(const std::vector<sMember>& members, const std::string& tocFilters) {
    std::vector<uint8_t> out;
    cMemorySink sink(out);
    writeMemoryPack(sink, members, tocFilters);
    return out;
}

// Filters and the whole tree are checked before the output is created, so a bad name or filter
// leaves an existing pack untouched.
void writePackFromFolder(const std::string& outPath, const std::string& folder,
                         const sFolderOptions& options) {
    std::string why = checkFilterString(options.tocFilters);
    for (const auto& rule : options.rules)
        if (why.empty())
            why = checkFilterString(rule.second);
    if (!why.empty())
        throw std::runtime_error(why);
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        failFile(folder, "not a folder");
    sNode root;
    root.path = folder;
    int64_t total = 0;
    scanFolder(root, total, 0);

    // Sits beside the target so that rename stays within one file system and replaces an old pack
    // in one step.
    std::string side = outPath + ".partXXXXXX";
    // Held from before the file exists until its path is registered. Registration has to follow
    // mkstemp, which writes the final name into side.
    toolsignals::cHold hold;
    const int fd = ::mkstemp(&side[0]);
    if (fd < 0)
        failFile(outPath, std::string("cannot create: ") + std::strerror(errno));
    const toolsignals::cPartialPath registered(side);
    hold.release();
    bool open = true;
    try {
        cFileSink sink(fd, outPath);
        cFolderWriter writer(sink, options, total);
        writer.writePack(root);
        // Pushes out the last partial chunk, which fsync could not reach while it sits in the
        // sink's buffer.
        sink.flush();
        // mkstemp creates the file with owner-only access, hence the chmod. Syncing before the
        // rename keeps the final name from pointing at data not yet on disk.
        if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)
            failFile(outPath, std::string("cannot write: ") + std::strerror(errno));
        // Cleared before close, since a descriptor must not be closed again even if close reports
        // an error.
        open = false;
        if (::close(fd) != 0)
            failFile(outPath, std::string("cannot write: ") + std::strerror(errno));
        if (::rename(side.c_str(), outPath.c_str()) != 0)
            failFile(outPath, std::string("cannot create: ") + std::strerror(errno));
    } catch (...) {
        if (open)
            ::close(fd);
        ::unlink(side.c_str());
        throw;
    }
}

}  // namespace tarnbox
