// The PNG writer and reader of the drawing library's tests, and the golden-image helper.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "Golden.h"
#include "PngWriter.h"
#include "TempHome.h"

namespace fs = std::filesystem;

namespace {

// A buffer of width × height pixels in rows stride apart; the padding holds a value that
// must never reach a file.
struct sBuffer {
    int width, height, stride;
    std::vector<uint32_t> words;

    // Padding and pixels alike start as 0xDEADBEEF; pattern then overwrites the first width words
    // of a row and leaves the rest, so padding that leaks into a file shows up in the comparison.
    sBuffer(int w, int h, int s)
        : width(w), height(h), stride(s), words(size_t(s) * h, 0xDEADBEEFu) {}
    uint32_t& at(int x, int y) { return words[size_t(y) * stride + x]; }
    // Gives the rows without padding, the layout the decoder returns. With width 2, stride 5 and
    // height 3 it copies words 0-1, 5-6 and 10-11.
    std::vector<uint32_t> tight() const {
        std::vector<uint32_t> out;
        for (int y = 0; y < height; ++y)
            out.insert(out.end(), words.begin() + size_t(y) * stride,
                       words.begin() + size_t(y) * stride + width);
        return out;
    }
};

// Every channel takes every value across a row, and alpha 0 and 255 meet many colours.
sBuffer pattern(int width, int height, int stride) {
    sBuffer b(width, height, stride);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // Pixel (0, 0) comes out as 0x000000FF, fully transparent yet blue, so a writer that
            // multiplied colour by alpha or dropped hidden colours would fail the round trip.
            const uint32_t a = uint32_t(x + y * 3) & 0xFF;
            const uint32_t r = uint32_t(x * 7 + y * 64) & 0xFF;
            const uint32_t g = uint32_t(x * 13 + y) & 0xFF;
            // Beyond x 255 the difference can go negative; the conversion to unsigned wraps and
            // the mask keeps it in range: x 299 in row 0 gives -44, stored as 212.
            const uint32_t bl = uint32_t(255 - x + y * 5) & 0xFF;
            b.at(x, y) = a << 24 | r << 16 | g << 8 | bl;
        }
    return b;
}

