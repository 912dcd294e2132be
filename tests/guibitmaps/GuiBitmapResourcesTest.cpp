// GUI bitmap resources: the options of bitmap names, the command lists of derived bitmaps, the
// normal and double-resolution entries, and the bitmap, font, processed-bitmap and sample-data
// loaders of the user-resource cache over a temporary app domain.
#include <gtest/gtest.h>

#include <juce_graphics/juce_graphics.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <fstream>
#include <string>
#include <vector>

#include "DrawText.h"
#include "PelmorGUIUtils.h"
#include "PngWriter.h"
#include "TraceLines.h"
#include "UserResourceLoaders.h"
#include "globals/GlobalsTestSupport.h"
#include "samples/SampleTestUtils.h"

namespace {

using globalstest::cGlobalsFolders;

// Counts lines that hold the text, not occurrences: a line with the text twice still adds one. The
// zero counts in the tables therefore also check that a name leaves no such trace.
int countLines(cTraceLines& lines, const std::string& text) {
    int n = 0;
    for (const std::string& line : lines.lines())
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// ---- Names, commands and resource ids ----

TEST(BitmapNames, OptionsOfTheName) {
    // One name with the values expected after parsing. The two trace counts make ignored input
    // visible: a name can leave the options at their defaults and still have to report what it
    // could not read.
    struct sCase {
        const char* name;
        int32_t frames;
        bool nineSlice;
        bool doubleRes;
        int32_t margin;
        int32_t blend;
        int underscoreTraces; // "Expected _ ..."
        int dotTraces;        // "Expected . after _2x ..."
    };
    // These strings must outlive the table, which keeps only their c_str() pointers. They sit on
    // both sides of the digit limit: 31 digits are read whole and clamped without a trace, the
    // 32nd is left over and gives one.
    const std::string digits31(31, '9');
    const std::string fc31 = "k__fc" + digits31 + ".png";
    const std::string fc32 = "k__fc" + digits31 + "9.png";
    const std::string xpHuge = "k__xp" + std::string(60, '9') + ".png";
    // In "knob__fc64_xp2_add.png" the part after the double underscore gives 64 frames, margin 2
    // and blend mode 2. Unread text is counted in traces: "glow" gives four and "-3" two. A frame
    // count of 0 ends as 1, and "_2x" counts before ".jpg" or at the end of the name, but not
    // before ".jpeg".
    const sCase cases[] = {
        {"knob__fc64_xp2_add.png", 64, false, false, 2, 2, 0, 0},
        {"knob__fc64_tr_2x.png", 64, true, true, 0, 0, 0, 0},
        {"panel_2x.png", 1, false, true, 0, 0, 0, 0},
        {"Skins/Dark/panel_2x.png", 1, false, true, 0, 0, 0, 0},
        {"back__fc0.png", 1, false, false, 0, 0, 0, 0},
        {"back__fc3xp4.png", 3, false, false, 4, 0, 0, 0},
        {"back__glow.png", 1, false, false, 0, 0, 4, 0},
        {"photo_2x.jpeg", 1, false, false, 0, 0, 0, 0},
        {"photo_2x.jpg", 1, false, true, 0, 0, 0, 0},
        {"glow__screen.png", 1, false, false, 0, 4, 0, 0},
        {"shade__mul_tr.tga", 1, true, false, 0, 3, 0, 0},
        {"knob__2xa.png", 1, false, false, 0, 0, 1, 1},
        {"knob_2x", 1, false, true, 0, 0, 0, 0},
        {"knob__add", 1, false, false, 0, 2, 0, 0},
        {"x__", 1, false, false, 0, 0, 0, 0},
        {"2x", 1, false, false, 0, 0, 0, 0},
        {"", 1, false, false, 0, 0, 0, 0},
        // Hostile numbers are clamped; a 32nd digit is no longer part of the option.
        {fc31.c_str(), kMaxBitmapFrames, false, false, 0, 0, 0, 0},
        {fc32.c_str(), kMaxBitmapFrames, false, false, 0, 0, 1, 0},
        {xpHuge.c_str(), 1, false, false, kMaxBitmapMargin, 0, 0, 0},
        {"k__fc-3.png", 1, false, false, 0, 0, 2, 0},
        // Options belong to the file's name, not to a folder's.
        {"my__skin/knob.png", 1, false, false, 0, 0, 0, 0},
        {"a__fc4\\b__fc2.png", 2, false, false, 0, 0, 0, 0},
        {"skin__2x/panel.png", 1, false, false, 0, 0, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new collector per name keeps the counts below from including traces of earlier rows.
        cTraceLines lines;
        // The parser writes only the options it finds, so these starting values are what the table
        // expects for a name without options.
        int32_t frames = 1, margin = 0, blend = 0;
        bool nineSlice = false, doubleRes = false;
        parseBitmapName(c.name, &frames, &nineSlice, &doubleRes, &margin, &blend);
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(nineSlice, c.nineSlice);
        EXPECT_EQ(doubleRes, c.doubleRes);
        EXPECT_EQ(margin, c.margin);
        EXPECT_EQ(blend, c.blend);
        // The searched text ends with the name, which ties the trace to this row; the search for
        // the dot trace below leaves the name out.
        EXPECT_EQ(countLines(lines, "Expected _ while parsing bitmap name: " + std::string(c.name)),
                  c.underscoreTraces);
        EXPECT_EQ(countLines(lines, "Expected . after _2x while parsing bitmap name: "),
                  c.dotTraces);
    }

    // Absent options leave what the caller set.
    int32_t frames = 7, margin = 9, blend = 5;
    // Both flags start as true and the numbers at values other than the defaults used above, so a
    // parser that reset its outputs would be noticed here.
    bool nineSlice = true, doubleRes = true;
    parseBitmapName("plain.png", &frames, &nineSlice, &doubleRes, &margin, &blend);
    EXPECT_EQ(frames, 7);
    EXPECT_EQ(margin, 9);
    EXPECT_EQ(blend, 5);
    EXPECT_TRUE(nineSlice);
    EXPECT_TRUE(doubleRes);
}

TEST(BitmapNames, CommandLists) {
    // A spec is a source name followed by commands separated by "|". The expected chain holds
    // "|||", a letter and the arguments for each accepted command.
    struct sCase {
        const char* spec;
        bool doubleResResize;
        bool halfFirst;
        const char* source;
        const char* chain;
        bool hasResize;
        bool unknownTraced;
    };
    // "resize 100 50" becomes "|||a100 50", or "|||b100 50" when the double-resolution resize is
    // asked for. The letters a, b, c, d and f line up with the kinds 0, 1, 2, 3 and 5 used in
    // ProcessedBitmaps. halfFirst puts "|||d" ahead of the other commands, even for an empty spec.
    // An unknown command is dropped and the ones after it still count; "halfRes" without its
    // number is treated as unknown too.
    const sCase cases[] = {
        {"img.png|resize 100 50|colorMul 80 80 80", false, false, "img.png",
         "|||a100 50|||f80 80 80", true, false},
        {"img.png|resize 100 50|colorMul 80 80 80", true, false, "img.png",
         "|||b100 50|||f80 80 80", true, false},
        {"img.png|color 1 2 3|halfRes 2", false, true, "img.png", "|||d|||c1 2 3|||d2", false,
         false},
        {"img.png|blur 3|resize 10", false, false, "img.png", "|||a10", true, true},
        {"img.png|", false, false, "img.png", "", false, true},
        {"img.png|halfRes", false, false, "img.png", "", false, true},
        {"img.png", false, false, "img.png", "", false, false},
        {"", false, true, "", "|||d", false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.spec);
        cTraceLines lines;
        // The old text must be replaced even where the expected result is empty, so the parser has
        // to assign both strings and not just append to them.
        std::string source = "stale", chain = "stale";
        // Starting from the opposite of the expected value makes the check fail if the parser
        // leaves the flag untouched.
        bool hasResize = !c.hasResize;
        parseBitmapCommandSpec(c.spec, source, chain, c.doubleResResize, &hasResize, c.halfFirst);
        EXPECT_EQ(source, c.source);
        EXPECT_EQ(chain, c.chain);
        EXPECT_EQ(hasResize, c.hasResize);
        // The trace quotes the whole spec, not only the command that was refused.
        EXPECT_EQ(lines.contains("parseBitmapCommandSpec() unknown command:  " + std::string(c.spec)),
                  c.unknownTraced);
        // The resize flag may be left out.
        parseBitmapCommandSpec(c.spec, source, chain, c.doubleResResize, nullptr, c.halfFirst);
        EXPECT_EQ(chain, c.chain);
    }
}

// Bitmaps are stored in pairs, the normal entry at an even index and the double-resolution one
// right after it, so 4 becomes 5 when double resolution is wanted. The index -1 passes through
// unchanged. Other odd indices, such as 3 or -3, cannot start a pair and throw.
TEST(BitmapNames, RetinaEntries) {
    EXPECT_EQ(getPotentialRetinaResource(4, true), 5);
    EXPECT_EQ(getPotentialRetinaResource(4, false), 4);
    EXPECT_EQ(getPotentialRetinaResource(0, true), 1);
    EXPECT_EQ(getPotentialRetinaResource(-1, true), -1);
    EXPECT_EQ(getPotentialRetinaResource(-1, false), -1);
    for (const int32_t odd : {3, 1, -3})
        EXPECT_THROW(getPotentialRetinaResource(odd, false), std::runtime_error) << odd;
}

// ---- Picture files ----

// Distinct colours and alphas per pixel.
std::vector<uint32_t> pattern(int32_t w, int32_t h, bool alpha) {
    // Pixels are packed as 0xAARRGGBB, row by row from the top. With alpha, the pixel at (1, 0)
    // has alpha 248, red 37, green 0 and blue 11, which is 0xF825000B.
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The remainder stays below 200, so alpha runs from 56 to 255 and no pixel is fully
            // transparent.
            const uint32_t a = alpha ? uint32_t(255 - (x * 7 + y * 3) % 200) : 255u;
            px[size_t(y) * w + x] = a << 24 | uint32_t(x * 37 % 256) << 16 |
                                    uint32_t(y * 53 % 256) << 8 | uint32_t((x + y) * 11 % 256);
        }
    return px;
}

// Copying by iterators keeps zero bytes, which binary files contain and which a conversion through
// a C string would cut at.
std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string png(int32_t w, int32_t h, bool alpha) {
    const std::vector<uint32_t> px = pattern(w, h, alpha);
    return bytesOf(encodePng(px.data(), w, h, w));
}

// Stores the low 16 bits with the low byte first, so 300 becomes 0x2C 0x01. It overwrites bytes in
// place: the string must already reach past at + 1. The sampletest::put16 used further down
// appends to a vector instead.
void put16(std::string& s, size_t at, int v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char((v >> 8) & 0xFF);
}

// A 24-bit bottom-up BMP with a 40-byte info header.
std::string bmp24(int32_t w, int32_t h) {
    const std::vector<uint32_t> px = pattern(w, h, false);
    // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and takes 16.
    const int rowBytes = (w * 3 + 3) & ~3;
    // The zero fill also supplies the header fields not set below, among them "no compression", as
    // well as the padding at the row ends.
    std::string s(54 + size_t(rowBytes) * h, '\0');
    s[0] = 'B';
    s[1] = 'M';
    s[10] = 54;
    s[14] = 40;
    put16(s, 18, w);
    // Width and height are 32-bit fields whose upper halves stay zero here. The height is thus
    // positive, which in a BMP means that the bottom row comes first.
    put16(s, 22, h);
    s[26] = 1;
    s[28] = 24;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // File row 0 takes the picture's last row, h - 1, to match the bottom-up order. The
            // three bytes then go out as blue, green, red, and the alpha is dropped.
            const uint32_t p = px[size_t(h - 1 - y) * w + x];
            char* o = &s[54 + size_t(y) * rowBytes + size_t(x) * 3];
            o[0] = char(p & 0xFF);
            o[1] = char((p >> 8) & 0xFF);
            o[2] = char((p >> 16) & 0xFF);
        }
    return s;
}

// A 32-bit top-down TGA.
std::string tga32(int32_t w, int32_t h) {
    const std::vector<uint32_t> px = pattern(w, h, true);
    std::string s(18 + px.size() * 4, '\0');
    // Type 2 is uncompressed true colour, so the pixels can follow the 18-byte header directly.
    s[2] = 2;
    put16(s, 12, w);
    put16(s, 14, h);
    s[16] = 32;
    // 0x20 marks the top row as the first one and the low bits give 8 bits of alpha. Without the
    // 0x20 a reader would take the rows from the bottom up and the picture would come out flipped.
    s[17] = 0x28;
    // The low byte goes first, which turns 0xAARRGGBB into the blue, green, red, alpha order of
    // the format.
    for (size_t i = 0; i < px.size(); ++i)
        for (int k = 0; k < 4; ++k)
            s[18 + i * 4 + k] = char((px[i] >> (8 * k)) & 0xFF);
    return s;
}

// Encodes a gradient through JUCE. The colour steps fit the 16 x 8 pictures the tests ask for,
// with red reaching 240 and green 210; much larger sizes would wrap around in uint8_t.
std::string jpeg(int32_t w, int32_t h) {
    juce::Image image(juce::Image::RGB, w, h, true);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image.setPixelAt(x, y, juce::Colour(uint8_t(x * 16), uint8_t(y * 30), uint8_t(128)));
    juce::MemoryOutputStream out;
    juce::JPEGImageFormat format;
    format.setQuality(1.0f);
    EXPECT_TRUE(format.writeImageToStream(image, out));
    return std::string(static_cast<const char*>(out.getData()), out.getDataSize());
}

// A whole JPEG whose frame header claims a picture of w x h.
std::string jpegClaiming(int w, int h) {
    std::string s = jpeg(16, 8);
    // FF C0 starts the baseline frame header. Two length bytes and one precision byte follow,
    // which puts the height at offset 5 and the width at offset 7.
    const size_t sof = s.find("\xFF\xC0");
    EXPECT_NE(sof, std::string::npos);
    // JPEG stores these numbers with the high byte first, unlike put16: 60000 is written as EA 60.
    // The compressed data still describe 16 x 8 pixels.
    s[sof + 5] = char(h >> 8);
    s[sof + 6] = char(h & 0xFF);
    s[sof + 7] = char(w >> 8);
    s[sof + 8] = char(w & 0xFF);
    return s;
}

std::string outputFolder() {
    const std::string folder = std::string(PELMOR_BINARY_DIR) + "/images-out";
    std::filesystem::create_directories(folder);
    return folder;
}

// A bitmap without pixels writes no file, so a failed case leaves the test's own assertions to
// report it.
void writeImage(const std::string& name, const sdBitmap& bitmap) {
    if (bitmap.getPixels())
        writePngFile(outputFolder() + "/" + name + ".png", bitmap.getPixels(), bitmap.getWidth(),
                     bitmap.getHeight(), bitmap.getWidth());
}

// Tests write their files first, then load through the helpers, which share one set of globals and
// its cache for the whole test. The cache's usage and limit are static members, so they outlive
// the fixture and have to be put back after each test.
class GuiBitmapResources : public ::testing::Test {
protected:
    // The globals go before the counters are set, so nothing their destruction does to the static
    // usage can carry over into the next test. The limit is restored because the purge test lowers
    // it to 1200.
    void TearDown() override {
        fGlobals.reset();
        cPelmorGlobals::sUsage = 0;
        cPelmorGlobals::sLimit = 129000000;
    }
    // Files are written before: the globals' scans find them.
    cPelmorGlobals& globals() {
        if (!fGlobals) {
            fGlobals = fFolders.makeGlobalsWithEmptyCache();
        }
        return *fGlobals;
    }
    // The kind picks the loader: 0 gives a bitmap, 1 a font and 2 sample data. Callers cast the
    // result to the type they expect.
    std::shared_ptr<iUserResourceBase> load(int32_t kind, const std::string& path) {
        return getUserResourceForFile(globals(), kind, "app", path, true, "")->getResource(false);
    }
    // The cast gives null for an object of another type, so the callers' ASSERT_TRUE checks the
    // type as well.
    std::shared_ptr<cPelmorGUIBitmap> bitmap(const std::string& path) {
        return std::dynamic_pointer_cast<cPelmorGUIBitmap>(load(0, path));
    }
    // Wraps the spec of the source bitmap in a second spec holding the operation and its words,
    // then loads that one through the cache. The kind here selects an operation, not a loader: 0
    // resize, 1 resize at double resolution, 2 colour adjust, 3 halve, 4 double, 5 colour
    // multiply.
    std::shared_ptr<cPelmorGUIBitmap> processed(int32_t kind, const std::string& words,
                                                const std::string& source) {
        cPelmorGlobals& g = globals();
        const std::string spec = g.makeProcessedResourceSpec(
            kind, words, g.makeUserResourceSpec(0, "app", source, true, ""));
        return std::dynamic_pointer_cast<cPelmorGUIBitmap>(
            g.getUserResource(spec)->getResource(false));
    }

