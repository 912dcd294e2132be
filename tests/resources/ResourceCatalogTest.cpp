#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>

#include "PackTestUtils.h"

using namespace packtest;

namespace {

// A folder holding "Kit.TARNBOX": top.txt ('C'), plain.bin (unfiltered), and a folder member
// "outer" holding a file and a folder member "inner" holding deep.bin ('c').
struct PackFolder {
    TempDir dir;
    Bytes top = bytesOf("top text");
    Bytes plain = pattern(70000, 2);
    Bytes a = pattern(123, 3);
    Bytes deep = pattern(4096, 4);
    Bytes pack;
    std::shared_ptr<iVqResourceCatalog> folderCatalog;

    PackFolder() {
        pack = tarnbox::buildPack(
            {file("top.txt", top, "C"), file("plain.bin", plain),
             folder("outer", {file("a.bin", a, "x"), folder("inner", {file("deep.bin", deep, "c")})})});
        dir.write("Kit.TARNBOX", pack);
        folderCatalog = std::make_shared<cVqExternalResourceCatalog>(utf8ToWideString(dir.path().c_str()));
    }

    std::shared_ptr<iVqResourceCatalog> openPack() {
        return std::shared_ptr<iVqResourceCatalog>(
            folderCatalog->openCatalog(indexOf(*folderCatalog, "kit.tarnbox")));
    }
};

std::shared_ptr<iVqResourceCatalog> sub(iVqResourceCatalog& c, const std::string& name) {
    return std::shared_ptr<iVqResourceCatalog>(c.openCatalog(indexOf(c, name)));
}

std::shared_ptr<iVqResourceInputStream> stream(iVqResourceCatalog& c, const std::string& name) {
    return std::shared_ptr<iVqResourceInputStream>(c.openStream(indexOf(c, name)));
}

TEST(ResourceCatalogs, PackInAFolderOpensAsACatalogWithMembersAndLocations) {
    PackFolder f;
    const int32_t packIndex = indexOf(*f.folderCatalog, "kit.tarnbox");
    ASSERT_GE(packIndex, 0);
    EXPECT_TRUE(f.folderCatalog->isFolder(packIndex));  // extension in capitals
    auto pack = f.openPack();
    ASSERT_NE(pack, nullptr);
    ASSERT_EQ(pack->getCount(), 3);
    EXPECT_EQ(nameOf(*pack, 0), "outer");
    EXPECT_EQ(nameOf(*pack, 1), "plain.bin");
    EXPECT_EQ(nameOf(*pack, 2), "top.txt");
    EXPECT_TRUE(pack->isFolder(0));
    EXPECT_FALSE(pack->isFolder(1));
    EXPECT_EQ(pack->getModificationTime(1), 1700000000);

    // A member's location is its offset in the file; the path buffer stays as it was.
    cVqTarnboxResourceCatalog& packCatalog = dynamic_cast<cVqTarnboxResourceCatalog&>(*pack);
    int32_t high = -1, low = -1;
    std::vector<int> path(8, 7);
    pack->getLocation(1, high, low, 7, path.data());
    EXPECT_EQ(high, 0);
    EXPECT_EQ(low, packCatalog.getTarnboxCatalog().getEntry(1).offset);
    EXPECT_EQ(path[0], 7);

    // Two folder levels down: the sum of the three offsets.
    auto outer = sub(*pack, "OUTER");
    auto inner = sub(*outer, "inner");
    ASSERT_NE(inner, nullptr);
    const int64_t expected = packCatalog.getTarnboxCatalog().getEntry(0).offset +
                             dynamic_cast<cVqTarnboxResourceCatalog&>(*outer).getTarnboxCatalog()
                                 .getEntry(indexOf(*outer, "inner")).offset +
                             4;
    EXPECT_EQ(locationOf(*inner, 0), expected);
    EXPECT_EQ(Bytes(f.pack.begin() + expected, f.pack.begin() + expected + 2),
              (Bytes{'c', 0}));  // the member's filter string starts there

    // Opening does not look at the folder bit: a folder member's stream fails on first use
    // (a pack's magic is no filter string); a file member gives no catalog.
    std::unique_ptr<iVqResourceInputStream> folderAsFile = pack->openStream(0);
    ASSERT_NE(folderAsFile, nullptr);
    EXPECT_EQ(thrownText([&] { folderAsFile->getSize(); }),
              "Invalid format (invalid composite stream format)");
    EXPECT_EQ(pack->openCatalog(1), nullptr);
}

TEST(ResourceCatalogs, MembersReadByteExactlyThroughEveryPath) {
    PackFolder f;
    auto pack = f.openPack();
    EXPECT_EQ(readAll(*stream(*pack, "top.txt")), f.top);
    EXPECT_EQ(readWholeResourceAsString(*stream(*pack, "top.txt")), "top text");
    auto outer = sub(*pack, "outer");
    EXPECT_EQ(readAll(*stream(*outer, "a.bin")), f.a);
    EXPECT_EQ(readAll(*stream(*sub(*outer, "inner"), "deep.bin")), f.deep);

    // Unfiltered members read at any position, also through nested packs.
    auto plain = stream(*pack, "plain.bin");
    ASSERT_EQ(plain->getSize(), static_cast<int32_t>(f.plain.size()));
    uint8_t b[1000];
    plain->readAt(65000, 1000, b);
    EXPECT_TRUE(std::equal(b, b + 1000, f.plain.begin() + 65000));
    EXPECT_ANY_THROW(plain->readAt(69500, 1000, b));
    // Filtered members refuse positional reads.
    EXPECT_EQ(thrownText([&] { stream(*pack, "top.txt")->readAt(0, 1, b); }),
              "Random access not support by stream");
}

TEST(ResourceCatalogs, StreamsAndCatalogsKeepWhatTheyCameFromAlive) {
    std::shared_ptr<iVqResourceInputStream> deep;
    std::shared_ptr<iVqResourceCatalog> inner;
    Bytes expected;
    {
        PackFolder f;
        expected = f.deep;
        inner = sub(*sub(*f.openPack(), "outer"), "inner");
        deep = stream(*inner, "deep.bin");
        // The pack file itself goes away; the open file stays readable.
        std::remove(f.dir.file("Kit.TARNBOX").c_str());
    }
    inner.reset();
    EXPECT_EQ(readAll(*deep), expected);
}

TEST(ResourceCatalogs, MemberFormatErrorsSurfaceOnTheStreamsFirstOperation) {
    TempDir dir;
    const Bytes pack = tarnbox::buildPack({file("bad.txt", bytesOf("abc"), "q")});
    dir.write("p.tarnbox", pack);
    auto catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));
    std::unique_ptr<iVqResourceInputStream> s = catalog->openStream(0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(thrownText([&] { s->getSize(); }), "Invalid format (invalid composite stream format)");

    // A damaged pack in a folder gives no catalog; an entry that went away cannot be opened.
    dir.write("broken.tarnbox", Bytes(pack.begin(), pack.end() - 1));
    dir.write("gone.wav", {1});
    auto folder = std::make_shared<cVqExternalResourceCatalog>(utf8ToWideString(dir.path().c_str()));
    EXPECT_EQ(folder->openCatalog(indexOf(*folder, "broken.tarnbox")), nullptr);
    std::remove(dir.file("gone.wav").c_str());
    EXPECT_EQ(thrownText([&] { sResourceEntryRef(folder, indexOf(*folder, "gone.wav")).openStream(); }),
              "Could not open file (gone.wav)");
}

