// Packs whose member ranges no writer gives (covering their own pack, past its end, shared by
// siblings) and trees larger than a walk may take: members outside their pack are refused,
// and the resource scan over any of them ends with what it found and a trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "PackTestUtils.h"
#include "ScanForResources.h"
#include "TraceLines.h"
#include "resources/HostilePacks.h"

using namespace packtest;
using hostilepacks::rawPack;
using hostilepacks::rawPackSize;
using hostilepacks::sRawEntry;

namespace {

// Trace lines holding a text, with verbose tracing on while alive.
class TraceLines : public cTraceLines {
public:
    TraceLines() : cTraceLines(true) {}
    int count(const std::string& text) {
        int n = 0;
        for (const std::string& line : lines())
            n += line.find(text) != std::string::npos;
        return n;
    }
};

class Recorder : public iScanForResourcesAction {
public:
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef&) override {
        seen.push_back(folder + name);
    }
    std::vector<std::string> seen;
};

std::vector<std::string> scanFolder(const TempDir& dir,
                                    const sResourceScanBudget& budget = sResourceScanBudget(),
                                    iCatalogOpener* opener = nullptr) {
    Recorder recorder;
    cScanForResources scanner;
    scanner.setBudget(budget);
    scanner.setCatalogOpener(opener);
    scanner.addAction(&recorder, nullptr);
    scanner.scanFolder(dir.path(), false, true, true);
    return recorder.seen;
}

// A good member "good.txt" ("fine") beside members whose ranges are checked.
struct RangeCase {
    const char* what;
    int64_t offset;
    int64_t size;  // -1: the whole pack
    bool folder;
};

TEST(HostilePacks, MembersOutsideTheirPackAreRefusedAndTheRestStillReads) {
    const Bytes good = {0, 'f', 'i', 'n', 'e'};
    const Bytes nested = rawPack(good, {{4, 5, false, "inner.txt"}});
    Bytes data = good;
    data.insert(data.end(), nested.begin(), nested.end());
    const int64_t nestedAt = 4 + static_cast<int64_t>(good.size());
    const RangeCase cases[] = {
        {"file covering the pack", 0, -1, false},
        {"folder covering the pack", 0, -1, true},
        {"file over the magic", 0, 5, false},
        {"folder from the magic on", 2, nestedAt - 2 + static_cast<int64_t>(nested.size()), true},
        {"file into the table", 4, static_cast<int64_t>(data.size()) + 1, false},
        {"folder into the table", nestedAt, static_cast<int64_t>(nested.size()) + 1, true},
        {"file starting in the table", static_cast<int64_t>(data.size()) + 4, 1, false},
        {"negative offset", -8, 5, false},
        {"negative size", 4, -1, false},
        {"offset and size overflowing", 4, INT64_MAX, false},
        {"offset far beyond", INT64_MAX - 2, 1, true},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t nestedSize = static_cast<int64_t>(nested.size());
        std::vector<sRawEntry> entries = {{4, 5, false, "good.txt"},
                                          {nestedAt, nestedSize, true, "sub"},
                                          {c.offset, c.size, c.folder, "bad"}};
        if (c.size < 0)
            entries.back().size = rawPackSize(data.size(), entries);
        TempDir dir;
        dir.write("p.tarnbox", rawPack(data, entries));
        TraceLines trace;
        auto catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));
        const int32_t bad = indexOf(*catalog, "bad");
        ASSERT_GE(bad, 0);
        EXPECT_EQ(catalog->openCatalog(bad), nullptr);
        EXPECT_EQ(catalog->openStream(bad), nullptr);
        EXPECT_GE(trace.count("Refused pack member bad"), 2);
        // The pack reader refuses it the same way.
        EXPECT_EQ(thrownText([&] {
                      cTarnboxCatalog plain(catalog->getTarnboxCatalog().getSource());
                      std::unique_ptr<cTarnboxPartialInputStream> w(plain.openEntryWindow(
                          plain.findIndex(utf8ToWideString("bad"))));
                  }),
                  "Invalid format (member outside its pack)");
        auto stream = catalog->openStream(indexOf(*catalog, "good.txt"));
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(readAll(*stream), bytesOf("fine"));
        auto sub = catalog->openCatalog(indexOf(*catalog, "sub"));
        ASSERT_NE(sub, nullptr);
        auto inner = sub->openStream(indexOf(*sub, "inner.txt"));
        ASSERT_NE(inner, nullptr);
        EXPECT_EQ(readAll(*inner), bytesOf("fine"));
    }
}