    // Declared before the globals, so the folders are destroyed after them.
    cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals;
};

TEST_F(GuiBitmapResources, FilesLoadWithTheOptionsOfTheirNames) {
    fFolders.write("app/knob__fc64_xp2_add.png", png(8, 64 * 8, true));
    fFolders.write("app/knob__fc64_tr_2x.png", png(16, 64 * 16, true));
    // Written to a subfolder but loaded below as plain "back.bmp", so the bare name must be enough
    // to find it.
    fFolders.write("app/Skin/back.bmp", bmp24(5, 3));
    fFolders.write("app/glow__screen.tga", tga32(4, 3));
    fFolders.write("app/photo.jpg", jpeg(16, 8));
    fFolders.write("app/panel.png", png(10, 6, false));
    fFolders.write("app/panel_2x.png", png(20, 12, false));

    struct sCase {
        const char* path;
        int32_t frames, nineSlice, margin, blend;
        float scale;
        int32_t width, height;
        bool alpha; // the pattern's alpha (exact pixels); JPEG is checked loosely
        bool exact;
    };
    const sCase cases[] = {
        {"knob__fc64_xp2_add.png", 64, 0, 2, 2, 1.0f, 8, 512, true, true},
        {"knob__fc64_tr_2x.png", 64, 1, 0, 0, 2.0f, 16, 1024, true, true},
        {"back.bmp", 1, 0, 0, 0, 1.0f, 5, 3, false, true},
        {"glow__screen.tga", 1, 0, 0, 4, 1.0f, 4, 3, true, true},
        {"photo.jpg", 1, 0, 0, 0, 1.0f, 16, 8, false, false},
        {"panel.png", 1, 0, 0, 0, 1.0f, 10, 6, false, true},
        {"panel_2x.png", 1, 0, 0, 0, 2.0f, 20, 12, false, true},
    };
    // Taken before the first load, because the counter may already include pixels that do not
    // belong to this test; only the difference is compared.
    const int64_t pixelsBefore = getLoadedPixelDataSize();
    int64_t bytes = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto b = bitmap(c.path);
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->image.getPixels());
        EXPECT_EQ(b->frameCount, c.frames);
        EXPECT_EQ(b->nineSlice, c.nineSlice);
        EXPECT_EQ(b->margin, c.margin);
        EXPECT_EQ(b->blendMode, c.blend);
        EXPECT_EQ(b->image.getScale(), c.scale);
        ASSERT_EQ(b->image.getWidth(), c.width);
        ASSERT_EQ(b->image.getHeight(), c.height);
        const std::vector<uint32_t> expected = pattern(c.width, c.height, c.alpha);
        const uint32_t* got = b->image.getPixels();
        if (c.exact) {
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got));
        } else {
            // The JPEG's pixels are those of the framework's reader.
            const std::string file = fFolders.read(std::string("app/") + c.path);
            // The stream reads from the string without copying it, so the string has to stay alive
            // while decoding.
            juce::MemoryInputStream in(file.data(), file.size(), false);
            juce::JPEGImageFormat format;
            // The loader's pixels take four bytes each, so the reference is brought to the same
            // layout before the bytes are compared.
            const juce::Image reference = format.decodeImage(in).convertedToFormat(juce::Image::ARGB);
            ASSERT_EQ(reference.getWidth(), c.width);
            const juce::Image::BitmapData bits(reference, juce::Image::BitmapData::readOnly);
            // Compared row by row because the rows of a JUCE image may be further apart in memory
            // than the width alone.
            for (int32_t y = 0; y < c.height; ++y)
                ASSERT_EQ(std::memcmp(got + size_t(y) * c.width, bits.getLinePointer(y),
                                      size_t(c.width) * 4),
                          0)
                    << "row " << y;
        }
        bytes += int64_t(c.width) * c.height * 4;
    }
    // A bitmap costs width x height x 4 bytes, whatever the size of its file. For these seven that
    // adds up to 83740, of which the 16 x 1024 strip alone takes 65536.
    EXPECT_EQ(globals().getResourceCacheUsage(), bytes);
    // The local pointers of the loop are gone by now, so this also shows that the cache keeps the
    // pixels loaded.
    EXPECT_EQ(getLoadedPixelDataSize() - pixelsBefore, bytes);

    // The window keeps a pair per bitmap: the normal entry, then the double-resolution file
    // where one exists, else the normal one again.
    const std::vector<std::shared_ptr<cPelmorGUIBitmap>> entries = {
        bitmap("panel.png"), bitmap("panel_2x.png"), bitmap("back.bmp"), bitmap("back.bmp")};
    // Index 0 becomes 1, the file of 20 pixels. Its scale of 2 gives a logical width of 10, the
    // same as the normal entry, so a layout does not change with the resolution. Index 2 leads to
    // the repeated "back.bmp", still 5 wide.
    EXPECT_EQ(entries[getPotentialRetinaResource(0, true)]->image.getWidth(), 20);
    EXPECT_EQ(entries[getPotentialRetinaResource(0, true)]->image.getLogicalWidth(), 10);
    EXPECT_EQ(entries[getPotentialRetinaResource(0, false)]->image.getWidth(), 10);
    EXPECT_EQ(entries[getPotentialRetinaResource(2, true)]->image.getWidth(), 5);
}

