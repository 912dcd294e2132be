#include <gtest/gtest.h>

#include "PackTestUtils.h"

using namespace packtest;

namespace {

Bytes withCrc(const std::string& filters, const std::string& content) {
    Bytes b(filters.begin(), filters.end());
    b.push_back(0);
    b.insert(b.end(), content.begin(), content.end());
    const uint8_t* c = reinterpret_cast<const uint8_t*>(content.data());
    const uint32_t crc = crc32Update(c, c + content.size(), 0);
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return b;
}

const char* kCrcError = "CRC error (data is corrupt)";

TEST(TarnboxStreams, CompositeWithoutFiltersReadsTheBytesAfterTheNul) {
    FileBytes data({0, 'A', 'B', 'C'});
    cTarnboxCompositeInputStream s(&data.stream());
    EXPECT_EQ(s.getSize(), 3);
    EXPECT_EQ(readAll(s), bytesOf("ABC"));
    uint8_t b[2];
    s.readAt(1, 2, b);  // no filter: random access works
    EXPECT_EQ(b[0], 'B');
    EXPECT_EQ(s.getFilters(), "");
}

TEST(TarnboxStreams, CrcCheckedAtTheEndOrAtOpen) {
    // 'c' reads intact data and fails on the read that reaches the end; 'C' refuses damaged
    // data before delivering any byte.
    {
        FileBytes data(withCrc("c", "abc"));
        cTarnboxCompositeInputStream s(&data.stream());
        EXPECT_EQ(readAll(s), bytesOf("abc"));
    }
    Bytes damaged = withCrc("c", "abc");
    damaged[3] = 'X';
    {
        FileBytes data(damaged);
        cTarnboxCompositeInputStream s(&data.stream());
        uint8_t b[3];
        s.read(2, b);  // not yet at the end
        EXPECT_EQ(thrownText([&] { s.read(1, b); }), kCrcError);
    }
    damaged[0] = 'C';
    {
        FileBytes data(damaged);
        cTarnboxCompositeInputStream s(&data.stream());
        EXPECT_EQ(thrownText([&] { s.getSize(); }), kCrcError);
        // A failed preparation stays failed: nothing unchecked is ever delivered.
        uint8_t b[3];
        EXPECT_EQ(thrownText([&] { s.read(3, b); }), kCrcError);
    }
}

TEST(TarnboxStreams, EmptyCheckedContentComparesItsTrailerOnAZeroRead) {
    // The trailer of no bytes is 0; a 'C' stream with nothing to read is not checked at open.
    FileBytes good({'C', 0, 0, 0, 0, 0});
    cTarnboxCompositeInputStream a(&good.stream());
    EXPECT_EQ(a.getSize(), 0);
    a.read(0, nullptr);
    FileBytes bad({'C', 0, 1, 0, 0, 0});
    cTarnboxCompositeInputStream b(&bad.stream());
    EXPECT_EQ(b.getSize(), 0);
    EXPECT_EQ(thrownText([&] { b.read(0, nullptr); }), kCrcError);
}

TEST(TarnboxStreams, ForwardSeeksNeverReportIntactDataAsCorrupt) {
    const Bytes content = pattern(200000);
    for (const char* filters : {"c", "C", "xc", "cx"}) {
        SCOPED_TRACE(filters);
        FileBytes data(tarnbox::encodeComposite(filters, content));
        cTarnboxCompositeInputStream s(&data.stream());
        uint8_t b[16];
        s.read(16, b);
        s.seek(150000);  // skips bytes never read
        Bytes tail(content.size() - 150000);
        s.read(static_cast<int32_t>(tail.size()), tail.data());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), content.begin() + 150000));
        EXPECT_EQ(s.getPosition(), static_cast<int64_t>(content.size()));
        // Back and forth again: bytes already checked are not checked twice.
        s.seek(10);
        s.read(16, b);
        EXPECT_EQ(b[0], content[10]);
        s.seek(static_cast<int64_t>(content.size()));
    }
    // Damage in the skipped range is still found, at the latest when the end is reached.
    Bytes stored = tarnbox::encodeComposite("c", content);
    stored[2 + 100000] ^= 0x01;
    FileBytes data(stored);
    cTarnboxCompositeInputStream s(&data.stream());
    EXPECT_EQ(thrownText([&] {
                  s.seek(150000);
                  Bytes rest(content.size() - 150000);
                  s.read(static_cast<int32_t>(rest.size()), rest.data());
              }),
              kCrcError);
}

TEST(TarnboxStreams, ScramblerSeeksAndRefusesRandomAccess) {
    const Bytes content = pattern(100);
    FileBytes data(tarnbox::encodeComposite("x", content));
    cTarnboxCompositeInputStream s(&data.stream());
    uint8_t b[100];
    s.seek(10);
    s.read(5, b);
    EXPECT_TRUE(std::equal(b, b + 5, content.begin() + 10));
    s.seek(5);  // backward: starts the generator over
    s.read(95, b);
    EXPECT_TRUE(std::equal(b, b + 95, content.begin() + 5));
    EXPECT_EQ(thrownText([&] { s.readAt(0, 1, b); }), "Random access not support by stream");
    EXPECT_EQ(thrownText([&] { s.seek(101); }), "Seek error (position unreachable)");
}

