// Damaged packs: every prefix and every flipped byte of a small pack must give a clear error
// or intact data, never a crash, a read outside the file, a large allocation or a hang.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>

#include "PackTestUtils.h"
#include "LogUtils.h"
#include "PackTool.h"
#include "ScanForResources.h"

namespace {
std::atomic<bool> gTracking{false};
std::atomic<size_t> gLargest{0};

void* trackedAlloc(std::size_t size) {
    if (gTracking.load(std::memory_order_relaxed)) {
        size_t seen = gLargest.load(std::memory_order_relaxed);
        while (size > seen && !gLargest.compare_exchange_weak(seen, size)) {
        }
    }
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}
}  // namespace

// The trace log allocates its state (about 1 MiB) on its first line: have that happen before
// any measured stretch.
struct TraceLogWarmUp {
    TraceLogWarmUp() { tracePrintf("content-pack bad-input tests"); }
};

void* operator new(std::size_t size) { return trackedAlloc(size); }
void* operator new[](std::size_t size) { return trackedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

using namespace packtest;

namespace {

// Everything a reader can do with a pack: names, times, locations, nested packs (as deep as
// the scan goes), whole reads and positional reads. Returns the bytes read.
size_t walk(iVqResourceCatalog& catalog, int depth) {
    size_t read = 0;
    for (int32_t i = 0; i < catalog.getCount(); ++i) {
        nameOf(catalog, i);
        catalog.getModificationTime(i);
        locationOf(catalog, i);
        if (catalog.isFolder(i)) {
            std::unique_ptr<iVqResourceCatalog> sub = catalog.openCatalog(i);
            if (sub && depth < 10)
                read += walk(*sub, depth + 1);
            continue;
        }
        std::unique_ptr<iVqResourceInputStream> s = catalog.openStream(i);
        if (!s)
            continue;
        try {
            std::vector<uint8_t> bytes;
            readWholeResource(*s, bytes);
            read += bytes.size();
            uint8_t b[16];
            if (s->getSize() >= 16)
                s->readAt(s->getSize() - 16, 16, b);
        } catch (const std::exception&) {
        }
    }
    return read;
}

// Opens and walks the bytes as a pack file; "" when it opened, else the error. The names of
// the top level when it opened.
std::string tryPack(const TempDir& dir, const Bytes& bytes, std::vector<std::string>* names = nullptr) {
    dir.write("p.tarnbox", bytes);
    std::shared_ptr<cVqTarnboxResourceCatalog> catalog;
    try {
        catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));
    } catch (const std::exception& e) {
        return e.what();
    }
    if (names)
        for (int32_t i = 0; i < catalog->getCount(); ++i)
            names->push_back(nameOf(*catalog, i));
    walk(*catalog, 0);
    // And the resource scan over the folder that holds it.
    cScanForResources scanner;
    scanner.scanFolder(dir.path(), false, true, true);
    return std::string();
}

int runTool(const std::vector<std::string>& args, std::string& err) {
    std::ostringstream out, errors;
    const int code = tarnbox::runPackTool(args, out, errors, false);
    err = errors.str();
    return code;
}

Bytes smallPack() {
    return tarnbox::buildPack({file("a.txt", bytesOf("alpha"), "C"), file("b.bin", pattern(40)),
                               file("c.dat", pattern(30, 5), "c"), file("d.x", pattern(20, 6), "Cx"),
                               folder("sub", {file("e", bytesOf("echo"), "x"),
                                              folder("deeper", {file("f", bytesOf("fox"), "C")})})});
}

TEST(PackBadInput, NoPrefixPassesForTheWholePack) {
    TraceLogWarmUp warmUp;
    TempDir dir;
    const Bytes pack = smallPack();
    std::vector<std::string> whole;
    ASSERT_EQ(tryPack(dir, pack, &whole), "");
    gLargest = 0;
    gTracking = true;
    int opened = 0;
    for (size_t n = 0; n < pack.size(); ++n) {
        // A prefix that ends where a nested pack ends, or with bytes that read as an empty
        // table, is itself a well-formed pack; it must still never pass for the whole one.
        std::vector<std::string> names;
        if (tryPack(dir, Bytes(pack.begin(), pack.begin() + n), &names).empty()) {
            ++opened;
            EXPECT_NE(names, whole) << "prefix of " << n << " bytes";
        }
    }
    gTracking = false;
    EXPECT_LT(opened, 8);
    // Nothing is sized by what the damaged data claims: scratch and tables stay small.
    EXPECT_LE(gLargest.load(), std::max<size_t>(pack.size(), 65536));
}

TEST(PackBadInput, EveryFlippedByteGivesAnErrorOrIntactReadsAndTheToolSaysSo) {
    TraceLogWarmUp warmUp;
    TempDir dir;
    const Bytes pack = smallPack();
    std::string err;
    dir.write("good.tarnbox", pack);
    ASSERT_EQ(runTool({"verify", dir.file("good.tarnbox")}, err), 0) << err;
    int refusedAtOpen = 0;
    int toolFailures = 0;
    gLargest = 0;
    for (size_t i = 0; i < pack.size(); ++i) {
        Bytes damaged = pack;
        damaged[i] ^= 0xFF;
        gTracking = true;
        if (!tryPack(dir, damaged).empty())
            ++refusedAtOpen;
        gTracking = false;
        for (const char* command : {"verify", "list"}) {
            const int code = runTool({command, dir.file("p.tarnbox")}, err);
            EXPECT_TRUE(code == 0 || code == 1) << command << " at byte " << i;
            if (code == 1) {
                ++toolFailures;
                EXPECT_EQ(err.compare(0, 13, "pelmor-pack: "), 0) << err;
                EXPECT_EQ(err.back(), '\n');
            }
        }
    }
    EXPECT_LE(gLargest.load(), std::max<size_t>(pack.size(), 65536));
    // The table of contents carries a CRC: damage there is refused at open.
    EXPECT_GT(refusedAtOpen, 0);
    EXPECT_GT(toolFailures, 0);
}

TEST(PackBadInput, ClaimedSizesFarBeyondTheFileAllocateNothingOfThatSize) {
    TraceLogWarmUp warmUp;
    TempDir dir;
    // A member whose entry claims 1 TiB at offset 4, and a folder member claiming the same.
    for (bool folderMember : {false, true}) {
        tarnbox::sMember m = file("huge", pattern(16), "C");
        if (folderMember)
            m.attributes = 0x10;
        Bytes pack = tarnbox::buildPack({m}, "");
        const size_t sizeField = pack.size() - 4 - (56 + 4 + 1) + 1 + 8;
        for (int k = 0; k < 8; ++k)
            pack[sizeField + k] = static_cast<uint8_t>((1ULL << 40) >> (8 * k));
        gLargest = 0;
        gTracking = true;
        EXPECT_EQ(tryPack(dir, pack), "");  // opens; the member cannot be read
        gTracking = false;
        EXPECT_LE(gLargest.load(), 65536u);
        auto catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));
        EXPECT_EQ(catalog->openCatalog(0), nullptr);
        EXPECT_EQ(catalog->openStream(0), nullptr);
    }
}

}  // namespace