TEST_F(GuiBitmapResources, FilesThatCannotBeUsedGiveBitmapsThatDrawNothing) {
    std::string truncatedJpeg = jpeg(16, 8);
    truncatedJpeg.resize(truncatedJpeg.size() - 40); // inside the picture's data
    fFolders.write("app/photo_2x.jpeg", jpeg(16, 8)); // only names ending in "jpg" are JPEG
    fFolders.write("app/huge.jpg", jpegClaiming(60000, 60000));
    fFolders.write("app/cut.jpg", truncatedJpeg);
    fFolders.write("app/garbage.jpg", "\xFF\xD8\xFF\xE0 not really a JPEG after its first marker");
    fFolders.write("app/noise.png", "\x89PNG but nothing after");
    fFolders.write("app/empty.png", "");
    // 54 bytes are just the two headers, with no pixel data behind them, and the size fields are
    // filled with FF.
    fFolders.write("app/huge.bmp", "BM" + std::string(52, '\xFF'));
    // A few hundred bytes claiming 8192 x 8192: libjpeg only warns when the data end.
    fFolders.write("app/claims8192.jpg", jpegClaiming(8192, 8192));

    struct sCase {
        const char* path;
        const char* trace;
    };
    // The messages tell the stages apart: an empty file counts as not opened, just like a missing
    // one, while unreadable content counts as not decoded. JPEG files have messages of their own,
    // with the claimed size checked against the limits.
    const sCase cases[] = {
        {"photo_2x.jpeg", "Bitmap resource could not be decoded: photo_2x.jpeg"},
        {"huge.jpg", "JPEG bitmap: a size beyond the limits (60000 x 60000)"},
        {"noise.png", "Bitmap resource could not be decoded: noise.png"},
        {"empty.png", "Bitmap resource could not be opened: empty.png"},
        {"missing.png", "Bitmap resource could not be opened: missing.png"},
        {"huge.bmp", "Bitmap resource could not be decoded: huge.bmp"},
        {"garbage.jpg", "JPEG bitmap: the data could not be decoded"},
        {"claims8192.jpg", "JPEG bitmap: the data could not be decoded"},
        {"cut.jpg", "JPEG bitmap: the data could not be decoded"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        cTraceLines lines;
        auto b = bitmap(c.path);
        // A failed load still returns a bitmap object, only one without pixels, so users of the
        // resource get an empty picture and not a null pointer.
        ASSERT_TRUE(b);
        if (c.trace) {
            EXPECT_FALSE(b->image.getPixels());
            EXPECT_EQ(b->image.getWidth(), 0);
            EXPECT_TRUE(lines.contains(c.trace));
        }
        // Holds for "photo_2x.jpeg" too, since "_2x" before ".jpeg" is not read as an option.
        EXPECT_EQ(b->image.getScale(), 1.0f);
    }
    // Derived from a bitmap without an image: an empty copy.
    auto derived = processed(0, "20", "noise.png");
    ASSERT_TRUE(derived);
    EXPECT_FALSE(derived->image.getPixels());
}

TEST_F(GuiBitmapResources, ProcessedBitmaps) {
    // 4 frames of 100 x 100.
    fFolders.write("app/strip__fc4_xp3_add.png", png(100, 400, true));
    fFolders.write("app/tile.png", png(6, 4, false));
    const std::vector<uint32_t> source = pattern(100, 400, true);

    struct sSizeCase {
        const char* name;
        int32_t kind;
        const char* words;
        int32_t width, height;
        float scale;
    };
    // Sizes in the words are per frame. "200" scales a 100 x 100 frame to 200 x 200, and four of
    // them make 800 rows; "200 50" makes 4 x 50 = 200. Kind 1 doubles the words and the scale, so
    // "50" gives 100 pixels at scale 2. Halving goes 100, 50, 25, 12, 6, 3, 1 and stops there,
    // which makes six steps and a scale of 1/64 even when 99 are asked for.
    const sSizeCase sizes[] = {
        {"resize-width", 0, "200", 200, 800, 1.0f},
        {"resize-both", 0, "200 50", 200, 200, 1.0f},
        {"resize-clamped", 0, "20000 1", 16000, 4, 1.0f},
        {"resize-nothing", 0, "", 1, 4, 1.0f}, // a missing width is 1, the height follows
        {"resize-2x", 1, "50", 100, 400, 2.0f},
        {"halve-once", 3, "", 50, 200, 0.5f},
        {"halve-three", 3, "3", 12, 48, 0.125f}, // frames of 25 rows halve to 12
        {"halve-until-small", 3, "99", 1, 4, 1.0f / 64},
        {"halve-negative", 3, "-4", 100, 400, 1.0f},
        {"double", 4, "", 200, 800, 2.0f},
    };
    for (const sSizeCase& c : sizes) {
        SCOPED_TRACE(c.name);
        auto b = processed(c.kind, c.words, "strip__fc4_xp3_add.png");
        ASSERT_TRUE(b);
        EXPECT_EQ(b->image.getWidth(), c.width);
        EXPECT_EQ(b->image.getHeight(), c.height);
        EXPECT_FLOAT_EQ(b->image.getScale(), c.scale);
        // The source's settings come along.
        EXPECT_EQ(b->frameCount, 4);
        EXPECT_EQ(b->margin, 3);
        EXPECT_EQ(b->blendMode, 2);
        writeImage(std::string("processed-") + c.name, b->image);
    }

    // A doubled copy repeats each pixel in 2 x 2.
    auto doubled = processed(4, "", "strip__fc4_xp3_add.png");
    ASSERT_TRUE(doubled && doubled->image.getPixels());
    // The odd steps visit even and odd coordinates alike, so each position within a 2 x 2 block
    // gets checked. The pixel at (13, 37), for example, must equal the source's (6, 18).
    for (int32_t y = 0; y < 800; y += 37)
        for (int32_t x = 0; x < 200; x += 13)
            ASSERT_EQ(doubled->image.getPixels()[size_t(y) * 200 + x],
                      source[size_t(y / 2) * 100 + x / 2])
                << x << "," << y;

    // Colour multiply: 255 keeps red, 128 halves green, a missing word keeps blue.
    auto tinted = processed(5, "255 128", "tile.png");
    const std::vector<uint32_t> tile = pattern(6, 4, false);
    ASSERT_TRUE(tinted && tinted->image.getPixels());
    for (size_t i = 0; i < tile.size(); ++i) {
        const uint32_t s = tile[i];
        // The mask keeps alpha, red and blue, and the new green is put back in its place. A green
        // of 53 becomes 53 * 128 >> 8 = 26, rounded down.
        const uint32_t expected = (s & 0xFFFF00FF) | (((((s >> 8) & 0xFF) * 128) >> 8) << 8);
        ASSERT_EQ(tinted->image.getPixels()[i], expected) << i;
    }
    writeImage("processed-colormul", tinted->image);

    // Colour adjust: gain 0.5 (the second word), the rest as the defaults.
    auto darker = processed(2, "0 50", "tile.png");
    ASSERT_TRUE(darker && darker->image.getPixels());
    // Only the three colour bytes are compared, not alpha. A value of 37 becomes 18.
    for (size_t i = 0; i < tile.size(); ++i)
        for (int k = 0; k < 3; ++k)
            ASSERT_EQ((darker->image.getPixels()[i] >> (8 * k)) & 0xFF,
                      (((tile[i] >> (8 * k)) & 0xFF) * 128) >> 8)
                << i;
    // Without words, or with empty ones: unchanged (a missing word is its default).
    for (const auto& [kind, words] : {std::pair<int32_t, const char*>{2, ""}, {5, ""}, {5, " "}, {5, "255  255"}}) {
        SCOPED_TRACE(std::to_string(kind) + " '" + words + "'");
        // The two spaces in "255  255" enclose an empty second word, which takes its default
        // without shifting the word after it.
        auto same = processed(kind, words, "tile.png");
        ASSERT_TRUE(same && same->image.getPixels());
        EXPECT_TRUE(std::equal(tile.begin(), tile.end(), same->image.getPixels()));
    }

    // A size beyond the image limits keeps the picture and its scale, with a trace.
    {
        cTraceLines refused;
        auto big = processed(1, "16000 2100", "tile.png");
        ASSERT_TRUE(big && big->image.getPixels());
        EXPECT_EQ(big->image.getWidth(), 6);
        // The scale stays at 1 although kind 1 would double it: a refused resize must not leave a
        // picture whose scale no longer fits its pixels.
        EXPECT_EQ(big->image.getScale(), 1.0f);
        EXPECT_TRUE(refused.contains("beyond the image limits"));
    }

    // A kind the processor does not know: traced, an unchanged copy.
    cTraceLines lines;
    const std::string spec = globals().makeProcessedResourceSpec(
        7, "1", globals().makeUserResourceSpec(0, "app", "tile.png", true, ""));
    // Filled by the processor, which is called directly here and not through the cache. It is the
    // size in bytes, 6 x 4 pixels of 4 bytes, or 96.
    int32_t size = 0;
    auto copy = std::dynamic_pointer_cast<cPelmorGUIBitmap>(
        pelmorProcessBitmap(globals(), spec, 7, size));
    ASSERT_TRUE(copy && copy->image.getPixels());
    EXPECT_TRUE(std::equal(tile.begin(), tile.end(), copy->image.getPixels()));
    EXPECT_EQ(size, 6 * 4 * 4);
    EXPECT_TRUE(lines.contains("pelmorProcessBitmap error: " + spec));
}

// A file that cannot be opened gives an empty string. The font test relies on that when it adds up
// file sizes that include a missing file.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(GuiBitmapResources, FontsAndSampleData) {
    const std::string fonts = std::string(PELMOR_SOURCE_DIR) + "/tests/draw/fonts/";
    fFolders.write("app/bold9.png", fileBytes(fonts + "bold9.png"));
    // The copy gets a new name because the options are read from it: "add" sets blend mode 2 and
    // "_2x" the scale of 2.
    fFolders.write("app/bold9__add_2x.png", fileBytes(fonts + "bold9_2x.png"));
    const std::vector<uint32_t> clear(16, 0);
    fFolders.write("app/broken.png", bytesOf(encodePng(clear.data(), 4, 4, 4))); // no ink: not a font
    std::vector<int16_t> pcm(200);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = int16_t(i * 50);
    // Two channels share the 200 values, which leaves 100 frames.
    const std::vector<uint8_t> wav = sampletest::makeWav16(2, 48000, pcm);
    fFolders.write("app/hit.wav", bytesOf(wav));

    struct sCase {
        const char* path;
        int32_t blend;
        float scale;
        bool usable;
    };
    // A font without a blend option has mode 5, where a plain bitmap has 0.
    const sCase cases[] = {
        {"bold9.png", 5, 1.0f, true},
        {"bold9__add_2x.png", 2, 2.0f, true},
        {"broken.png", 5, 1.0f, false},
        {"missing.png", 5, 1.0f, false},
    };
    int64_t bytes = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        auto font = std::dynamic_pointer_cast<cPelmorGUIFont>(load(1, c.path));
        ASSERT_TRUE(font);
        EXPECT_EQ(font->blendMode, c.blend);
        // The resource object exists in any case; what is missing for an unusable picture is the
        // font inside it.
        ASSERT_EQ(font->font != nullptr && font->font->usable(), c.usable);
        if (c.usable)
            EXPECT_FLOAT_EQ(font->font->image.scaleFloat, c.scale);
        else
            EXPECT_EQ(font->font, nullptr);
        // Fonts are charged at the size of their file, not of their pixels. The broken picture
        // still counts with its bytes, and the missing one adds 0.
        bytes += int64_t(fileBytes(fFolders.root() + "/app/" + c.path).size());
    }
    auto sample = std::dynamic_pointer_cast<cPelmorSampleData>(load(2, "hit.wav"));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->frames, 100);
    // Sample data are charged as decoded: 100 frames x 2 channels x 4 bytes = 800.
    bytes += 100 * 2 * 4;
    EXPECT_EQ(globals().getResourceCacheUsage(), bytes);
}

