#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// The file stream below a window, counting the calls that reach the file: on a slow share
// each costs a wait, whatever its size.
class CountingFile : public iTarnboxInputStream {
public:
    explicit CountingFile(iTarnboxInputStream& file) : fFile(file) {}
    int64_t getSize() override { return fFile.getSize(); }
    int64_t getPosition() override { return fFile.getPosition(); }
    BryFiles::Path getFilePath() override { return fFile.getFilePath(); }
    int64_t getFilePosition() override { return fFile.getFilePosition(); }
    void seek(int64_t position) override { fFile.seek(position); }
    void read(int32_t count, void* destination) override {
        ++calls;
        fFile.read(count, destination);
    }
    void readAt(int64_t position, int32_t count, void* destination) override {
        ++calls;
        fFile.readAt(position, count, destination);
    }
    int calls = 0;

private:
    iTarnboxInputStream& fFile;
};

TEST(TarnboxStreams, AMemberOpeningReadsItsFirstBytesInOneCall) {
    // What opening a member costs: its filter string, then a header, or all of a checked
    // member, once to check it and again to read it. Before the fetching window each step
    // was a call of its own (6, 5, 6, 2 and 3 calls in the first five rows).
    struct Case {
        const char* name;
        const char* filters;
        size_t size;
        std::vector<std::pair<int64_t, int32_t>> reads;  // (position, count); -1: read on
        int calls;
        int64_t firstBytes = cTarnboxFetchingWindow::kFirstBytes;
    };
    const Case cases[] = {
        {"a small checked member read whole", "C", 900, {{-1, 900}}, 1},
        {"a small scrambled one", "Cx", 2000, {{-1, 2000}}, 1},
        {"a checked one past the first bytes", "C", 20000, {{-1, 20000}}, 2},
        {"a sample's header", "", 300000, {{0, 4096}}, 1},
        {"a sample's head: header check, then data", "", 300000, {{0, 44}, {44, 100000}}, 2},
        {"a large member checked at its end", "c", 100000, {{-1, 100000}}, 3},
        {"a table of contents, fetched whole", "C", 20000, {{-1, 20000}}, 1, 20004 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = pattern(c.size, 7);
        const Bytes stored = tarnbox::encodeComposite(c.filters, content);
        Bytes file = pattern(100, 3);  // the member lies inside a larger file
        file.insert(file.end(), stored.begin(), stored.end());
        file.resize(file.size() + 50, 0xEE);
        FileBytes data(file);
        CountingFile counted(data.stream());
        cTarnboxFetchingWindow window(&counted, 100, static_cast<int64_t>(stored.size()),
                                      c.firstBytes);
        window.seek(0);
        cTarnboxCompositeInputStream s(&window);
        for (const auto& r : c.reads) {
            const int64_t at = r.first < 0 ? s.getPosition() : r.first;
            Bytes got(static_cast<size_t>(r.second));
            if (r.first < 0)
                s.read(r.second, got.data());
            else
                s.readAt(r.first, r.second, got.data());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), content.begin() + at));
        }
        EXPECT_EQ(counted.calls, c.calls);
    }
}

TEST(TarnboxStreams, AFetchingWindowServesOnlyTheReadsThatFollowAtOnce) {
    const Bytes content = pattern(200000, 5);
    Bytes stored = tarnbox::encodeComposite("", content);
    FileBytes data(stored);
    CountingFile counted(data.stream());
    cTarnboxFetchingWindow window(&counted, 0, static_cast<int64_t>(stored.size()));
    window.seek(0);
    cTarnboxCompositeInputStream s(&window);
    uint8_t header[44];
    s.readAt(0, 44, header);
    EXPECT_EQ(counted.calls, 1);
    Bytes body(50000);
    s.readAt(1000, 50000, body.data());
    EXPECT_TRUE(std::equal(body.begin(), body.end(), content.begin() + 1000));
    EXPECT_EQ(counted.calls, 2);

    // The file is rewritten in place while the stream stays open: from then on the header
    // is read from the file again, and shows it.
    {
        const std::string path = wideToUtf8(data.path().toString());
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 1, SEEK_SET);
        std::fputc(content[0] ^ 0xFF, f);
        std::fclose(f);
    }
    s.readAt(0, 44, header);
    EXPECT_EQ(header[0], static_cast<uint8_t>(content[0] ^ 0xFF));
    EXPECT_EQ(counted.calls, 3);

    // Sequential reads keep the position where a plain window leaves it.
    cTarnboxFetchingWindow again(&counted, 0, static_cast<int64_t>(stored.size()));
    again.seek(0);
    uint8_t b[8];
    again.read(8, b);
    EXPECT_EQ(again.getPosition(), 8);
    EXPECT_EQ(data.stream().getPosition(), 8);
    again.read(8, b);
    EXPECT_EQ(b[0], stored[8]);
    EXPECT_EQ(thrownText([&] { again.readAt(static_cast<int64_t>(stored.size()) - 4, 8, b); }),
              "End of file error (trying to read beyond end of data)");

    // A damaged small member is still refused before any byte is delivered.
    Bytes damaged = tarnbox::encodeComposite("C", pattern(500, 9));
    damaged[10] ^= 0x01;
    FileBytes bad(damaged);
    cTarnboxFetchingWindow badWindow(&bad.stream(), 0, static_cast<int64_t>(damaged.size()));
    badWindow.seek(0);
    cTarnboxCompositeInputStream badStream(&badWindow);
    EXPECT_EQ(thrownText([&] { badStream.getSize(); }), kCrcError);
}

TEST(TarnboxStreams, AFetchingWindowReadFromSeveralThreadsAtOnceGivesTheFileBytes) {
    // A sample's stream is read by several readers at once: some still copy from what was
    // fetched while another's read, which it cannot serve, ends the serving.
    const Bytes content = pattern(100000, 11);
    const Bytes stored = tarnbox::encodeComposite("", content);
    FileBytes data(stored);
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::atomic<int> go{0};
    std::atomic<int> done{0};
    std::atomic<int> wrong{0};
    cTarnboxCompositeInputStream* current = nullptr;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            Bytes got(3000);
            for (int round = 1; round <= kRounds; ++round) {
                while (go.load() < round)
                    std::this_thread::yield();
                for (int i = 0; i < 40; ++i) {
                    const int64_t at = t == 0 && i == 4 ? 50000 : i;
                    current->readAt(at, static_cast<int32_t>(got.size()), got.data());
                    if (!std::equal(got.begin(), got.end(), content.begin() + at))
                        ++wrong;
                }
                ++done;
            }
        });
    for (int round = 1; round <= kRounds; ++round) {
        cTarnboxFetchingWindow window(&data.stream(), 0, static_cast<int64_t>(stored.size()));
        window.seek(0);
        cTarnboxCompositeInputStream s(&window);
        s.getSize();  // prepared: its filter string fetched the first bytes
        current = &s;
        go.store(round);
        while (done.load() < round * kThreads)
            std::this_thread::yield();
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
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