// The keystream pinned by literal bytes worked out apart from the code (x -> x * 0x2E7B04D9 -
// 0x3A51B97 modulo 2^32 from 0x3B9D0C6E, top byte after each step), so that reader and writer
// cannot drift together: at the start, across the first chunk boundary and after a long seek.
TEST(TarnboxStreams, ScramblerKeystreamIsPinned) {
    struct Run {
        int64_t from;
        Bytes bytes;
    };
    const Run runs[] = {
        {0, {0xb5, 0x0c, 0x70, 0xdb, 0x40, 0x32, 0xd1, 0xda, 0xca, 0x7b, 0x54, 0x4f, 0xf5, 0x7d, 0xbb, 0xf6}},
        {65533, {0x03, 0x84, 0xd0, 0x39, 0xda, 0x2e, 0x4f, 0x9d}},
        {1000000, {0x73, 0x7f, 0x25, 0xd8, 0x77, 0xc1, 0x48, 0x69}},
    };
    const Bytes zeros(1000008, 0);
    // Reading stored zeros gives the keystream itself.
    Bytes stored{'x', 0};
    stored.insert(stored.end(), zeros.begin(), zeros.end());
    FileBytes data(stored);
    cTarnboxCompositeInputStream s(&data.stream());
    // The writer scrambles zeros into the keystream too.
    const Bytes written = tarnbox::encodeComposite("x", zeros);
    ASSERT_EQ(written.size(), zeros.size() + 2);
    for (const Run& run : runs) {
        SCOPED_TRACE(run.from);
        Bytes got(run.bytes.size());
        s.seek(run.from);
        s.read(static_cast<int32_t>(got.size()), got.data());
        EXPECT_EQ(got, run.bytes);
        EXPECT_EQ(Bytes(written.begin() + 2 + run.from, written.begin() + 2 + run.from + run.bytes.size()), run.bytes);
    }
}

TEST(TarnboxStreams, EveryFilterStringRoundTripsAcrossChunkBoundaries) {
    // 200,000 bytes span several 64 KiB chunks of the CRC check and the scrambler.
    const Bytes content = pattern(200000, 7);
    for (const char* filters : {"", "C", "c", "x", "Cx", "xC", "cx", "xc", "CC", "xx", "Cxc"}) {
        SCOPED_TRACE(filters);
        FileBytes data(tarnbox::encodeComposite(filters, content));
        cTarnboxCompositeInputStream s(&data.stream());
        EXPECT_EQ(s.getSize(), static_cast<int64_t>(content.size()));
        EXPECT_EQ(s.getFilters(), filters);
        EXPECT_EQ(readAll(s), content);
    }
}

TEST(TarnboxStreams, BadFilterStringsFailOnFirstUseOnly) {
    struct Case {
        Bytes stored;
        const char* text;
    };
    const Case cases[] = {
        {{'q', 0, 'a'}, "Invalid format (invalid composite stream format)"},
        {{'C', 'z', 0, 1, 2, 3, 4}, "Invalid format (invalid composite stream format)"},
        {Bytes(17, 'x'), "Invalid format (invalid composite stream format)"},  // too long
        {{'x', 'x'}, "End of file error (trying to read beyond end of file)"},  // no NUL
        {{'C', 0, 1, 2}, "Seek error (position unreachable)"},  // shorter than a trailer
    };
    for (const Case& c : cases) {
        FileBytes data(c.stored);
        cTarnboxCompositeInputStream s(&data.stream());  // made without reading
        EXPECT_EQ(thrownText([&] { s.getSize(); }), c.text);
    }
}

TEST(TarnboxStreams, WindowsAndFilesRefuseToLeaveTheirRange) {
    FileBytes data(pattern(10));
    cTarnboxFileInputStream& f = data.stream();
    uint8_t b[16];
    f.seek(10);
    f.read(0, b);  // a read of nothing at the end
    EXPECT_EQ(thrownText([&] { f.read(1, b); }),
              "End of file error (trying to read beyond end of file)");
    EXPECT_EQ(f.getPosition(), 10);
    EXPECT_EQ(thrownText([&] { f.seek(11); }), "Seek error (file position unreachable)");
    EXPECT_EQ(thrownText([&] { f.readAt(-1, 1, b); }),
              "End of file error (trying to read beyond end of file)");

    cTarnboxPartialInputStream empty(&f, 4, 0);
    empty.seek(0);
    EXPECT_EQ(thrownText([&] { empty.seek(1); }), "Seek error (position unreachable)");

    cTarnboxPartialInputStream w(&f, 2, 5);
    w.seek(1);
    EXPECT_EQ(f.getPosition(), 3);
    EXPECT_EQ(w.getFilePosition(), 3);
    w.read(4, b);
    EXPECT_EQ(thrownText([&] { w.read(1, b); }),
              "End of file error (trying to read beyond end of data)");
    EXPECT_EQ(thrownText([&] { w.readAt(4, 2, b); }),
              "End of file error (trying to read beyond end of data)");
    EXPECT_EQ(thrownText([&] { w.readAt(INT64_MAX, 1, b); }),
              "End of file error (trying to read beyond end of data)");
    // A window whose start lies before the file fails when sought to its start.
    cTarnboxPartialInputStream before(&f, -4, 8);
    EXPECT_EQ(thrownText([&] { before.seek(0); }), "Seek error (file position unreachable)");
    cTarnboxPartialInputStream huge(&f, INT64_MAX - 1, 8);
    EXPECT_EQ(thrownText([&] { huge.seek(4); }), "Seek error (position unreachable)");
}

}  // namespace