// A strip whose frames have an odd height halves frame by frame: no frame shows rows of the
// one before it (a 45-row frame becomes 22 rows, not 22.5).
TEST_F(GuiBitmapResources, HalvingAStripKeepsEachFrameToItself) {
    constexpr int32_t kFrames = 6, kRows = 45, kWidth = 4;
    std::vector<uint32_t> px;
    // Each frame has one solid colour, so averaging within a frame changes nothing, while a row
    // mixed from two frames would show a colour that belongs to neither.
    for (int32_t f = 0; f < kFrames; ++f)
        px.insert(px.end(), size_t(kRows) * kWidth, 0xFF000000u | uint32_t(f * 40) << 16 | uint32_t(255 - f * 40));
    fFolders.write("app/strip__fc6_2x.png", bytesOf(encodePng(px.data(), kWidth, kRows * kFrames, kWidth)));
    auto half = processed(3, "", "strip__fc6_2x.png");
    ASSERT_TRUE(half && half->image.getPixels());
    ASSERT_EQ(half->image.getWidth(), kWidth / 2);
    // 6 x 22 = 132 rows. Halving the strip as a whole would give 135 and move the frame borders
    // off whole rows.
    ASSERT_EQ(half->image.getHeight(), kFrames * (kRows / 2));
    EXPECT_FLOAT_EQ(half->image.getScale(), 1.0f);
    for (int32_t y = 0; y < half->image.getHeight(); ++y) {
        // Rows 0 to 21 belong to frame 0 and row 22 starts frame 1. The leftmost pixel of each row
        // is compared with the first pixel of that frame in the source.
        const int32_t frame = y / (kRows / 2);
        ASSERT_EQ(half->image.getPixels()[size_t(y) * 2], px[size_t(frame) * kRows * kWidth]) << "row " << y;
    }
}

