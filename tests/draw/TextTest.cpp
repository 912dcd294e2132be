/*
 * Exercises a drawing library's fonts and text, from reading glyphs out of an atlas image through
 * measuring and laying out text to drawing it into bitmaps. Shared fonts come from three helpers
 * that build one on first use and keep it: the built-in one, one of plain blocks with chosen
 * widths, and a bold one loaded from committed PNGs that boldAtlas generates. A test that alters a
 * shared font must put it back. Layout tests compare positions worked out from the chosen widths,
 * drawing tests inspect pixels, and the sheet at the end is compared with golden images at scales
 * 1 and 2.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BuiltinFont.h"
#include "DrawImage.h"
#include "DrawText.h"
#include "Golden.h"
#include "PngWriter.h"

namespace {

// ---- fixtures

struct FontPtr {
    sdFont* font = nullptr;
    ~FontPtr() { sdFontFree(font); }
};

sdFont* builtIn()
{
    static FontPtr f;
    if (!f.font)
        sdFontCreateBuiltIn(f.font);
    return f.font;
}

// An atlas of plain blocks, glyph i `widths[i]` columns wide on rows 3..9, one clear column
// apart from `firstX`. The box (glyph 0) runs the full height, so the band is the whole atlas.
std::vector<uint32_t> blockAtlas(const std::vector<int>& widths, int firstX, int& atlasWidth)
{
    const int H = 12;
    // The width is the margin, two extra columns and, for each glyph, its width plus one. Widths
    // 4, 3 and 2 from column 32 give 34 + 5 + 4 + 3 = 46 columns, with glyphs at 32, 37 and 41.
    atlasWidth = firstX + 2;
    for (int w : widths)
        atlasWidth += w + 1;
    std::vector<uint32_t> px(size_t(atlasWidth) * H, 0);
    int x = firstX;
    for (size_t i = 0; i < widths.size(); ++i) {
        const int y0 = i == 0 ? 0 : 3, y1 = i == 0 ? 12 : 10;
        for (int y = y0; y < y1; ++y)
            for (int c = 0; c < widths[i]; ++c)
                px[size_t(y) * atlasWidth + x + c] = 0xFFFFFFFF;
        // The clear column keeps neighbours apart; glyphs are found as runs of inked columns, and
        // touching blocks would count as one.
        x += widths[i] + 1;
    }
    return px;
}

// Follows the atlas order: the box, then codes 32 to 126 at 1 to 95, then 160 to 255 at 96 to 191.
// So 'A' (65) is 34 and 200 is 136. Codes below 32 or from 128 to 159 have no slot and must not be
// passed.
int glyphIndex(int code)
{
    if (code == 127)
        return 0;
    if (code == 32)
        return 1;
    return code < 127 ? code - 31 : code - 64;
}

// A font with chosen widths: A 7, B 5, C 6, D 6, the space marker 5 (4 after the atlas
// fonts' space adjustment), everything else 5; letter spacing 0, line height 14.
sdFont* metricsFont()
{
    static FontPtr f;
    if (!f.font) {
        std::vector<int> widths(sdFontGlyphCount, 5);
        widths[size_t(glyphIndex('A'))] = 7;
        widths[size_t(glyphIndex('C'))] = 6;
        widths[size_t(glyphIndex('D'))] = 6;
        int w = 0;
        const std::vector<uint32_t> px = blockAtlas(widths, 32, w);
        f.font = new sdFont;
        // EXPECT is used because ASSERT returns without a value and does not compile in a function
        // that returns a pointer.
        EXPECT_TRUE(f.font->createFromAtlas(px.data(), w, 12, sdKeepSpacing, 1.0f));
    }
    return f.font;
}

struct Laid {
    // The placements pointer inside layout leads into the vector below. Moving a Laid keeps that
    // buffer, but a copy would still point at the original's.
    sdTextLayout layout;
    std::vector<sdGlyphPlacement> placements;
    std::string text;
    // Gives the x of the first glyph placed for c, or -1 when none was. charIndex leads back to
    // the text because spaces and newlines take no placement.
    int xOf(char c) const
    {
        for (int i = 0; i < layout.count; ++i)
            if (text[size_t(layout.placements[i].charIndex)] == c)
                return layout.placements[i].x;
        return -1;
    }
};

Laid layOut(const sdFont* font, const std::string& text, int w, int h, int flags, int spacing = 0)
{
    Laid r;
    r.text = text;
    // One slot per byte is enough, as a byte gives at most one glyph; the extra one keeps data()
    // on real storage for an empty text.
    r.placements.resize(text.size() + 1);
    r.layout.placements = r.placements.data();
    font->glyphs->layoutText(text.data(), int32_t(text.size()), w, h, spacing, 0, 0, flags, r.layout);
    return r;
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string fontsDir() { return std::string(PELMOR_SOURCE_DIR) + "/tests/draw/fonts"; }

// The second atlas font: the built-in glyphs made bold (each drawn again one column to the
// right), white with full alpha on transparent black, a 32-pixel margin and the first glyph
// at 33 (letter spacing 1), every pixel doubled for scale 2. The committed PNGs in
// tests/draw/fonts are written from this with PELMOR_UPDATE_GOLDENS=1.
sPngPixels boldAtlas(int scale)
{
    const sdFont* base = builtIn();
    const sdGlyphTable& t = *base->glyphs;
    int w = 33 + 2;
    // Bolding adds a column and a clear one follows, hence width + 2. A glyph 5 wide at column 33
    // can ink 33 to 38, leaves 39 clear, and the next starts at 40.
    for (int i = 0; i < t.glyphCount; ++i)
        w += t.glyphs[i].width + 2;
    const int h = 12;
    std::vector<uint32_t> one(size_t(w) * h, 0);
    int x = 33;
    for (int i = 0; i < t.glyphCount; ++i) {
        const sdGlyph& g = t.glyphs[i];
        // Copies the full atlas height row for row instead of starting at the glyph's atlasY, so
        // the glyphs keep their height above the baseline.
        for (int y = 0; y < h; ++y)
            for (int c = 0; c < g.width; ++c)
                if (base->image.pixels[size_t(y) * base->image.width + g.atlasX + c])
                    one[size_t(y) * w + x + c] = one[size_t(y) * w + x + c + 1] = 0xFFFFFFFF;
        x += g.width + 2;
    }
    sPngPixels out;
    out.width = w * scale;
    out.height = h * scale;
    out.pixels.resize(size_t(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int c = 0; c < out.width; ++c)
            out.pixels[size_t(y) * out.width + c] = one[size_t(y / scale) * w + c / scale];
    return out;
}

const char* boldName(int scale) { return scale == 1 ? "bold9" : "bold9_2x"; }

sdFont* boldFont(int scale)
{
    static FontPtr fonts[2];
    // scale has to be 1 or 2, as there are two slots.
    FontPtr& f = fonts[scale - 1];
    if (!f.font) {
        // Reads the committed PNG, not the result of boldAtlas, so after a change to the generator
        // the file must be written anew before this font follows.
        const std::vector<uint8_t> bytes = readFile(fontsDir() + "/" + boldName(scale) + ".png");
        EXPECT_TRUE(loadFontFromMemory(f.font, bytes.size(), bytes.data(), sdKeepSpacing, float(scale)));
    }
    return f.font;
}

// ---- the built-in font

TEST(BuiltinFont, AtlasHoldsEveryGlyphWholeInListOrder)
{
    const sdFont* f = builtIn();
    ASSERT_TRUE(f->usable());
    const sdGlyphTable& t = *f->glyphs;
    // One bit per pixel: 1136 columns times 12 rows are 13632 bits, or 426 words of 32.
    EXPECT_EQ(sdBuiltinAtlasWords, 426);
    EXPECT_EQ(f->image.width, 1136);
    EXPECT_EQ(f->image.height, 12);
    EXPECT_EQ(f->image.flags, sdImageOwnsPixels);
    EXPECT_EQ(t.inkTop, 0);
    EXPECT_EQ(t.inkHeight, 12);
    EXPECT_EQ(t.lineHeight(), 14);
    EXPECT_EQ(t.size, 9);

    // Exactly 192 runs of ink columns: a drawing with an empty column would split in two
    // and shift every later glyph.
    int runs = 0;
    bool inRun = false;
    for (int x = 0; x < f->image.width; ++x) {
        bool ink = false;
        for (int y = 0; y < 12; ++y)
            ink |= f->image.pixels[size_t(y) * 1136 + x] != 0;
        runs += ink && !inRun;
        inRun = ink;
    }
    // The box, 95 codes from 32 to 126 and 96 from 160 to 255 make 192.
    EXPECT_EQ(runs, 192);
    for (int i = 1; i < t.glyphCount; ++i)
        EXPECT_GT(t.glyphs[i].atlasX, t.glyphs[i - 1].atlasX) << "glyph " << i;

    const sdGlyph& box = t.glyphs[0];
    EXPECT_EQ((std::vector<int>{box.atlasX, box.atlasY, box.width, box.height}), (std::vector<int>{1, 4, 5, 6}));
    const sdGlyph& space = t.glyphFor(' ');
    EXPECT_EQ((std::vector<int>{space.atlasY, space.width, space.height, space.advance}), (std::vector<int>{9, 4, 1, 4}));
    for (char c = 'A'; c <= 'Z'; ++c) {
        const sdGlyph& g = t.glyphFor(uint8_t(c));
        EXPECT_EQ(g.atlasY, 3) << c;
        EXPECT_EQ(g.atlasY + g.height - 1, 9) << c;
        EXPECT_EQ(g.advance, g.width) << c; // letter spacing 0
    }
    // Set bits are opaque light grey, clear bits transparent black.
    EXPECT_EQ(f->image.pixels[size_t(4) * 1136 + 1], 0xFFAAAAAAu);
    EXPECT_EQ(f->image.pixels[0], 0u);
}

TEST(BuiltinFont, CodesWithoutGlyphMapToTheBox)
{
    const sdGlyphTable& t = *builtIn()->glyphs;
    for (int code = 0; code < 256; ++code) {
        const bool own = code >= 32 && code != 127 && !(code >= 128 && code < 160);
        EXPECT_EQ(t.charMap[code] != 0, own) << code;
    }
    EXPECT_EQ(t.charMap[200], 136); // after the 96 glyphs up to 126: its own accented E
}

// ---- glyph tables from atlases

TEST(AtlasFont, LetterSpacingFromTheMarginAndScale)
{
    struct Case {
        int firstX;
        int spacing;
        float scale;
        // Advances are block width plus spacing: 5 + 1 = 6, 5 + 0 = 5, 5 + 3 = 8 and, at scale 2,
        // 5 + (66 - 64) = 7. The space then loses 1 at scale 1 and 2 at scale 2, which gives 5, 4,
        // 7 and 5.
        int wantAdvanceA, wantSpace, wantSize, wantEven;
    } cases[] = {
        {33, sdKeepSpacing, 1.0f, 6, 5, 9, 0},  // first glyph one column past the margin: spacing 1
        {32, sdKeepSpacing, 1.0f, 5, 4, 9, 0},
        {33, 3, 1.0f, 8, 7, 9, 0},               // given spacing wins
        {66, sdKeepSpacing, 2.0f, 7, 5, 8, 1},  // margin 64 at scale 2, space adjustment -2, even size
    };
    for (const Case& c : cases) {
        std::vector<int> widths(sdFontGlyphCount, 5);
        int w = 0;
        const std::vector<uint32_t> px = blockAtlas(widths, c.firstX, w);
        FontPtr f;
        f.font = new sdFont;
        ASSERT_TRUE(f.font->createFromAtlas(px.data(), w, 12, c.spacing, c.scale));
        const sdGlyphTable& t = *f.font->glyphs;
        SCOPED_TRACE(c.firstX);
        EXPECT_EQ(t.glyphFor('A').advance, c.wantAdvanceA);
        EXPECT_EQ(t.glyphFor(' ').advance, c.wantSpace);
        EXPECT_EQ(t.size, c.wantSize);
        EXPECT_EQ(t.evenOffsets, c.wantEven);
        EXPECT_EQ(f.font->image.scaleFixed, int(c.scale * 1024));
    }
}

TEST(AtlasFont, AtlasesWithoutAValidBandAreRejected)
{
    const uint32_t ink = 0xFFFFFFFF;
    struct Case {
        const char* what;
        int w, h;
        std::vector<std::pair<int, int>> inked; // (x, y)
    } cases[] = {
        {"no ink at all", 40, 12, {}},
        {"a single pixel", 1, 1, {}},
        {"ink in the bottom row only", 40, 12, {{5, 11}}},
        {"a band from row 3 and a stray pixel in the bottom row", 40, 12, {{5, 3}, {5, 4}, {5, 5}, {9, 11}}},
        {"ink from row 3 down to the bottom", 40, 12, {{5, 3}, {5, 4}, {5, 5}, {5, 6}, {5, 7}, {5, 8}, {5, 9}, {5, 10}, {5, 11}}},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> px(size_t(c.w) * c.h, 0);
        for (auto [x, y] : c.inked)
            px[size_t(y) * c.w + x] = ink;
        FontPtr f;
        f.font = new sdFont;
        EXPECT_FALSE(f.font->createFromAtlas(px.data(), c.w, c.h, sdKeepSpacing, 1.0f)) << c.what;
        EXPECT_EQ(f.font->glyphs, nullptr) << c.what;
        EXPECT_EQ(f.font->image.pixels, nullptr) << c.what;
    }
}

TEST(AtlasFont, TooFewGlyphsBecomeBoxesAndDrawSafely)
{
    // Three glyphs only: the box, the space and '!'; everything after is the box.
    int w = 0;
    const std::vector<uint32_t> px = blockAtlas({4, 3, 2}, 32, w);
    FontPtr f;
    f.font = new sdFont;
    ASSERT_TRUE(f.font->createFromAtlas(px.data(), w, 12, sdKeepSpacing, 1.0f));
    const sdGlyphTable& t = *f.font->glyphs;
    // '!' is the third glyph, two columns wide here; the codes checked after it take the box's
    // atlas position and its width of 4.
    EXPECT_EQ(t.glyphFor('!').width, 2);
    EXPECT_EQ(t.glyphFor('A').atlasX, t.glyphs[0].atlasX);
    EXPECT_EQ(t.glyphFor(255).width, 4);

    sdBitmap target;
    ASSERT_TRUE(target.create(64, 16, 0));
    sdDrawText(target, "A!\xff", f.font, 0, 0, sdRect{0, 0, 64, 16}, 0xFFFFFF, 0, 0, 5, 255);
    // This is pixel (0, 5): 'A' falls back to the box, whose block covers all rows from x 0. The
    // mask drops alpha, which drawing may leave at 0.
    EXPECT_NE(target.getPixels()[5 * 64 + 0] & 0xFFFFFF, 0u); // the box's full-height block
}

TEST(AtlasFont, UndecodableDataLeavesAFontThatDrawsNothing)
{
    const std::vector<uint8_t> good = readFile(fontsDir() + "/bold9.png");
    ASSERT_GT(good.size(), 64u);
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + 60);
    const std::vector<uint8_t> garbage(300, 0x5A);
    // A decodable PNG whose atlas is blank.
    const std::vector<uint32_t> blank(64 * 12, 0x00000000);
    // This one decodes without error and fails later, because an atlas without ink has no glyph
    // band.
    const std::vector<uint8_t> empty = encodePng(blank.data(), 64, 12, 64);
    const std::vector<const std::vector<uint8_t>*> inputs = {&truncated, &garbage, &empty};

    for (const auto* in : inputs) {
        sdFont* font = nullptr;
        EXPECT_FALSE(loadFontFromMemory(font, in->size(), in->data(), sdKeepSpacing, 1.0f));
        ASSERT_NE(font, nullptr); // stored even on failure
        EXPECT_FALSE(font->usable());
        sdBitmap target;
        ASSERT_TRUE(target.create(32, 32, 0));
        sdDrawTextAt(target, "Hello", font, 10, 10, 0xFFFFFF, 0, 0, 5, 255);
        for (int i = 0; i < 32 * 32; ++i)
            ASSERT_EQ(target.getPixels()[i], 0u);
        sdFontFree(font);
        EXPECT_EQ(font, nullptr);
    }
    sdFont* font = nullptr;
    EXPECT_FALSE(loadFontFromMemory(font, 0, nullptr, sdKeepSpacing, 1.0f));
    EXPECT_EQ(sdFontGetSize(font), 0);
    sdFontFree(font);
}

TEST(AtlasFont, CommittedBoldAtlasesMatchTheirGenerator)
{
    golden::sGoldenPlace place = golden::defaultPlace();
    place.goldens = fontsDir();
    for (int scale : {1, 2}) {
        const sPngPixels atlas = boldAtlas(scale);
        // In update mode this writes the PNG first, so the boldFont call after it can read the new
        // file, unless an earlier test has already loaded the old one.
        golden::expectMatchesGolden(place, boldName(scale), atlas.pixels.data(), atlas.width, atlas.height, atlas.width);
        const sdFont* f = boldFont(scale);
        ASSERT_TRUE(f && f->usable());
        // The bold glyph is one column wider and has letter spacing 1, both scaled: a base width
        // of 5 would give 6 + 1 = 7 at scale 1 and 12 + 2 = 14 at scale 2.
        EXPECT_EQ(f->glyphs->glyphFor('A').advance, (builtIn()->glyphs->glyphFor('A').width + 1) * scale + scale);
        EXPECT_EQ(sdFontGetSize(f), 9); // 18 atlas rows at scale 2
        EXPECT_EQ(sdFontGetAtlasHeight(f), 12);
    }
}

// ---- measuring and layout

TEST(TextLayout, MeasuresRunsWithNewlinesAndBounds)
{
    const sdGlyphTable& t = *metricsFont()->glyphs;
    std::vector<sdGlyphPlacement> p(8);
    sdTextLayout l;
    l.placements = p.data();
    t.measureRun("AB", 2, l);
    EXPECT_EQ((std::vector<int>{l.width, l.height, l.count}), (std::vector<int>{12, 14, 2}));
    EXPECT_EQ((std::vector<int>{l.boundsX, l.boundsY, l.boundsWidth, l.boundsHeight}), (std::vector<int>{0, 3, 12, 7}));
    t.measureRun("A\nBB", 4, l);
    // The newline adds a line of 14 but no placement: the widest line is BB with 10, and three
    // glyphs are placed.
    EXPECT_EQ((std::vector<int>{l.width, l.height, l.count}), (std::vector<int>{10, 28, 3}));
    EXPECT_EQ(p[1].y, 14 + 3);
    EXPECT_EQ(p[1].charIndex, 2);
    t.measureRun("", 0, l);
    EXPECT_EQ((std::vector<int>{l.width, l.height, l.count, l.boundsWidth}), (std::vector<int>{0, 14, 0, 0}));
}

TEST(TextLayout, PlacesWordsAlignsAndWraps)
{
    const sdFont* f = metricsFont();
    struct Case {
        const char* what;
        std::string text;
        int w, h, flags, spacing;
        char probe;
        // "AB CD" is 7 + 5 + 4 + 6 + 6 = 28 wide, so in a box of 100 it starts at 36 when centred
        // and at 72 at the right. Spacing follows the last letter too, which makes "AB" with
        // spacing 2 come to 12 + 2 + 2 = 16.
        int wantX, wantWidth, wantHeight, wantCount;
    } cases[] = {
        {"two letters", "AB", 1000, 1000, 0, 0, 'B', 7, 12, 14, 2},
        {"a space", "A B", 1000, 1000, 0, 0, 'B', 11, 16, 14, 2},
        {"letter spacing", "AB", 1000, 1000, 0, 2, 'B', 9, 16, 14, 2},
        {"centred", "AB CD", 100, 1000, sdTextCentre, 0, 'A', 36, 28, 14, 4},
        {"right", "AB CD", 100, 1000, sdTextRight, 0, 'A', 72, 28, 14, 4},
        {"both bits centre", "AB CD", 100, 1000, sdTextCentre | sdTextRight, 0, 'A', 36, 28, 14, 4},
        {"wrapped", "AB CD EF", 20, 1000, sdTextWrap, 0, 'E', 0, 12, 42, 6},
        {"cut without wrap", "AB CDEFGH", 30, 1000, 0, 0, 'D', 22, 30, 14, 4},
        {"stops at the box height", "A\n\nB", 1000, 20, 0, 0, 'B', -1, 7, 42, 1},
        {"trailing space counts", "AB ", 100, 1000, sdTextRight, 0, 'A', 84, 16, 14, 2},
        {"trailing space at a wrap does not", "AB CD", 20, 1000, sdTextRight | sdTextWrap, 0, 'A', 8, 12, 28, 4},
        {"left, no wrap: rest of the line skipped", "ABCDEF XY\nZ", 20, 1000, 0, 0, 'Z', 0, 20, 28, 4},
        {"empty", "", 100, 1000, 0, 0, 'A', -1, 0, 14, 0},
    };
    // When a line is cut, the box's width is reported: in "AB CDEFGH" D ends at 28, E would end at
    // 33, and the result is 30. In "A\n\nB" the height still counts three lines, 42, though B
    // isn't placed in a box 20 high.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Laid r = layOut(f, c.text, c.w, c.h, c.flags, c.spacing);
        EXPECT_EQ(r.xOf(c.probe), c.wantX);
        EXPECT_EQ(r.layout.width, c.wantWidth);
        EXPECT_EQ(r.layout.height, c.wantHeight);
        EXPECT_EQ(r.layout.count, c.wantCount);
    }
    // Wrapped lines are 14 apart.
    const Laid wrapped = layOut(f, "AB CD EF", 20, 1000, sdTextWrap);
    EXPECT_EQ((std::vector<int>{wrapped.placements[0].y, wrapped.placements[2].y, wrapped.placements[4].y}),
              (std::vector<int>{3, 17, 31}));
}

TEST(TextLayout, EvenOffsetsMoveOddCentringButNotTheBounds)
{
    // A scale-2 font sets evenOffsets; widths double, so use the scale-1 font with the flag.
    sdFont* f = metricsFont();
    // The font is shared with other tests, so the flag goes back to 0 right after the layout,
    // before the checks.
    f->glyphs->evenOffsets = 1;
    const Laid r = layOut(f, "AB CD", 103, 1000, sdTextCentre);
    f->glyphs->evenOffsets = 0;
    // (103 - 28) / 2 is 37 in whole numbers; the even offset moves the glyphs to 36 while the
    // bounds stay at 37.
    EXPECT_EQ(r.xOf('A'), 36);
    EXPECT_EQ(r.layout.boundsX, 37);
}

TEST(TextLayout, OwnGlyphsAndTheBox)
{
    const sdFont* f = builtIn();
    // Codes 200 and 255 have their own glyphs, at placements 0 and 4; 5, 128, 159 and 127 share
    // the box.
    const Laid r = layOut(f, "\xc8\x05\x80\x9f\xff\x7f", 1000, 1000, 0);
    const sdGlyphTable& t = *f->glyphs;
    ASSERT_EQ(r.layout.count, 6);
    EXPECT_EQ(r.placements[0].atlasX, t.glyphFor(200).atlasX);
    EXPECT_NE(r.placements[0].atlasX, t.glyphs[0].atlasX);
    for (int i : {1, 2, 3, 5})
        EXPECT_EQ(r.placements[size_t(i)].atlasX, t.glyphs[0].atlasX) << i;
    EXPECT_NE(r.placements[4].atlasX, t.glyphs[0].atlasX);
}

// ---- drawing

int inkPixels(const sdBitmap& b)
{
    int n = 0;
    for (int i = 0; i < b.getWidth() * b.getHeight(); ++i)
        n += (b.getPixels()[i] & 0xFFFFFF) != 0;
    return n;
}

TEST(TextDraw, LongTextsAreDrawnWhole)
{
    // '.' is one pixel: every dot shows up as one pixel, past the fixed buffer too.
    for (int n : {511, 512, 513, 600, 1500}) {
        sdBitmap target;
        ASSERT_TRUE(target.create(800, 800, 0));
        std::string text;
        // Units of ten dots and a space give the wrap places to break. For 511 characters, 46
        // units hold 460 dots and the remaining 5 make 465.
        while (text.size() < size_t(n))
            text += ".......... ";
        text.resize(size_t(n));
        sdDrawText(target, text.c_str(), builtIn(), 0, 0, sdRect{0, 0, 800, 800}, 0xFFFFFF, sdTextWrap, 0, 5, 255);
        EXPECT_EQ(inkPixels(target), int(std::count(text.begin(), text.end(), '.'))) << n;
    }
}

TEST(TextDraw, BadTextsAndRectanglesDrawNothingOrWhatFits)
{
    std::string every;
    for (int c = 1; c < 256; ++c)
        every += char(c);
    std::string long600;
    while (long600.size() < 600)
        long600 += every;
    long600.resize(600);
    const sdFont* fonts[] = {builtIn(), boldFont(1)};
    struct Case {
        // The extreme cases make sums such as x + width reach 1 << 31, one more than a 32-bit int
        // holds, and give negative sizes and spacings.
        int x, y;
        sdRect rect;
        int flags, spacing;
    } cases[] = {
        {0, 0, {0, 0, 0, 0}, 0, 0},
        {0, 0, {-5, -5, -10, -10}, sdTextClipToRect | sdTextWrap, 0},
        {-100000, 5, {0, 0, 50, 50}, 0, 0},
        {1 << 30, -(1 << 30), {0, 0, 1 << 30, 1 << 30}, sdTextCentre, 1 << 30},
        {10, 10, {200, 200, 40, 40}, sdTextClipToRect, -(1 << 30)},
        {5, 5, {0, 0, 30, 30}, sdTextWrap | sdTextRight, 3},
        {5, 5, {0, 0, 30, 30}, sdTextWrap | sdTextCentre | sdTextAnchored, 0},
    };
    for (const sdFont* f : fonts)
        for (const Case& c : cases) {
            sdBitmap target;
            ASSERT_TRUE(target.create(48, 48, 0));
            for (const std::string& text : {every, long600}) {
                sdDrawText(target, text.c_str(), f, c.x, c.y, c.rect, 0xFFFFFF, c.flags, c.spacing, 5, 255);
                sdDrawTextAt(target, text.c_str(), f, c.x, c.y, 0xFFFFFF, c.flags, c.spacing, 0, 128);
            }
            // The clip is restored after a clip-to-rectangle draw.
            EXPECT_EQ((std::vector<int>{target.image->clipX0, target.image->clipY0, target.image->clipX1, target.image->clipY1}),
                      (std::vector<int>{0, 0, 48, 48}));
        }
    sdBitmap target;
    ASSERT_TRUE(target.create(48, 48, 0));
    sdDrawText(target, nullptr, builtIn(), 0, 0, sdRect{0, 0, 48, 48}, 0xFFFFFF, 0, 0, 5, 255);
    sdDrawText(target, "A", nullptr, 0, 0, sdRect{0, 0, 48, 48}, 0xFFFFFF, 0, 0, 5, 255);
    EXPECT_EQ(inkPixels(target), 0);
    sdBitmap none;
    // The bitmap was never created, so there are no pixels to inspect; the call just has to
    // return.
    sdDrawText(none, "A", builtIn(), 0, 0, sdRect{0, 0, 48, 48}, 0xFFFFFF, 0, 0, 5, 255);
}

TEST(TextDraw, ClipToRectReplacesTheClipOnlyWhileDrawing)
{
    // The target's own clip ends at x 12; the rectangle's clip (rows 0..5) replaces it.
    struct Case {
        int flags;
        // At x 10, MMM with spacing 1 is 17 columns of ink and ends at 26. Without the flag the
        // target's clip, whose end of 12 is exclusive, stops it at column 11, and the glyphs reach
        // row 9; with the flag, a rectangle six rows high leaves 5 as the last.
        int wantLastRow, wantRightmost;
    } cases[] = {{sdTextClipToRect, 5, 26}, {0, 9, 11}};
    for (const Case& c : cases) {
        sdBitmap target;
        ASSERT_TRUE(target.create(60, 20, 0));
        target.image->clipX1 = 12;
        sdDrawText(target, "MMM", builtIn(), 10, 0, sdRect{10, 0, 30, 6}, 0xFFFFFF, c.flags, 1, 5, 255);
        int lastRow = -1, rightmost = -1;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 60; ++x)
                if (target.getPixels()[y * 60 + x] & 0xFFFFFF)
                    lastRow = std::max(lastRow, y), rightmost = std::max(rightmost, x);
        EXPECT_EQ(lastRow, c.wantLastRow) << c.flags;
        EXPECT_EQ(rightmost, c.wantRightmost) << c.flags;
        EXPECT_EQ(target.image->clipX1, 12);
    }
}

TEST(TextDraw, AnchoredTextPutsTheBaselineOnY)
{
    for (int flags : {0, int(sdTextCentre), int(sdTextRight)}) {
        sdBitmap target;
        ASSERT_TRUE(target.create(80, 30, 0));
        sdDrawTextAt(target, "HH", builtIn(), 40, 20, 0xFFFFFF, flags, 1, 5, 255);
        int minX = 80, maxX = -1, maxY = -1;
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 80; ++x)
                if (target.getPixels()[y * 80 + x] & 0xFFFFFF) {
                    minX = std::min(minX, x), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
                }
        EXPECT_EQ(maxY, 20) << flags; // atlas row 9 (size) lands on y
        const int width = maxX - minX + 1;  // "HH" with spacing 1 is 11 pixels of ink
        EXPECT_EQ(width, 11);
        // The laid-out width is 12, one more than the ink, because spacing follows the last H too:
        // right-aligned text starts at 40 - 12 = 28 and centred text at 40 - 6 = 34.
        const int wantLeft = flags == 0 ? 40 : flags == sdTextRight ? 40 - 12 : 40 - 6;
        EXPECT_EQ(minX, wantLeft) << flags;
    }
}

// ---- text boxes

TEST(TextBox, MeasuresWithLimitsAndFollowsTheFontPointer)
{
    sdFont* font = metricsFont();
    struct Case {
        const char* text;
        int wLimit, hLimit, flags;
        // A limit is reported as the size when given: 20 although the widest line is 12, and 30
        // although two lines take 28. With -1 the text is measured, and sdTextSingleLine beats
        // sdTextWrap: 12 + 4 + 12 + 4 + 10 = 42 on one line.
        int wantW, wantH;
    } cases[] = {
        {"AB", -1, -1, 0, 12, 14},
        {"AB CD EF", 20, -1, sdTextWrap, 20, 42},
        {"AB CD EF", -1, -1, sdTextSingleLine | sdTextWrap, 42, 14},
        {"A\nB", -1, 30, 0, 7, 30},
        {nullptr, -1, -1, 0, 0, 14},
    };
    for (const Case& c : cases) {
        sdTextBox* box = nullptr;
        sdTextBox::create(box, c.text, &font, c.wLimit, c.hLimit, c.flags, 0);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(sdTextBox::getWidth(box), c.wantW) << (c.text ? c.text : "null");
        EXPECT_EQ(sdTextBox::getHeight(box), c.wantH) << (c.text ? c.text : "null");
        sdTextBox::free(box);
        EXPECT_EQ(box, nullptr);
    }

    // Growing text reallocates; positions stay within the text; a later font is used.
    sdTextBox* box = nullptr;
    sdFont* swapped = nullptr;
    // The box takes the address of the font pointer, so it sees a font put there later. While that
    // pointer is null the width is 0.
    sdTextBox::create(box, "AB", &swapped, -1, -1, 0, 0);
    EXPECT_EQ(sdTextBox::getWidth(box), 0);
    EXPECT_EQ(box->capacity, 8);
    // Both positions sit at the end of "AB"; once the text is "A" they have to move back to 1.
    box->position0 = 2, box->position1 = 2;
    const std::string long600(600, 'A');
    sdTextBox::setText(box, long600.c_str(), 1);
    EXPECT_EQ(box->capacity, 600);
    sdTextBox::setText(box, "A", sdKeepSpacing);
    EXPECT_EQ((std::vector<int>{box->position0, box->position1, box->spacing}), (std::vector<int>{1, 1, 1}));
    swapped = boldFont(2);
    // Changing the pointer alone tells the box nothing; -1 marks the stored width as out of date
    // so that getWidth measures again.
    box->resultWidth = -1;
    // Pixels of the scale-2 font (advance and box spacing 1) in logical units.
    EXPECT_EQ(sdTextBox::getWidth(box), (boldFont(2)->glyphs->glyphFor('A').advance + 1) / 2);
    sdTextBox::free(box);
    // The first call set box to null, so this one has to accept null.
    sdTextBox::free(box);
}

// ---- the sheet

void drawSheet(sdBitmap& s, const sdFont* font, const sdFont* bold, int scale)
{
    s.clearRect(sdRect{0, 0, 340, 200}, 0xFF202428);
    // Every glyph, in groups of 16 codes so that the wrap has spaces to break at.
    std::string all;
    for (int c = 33; c < 256; ++c) {
        // Jumps over 127 to 159, which have no glyphs. No space follows 126, so 112 to 126 and 160
        // to 175 run together as 31 characters.
        if (c == 127)
            c = 160;
        all += char(c);
        if (c % 16 == 15)
            all += ' ';
    }
    // At scale 2 the caller passes null, and the upper part of the sheet keeps its background
    // colour.
    if (font) {
        s.drawText(all.c_str(), font, 4, 2, sdRect{0, 0, 330, 80}, 0xF0F0F0, sdTextWrap, 1, 5, 255);
        s.drawText("\x01\x1f\x80\x9f\x7f boxes", font, 4, 62, sdRect{0, 0, 100, 20}, 0xFF8080, 0, 1, 5, 255);
    }
    const char* para = "Kick snare hat: a groove in three lines, wrapped.";
    const int flags[] = {sdTextWrap, sdTextWrap | sdTextCentre, sdTextWrap | sdTextRight};
    for (int i = 0; i < 3; ++i) {
        s.frameRect(sdRect{4 + i * 110, 80, 100, 50}, scale, 0x506070, 0, 255);
        s.drawText(para, bold, 4 + i * 110, 80, sdRect{0, 0, 100, 50}, 0x80D0FF, flags[i], 0, 5, 255);
    }
    // Anchored at a cross: starting at, centred on and ending at x; baseline on y.
    const int ax[] = {40, 170, 300};
    for (int i = 0; i < 3; ++i) {
        s.fillRect(sdRect{ax[i], 140, 1, 20}, 0xFF4040, 0, 255);
        s.fillRect(sdRect{ax[i] - 30, 150, 60, 1}, 0xFF4040, 0, 255);
        s.drawTextAt("Tempo 120", bold, ax[i], 150, 0xFFE070, i == 0 ? 0 : i == 1 ? sdTextCentre : sdTextRight, 0, 5, 200);
    }
    // Clipped to its rectangle, and a long word cut at the box edge.
    s.frameRect(sdRect{4, 166, 60, 14}, scale, 0x506070, 0, 255);
    // The text starts at x 0, four pixels left of the rectangle, so the clip cuts into its first
    // letter as well.
    s.drawText("Clipped to this box", bold, 0, 166, sdRect{4, 166, 60, 14}, 0xA0FFA0, sdTextClipToRect, 0, 5, 255);
    // Without the clip flag it is the layout that leaves out the glyphs beyond 70 pixels.
    s.drawText("Overlongwordthatiscut", bold, 80, 166, sdRect{0, 0, 70, 14}, 0xA0FFA0, 0, 0, 5, 255);
}

TEST(TextGolden, Sheet)
{
    for (int scale : {1, 2}) {
        sdBitmap s;
        ASSERT_TRUE(s.create(340 * scale, 200 * scale, 0));
        // With the scale set, drawSheet uses the same logical 340 x 200 coordinates for both
        // bitmaps.
        s.setScale(float(scale));
        drawSheet(s, scale == 1 ? builtIn() : nullptr, boldFont(scale), scale);
        // The blit spans leave alpha 0 where they blend; the window makes each pass opaque.
        for (int i = 0; i < s.getWidth() * s.getHeight(); ++i)
            s.getPixels()[i] |= 0xFF000000u;
        golden::expectMatchesGolden(scale == 1 ? "text" : "text_2x", s.getPixels(), s.getWidth(), s.getHeight(), s.getWidth());
    }
}

} // namespace