TEST(HostilePacks, AMemberOfANestedPackMayNotReachIntoItsParent) {
    // The nested pack's member starts inside it but runs on over the parent's bytes after it.
    const Bytes nested = rawPack({0, 'a'}, {{4, 64, false, "long.txt"}, {4, 2, false, "a.txt"}});
    Bytes data = nested;
    data.insert(data.end(), 64, 'p');
    TempDir dir;
    dir.write("p.tarnbox", rawPack(data, {{4, static_cast<int64_t>(nested.size()), true, "sub"}}));
    auto catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));
    auto sub = catalog->openCatalog(indexOf(*catalog, "sub"));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->openStream(indexOf(*sub, "long.txt")), nullptr);
    auto a = sub->openStream(indexOf(*sub, "a.txt"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(readAll(*a), bytesOf("a"));
}

// Folders that each open the pack itself again: 4^10 catalogs for 249 bytes, 8^10 for 489.
TEST(HostilePacks, ScanOfSelfCoveringPacksEndsWithTheMembersRefused) {
    for (int folders : {4, 8}) {
        const Bytes pack = hostilepacks::selfCoveringPack(folders);
        SCOPED_TRACE(pack.size());
        TempDir dir;
        dir.write("p.tarnbox", pack);
        dir.write("kick.txt", bytesOf("kick"));
        TraceLines trace;
        const std::vector<std::string> seen = scanFolder(dir);
        EXPECT_EQ(seen, (std::vector<std::string>{"kick.txt", "p.tarnbox", "p.tarnbox/"}));
        EXPECT_EQ(trace.count("Refused pack member"), folders);
    }
}

// Every level's folders share one range, each inside its pack: a well-formed tree of 4^10
// catalogs in 2.5 KB. The walk stops at its limit, keeps what it found and says so; plain
// folders are walked before packs, so the content beside the pack is all there.
TEST(HostilePacks, ScanOfFoldersSharingTheirBytesStopsAtTheWalkLimit) {
    TempDir dir;
    dir.write("p.tarnbox", hostilepacks::sharedRangePack(4, 10));
    dir.mkdir("zkit");
    dir.write("zkit/snare.wav", bytesOf("snare"));
    TraceLines trace;
    const std::vector<std::string> seen = scanFolder(dir);
    EXPECT_EQ(trace.count("stopped at its limit of catalogs"), 1);
    const sResourceScanBudget budget;
    EXPECT_GE(static_cast<int64_t>(seen.size()), budget.catalogs / 2);
    EXPECT_LE(static_cast<int64_t>(seen.size()), budget.catalogs * 5);
    EXPECT_EQ(seen.front(), "p.tarnbox");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "zkit/snare.wav"), 1);
}

