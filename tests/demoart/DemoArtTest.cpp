/*
 * Checks the demo window's generated artwork in three ways: its font atlases against the built-in
 * font, its background pictures for tone and detail, and the command-line tool for the files and
 * messages it produces. The font tests share one lazily built set of fonts, made by encoding the
 * generated atlases to PNG and loading them back. They compare glyph metrics first, then measured
 * text, then rendered panels, so a failure in an early test often explains the later ones. The
 * tool tests run the real executable in a temporary folder and judge it by exit code, output
 * streams and files left behind.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DemoArt.h"
#include "DrawImage.h"
#include "DrawText.h"
#include "PngWriter.h"
#include "TempHome.h"
#include "ToolRun.h"

namespace {

namespace fs = std::filesystem;

// Owns one font and frees it on destruction. Copying is deleted because two holders of the same
// pointer would free it twice. The pointer is a plain member so the create and load functions can
// fill it in place by reference.
struct FontPtr {
    sdFont* font = nullptr;
    FontPtr() = default;
    FontPtr(const FontPtr&) = delete;
    FontPtr& operator=(const FontPtr&) = delete;
    ~FontPtr() { sdFontFree(font); }
};

// The fonts as the window loads them: from PNG bytes, letter spacing from the atlas.
struct Fonts {
    FontPtr builtIn, one, two;
    Fonts()
    {
        sdFontCreateBuiltIn(builtIn.font);
        const sPngPixels a1 = demoart::fontAtlas1x(), a2 = demoart::fontAtlas2x();
        const std::vector<uint8_t> p1 = encodePng(a1.pixels.data(), a1.width, a1.height, a1.width);
        const std::vector<uint8_t> p2 = encodePng(a2.pixels.data(), a2.width, a2.height, a2.width);
        // The last argument is the atlas scale. Declaring the second atlas as scale 2 lets both
        // fonts report the same logical size, although the glyph table of the second holds doubled
        // pixel values.
        loadFontFromMemory(one.font, p1.size(), p1.data(), sdKeepSpacing, 1.0f);
        loadFontFromMemory(two.font, p2.size(), p2.data(), sdKeepSpacing, 2.0f);
    }
};

// The fonts are built on the first call and then shared by the tests that ask for them, so the
// atlases are generated, encoded and decoded once per process.
const Fonts& fonts()
{
    static const Fonts f;
    return f;
}

// Texts a demo window shows: spaces, punctuation, digits, Latin-1 accents, a newline.
const char* const kTexts[] = {
    "Kick In",
    "Snare  Rim   Shot",
    "Hi-Hat (open) 98% @ 120.5 BPM",
    "Vel: 0..127 | <Ride> {Bell} [Edge]",
    "\xc3\xe7\xe9\xff \xc6\xd8\xdf \xbd\xbe \xa9",
    "Room\nOverheads\nClose mics",
    "gjpqy_Wide ~ MMM",
    " leading and trailing ",
};

struct Measured {
    int width, height;
};

Measured measure(const sdFont* font, const char* text, int flags)
{
    // The text box takes the address of a non-const font pointer, so a local copy with the const
    // cast away is needed.
    sdFont* f = const_cast<sdFont*>(font);
    sdTextBox* box = nullptr;
    sdTextBox::create(box, text, &f, -1, -1, flags, 0);
    // Both sizes must be read before the box is freed on the next line.
    const Measured m{sdTextBox::getWidth(box), sdTextBox::getHeight(box)};
    sdTextBox::free(box);
    return m;
}

// ---- the fonts

TEST(DemoArtFont, AtlasesLoadWithTheBuiltInFontsMetricsAtBothScales)
{
    const Fonts& f = fonts();
    ASSERT_TRUE(f.builtIn.font && f.builtIn.font->usable());
    ASSERT_TRUE(f.one.font && f.one.font->usable());
    ASSERT_TRUE(f.two.font && f.two.font->usable());
    for (const sdFont* font : {f.one.font, f.two.font}) {
        EXPECT_EQ(sdFontGetSize(font), sdFontGetSize(f.builtIn.font));
        EXPECT_EQ(sdFontGetAtlasHeight(font), sdFontGetAtlasHeight(f.builtIn.font));
    }
    const sdGlyphTable& b = *f.builtIn.font->glyphs;
    const sdGlyphTable& t1 = *f.one.font->glyphs;
    const sdGlyphTable& t2 = *f.two.font->glyphs;
    // Glyph table values are in the atlas's own pixels, unlike the sizes compared above, so the
    // scale-2 table must hold exactly twice the built-in values.
    EXPECT_EQ(t1.lineHeight(), b.lineHeight());
    EXPECT_EQ(t2.lineHeight(), 2 * b.lineHeight());
    ASSERT_EQ(t1.glyphCount, b.glyphCount);
    ASSERT_EQ(t2.glyphCount, b.glyphCount);
    for (int code = 0; code < 256; ++code) {
        SCOPED_TRACE(code);
        const sdGlyph& gb = b.glyphFor(uint8_t(code));
        const sdGlyph& g1 = t1.glyphFor(uint8_t(code));
        const sdGlyph& g2 = t2.glyphFor(uint8_t(code));
        // The space is one column wider, as atlas fonts take one off its advance; its ink is
        // never drawn.
        EXPECT_EQ(g1.width, code == 32 ? gb.width + 1 : gb.width);
        EXPECT_EQ(g1.height, gb.height);
        EXPECT_EQ(g1.yOffset, gb.yOffset);
        EXPECT_EQ(g1.advance, gb.advance);
        // Compared with the scale-1 atlas, not the built-in font, so that the wider space is
        // included: a built-in space 3 wide would give 4 at scale 1 and 8 at scale 2.
        EXPECT_EQ(g2.width, 2 * g1.width);
        EXPECT_EQ(g2.height, 2 * gb.height);
        EXPECT_EQ(g2.yOffset, 2 * gb.yOffset);
        EXPECT_EQ(g2.advance, 2 * gb.advance);
    }
}

TEST(DemoArtFont, TextMeasuresTheSameInLogicalUnitsAtBothScales)
{
    const Fonts& f = fonts();
    // Text boxes take width limits in the font's pixels, so only unlimited ones compare across
    // scales; wrapping at scale 2 is compared where it is drawn, below.
    for (const char* text : kTexts)
        for (const int flags : {int(sdTextSingleLine), 0}) {
            SCOPED_TRACE(std::string(text) + " flags " + std::to_string(flags));
            const Measured b = measure(f.builtIn.font, text, flags);
            const Measured m1 = measure(f.one.font, text, flags);
            const Measured m2 = measure(f.two.font, text, flags);
            // Without this check, fonts that all measured nothing would agree with each other and
            // pass.
            EXPECT_GT(b.width, 0);
            EXPECT_EQ(m1.width, b.width);
            EXPECT_EQ(m1.height, b.height);
            EXPECT_EQ(m2.width, b.width);
            EXPECT_EQ(m2.height, b.height);
        }
}

// A panel of texts in every placement the window uses, drawn at the given scale.
void drawPanel(sdBitmap& target, const sdFont* font, uint32_t color, int mode, int alpha, bool centred)
{
    // The eight texts start at y = 2 and step by 44, which leaves y at 354. The wrapped text then
    // gets 354 to 394, and the centred ones are placed at 399 and 429, inside the panel height of
    // 470. Adding a text moves the later ones down by 44, so the panel height must grow with it.
    int y = 2;
    for (const char* text : kTexts) {
        target.drawText(text, font, 3, y, sdRect{3, y, 190, 40}, color, 0, 0, mode, alpha);
        y += 44; // room for three lines
    }
    // The 70-wide rectangle is too narrow for this text, so it exercises line breaking and right
    // alignment together. Coordinates are logical, which lets the same call test wrapping at
    // either scale.
    target.drawText(kTexts[2], font, 0, y, sdRect{0, y, 70, 40}, color, sdTextWrap | sdTextRight, 1, mode, alpha);
    target.drawTextAt("-12.5 dB", font, 150, y + 10, color, sdTextRight, 0, mode, alpha);
    if (centred) {
        target.drawText(kTexts[3], font, 0, y + 45, sdRect{0, y + 45, 200, 30}, color, sdTextCentre, 0, mode, alpha);
        target.drawTextAt("Tom 2", font, 100, y + 75, color, sdTextCentre, 0, mode, alpha);
    }
}

// Logical size of the panel; the scale-2 test doubles both numbers for its bitmap.
constexpr int kPanelWidth = 200, kPanelHeight = 470;

TEST(DemoArtFont, TextAtScaleOneIsPixelForPixelTheBuiltInFonts)
{
    const Fonts& f = fonts();
    struct Case {
        const char* name;
        uint32_t color;
        int mode, alpha;
    };
    // Blend mode, colour and alpha vary because two fonts with the same glyph shapes can still
    // differ in stored colour or alpha, which may show only under some ways of blending.
    const Case cases[] = {
        {"tinted", 0xE0C080, sdBlendAuto, 255},
        {"tinted, half alpha", 0x80C0FF, sdBlendAuto, 128},
        {"colour mask", 0xFFFFFF, sdBlendColorMask, 255},
        {"colour mask, faded", 0x40FF40, sdBlendColorMask, 90},
        {"added", 0x808080, sdBlendAdd, 255},
        {"copied", 0x808080, sdBlendCopy, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sdBitmap expected, actual;
        ASSERT_TRUE(expected.create(kPanelWidth, kPanelHeight, 0));
        ASSERT_TRUE(actual.create(kPanelWidth, kPanelHeight, 0));
        // Both bitmaps start from the same opaque grey, so blending with what lies beneath has a
        // visible effect. The ink count below compares against this same value, so the two must
        // change together.
        for (sdBitmap* b : {&expected, &actual})
            b->clearRect(sdRect{0, 0, kPanelWidth, kPanelHeight}, 0xFF30343A);
        drawPanel(expected, f.builtIn.font, c.color, c.mode, c.alpha, true);
        drawPanel(actual, f.one.font, c.color, c.mode, c.alpha, true);
        // Each comparison adds 0 or 1. The ink count guards against two blank panels passing as
        // identical.
        int differing = 0, inked = 0;
        for (int i = 0; i < kPanelWidth * kPanelHeight; ++i) {
            differing += expected.getPixels()[i] != actual.getPixels()[i];
            inked += expected.getPixels()[i] != 0xFF30343Au;
        }
        EXPECT_EQ(differing, 0);
        EXPECT_GT(inked, 1000);
    }
}

// The scale-2 atlas keeps every ink pixel whole and gives a background pixel at most one inked
// quarter, so text drawn at scale 2 is the scale-1 text pixel for pixel, with the steps between
// its diagonal pixels filled.
TEST(DemoArtFont, TextAtScaleTwoIsTheScaleOneTextWithSmoothedEdges)
{
    const Fonts& f = fonts();
    sdBitmap one, two;
    // Neither bitmap is cleared here, and ink is later read as a nonzero pixel, so the test relies
    // on both starting out as zero.
    ASSERT_TRUE(one.create(kPanelWidth, kPanelHeight, 0));
    ASSERT_TRUE(two.create(2 * kPanelWidth, 2 * kPanelHeight, 0));
    // With the scale set, the panel is drawn with the same logical coordinates and fills the
    // doubled bitmap.
    two.setScale(2.0f);
    // The centring moves text at scale 2 by half a logical pixel, so this panel has none.
    drawPanel(one, f.one.font, 0xFFFFFF, sdBlendColorMask, 255, false);
    drawPanel(two, f.two.font, 0xFFFFFF, sdBlendColorMask, 255, false);
    auto ink = [](const sdBitmap& b, int x, int y) { return b.getPixels()[y * b.getWidth() + x] != 0; };
    int mismatched = 0, smoothed = 0, inked = 0;
    for (int y = 0; y < kPanelHeight; ++y)
        for (int x = 0; x < kPanelWidth; ++x) {
            // One logical pixel covers a block of four physical ones: (3, 5) maps to columns 6 and
            // 7 of rows 10 and 11.
            const int quarters = ink(two, 2 * x, 2 * y) + ink(two, 2 * x + 1, 2 * y)
                                 + ink(two, 2 * x, 2 * y + 1) + ink(two, 2 * x + 1, 2 * y + 1);
            const bool on = ink(one, x, y);
            inked += on;
            // An inked pixel with 3 filled quarters is a mismatch, as is a background pixel with
            // 2. A background pixel with exactly 1 is accepted and counted as smoothed on the next
            // line.
            mismatched += on ? quarters != 4 : quarters > 1;
            smoothed += !on && quarters == 1;
        }
    EXPECT_GT(inked, 1000);
    EXPECT_EQ(mismatched, 0);
    EXPECT_GT(smoothed, 100); // a pixel-doubled atlas would have none
}

TEST(DemoArtFont, Scale2xFillsDiagonalStepsAndKeepsStrokeCornersSquare)
{
    struct Case {
        const char* name;
        const char* source[5];
        const char* expected[10];
    };
    // In the staircase, background pixel (2, 1) has ink to its left at (1, 1) and below at (2, 2),
    // so its lower-left quarter is filled: the third mark in output row 3. In the corner case, (2,
    // 2) has ink above and to its left, so its upper-left quarter is filled in output row 4, while
    // the outer corner at (1, 1) keeps all four quarters.
    const Case cases[] = {
        {"a staircase becomes a thin diagonal",
         {".....", ".#...", "..#..", "...#.", "....."},
         {"..........", "..........", "..##......", "..###.....", "...###....", "....###...",
          ".....###..", "......##..", "..........", ".........."}},
        // Plain Scale2x would cut the outer corner's top-left quarter.
        {"a stroke corner stays square outside and is filled inside",
         {".....", ".###.", ".#...", ".#...", "....."},
         {"..........", "..........", "..######..", "..######..", "..###.....", "..##......",
          "..##......", "..##......", "..........", ".........."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sPngPixels in;
        in.width = in.height = 5;
        for (const char* row : c.source)
            for (int x = 0; x < 5; ++x)
                in.pixels.push_back(row[x] == '#' ? 0xFFAAAAAAu : 0u);
        const sPngPixels out = demoart::scale2x(in);
        // The size is asserted before the loops below index the result as ten rows of ten.
        ASSERT_EQ(out.width, 10);
        ASSERT_EQ(out.height, 10);
        for (int y = 0; y < 10; ++y) {
            std::string row;
            for (int x = 0; x < 10; ++x)
                row += out.pixels[size_t(y * 10 + x)] ? '#' : '.';
            EXPECT_EQ(row, c.expected[y]) << "row " << y;
        }
    }
}

// ---- the background

TEST(DemoArtBackground, OpaqueDarkGradientDrawnAtEachResolution)
{
    const sPngPixels one = demoart::background(1), two = demoart::background(2);
    ASSERT_EQ(one.width, 800);
    ASSERT_EQ(one.height, 500);
    ASSERT_EQ(two.width, 1600);
    ASSERT_EQ(two.height, 1000);
    for (const sPngPixels* p : {&one, &two}) {
        int notOpaque = 0, outOfRange = 0;
        for (uint32_t px : p->pixels) {
            notOpaque += (px >> 24) != 0xFF;
            // The shifts pick the three colour channels below alpha. The count is of channels, not
            // pixels, and both ends of the range, 20 and 50, are allowed.
            for (int shift : {0, 8, 16}) {
                const int v = int(px >> shift) & 0xFF;
                outOfRange += v < 0x14 || v > 0x32;
            }
        }
        EXPECT_EQ(notOpaque, 0);
        EXPECT_EQ(outOfRange, 0); // dark and quiet under the controls
        // Averages the green channel along a row, so local variation within the row evens out. The
        // top row must beat the bottom one by more than 6 levels out of a permitted spread of 30.
        auto rowMean = [&](int y) {
            double sum = 0;
            for (int x = 0; x < p->width; ++x)
                sum += double((p->pixels[size_t(y) * size_t(p->width) + size_t(x)] >> 8) & 0xFF);
            return sum / p->width;
        };
        EXPECT_GT(rowMean(0), rowMean(p->height - 1) + 6.0); // lighter at the top
    }
    // Drawn at its own resolution, not pixels doubled: most 2x2 blocks hold more than one colour.
    int uniform = 0;
    for (int y = 0; y < two.height; y += 2)
        for (int x = 0; x < two.width; x += 2) {
            // With rows 1600 wide, offsets 1600 and 1601 are the two pixels directly below. Both
            // dimensions are even, so the last block still lies inside the picture.
            const uint32_t* p = &two.pixels[size_t(y) * 1600 + size_t(x)];
            uniform += p[0] == p[1] && p[0] == p[1600] && p[0] == p[1601];
        }
    // There are 400000 blocks, so fewer than 200000 may be a single colour; a pixel-doubled
    // picture would have all of them uniform.
    EXPECT_LT(uniform, 800 * 500 / 2);
}

// ---- the tool

struct DemoArtTool : ::testing::Test {
    std::string scratch = testhome::makeTempFolder("pelmor-demoart");
    ~DemoArtTool() override
    {
        // The error-code overload is used so that a failed cleanup does not throw out of the
        // destructor.
        std::error_code error;
        fs::remove_all(scratch, error);
    }
    toolrun::sRun run(const std::vector<std::string>& args) { return toolrun::runTool(PELMOR_DEMOART, args, scratch); }
};

TEST_F(DemoArtTool, WritesTheFourPicturesTheWindowLooksFor)
{
    const std::string out = scratch + "/App";
    // The tool does not create its output folder and exits with 1 when it is missing, so the
    // folder has to exist first.
    fs::create_directories(out);
    const toolrun::sRun r = run({out});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const sPngPixels font1 = readPngFile(out + "/gen_font9.png");
    // The file must decode to exactly the pixels the generator returns in this process, so this
    // covers both repeatable generation and a lossless write. The backgrounds further down are
    // checked by size only.
    EXPECT_EQ(font1.pixels, demoart::fontAtlas1x().pixels);
    const sPngPixels font2 = readPngFile(out + "/gen_font9_2x.png");
    EXPECT_EQ(font2.pixels, demoart::fontAtlas2x().pixels);
    const sPngPixels back1 = readPngFile(out + "/gen_back.png");
    EXPECT_EQ(back1.width, 800);
    EXPECT_EQ(back1.height, 500);
    const sPngPixels back2 = readPngFile(out + "/gen_back_2x.png");
    EXPECT_EQ(back2.width, 1600);
    EXPECT_EQ(back2.height, 1000);
}

TEST_F(DemoArtTool, BadArgumentsAndUnwritableFoldersExitWithAMessage)
{
    // A folder under the picture's name makes opening it for writing fail even for a user whom
    // permission bits would not stop.
    fs::create_directories(scratch + "/blocked/gen_back.png"); // a folder where a picture goes
    { std::ofstream(scratch + "/plain.txt") << "x"; }
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Exit code 2 stands for wrong arguments and 1 for a folder or file that cannot be used.
    const Case cases[] = {
        {{}, 2, "usage: pelmor-demoart OUTDIR"},
        {{scratch, scratch}, 2, "pelmor-demoart: one OUTDIR only"},
        {{"--out"}, 2, "pelmor-demoart: unknown option --out\nusage: pelmor-demoart OUTDIR"},
        {{""}, 2, "usage: pelmor-demoart OUTDIR"},
        {{scratch + "/missing"}, 1, "pelmor-demoart: no such folder: "},
        {{scratch + "/plain.txt"}, 1, "pelmor-demoart: no such folder: "},
        {{scratch + "/blocked"}, 1, "Could not write file (" + scratch + "/blocked/gen_back.png): Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args[0]);
        const toolrun::sRun r = run(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        // A substring search, so a case may give only the fixed start of a message and leave out
        // the path after it.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A write that fails part way (a file size limit, as a disk that fills) names the file and
    // gives the system's reason; nothing is left.
    fs::create_directories(scratch + "/full");
    // The last argument is the size limit. The first atlas already exceeds it, so the error names
    // that file, and the folder must be empty afterwards because the partial file is removed.
    const toolrun::sRun cut = toolrun::runTool(PELMOR_DEMOART, {scratch + "/full"}, scratch, 1000);
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_EQ(cut.err, "pelmor-demoart: Could not write file (" + scratch + "/full/gen_font9.png): File too large\n");
    EXPECT_TRUE(fs::is_empty(scratch + "/full"));
    for (const char* help : {"--help", "-h"}) {
        const toolrun::sRun r = run({help});
        EXPECT_EQ(r.exitCode, 0) << help;
        // 29 is the length of the usage line with its newline; more help text may follow it.
        // Requested help goes to standard output, while usage errors go to the error stream.
        EXPECT_EQ(r.out.compare(0, 29, "usage: pelmor-demoart OUTDIR\n"), 0) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
