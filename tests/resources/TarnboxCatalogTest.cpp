/*
 * Builds small container packs byte by byte and checks what a catalog makes of them when it is
 * opened. A pack here is a 4-byte magic, member data, a table of contents that begins with a
 * NUL-terminated filter string, and the table's size in the last 4 bytes. Malformed input is
 * written by hand with the local helpers, while nested and filtered packs come from the shared
 * pack builder. Each pack goes through a FileBytes, whose stream the catalog reads, so that object
 * has to outlive the catalog.
 */
#include <gtest/gtest.h>

#include "PackTestUtils.h"

using namespace packtest;

namespace {

// Appends the value lowest byte first, so 0x192CE3F7 becomes F7 E3 2C 19 in any host byte order.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A pack whose table of contents (unfiltered) holds the given raw entry bytes.
Bytes packWithToc(const Bytes& entries) {
    Bytes b;
    put32(b, 0x192CE3F7u);
    b.push_back(0);  // empty filter string
    b.insert(b.end(), entries.begin(), entries.end());
    // The size counts the filter string's NUL as well as the entries, but not these 4 bytes: one
    // 56-byte entry gives 57.
    put32(b, static_cast<uint32_t>(entries.size() + 1));
    return b;
}

// One raw entry: fixed part with the given name length field, then the name bytes and padding.
Bytes rawEntry(int32_t nameLength, const Bytes& name) {
    Bytes b(52, 0);  // offset .. spare time 2
    put32(b, static_cast<uint32_t>(nameLength));
    b.insert(b.end(), name.begin(), name.end());
    // The fixed part is 56 bytes, already a multiple of 4, so this pads the name alone: 3 name
    // bytes get one zero, 4 get none.
    while (b.size() % 4)
        b.push_back(0);
    return b;
}

std::unique_ptr<cTarnboxCatalog> open(FileBytes& data) {
    return std::unique_ptr<cTarnboxCatalog>(new cTarnboxCatalog(&data.stream()));
}

// The catalog is built inside the callback, so the text returned is that of an error raised while
// opening.
std::string openError(const Bytes& bytes) {
    FileBytes data(bytes);
    return thrownText([&] { cTarnboxCatalog c(&data.stream()); });
}

TEST(TarnboxCatalog, SmallestPacksAndTableSizeLimits) {
    // Table size 1 covers just the filter string's NUL, which leaves no entries.
    FileBytes empty({0xF7, 0xE3, 0x2C, 0x19, 0, 1, 0, 0, 0});
    EXPECT_EQ(open(empty)->getCount(), 0);
    // Only the magic: its last 4 bytes (the magic) are read as the table size.
    EXPECT_EQ(openError({0xF7, 0xE3, 0x2C, 0x19}),
              "Invalid format (invalid table of contents size)");
    EXPECT_EQ(openError({0xF7, 0xE3, 0x2C, 0x18, 0, 1, 0, 0, 0}), "Invalid format (not Tarnbox file)");
    EXPECT_EQ(openError({0xF7, 0xE3}), "End of file error (trying to read beyond end of file)");
    EXPECT_EQ(openError({0xF7, 0xE3, 0x2C, 0x19, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
              "Invalid format (invalid table of contents size)");
    // A table that would start before the pack.
    EXPECT_EQ(openError({0xF7, 0xE3, 0x2C, 0x19, 0, 9, 0, 0, 0}),
              "Seek error (file position unreachable)");
}

TEST(TarnboxCatalog, TableOfTenMillionBytesIsTheLargestAccepted) {
    // Zero bytes make an empty filter string followed by entries with empty names.
    Bytes big(4 + 10000000 + 4, 0);
    big[0] = 0xF7, big[1] = 0xE3, big[2] = 0x2C, big[3] = 0x19;
    // Writes to the last 4 bytes of the vector as it is at the time of the call, so it must be
    // called again after the vector grows.
    auto setSize = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            big[big.size() - 4 + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    setSize(10000000);
    {
        FileBytes data(big);
        // 9,999,999 bytes of entries: 178,571 whole ones of 56 bytes, then a cut one.
        EXPECT_EQ(thrownText([&] { cTarnboxCatalog c(&data.stream()); }), "End of file error");
    }
    // 178,571 * 56 = 9,999,976, plus the NUL makes 9,999,977. The table now starts at byte 27
    // instead of 4, still among zeros.
    setSize(10000000 - 23);  // 9,999,976 bytes: 178,571 entries
    {
        FileBytes data(big);
        auto c = open(data);
        EXPECT_EQ(c->getCount(), 178571);
    }
    // With the extra byte a table of 10,000,001 bytes would fit exactly after the magic, so the
    // size limit alone can cause the refusal.
    big.push_back(0);
    setSize(10000001);
    EXPECT_EQ(openError(big), "Invalid format (invalid table of contents size)");
}

TEST(TarnboxCatalog, NamesArePaddedSortedAndFoundIgnoringCase) {
    Bytes entries;
    // The names are stored out of order, and their lengths need 0, 3, 2, 0 and 1 bytes of padding.
    // A reader that skipped the padding wrongly would lose its place in the next entry.
    for (const char* name : {"dddd", "c", "bb", "", "AAA"})
        entries = [&] {
            Bytes e = rawEntry(static_cast<int32_t>(std::strlen(name)), bytesOf(name));
            entries.insert(entries.end(), e.begin(), e.end());
            // The lambda has already appended to the outer vector; assigning the returned copy
            // back changes nothing more.
            return entries;
        }();
    FileBytes data(packWithToc(entries));
    auto c = open(data);
    ASSERT_EQ(c->getCount(), 5);
    EXPECT_EQ(c->getEntry(0).name, u"");  // the empty name sorts first
    EXPECT_EQ(c->getEntry(1).name, u"AAA");
    EXPECT_EQ(c->getEntry(2).name, u"bb");
    EXPECT_EQ(c->getEntry(3).name, u"c");
    EXPECT_EQ(c->getEntry(4).name, u"dddd");
    EXPECT_EQ(c->findIndex(u"aaa"), 1);
    EXPECT_EQ(c->findIndex(u"BB"), 2);
    EXPECT_EQ(c->findIndex(u"DDDD"), 4);
    // A prefix of a stored name is not a match.
    EXPECT_EQ(c->findIndex(u"b"), -1);
    EXPECT_EQ(c->findIndex(u"zz"), -1);
}

TEST(TarnboxCatalog, MalformedEntriesAreRefusedWithTheirTexts) {
    struct Case {
        const char* what;
        Bytes entries;
        const char* text;
    };
    // The length field promises 8 bytes, but the table ends after 3; the resize also drops the
    // padding byte.
    Bytes cutName = rawEntry(8, bytesOf("abc"));
    cutName.resize(56 + 3);
    const Case cases[] = {
        {"overlong NUL", rawEntry(2, {0xC0, 0x80}),
         "Invalid format (invalid UTF characters in file name)"},
        {"surrogate", rawEntry(3, {0xED, 0xA0, 0x80}),
         "Invalid format (invalid UTF characters in file name)"},
        {"above U+10FFFF", rawEntry(4, {0xF4, 0x90, 0x80, 0x80}),
         "Invalid format (invalid UTF characters in file name)"},
        {"sequence cut by the name's end", rawEntry(2, {'a', 0xE2}),
         "Invalid format (invalid UTF characters in file name)"},
        {"name length above 10,000", rawEntry(10001, {}), "Invalid format (invalid file name length)"},
        {"negative name length", rawEntry(-1, {}), "Invalid format (invalid file name length)"},
        {"name past the table's end", cutName, "End of file error"},
        {"fixed part cut", Bytes(30, 0), "End of file error"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(openError(packWithToc(c.entries)), c.text) << c.what;
}

TEST(TarnboxCatalog, NonBmpCharactersKeepTheirLow16Bits) {
    FileBytes data(packWithToc(rawEntry(4, {0xF0, 0x9F, 0x98, 0x80})));  // U+1F600
    auto c = open(data);
    ASSERT_EQ(c->getCount(), 1);
    // 0x1F600 cut to 16 bits is 0xF600: one code unit, not a surrogate pair.
    EXPECT_EQ(c->getEntry(0).name, std::u16string(1, u'\xF600'));
}

TEST(TarnboxCatalog, NestedPacksOpenTwoLevelsDeepWithOffsetsOfTheirOwn) {
    const Bytes deepContent = pattern(300, 3);
    const Bytes pack = tarnbox::buildPack(
        {file("top.txt", bytesOf("top"), "C"),
         folder("outer", {file("a.bin", pattern(50)),
                          folder("inner", {file("deep.bin", deepContent, "c")})})});
    FileBytes data(pack);
    auto c = open(data);
    ASSERT_EQ(c->getCount(), 2);
    const int32_t outer = c->findIndex(u"OUTER");
    ASSERT_GE(outer, 0);
    EXPECT_TRUE(c->getEntry(outer).isFolder());
    // The caller owns what the open calls return. Each object is declared after the one it was
    // opened from, and so is destroyed before it.
    std::unique_ptr<cTarnboxInternalSubCatalog> o(c->openSubCatalog(outer));
    const int32_t inner = o->findIndex(u"inner");
    std::unique_ptr<cTarnboxInternalSubCatalog> i(o->openSubCatalog(inner));
    const sTarnboxEntry deep = i->getEntry(i->findIndex(u"deep.bin"));
    // The innermost pack's own magic takes bytes 0 to 3, so its first member starts at 4.
    EXPECT_EQ(deep.offset, 4);  // counted from the start of the innermost pack
    std::unique_ptr<cTarnboxInternalFileInputStream> s(i->openFile(0));
    EXPECT_EQ(readAll(*s), deepContent);
    // The window of a member starts at the member's data.
    std::unique_ptr<cTarnboxPartialInputStream> w(c->openEntryWindow(c->findIndex(u"top.txt")));
    // The pack starts at byte 0 of the file, so the entry's offset is also its file position. No
    // seek comes first: opening the window must already have placed the stream there.
    EXPECT_EQ(w->getFilePosition(), c->getEntry(c->findIndex(u"top.txt")).offset);
    EXPECT_EQ(c->getEntry(c->findIndex(u"top.txt")).modificationTime,
              tarnbox::unixToFileTime(1700000000));
}

TEST(TarnboxCatalog, TableOfContentsFiltersAreApplied) {
    const std::vector<tarnbox::sMember> members = {file("x", bytesOf("1")), file("y", bytesOf("22"))};
    for (const char* toc : {"", "C", "c", "x", "Cx"}) {
        SCOPED_TRACE(toc);
        Bytes pack = tarnbox::buildPack(members, toc);
        {
            FileBytes data(pack);
            EXPECT_EQ(open(data)->getCount(), 2);
        }
        // Only C and c add a checksum, so damage is tried just with filter strings that contain
        // one of them.
        if (std::string(toc).find_first_of("Cc") != std::string::npos) {
            // The first entry's name byte, inside the table: damage is found at open.
            const uint32_t tocSize = uint32_t(pack[pack.size() - 4]) |
                                     (uint32_t(pack[pack.size() - 3]) << 8);
            // Counts back from the size field to the table's start, then past the filter string,
            // its NUL and the 56-byte fixed part. With "C" that is byte 58 of the table, and the
            // flip turns x into X, still a valid name, so nothing but the checksum can notice.
            pack[pack.size() - 4 - tocSize + std::string(toc).size() + 1 + 56] ^= 0x20;
            EXPECT_EQ(openError(pack), "CRC error (data is corrupt)");
        }
    }
}

}  // namespace