// A large but ordinary tree on disk and a pack with a large table under small limits.
TEST(ScanBudget, AWellFormedTreeLargerThanTheLimitsStopsWithATrace) {
    TempDir dir;
    for (int f = 0; f < 12; ++f) {
        const std::string folder = "kit" + std::to_string(f);
        dir.mkdir(folder);
        for (int i = 0; i < 10; ++i)
            dir.write(folder + "/s" + std::to_string(i) + ".wav", bytesOf("x"));
    }
    std::vector<tarnbox::sMember> members;
    for (int i = 0; i < 40; ++i)
        members.push_back(file("member" + std::to_string(i) + ".wav", bytesOf("y")));
    dir.write("z.tarnbox", tarnbox::buildPack(members));
    const size_t whole = 12 + 120 + 1 + 1 + 40;
    {
        TraceLines trace;
        EXPECT_EQ(scanFolder(dir).size(), whole);
        EXPECT_EQ(trace.count("stopped at its limit"), 0);
    }
    struct {
        const char* limit;
        sResourceScanBudget budget;
        size_t atMost;
    } cases[] = {
        {"catalogs", {5, 1000000, 1 << 20}, 13 + 4 * 11},
        {"entries", {1000, 60, 1 << 20}, 60},
        {"tables of contents", {1000, 1000000, 1000}, whole - 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        TraceLines trace;
        const std::vector<std::string> seen = scanFolder(dir, c.budget);
        EXPECT_LE(seen.size(), c.atMost);
        EXPECT_GT(seen.size(), 0u);
        EXPECT_EQ(trace.count(std::string("stopped at its limit of ") + c.limit), 1);
    }
}

// Opens up to three sub-catalogs at once, each on a thread of its own.
class ThreeAtOnce : public iCatalogOpener {
public:
    size_t openTogether() override { return 3; }
    void open(const std::shared_ptr<iVqResourceCatalog>& catalog, const std::vector<int32_t>& indices,
              std::vector<std::shared_ptr<iVqResourceCatalog>>& opened) override {
        opened.assign(indices.size(), nullptr);
        std::vector<std::thread> threads;
        for (size_t k = 0; k < indices.size(); ++k)
            threads.emplace_back([&, k] { opened[k] = catalog->openCatalog(indices[k]); });
        for (std::thread& t : threads)
            t.join();
        most = std::max(most, indices.size());
    }
    size_t most = 0;
};

// Sub-catalogs opened ahead, several at once, give the walk of one at a time, stopped where it
// stops at each limit.
TEST(ScanBudget, AWalkWhoseSubCatalogsOpenSeveralAtOnceIsTheSameAndStopsAtTheSameLimit) {
    TempDir dir;
    for (int f = 0; f < 7; ++f) {
        const std::string folder = "kit" + std::to_string(f);
        dir.mkdir(folder);
        dir.mkdir(folder + "/deep");
        for (int i = 0; i < 6; ++i)
            dir.write(folder + "/s" + std::to_string(i) + ".wav", bytesOf("x"));
        dir.write(folder + "/deep/d.wav", bytesOf("d"));
    }
    std::vector<tarnbox::sMember> members;
    for (int i = 0; i < 20; ++i)
        members.push_back(file("member" + std::to_string(i) + ".wav", bytesOf("y")));
    dir.write("y.tarnbox", tarnbox::buildPack(members));
    dir.write("z.tarnbox", tarnbox::buildPack(members));
    dir.write("zz.tarnbox", hostilepacks::sharedRangePack(3, 4));
    struct {
        const char* limit;
        sResourceScanBudget budget;
    } cases[] = {
        {"none", {}},
        {"catalogs", {6, 1000000, 1 << 20}},
        {"entries", {1000, 40, 1 << 20}},
        {"tables of contents", {1000, 1000000, 1500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        ThreeAtOnce opener;
        const std::vector<std::string> alone = scanFolder(dir, c.budget);
        EXPECT_EQ(scanFolder(dir, c.budget, &opener), alone);
        EXPECT_GT(alone.size(), 0u);
        EXPECT_GE(opener.most, 2u);
    }
}

// Bytes as a resource stream that claims a size it does not have.
class ClaimingStream : public iVqResourceInputStream {
public:
    ClaimingStream(Bytes bytes, int32_t claimed) : fBytes(std::move(bytes)), fClaimed(claimed) {}
    int32_t getSize() override { return fClaimed; }
    void setPosition(int32_t position) override { fPosition = position; }
    void read(int32_t count, void* destination) override {
        if (count > static_cast<int64_t>(fBytes.size()) - fPosition)
            throw xVqEOFException("End of file error (trying to read beyond end of data)");
        std::memcpy(destination, fBytes.data() + fPosition, static_cast<size_t>(count));
        fPosition += count;
    }
    void readAt(int32_t, int32_t, void*) override {}
    void getLocation(int32_t&, int32_t&, int32_t, int*) override {}

private:
    Bytes fBytes;
    int32_t fClaimed;
    int32_t fPosition = 0;
};

TEST(HostilePacks, WholeReadsGrowWithTheBytesReallyThereNotWithTheClaimedSize) {
    ClaimingStream liar(pattern(691), 1 << 30);
    std::vector<uint8_t> bytes;
    EXPECT_NE(thrownText([&] { readWholeResource(liar, bytes); }), "");
    EXPECT_LE(bytes.capacity(), size_t(8) << 20);
    // Honest streams of any size still read whole, with room for one more byte.
    for (int32_t size : {0, 1, 5000, (1 << 22) + 3, (3 << 22) + 1}) {
        const Bytes content = pattern(static_cast<size_t>(size), 9);
        ClaimingStream honest(content, size);
        readWholeResource(honest, bytes);
        EXPECT_EQ(bytes, content);
        EXPECT_GE(bytes.capacity(), bytes.size() + 1);
    }
}

}  // namespace