TEST(ResourceCatalogs, LongMemberNamesComeBackCutTo511Characters) {
    TempDir dir;
    const std::string longName(600, 'n');
    dir.write("p.tarnbox", tarnbox::buildPack({file(longName, bytesOf("z"))}));
    auto catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));
    EXPECT_EQ(nameOf(*catalog, 0), longName.substr(0, 511));
}

TEST(ResourceCatalogs, FolderNamesEqualButForCaseFindTheLaterOne) {
    TempDir dir;
    dir.write("Snare.wav", {1});
    dir.write("snare.wav", {2, 2});
    auto folder = std::make_shared<cVqExternalResourceCatalog>(utf8ToWideString(dir.path().c_str()));
    ASSERT_EQ(folder->getCount(), 2);
    const int32_t found = indexOf(*folder, "SNARE.WAV");
    EXPECT_EQ(found, 1);
    EXPECT_EQ(indexOf(*folder, "Snare.wav"), found);
}

// A pack whose one member is 3 GiB of zeros (an empty filter string, then zeros), made sparse.
TEST(ResourceCatalogs, ResourcesOf2GiBOrMoreRefuseWholeReadsRatherThanReadAsEmpty) {
    TempDir dir;
    const int64_t memberSize = 3LL << 30;
    const std::string path = dir.file("big.tarnbox");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The table written by the writer for a tiny member, then patched to the big size.
    Bytes pack = tarnbox::buildPack({file("big.raw", {}, "")}, "");
    const size_t tocStart = 4 + 1;  // after the magic and the member's NUL
    Bytes toc(pack.begin() + tocStart, pack.end());
    // Entry size field: after the table's NUL and the offset.
    const size_t sizeField = 1 + 8;
    for (int i = 0; i < 8; ++i)
        toc[sizeField + i] = static_cast<uint8_t>(static_cast<uint64_t>(memberSize) >> (8 * i));
    ASSERT_EQ(::pwrite(fd, pack.data(), 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, toc.data(), toc.size(), 4 + memberSize), static_cast<ssize_t>(toc.size()));
    ::close(fd);
    dir.write("small.raw", {});

    auto catalog = openTarnboxResourceCatalog(dir.wide("big.tarnbox"));
    auto big = stream(*catalog, "big.raw");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->getSize(), 0);
    std::vector<uint8_t> bytes;
    EXPECT_EQ(thrownText([&] { readWholeResource(*big, bytes); }), "Resource too large (2 GiB or more)");
    EXPECT_TRUE(bytes.empty());
    uint8_t b[4] = {1, 1, 1, 1};
    big->readAt(0x7FFFFFF0, 4, b);  // positional reads still work
    EXPECT_EQ(b[0], 0);

    // A plain file of 3 GiB too; an empty one reads as empty.
    const std::string plain = dir.file("big.bin");
    ASSERT_EQ(::truncate(dir.write("big.bin", {}).c_str(), memberSize), 0);
    EXPECT_EQ(thrownText([&] { readWholeResourceAsString(*openFileResourceStream(dir.wide("big.bin"))); }),
              "Resource too large (2 GiB or more)");
    EXPECT_EQ(readWholeResourceAsString(*openFileResourceStream(dir.wide("small.raw"))), "");
}

TEST(ResourceCatalogs, ThreadsReadingDifferentMembersOfOnePackGetTheirOwnBytes) {
    TempDir dir;
    std::vector<tarnbox::sMember> members;
    std::vector<Bytes> contents;
    const char* filters[] = {"", "c", "x", "Cx"};
    for (int i = 0; i < 4; ++i) {
        contents.push_back(pattern(300000, 10 + i));
        members.push_back(file("m" + std::to_string(i), contents.back(), filters[i]));
    }
    dir.write("p.tarnbox", tarnbox::buildPack(members));
    auto catalog = openTarnboxResourceCatalog(dir.wide("p.tarnbox"));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            auto s = stream(*catalog, "m" + std::to_string(t));
            Bytes b;
            for (int round = 0; round < 20; ++round) {
                try {
                    readWholeResource(*s, b);  // seeks to 0, then small sequential reads race
                } catch (const std::exception&) {
                    ++wrong;
                    continue;
                }
                if (b != contents[t])
                    ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