std::vector<uint8_t> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads the four bytes from at, which must all exist. They are widened before the shift because a
// byte of 0x80 or more, shifted by 24 as an int, would reach the sign bit.
uint32_t bigEndian(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Writes the highest byte first, with shifts of 24, 16, 8 and 0: 16000, which is 0x3E80, becomes
// 00 00 3E 80.
void putBigEndian(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// The IHDR chunk follows the 8-byte signature: length, type, 13 bytes of data, CRC.
constexpr size_t kIhdrData = 16;
constexpr size_t kIhdrCrc = kIhdrData + 13;

// A chunk's CRC covers its type and data but not its length, hence 17 bytes from offset 12. Run it
// after editing the header, so that the decoder meets the edited value and not just a bad
// checksum.
void fixIhdrCrc(std::vector<uint8_t>& png) {
    putBigEndian(png, kIhdrCrc, uint32_t(crc32(0, png.data() + 12, 4 + 13)));
}

// The text of the xPngException that run throws ("" and a failure when none).
template <typename Run>
std::string pngError(Run run) {
    try {
        run();
    } catch (const xPngException& e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

// The error names the file.
template <typename Run>
void expectErrorNaming(const fs::path& path, Run run) {
    const std::string text = pngError(run);
    EXPECT_NE(text.find(path.string()), std::string::npos) << text;
}

// gtest constructs a new fixture for each test, so the folder is made before the body runs and
// removed after it, even when an ASSERT ended the body early.
class TempFolder : public ::testing::Test {
protected:
    fs::path folder = testhome::makeTempFolder("pelmor-png");
    ~TempFolder() override {
        // The overload with an error code reports a failed removal there instead of throwing,
        // which in a destructor would end the program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

using PngFiles = TempFolder;

TEST_F(PngFiles, RoundTripsKeepEveryPixelAndSkipThePadding) {
    struct Case {
        int width, height, stride;
    };
    const Case cases[] = {{1, 1, 1}, {1, 1, 3}, {2, 3, 5}, {7, 5, 7}, {256, 4, 259}, {300, 2, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " stride " << c.stride);
        const sBuffer image = pattern(c.width, c.height, c.stride);

        const std::vector<uint8_t> bytes =
            encodePng(image.words.data(), c.width, c.height, c.stride);
        // An 8-bit RGBA file of the right size.
        ASSERT_GT(bytes.size(), kIhdrCrc);
        // The header data starts with width and height, four bytes each, then a byte of bit depth
        // and one of colour type, so these sit at 16, 20, 24 and 25.
        EXPECT_EQ(bigEndian(bytes, kIhdrData), uint32_t(c.width));
        EXPECT_EQ(bigEndian(bytes, kIhdrData + 4), uint32_t(c.height));
        EXPECT_EQ(bytes[kIhdrData + 8], 8);
        EXPECT_EQ(bytes[kIhdrData + 9], 6);
        const sPngPixels decoded = decodePng(bytes.data(), bytes.size());
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        EXPECT_EQ(decoded.pixels, image.tight());

        const fs::path path = folder / "image.png";
        writePngFile(path.string(), image.words.data(), c.width, c.height, c.stride);
        const sPngPixels read = readPngFile(path.string());
        EXPECT_EQ(read.pixels, image.tight());
        EXPECT_FALSE(fs::exists(folder / "image.png.part"));
    }
}

TEST(PngEncoding, RefusesBuffersItCannotStore) {
    // Just one pixel stands behind the pointer, so encodePng has to refuse on the numbers alone,
    // before it reads a row.
    const uint32_t pixel = 0xFF102030;
    struct Case {
        const uint32_t* pixels;
        int width, height, stride;
    };
    const Case cases[] = {
        {nullptr, 1, 1, 1},           {&pixel, 0, 1, 1},       {&pixel, 1, 0, 1},
        {&pixel, -1, 1, 1},           {&pixel, 2, 1, 1},       {&pixel, 1, 1, 0},
        {&pixel, kPngMaxSide + 1, 1, kPngMaxSide + 1},         {&pixel, 20000, 20000, 20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " stride " << c.stride);
        EXPECT_THROW(encodePng(c.pixels, c.width, c.height, c.stride), xPngException);
    }
}

TEST_F(PngFiles, AFailedWriteNamesThePathAndKeepsTheEarlierFile) {
    const sBuffer image = pattern(4, 4, 4);
    const fs::path missingFolder = folder / "no-such-folder" / "out.png";
    expectErrorNaming(missingFolder, [&] {
        writePngFile(missingFolder.string(), image.words.data(), 4, 4, 4);
    });

    // A device that is always full makes every write of the temporary file fail.
    const fs::path path = folder / "kept.png";
    // The earlier file is 4 x 4 and the new image 64 x 64, so even a partial replacement would
    // change the bytes compared below.
    const std::vector<uint8_t> earlier = encodePng(image.words.data(), 4, 4, 4);
    writeBytes(path, earlier);
    // This works because the temporary name is the path plus ".part" and opening a symlink for
    // writing follows it to the device.
    fs::create_symlink("/dev/full", folder / "kept.png.part");
    const sBuffer other = pattern(64, 64, 64);
    expectErrorNaming(path, [&] { writePngFile(path.string(), other.words.data(), 64, 64, 64); });
    EXPECT_EQ(readBytes(path), earlier);
    // symlink_status looks at the link itself; exists on the plain path would follow it and report
    // on /dev/full.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "kept.png.part")));
}

TEST_F(PngFiles, ReadingAMissingOrEmptyFileNamesIt) {
    const fs::path empty = folder / "empty.png";
    writeBytes(empty, {});
    // The folder itself is the third input: on Linux a directory can be opened for reading, and
    // the error comes only when data is read.
    for (const fs::path& path : {folder / "missing.png", empty, folder}) {
        SCOPED_TRACE(path.string());
        expectErrorNaming(path, [&] { readPngFile(path.string()); });
    }
}

TEST(PngDecoding, DamagedDataThrowsWithLibpngsReason) {
    const sBuffer image = pattern(16, 8, 16);
    const std::vector<uint8_t> good = encodePng(image.words.data(), 16, 8, 16);
    ASSERT_GT(good.size(), 60u);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* says = "";
    };
    std::vector<Case> cases;
    cases.push_back({"text", {'h', 'e', 'l', 'l', 'o'}});
    cases.push_back({"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 8)});
    {
        std::vector<uint8_t> b = good;
        b[kIhdrData + 9] = 5;  // no such colour type
        // With the CRC made right again, the colour type is what is wrong, not the checksum.
        fixIhdrCrc(b);
        cases.push_back({"bad colour type", b});
    }
    {
        std::vector<uint8_t> b = good;
        b[kIhdrCrc] ^= 0xFF;
        cases.push_back({"IHDR CRC", b});
    }
    {
        // A size the reader accepts over far too little data: refused before a gigabyte of
        // pixels is allocated.
        std::vector<uint8_t> b = good;
        putBigEndian(b, kIhdrData, 16000);
        putBigEndian(b, kIhdrData + 4, 16000);
        fixIhdrCrc(b);
        cases.push_back({"huge header", b, "too short for 16000 x 16000"});
    }
    {
        std::vector<uint8_t> b = good;
        // 3.6 billion pixels are more than a signed 32-bit count can hold, so a product taken in
        // that type would not show the true size.
        putBigEndian(b, kIhdrData, 60000);
        putBigEndian(b, kIhdrData + 4, 60000);
        fixIhdrCrc(b);
        cases.push_back({"too many pixels", b, "too large"});
    }
    {
        std::vector<uint8_t> b = good;
        putBigEndian(b, kIhdrData, 0x7FFFFFFF);
        fixIhdrCrc(b);
        cases.push_back({"width beyond the limit", b});
    }
    {
        // The zlib header of the first IDAT's data broken (its CRC kept right).
        std::vector<uint8_t> b = good;
        size_t at = 8;
        // Walks the chunks: the type sits four bytes into a chunk, and length field, type and CRC
        // add 12 bytes to the data. From 8 the header chunk leads to 8 + 12 + 13 = 33. Without an
        // IDAT the loop ends near the end of the file and the ASSERT below stops the test.
        while (at + 8 <= b.size() && std::string(b.begin() + at + 4, b.begin() + at + 8) != "IDAT")
            at += 12 + bigEndian(b, at);
        ASSERT_LT(at + 10, b.size());
        // The low four bits of a zlib stream's first byte name the method, 8 for deflate. 0xFF
        // gives 15, so the header is invalid.
        b[at + 8] = 0xFF;
        b[at + 9] = 0xFF;
        const uint32_t length = bigEndian(b, at);
        putBigEndian(b, at + 8 + length, uint32_t(crc32(0, b.data() + at + 4, 4 + length)));
        cases.push_back({"deflate stream", b});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text =
            pngError([&] { decodePng(c.bytes.data(), c.bytes.size(), "sample.png"); });
        // rfind with start position 0 can match only at the front, so this demands the name at the
        // very beginning.
        EXPECT_EQ(text.rfind("sample.png: ", 0), 0u) << text;
        EXPECT_GT(text.size(), std::string("sample.png: ").size() + 3) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
    EXPECT_THROW(decodePng(nullptr, 0), xPngException);
}

TEST(PngDecoding, EveryTruncationThrowsOrGivesTheWholeImage) {
    const sBuffer image = pattern(40, 30, 41);
    const std::vector<uint8_t> good = encodePng(image.words.data(), 40, 30, 41);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        try {
            // Only the end chunk may go missing without loss.
            const sPngPixels decoded = decodePng(good.data(), cut);
            EXPECT_EQ(decoded.pixels, image.tight()) << "cut at " << cut;
        } catch (const xPngException&) {
        }
    }
}

// Files without alpha or colour come out as opaque 8-bit ARGB.
TEST(PngDecoding, OtherColourTypesComeOutAsArgb) {
    struct Case {
        png_uint_32 format;
        int channels;
    };
    const Case cases[] = {{PNG_FORMAT_GRAY, 1}, {PNG_FORMAT_GA, 2}, {PNG_FORMAT_RGB, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        std::vector<uint8_t> samples(256 * size_t(c.channels));
        std::vector<uint32_t> expected(256);
        for (uint32_t v = 0; v < 256; ++v) {
            // 255 - v never equals v, so swapped grey and alpha samples would show: v 10 gives
            // grey 10, alpha 245 and the pixel 0xF50A0A0A.
            const uint32_t alpha = c.format == PNG_FORMAT_GA ? 255 - v : 255;
            for (int k = 0; k < c.channels; ++k) {
                const bool alphaSample = c.format == PNG_FORMAT_GA && k == 1;
                samples[v * c.channels + k] = uint8_t(alphaSample ? alpha : v);
            }
            expected[v] = alpha << 24 | v * 0x010101u;
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = 256;
        image.height = 1;
        image.format = c.format;
        png_alloc_size_t size = 0;
        // A macro that takes the addresses of image and size itself; it passes no buffer, so the
        // call just measures. A row stride of 0 means tightly packed rows.
        ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, samples.data(), 0, nullptr));
        std::vector<uint8_t> bytes(size);
        ASSERT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, samples.data(), 0,
                                              nullptr));
        // The second call stores the number of bytes written in size, so that is passed and not
        // the vector's length.
        const sPngPixels decoded = decodePng(bytes.data(), size);
        EXPECT_EQ(decoded.pixels, expected);
    }
}

class GoldenImages : public TempFolder {
protected:
    // folder belongs to the base class and so exists before these paths are built. Neither
    // subfolder is created here; tests make the ones they need.
    golden::sGoldenPlace place{folder / "golden", folder / "failures"};
    // 9 x 6 makes the 54 pixels in the messages below; stride 11 adds two padding words a row,
    // which the comparison must skip.
    const sBuffer drawn = pattern(9, 6, 11);

    void writeGolden(const std::string& name, const sBuffer& image) {
        fs::create_directories(place.goldens);
        writePngFile((place.goldens / (name + ".png")).string(), image.words.data(), image.width,
                     image.height, image.stride);
    }
    testing::AssertionResult check(const std::string& name, bool update = false) {
        return golden::matchesGolden(place, name, drawn.words.data(), drawn.width, drawn.height,
                                     drawn.stride, update);
    }
    std::string failureText(const std::string& name) {
        const testing::AssertionResult result = check(name);
        EXPECT_FALSE(result);
        return result.message();
    }
};

TEST_F(GoldenImages, AMatchPassesAndClearsEarlierFailurePictures) {
    writeGolden("same", drawn);
    fs::create_directories(place.failures);
    writeBytes(place.failures / "same.png", {1});
    writeBytes(place.failures / "same-diff.png", {1});
    EXPECT_TRUE(check("same"));
    EXPECT_FALSE(fs::exists(place.failures / "same.png"));
    EXPECT_FALSE(fs::exists(place.failures / "same-diff.png"));
}

TEST_F(GoldenImages, AMismatchReportsTheFirstDifferenceAndWritesDrawnAndDifference) {
    sBuffer other = drawn;
    // Flips the lowest bit of green, the smallest change possible, so a comparison with a
    // tolerance would miss it.
    other.at(5, 2) ^= 0x00000100;
    other.at(1, 4) ^= 0x01000000;  // alpha alone counts too
    writeGolden("changed", other);

    const std::string text = failureText("changed");
    // First means row by row: (5, 2) comes before (1, 4) although its x is larger.
    EXPECT_NE(text.find("2 of 54 pixels differ, the first at (5, 2)"), std::string::npos) << text;
    EXPECT_NE(text.find((place.failures / "changed.png").string()), std::string::npos) << text;
    EXPECT_NE(text.find((place.failures / "changed-diff.png").string()), std::string::npos) << text;

    EXPECT_EQ(readPngFile((place.failures / "changed.png").string()).pixels, drawn.tight());
    const sPngPixels diff = readPngFile((place.failures / "changed-diff.png").string());
    ASSERT_EQ(diff.width, 9);
    ASSERT_EQ(diff.height, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool differs = (x == 5 && y == 2) || (x == 1 && y == 4);
            // Both directions are checked: the two changed pixels must be opaque red and the other
            // 52 must not be.
            EXPECT_EQ(diff.pixels[size_t(y) * 9 + x] == 0xFFFF0000u, differs) << x << ", " << y;
        }
    // The golden itself is left alone.
    EXPECT_EQ(readPngFile((place.goldens / "changed.png").string()).pixels, other.tight());
}

TEST_F(GoldenImages, ADifferentSizeCountsThePixelsOutsideTheOverlap) {
    // pattern depends on x and y alone, so rows 0 to 4 match and the nine pixels of row 5 are left
    // over.
    const sBuffer smaller = pattern(9, 5, 9);  // the same rows, one fewer
    writeGolden("short", smaller);
    const std::string text = failureText("short");
    EXPECT_NE(text.find("9 of 54 pixels differ, the first at (0, 5)"), std::string::npos) << text;
    EXPECT_NE(text.find("drawn 9 x 6, golden 9 x 5"), std::string::npos) << text;
    EXPECT_EQ(readPngFile((place.failures / "short-diff.png").string()).height, 6);
}

TEST_F(GoldenImages, AMissingOrDamagedGoldenFailsAndWritesTheDrawing) {
    fs::create_directories(place.goldens);
    writeBytes(place.goldens / "damaged.png", {0x89, 'P', 'N', 'G', 1, 2, 3});
    for (const char* name : {"missing", "damaged"}) {
        SCOPED_TRACE(name);
        const std::string text = failureText(name);
        const std::string goldenPath = (place.goldens / (std::string(name) + ".png")).string();
        EXPECT_NE(text.find(goldenPath), std::string::npos) << text;
        EXPECT_NE(text.find("PELMOR_UPDATE_GOLDENS=1"), std::string::npos) << text;
        EXPECT_EQ(readPngFile((place.failures / (std::string(name) + ".png")).string()).pixels,
                  drawn.tight());
    }
    EXPECT_FALSE(fs::exists(place.goldens / "missing.png"));
}

TEST_F(GoldenImages, UpdateModeWritesTheGoldenAndPasses) {
    // The old golden has another size, 3 x 3, so passing shows that it was overwritten and not
    // compared.
    writeGolden("old", pattern(3, 3, 3));
    fs::create_directories(place.failures);
    writeBytes(place.failures / "old-diff.png", {1});

    ::setenv("PELMOR_UPDATE_GOLDENS", "1", 1);
    golden::expectMatchesGolden(place, "old", drawn.words.data(), drawn.width, drawn.height,
                                drawn.stride);
    golden::expectMatchesGolden(place, "sub/new", drawn.words.data(), drawn.width, drawn.height,
                                drawn.stride);
    ::unsetenv("PELMOR_UPDATE_GOLDENS");

    for (const char* name : {"old", "sub/new"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readPngFile((place.goldens / (std::string(name) + ".png")).string()).pixels,
                  drawn.tight());
        // The variable is unset by now, so this is a plain comparison with the file just written.
        EXPECT_TRUE(check(name));
    }
    EXPECT_FALSE(fs::exists(place.failures / "old-diff.png"));
}

TEST(GoldenUpdateSwitch, OnlyOneTurnsItOn) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("PELMOR_UPDATE_GOLDENS", c.value, 1);
        else
            ::unsetenv("PELMOR_UPDATE_GOLDENS");
        // The variable changes from one pass to the next, so updateRequested has to read it at the
        // call; an answer kept from the first pass would fail at the last.
        EXPECT_EQ(golden::updateRequested(), c.on);
    }
    ::unsetenv("PELMOR_UPDATE_GOLDENS");
}

}  // namespace