// A float WAV with infinite or NaN samples: those are silent, the others scaled by the largest
// finite one.
TEST_F(GuiBitmapResources, FloatSampleDataKeepsFiniteSamples) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> values = {0.5f, inf, -0.25f, nan, 0.1f, -inf};
    std::vector<uint8_t> b;
    // Appends exactly four characters, leaving out the terminating zero of the literal.
    const auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    const auto u32 = [&](uint32_t v) { sampletest::put32(b, v); };
    tag("RIFF");
    // The RIFF size counts what follows this field: 36 bytes of headers and 24 of samples, 60 in
    // total.
    u32(uint32_t(36 + values.size() * 4));
    tag("WAVE");
    tag("fmt ");
    u32(16);
    sampletest::put16(b, 3); // IEEE float
    sampletest::put16(b, 1);
    u32(48000);
    u32(48000 * 4);
    sampletest::put16(b, 4);
    sampletest::put16(b, 32);
    tag("data");
    u32(uint32_t(values.size() * 4));
    for (float v : values) {
        uint32_t bits;
        // Copies the bit pattern as it is, which keeps infinities and NaN intact on their way into
        // the file.
        std::memcpy(&bits, &v, 4);
        u32(bits);
    }
    fFolders.write("app/float.wav", bytesOf(b));
    auto sample = std::dynamic_pointer_cast<cPelmorSampleData>(load(2, "float.wav"));
    ASSERT_TRUE(sample);
    ASSERT_EQ(sample->frames, 6);
    // The largest finite value, 0.5, becomes 0.758, a factor of 1.516. The same factor turns -0.25
    // into -0.379 and 0.1 into 0.1516. Had an infinity been taken as the peak, these values would
    // be lost.
    const std::vector<float> want = {0.758f, 0.0f, -0.379f, 0.0f, 0.1516f, 0.0f};
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(sample->samples[i], want[i], 1e-5f) << i;
}

