// File layout: both header forms, the data-area rules, and damaged files
// (truncated, reordered, out of range, flipped bytes) failing cleanly without
// reading outside the file or allocating beyond what it can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "QespDecoder.h"
#include "QespEncoder.h"
#include "QespFile.h"
#include "QespTestSignals.h"
#include "VqException.h"

// Largest single allocation while tracking is on. The throw sites' own
// tracing allocates a little; kSlack covers it.
namespace {
// Both are atomic because operator new may be called from any thread in the test program.
std::atomic<bool> gTrackAllocations{false};
std::atomic<size_t> gLargestAllocation{0};
}  // namespace

// Replaces the allocator for the whole program. The standard array form of new forwards here, so
// vectors and new[] are measured alike. Only the largest single request is kept, not the sum.
void* operator new(size_t size) {
    if (gTrackAllocations.load(std::memory_order_relaxed)) {
        // A failed exchange reloads seen with the current maximum, so the loop ends either when
        // this size is stored or when another thread has stored one at least as large.
        size_t seen = gLargestAllocation.load();
        while (size > seen && !gLargestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory, while new has to return a
    // valid pointer for size 0. One byte is requested instead.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Memory now comes from malloc, so both forms of delete must hand it back to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

const char* const kInvalid = "Invalid data format";
const char* const kEof = "End of file error";
const size_t kSlack = 65536;

// The default length is three clusters and 300 frames, which makes four table entries. Several
// tests below address entries 0..3 directly and depend on that.
std::vector<uint8_t> sampleFile(bool formB, int32_t frames = 3 * kQespFramesPerCluster + 300) {
    const auto hit = QespTestSignals::drumHit(frames, 44100.0, 0.3, 4u);
    sQespEncoderSettings settings;
    settings.formB = formB;
    return encodeQespFile(hit.left.data(), hit.right.data(), frames, 2, 44100.0f, settings);
}

// Overwrites four bytes in place, with no bounds check. Big-endian puts the top byte first: i = 0
// shifts by 24, i = 3 by 0.
void putU32(std::vector<uint8_t>& f, size_t at, uint32_t v, bool bigEndian) {
    for (int32_t i = 0; i < 4; ++i)
        f[at + size_t(i)] = uint8_t(v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

uint32_t getU32(const std::vector<uint8_t>& f, size_t at, bool bigEndian) {
    uint32_t v = 0;
    // The cast comes before the shift: a plain byte is promoted to signed int, and a value of 128
    // or more shifted by 24 would not fit.
    for (int32_t i = 0; i < 4; ++i)
        v |= uint32_t(f[at + size_t(i)]) << (bigEndian ? 24 - 8 * i : 8 * i);
    return v;
}

// Opens the bytes from an exact-size heap copy and decodes every frame; returns
// "" on success or the error text. Any read outside the copy is a sanitizer error.
std::string openAndDecode(const std::vector<uint8_t>& bytes, size_t* largestAllocation = nullptr) {
    // The trace log sets itself up at its first line; keep that out of the measure.
    static const bool warmedUp = [] {
        try {
            cQespFileView(nullptr, 0);
        } catch (const std::exception&) {
        }
        return true;
    }();
    (void)warmedUp;
    // An empty file still gets a one-byte allocation, so the pointer is valid while the size
    // passed on is 0. The copy is made before tracking starts and does not count towards the
    // maximum.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty())
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    gLargestAllocation = 0;
    gTrackAllocations = true;
    std::string result;
    try {
        const cQespFileView view(exact.get(), bytes.size());
        // Only opening the file is measured. The decode buffers below have a fixed size and would
        // hide a small file's figure.
        gTrackAllocations = false;
        std::vector<float> l(kQespFramesPerCluster), r(kQespFramesPerCluster);
        for (int64_t at = 0; at < view.header().frames; at += kQespFramesPerCluster)
            view.readFrames(at, kQespFramesPerCluster, l.data(), r.data());
    } catch (const std::exception& e) {
        result = e.what();
        // An empty message must not be returned as it is, since callers read an empty string as
        // success.
        if (result.empty())
            result = "(empty)";
    }
    // Needed for the failure path, where the constructor throws before tracking is switched off
    // above.
    gTrackAllocations = false;
    if (largestAllocation)
        *largestAllocation = gLargestAllocation;
    return result;
}

// Puts both channels in one vector, left first, so a single == compares the whole decoded file.
std::vector<float> decodeLeftThenRight(const std::vector<uint8_t>& file) {
    const cQespFileView view(file.data(), file.size());
    std::vector<float> lr(size_t(view.header().frames) * 2);
    view.readFrames(0, view.header().frames, lr.data(), lr.data() + view.header().frames);
    return lr;
}

}  // namespace

TEST(QespFile, BothFormsReadTheSame) {
    const auto a = sampleFile(false);
    const auto b = sampleFile(true);
    const cQespFileView va(a.data(), a.size()), vb(b.data(), b.size());
    EXPECT_TRUE(va.header().bigEndian);
    EXPECT_FALSE(vb.header().bigEndian);
    EXPECT_EQ(va.header().frames, vb.header().frames);
    EXPECT_EQ(va.header().channels, 2);
    EXPECT_EQ(va.header().sampleRate, 44100.0f);
    EXPECT_EQ(va.header().clusterCount, 4);
    EXPECT_EQ(va.header().dataSize, vb.header().dataSize);
    EXPECT_EQ(decodeLeftThenRight(a), decodeLeftThenRight(b));
    // Form B's bytes 4..255 are not examined.
    auto b2 = b;
    for (size_t i = 4; i < 256; ++i)
        b2[i] = uint8_t(i * 7);
    EXPECT_EQ(decodeLeftThenRight(b2), decodeLeftThenRight(b));
}

TEST(QespFile, FormADataAreaEndsAtTableOrStream) {
    const auto file = sampleFile(false);
    const cQespFileView first(file.data(), file.size());
    // Table first (the encoder's layout): the data runs to the end of the stream.
    EXPECT_EQ(first.header().dataSize, int64_t(file.size()) - first.header().dataOffset);
    // Move the table behind the data, followed by trailing bytes the data area must not take in.
    const size_t tableBytes = size_t(qespClusterTableBytes(first.header()));
    // The new order is a 32-byte header, the data, the table and 100 stray bytes. The encoder
    // writes the table directly behind the header, which is why it is copied from offset 32.
    std::vector<uint8_t> moved(file.begin(), file.begin() + 32);
    moved.insert(moved.end(), file.begin() + first.header().dataOffset, file.end());
    const uint32_t tableAt = uint32_t(moved.size());
    moved.insert(moved.end(), file.begin() + 32, file.begin() + 32 + long(tableBytes));
    moved.insert(moved.end(), 100, 0xEE);
    // Only the two offsets in the header, table at 24 and data at 28, need changing. Cluster
    // positions count from the start of the data area and stay valid when it moves.
    putU32(moved, 24, tableAt, true);
    putU32(moved, 28, 32, true);
    const cQespFileView after(moved.data(), moved.size());
    EXPECT_EQ(after.header().dataSize, int64_t(tableAt) - 32);
    EXPECT_EQ(decodeLeftThenRight(moved), decodeLeftThenRight(file));
}

TEST(QespFile, ClusterCountsAndLoudest) {
    {
        // 2049 frames are one more than a cluster's 2048, so the count must round up to 2.
        const auto f = sampleFile(false, 2049);
        EXPECT_EQ(cQespFileView(f.data(), f.size()).header().clusterCount, 2);
    }
    {
        // 0 frames: no table is read, wherever it claims to be.
        auto f = sampleFile(false, 0);
        // An offset far beyond the file. It would be an error if there were entries to read.
        putU32(f, 24, 0x7FFFFFF0u, true);
        const cQespFileView v(f.data(), f.size());
        EXPECT_EQ(v.header().clusterCount, 0);
        EXPECT_TRUE(v.clusters().empty());
    }
    {
        auto f = sampleFile(false);
        const float levels[4] = {0.25f, 0.5f, 0.5f, 0.1f};
        for (size_t c = 0; c < 4; ++c) {
            uint32_t bits;
            std::memcpy(&bits, &levels[c], 4);
            // Entries are 16 bytes with the level at offset 4, so cluster 1's level is at 32 + 16
            // + 4 = 52. Clusters 1 and 2 tie at 0.5, and the lower index must win.
            putU32(f, 32 + 16 * c + 4, bits, true);
        }
        const cQespFileView v(f.data(), f.size());
        EXPECT_EQ(qespLoudestCluster(v.clusters()), 1);
        EXPECT_EQ(v.clusters()[1].level, 0.5f);
    }
}

TEST(QespFile, ReadFramesOutsideTheSampleAreZeros) {
    const auto f = sampleFile(false, 1000);
    const cQespFileView v(f.data(), f.size());
    std::vector<float> all(1000 * 2);
    v.readFrames(0, 1000, all.data(), all.data() + 1000);
    std::vector<float> l(200, 7.0f), r(200, 7.0f);
    // Covers frames -50..49: the first half of the output lies before the sample and must
    // overwrite the 7s with zeros, the second half is frames 0..49.
    v.readFrames(-50, 100, l.data(), r.data());
    for (int32_t i = 0; i < 50; ++i)
        EXPECT_EQ(l[size_t(i)], 0.0f);
    for (int32_t i = 0; i < 50; ++i)
        EXPECT_EQ(l[size_t(50 + i)], all[size_t(i)]);
    // Frames 950..999 exist. The sample ends 40 frames into its last block (1000 = 15 * 64 + 40),
    // so the 24 frames after that are decoded padding and must come out as zeros.
    v.readFrames(950, 200, l.data(), r.data());
    for (int32_t i = 0; i < 50; ++i)
        EXPECT_EQ(r[size_t(i)], all[size_t(1000 + 950 + i)]);
    for (int32_t i = 50; i < 200; ++i)
        EXPECT_EQ(l[size_t(i)], 0.0f) << i;  // the last block's padding is not handed out
}

// Damaged headers and tables, each with the error it must give.
TEST(QespFile, DamagedFieldsAreRejected) {
    const auto good = sampleFile(false);
    const cQespFileView view(good.data(), good.size());
    const size_t table = size_t(view.header().clusterTableOffset);
    const uint32_t dataSize = uint32_t(view.header().dataSize);
    // Table entry n starts at table + 16 * n, with its position at +8, kind A at +12 and kind B at
    // +13. The first case sets cluster 1's position one above cluster 2's. The impossible frame
    // count would need 1048576 entries, 16 MiB of table, and must fail before that much is
    // allocated.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* error;
    } cases[] = {
        {"positions out of order", [&](auto& f) { putU32(f, table + 16 + 8, getU32(f, table + 32 + 8, true) + 1, true); }, kInvalid},
        {"position past the data", [&](auto& f) { putU32(f, table + 48 + 8, dataSize + 1, true); }, kInvalid},
        {"negative position", [&](auto& f) { putU32(f, table + 8, 0xFFFFFFFFu, true); }, kInvalid},
        {"kind A above 9", [&](auto& f) { f[table + 16 + 12] = 10; }, kInvalid},
        {"kind B above 9", [&](auto& f) { f[table + 13] = 255; }, kInvalid},
        {"negative frame count", [&](auto& f) { putU32(f, 8, 0xFFFFFF00u, true); }, kInvalid},
        {"impossible frame count", [&](auto& f) { putU32(f, 8, 0x7FFFFFFFu, true); }, kEof},
        {"three channels", [&](auto& f) { putU32(f, 4, 3, true); }, kInvalid},
        {"no channels", [&](auto& f) { putU32(f, 4, 0, true); }, kInvalid},
        {"zero sample rate", [&](auto& f) { putU32(f, 20, 0, true); }, kInvalid},
        {"NaN sample rate", [&](auto& f) { putU32(f, 20, 0x7FC00000u, true); }, kInvalid},
        {"table past the end", [&](auto& f) { putU32(f, 24, uint32_t(f.size()) - 8, true); }, kEof},
        {"negative table offset", [&](auto& f) { putU32(f, 24, 0x80000000u, true); }, kInvalid},
        {"data offset past the end", [&](auto& f) { putU32(f, 28, uint32_t(f.size()) + 1, true); }, kEof},
        {"wrong magic", [&](auto& f) { f[0] ^= 1; }, kInvalid},  // then read as form B, whose magic is missing
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so damage does not add up and each error belongs to one
        // change.
        auto f = good;
        c.damage(f);
        size_t largest = 0;
        EXPECT_EQ(openAndDecode(f, &largest), c.error) << c.name;
        EXPECT_LE(largest, 2 * f.size() + kSlack) << c.name;
    }

    const auto goodB = sampleFile(true);
    const struct {
        const char* name;
        size_t at;
        uint32_t value;
        const char* error;
    } casesB[] = {
        {"form B magic", 256, 0x3A5920B2u, kInvalid},
        {"form B data size past the end", 292, uint32_t(goodB.size()), kEof},
        {"form B negative data size", 292, 0xFFFFFFF0u, kInvalid},
        {"form B data shorter than positions", 292, 10, kInvalid},
    };
    for (const auto& c : casesB) {
        auto f = goodB;
        // Form B stores its fields little-endian, so these patches are written with the low byte
        // first.
        putU32(f, c.at, c.value, false);
        EXPECT_EQ(openAndDecode(f), c.error) << c.name;
    }
    // The undamaged file must open, which shows that the errors above come from the patches.
    EXPECT_EQ(openAndDecode(goodB), "");
}

// Every prefix of both forms: either a clean error or a file whose shortened
// last cluster decodes up to its extent.
TEST(QespFile, TruncatedAtEveryLength) {
    for (bool formB : {false, true}) {
        const auto good = sampleFile(formB);
        const cQespFileView view(good.data(), good.size());
        const size_t dataStart = size_t(view.header().dataOffset);
        for (size_t n = 0; n < good.size(); ++n) {
            const std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
            size_t largest = 0;
            const std::string error = openAndDecode(cut, &largest);
            // Form B records its data size, so any cut is an error. Form A's data simply runs to
            // the end of the stream: a cut there can still open, with the lost blocks silent,
            // unless a cluster's position now lies past the end.
            if (n < dataStart || formB)
                EXPECT_TRUE(error == kEof || error == kInvalid) << "length " << n << ": " << error;
            else
                EXPECT_TRUE(error.empty() || error == kInvalid) << "length " << n << ": " << error;
            // The bound follows the shortened length, so a frame count in the header cannot cause
            // an allocation the remaining bytes do not justify.
            ASSERT_LE(largest, 2 * n + kSlack) << "length " << n;
        }
    }
}

TEST(QespFile, FlippedBytesNeverEscape) {
    for (bool formB : {false, true}) {
        const auto good = sampleFile(formB, 2 * kQespFramesPerCluster + 77);
        for (size_t at = 0; at < good.size(); ++at) {
            if (formB && at >= 4 && at < 256)
                continue;  // not examined
            // Inverting all bits, the top bit or the lowest bit turns a field into a very
            // different number, flips the sign when its leading byte is hit, or moves it by one.
            for (uint8_t mask : {uint8_t(0xFF), uint8_t(0x80), uint8_t(0x01)}) {
                auto f = good;
                f[at] ^= mask;
                size_t largest = 0;
                const std::string error = openAndDecode(f, &largest);
                // Success is allowed as well, because many bytes, sample codes among them, accept
                // any value and only change the sound.
                ASSERT_TRUE(error.empty() || error == kInvalid || error == kEof)
                    << "byte " << at << " ^ " << int(mask) << ": " << error;
                ASSERT_LE(largest, 2 * f.size() + kSlack) << "byte " << at;
            }
        }
    }
}

TEST(QespFile, ShortHeadersAndStreamSizes) {
    const auto good = sampleFile(false);
    // Four bytes are needed to tell the two forms apart, so three are an error.
    EXPECT_THROW(qespHeaderBytes(good.data(), 3), xEOFException);
    EXPECT_EQ(qespHeaderBytes(good.data(), 4), kQespHeaderBytesA);
    // The table must lie inside the header stream, the data inside the data stream.
    EXPECT_THROW(readQespHeader(good.data(), good.size(), 40, int64_t(good.size())), xEOFException);
    // The header and data streams have separate sizes. Form A's data runs to the end of its own
    // stream, so 500 more bytes there lengthen dataSize by 500.
    const sQespHeader h = readQespHeader(good.data(), good.size(), int64_t(good.size()), int64_t(good.size()) + 500);
    EXPECT_EQ(h.dataSize, int64_t(good.size()) + 500 - h.dataOffset);
    // 15 bytes are one short of even a single 16-byte entry, and this table has four.
    EXPECT_THROW(readQespClusterTable(h, good.data() + h.clusterTableOffset, 15), xEOFException);
}
