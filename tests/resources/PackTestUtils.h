/*
 * Supplies pack tests with predictable content, files on disk and short ways to question a
 * catalog. Members made by file and folder go to the pack builder, the resulting bytes are written
 * through TempDir, and the catalog opened on them is examined with indexOf, nameOf, locationOf and
 * readAll. FileBytes covers the lower level, holding a file and a stream over it for as long as
 * the object lives. Content from pattern can be produced again from the same size and seed, which
 * lets tests compare it or search for it inside a pack.
 */
#pragma once
// Fixtures of the content-pack tests: temporary folders and files, streams over bytes written
// to a file, and name-buffer helpers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "BryFiles.h"
#include "StringUtils.h"
#include "TarnboxWriter.h"
#include "VqException.h"
#include "VqResources.h"
#include "VqTarnboxCatalog.h"
#include "VqTarnboxStreams.h"

namespace packtest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Deterministic, non-repeating content.
inline Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes b(n);
    // Unsigned arithmetic wraps at 32 bits, so the same seed gives the same sequence on every
    // platform.
    uint32_t s = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        // Takes the top byte because the low bits of such a generator repeat quickly: its lowest
        // byte has a period of at most 256.
        b[i] = static_cast<uint8_t>(s >> 24);
    }
    return b;
}

// A folder under /tmp removed with everything in it at destruction.
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/pelmor-packs-XXXXXX";
        const char* made = mkdtemp(templ);
        fPath = made ? made : "/tmp";
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + fPath + "'";
        (void)std::system(command.c_str());
    }
    const std::string& path() const { return fPath; }
    std::string file(const std::string& name) const { return fPath + "/" + name; }
    WideString wide(const std::string& name) const { return utf8ToWideString(file(name).c_str()); }

    // Does not create parent folders, so call mkdir first for a name such as "Samples/kick.wav". A
    // file that cannot be opened marks the test as failed but still returns the path, and the test
    // runs on.
    std::string write(const std::string& name, const Bytes& bytes) const {
        const std::string p = file(name);
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) {
            ADD_FAILURE() << "cannot write " << p;
            return p;
        }
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    void mkdir(const std::string& name) const { ::mkdir(file(name).c_str(), 0755); }

private:
    std::string fPath;
};

// A missing file and an empty one both give no bytes, which callers use to show that nothing was
// written.
inline Bytes readBytes(const std::string& path) {
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    uint8_t chunk[65536];
    size_t n;
    // The last block may be short: 100000 bytes arrive as 65536 and then 34464, and the next read
    // returns 0 and ends the loop.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
    return b;
}

// Bytes in a file, open for reading, with a file stream at the bottom.
class FileBytes {
public:
    explicit FileBytes(const Bytes& bytes) {
        const std::string p = fDir.write("data", bytes);
        fPath = BryFiles::Path(utf8ToWideString(p.c_str()));
        fFile.reset(new BryFiles::ReadOnlyFile(fPath));
        fStream.reset(new cTarnboxFileInputStream(fPath, fFile.get()));
    }
    cTarnboxFileInputStream& stream() { return *fStream; }
    const BryFiles::ReadOnlyFile& file() { return *fFile; }
    const BryFiles::Path& path() const { return fPath; }

private:
    // The order of these members matters. They are destroyed from the last to the first, so the
    // stream goes before the file it was given a pointer to, and the folder goes last.
    TempDir fDir;
    BryFiles::Path fPath;
    std::unique_ptr<BryFiles::ReadOnlyFile> fFile;
    std::unique_ptr<cTarnboxFileInputStream> fStream;
};

// Reads a whole stream sequentially from where it stands.
inline Bytes readAll(iTarnboxInputStream& s) {
    // Sized by what is left, so a stream of 100 bytes standing at 40 gives 60.
    Bytes b(static_cast<size_t>(s.getSize() - s.getPosition()));
    s.read(static_cast<int32_t>(b.size()), b.data());
    return b;
}

inline Bytes readAll(iVqResourceInputStream& s) {
    Bytes b;
    readWholeResource(s, b);
    return b;
}

// What an operation threw: its text, or "" when it did not throw.
template <typename F>
std::string thrownText(F&& f) {
    // Catches only exceptions derived from std::exception; others pass through to the test. One
    // with an empty text looks the same as no exception.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return std::string();
}

inline int32_t indexOf(iVqResourceCatalog& catalog, const std::string& name) {
    // One element longer than the limit passed below, and zero-filled.
    std::vector<int> buffer(kVqResourceNameBufferSize);
    wideStringToIntArray(utf8ToWideString(name.c_str()), kVqResourceNameBufferSize - 1,
                         buffer.data());
    return catalog.findIndex(buffer.data());
}

inline std::string nameOf(iVqResourceCatalog& catalog, int32_t index) {
    std::vector<int> buffer(kVqResourceNameBufferSize);
    catalog.getName(index, buffer.data());
    return wideToUtf8(intArrayToWide(buffer.data()));
}

inline int64_t locationOf(iVqResourceCatalog& catalog, int32_t index) {
    int32_t high = 0, low = 0;
    // Filled with 7 so that the catalog is not handed a buffer that is already zeroed.
    std::vector<int> path(1024, 7);
    catalog.getLocation(index, high, low, 1023, path.data());
    // Both halves pass through uint32_t so that a negative low half does not spread its sign over
    // the upper bits: high 1 and low -1 give 0x1FFFFFFFF.
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) |
                                static_cast<uint32_t>(low));
}

inline tarnbox::sMember file(const std::string& name, const Bytes& content,
                             const std::string& filters = "") {
    tarnbox::sMember m;
    m.name = name;
    m.content = content;
    m.filters = filters;
    // A fixed time, so the member does not depend on when the test runs.
    m.modificationTime = tarnbox::unixToFileTime(1700000000);
    return m;
}

// The children may be folders themselves, which is how tests build packs nested several levels
// deep.
inline tarnbox::sMember folder(const std::string& name, std::vector<tarnbox::sMember> children) {
    tarnbox::sMember m;
    m.name = name;
    m.folder = true;
    m.children = std::move(children);
    m.modificationTime = tarnbox::unixToFileTime(1700000000);
    return m;
}

}  // namespace packtest