TEST_F(GuiBitmapResources, BitmapsArePurgedLikeOtherEntries) {
    // Four bitmaps of 10 x 10 (400 bytes each); the limit holds three.
    for (const char* name : {"a.png", "b.png", "c.png", "d.png"})
        fFolders.write(std::string("app/") + name, png(10, 10, false));
    cPelmorGlobals& g = globals();
    cPelmorGlobals::sLimit = 1200;
    // Finds the cache entry only; the load happens in getResource.
    auto entry = [&](const char* name) { return getUserResourceForFile(g, 0, "app", name, true, ""); };

    // A scope holds its object while the cache lets it go.
    cUseCachedResourceInScope<cPelmorGUIBitmap> held(entry("a.png"), false);
    ASSERT_TRUE(held.loaded);
    for (const char* name : {"b.png", "c.png"}) {
        // Moving the tick on before each load gives the entries different access times; without
        // that, none would be the least recently used.
        g.nextResourceAccessTick();
        ASSERT_TRUE(entry(name)->getResource(false));
    }
    EXPECT_EQ(g.getResourceCacheUsage(), 1200);
    // At the limit: the next load purges the least recently used entry first.
    g.nextResourceAccessTick();
    ASSERT_TRUE(entry("d.png")->getResource(false));
    // 400 bytes went and 400 came. The held bitmap is no longer counted, although its pixels are
    // still in memory.
    EXPECT_EQ(g.getResourceCacheUsage(), 1200);
    EXPECT_EQ(held.loaded->image.getWidth(), 10);
    // The held object is still alive, so a new one cannot share its address, and a different
    // pointer proves that the cache had dropped the entry.
    EXPECT_NE(entry("a.png")->getResource(false), held.loaded); // loaded anew
}

}  // namespace
