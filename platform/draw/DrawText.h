#pragma once
// Bitmap fonts and text: the built-in 9-pixel font, atlas fonts (glyph images side by side,
// loaded at scale 1 or 2), measuring and laying out a Latin-1 byte string in a box, drawing
// it, and the text box that measures texts for scripts.
//
// A font without pixels or glyphs draws nothing and measures as nothing; characters
// without a glyph draw as the box; text beyond the box height, or beyond its width without
// wrapping, is not placed.
#include "DrawImage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum : int32_t {
    sdTextCentre = 1,
    sdTextRight = 2, // with sdTextCentre as well: centred
    sdTextWrap = 0x10,
    sdTextClipToRect = 0x20,
    sdTextSingleLine = 0x1000, // text boxes only
    sdTextAnchored = 0x40000000,
};

// Letter spacing taken from the atlas (fonts) or kept as it is (text boxes).
constexpr int32_t sdKeepSpacing = -6666;
// Placements drawing keeps on the stack; longer texts allocate for the call.
constexpr int32_t sdTextFixedPlacements = 512;
constexpr int32_t sdFontGlyphCount = 192;

struct sdGlyph {
    int32_t atlasX = 0, atlasY = 0, width = 0, height = 0;
    int16_t xOffset = 0, yOffset = 0, advance = 0;
};

struct sdGlyphPlacement {
    int32_t x, y;           // relative to the layout box
    int32_t atlasX, atlasY; // glyph rectangle in the atlas
    int32_t width, height;
    int32_t charIndex;      // offset of the character in the text
};

struct sdTextLayout {
    int32_t width = 0, height = 0;
    int32_t boundsX = 0, boundsY = 0, boundsWidth = 0, boundsHeight = 0;
    int32_t count = 0;                         // placements used
    sdGlyphPlacement* placements = nullptr;    // caller's, one per character of the text
};

struct sdGlyphTable {
    int32_t atlasWidth = 0, atlasHeight = 0;
    int32_t inkHeight = 0, inkTop = 0, inkBottomMargin = 0;
    int32_t size = 0;
    int16_t evenOffsets = 0;
    uint16_t maxChar = 255;
    uint16_t charMap[256] = {};
    int32_t glyphCount = 0;
    sdGlyph glyphs[sdFontGlyphCount];

    int32_t lineHeight() const { return inkHeight * 6 / 5; }

    // Metrics of the glyphs found in an atlas; null when the atlas has no valid ink band.
    // spacing sdKeepSpacing takes it from the first glyph's distance to the margin.
    static sdGlyphTable* fromAtlas(const sdImage& atlas, int32_t size, int32_t spacing,
                                   int32_t margin, int32_t spaceAdjust);

    // One run without wrapping; newlines start new lines.
    void measureRun(const char* text, int32_t length, sdTextLayout& layout) const;
    // Words, spaces, newlines, wrapping and alignment in a box of width x height pixels.
    void layoutText(const char* text, int32_t length, int32_t width, int32_t height,
                    int32_t spacing, int32_t extraSpace, int32_t extraLine, int32_t flags,
                    sdTextLayout& layout) const;

    const sdGlyph& glyphFor(uint8_t code) const
    {
        const int32_t i = code <= maxChar ? charMap[code] : 0;
        return glyphs[i < glyphCount ? i : 0];
    }
};

struct sdFont {
    sdImage image; // the atlas, carrying the font's scale
    sdGlyphTable* glyphs = nullptr;

    sdFont() = default;
    ~sdFont() { release(); }
    sdFont(const sdFont&) = delete;
    sdFont& operator=(const sdFont&) = delete;

    bool usable() const { return glyphs && image.hasPixels(); }
    void createBuiltIn();
    // An atlas font over a copy of decoded atlas pixels; without a valid ink band the font
    // keeps no pixels and no glyphs.
    bool createFromAtlas(const uint32_t* pixels, int32_t width, int32_t height,
                         int32_t spacing, float scale);
    void release();
};

void sdFontCreateBuiltIn(sdFont*& font);
// The built-in font as an atlas font for the scale (1 or 2), with the built-in font's metrics
// in logical units: at scale 2 its glyphs are smoothed to twice the size (sdScale2xSmooth), so
// text on a double-resolution surface keeps its size and stays crisp. Any other scale makes
// the plain built-in font.
void sdFontCreateBuiltInAtScale(sdFont*& font, int32_t scale);

// The built-in font's glyphs laid out as an atlas font read with sdKeepSpacing at scale 1:
// after the 32-column margin (letter spacing 0), the space one column wider, since atlas fonts
// take one pixel off it. Empty when the font could not be made.
void sdBuiltinFontAtlas(std::vector<uint32_t>& pixels, int32_t& width, int32_t& height);

// A picture at twice the size by the Scale2x rule, applied to the background (the top-left
// pixel's colour) only: a background pixel becomes four quarters, and a quarter takes the
// colour of the two neighbours it touches when they agree and each differs from the neighbour
// opposite it. That fills the steps of diagonals and rounds inner corners while strokes stay
// whole (plain Scale2x also cuts the outer corners of strokes, which turns a 9-pixel D into an
// O). Edges repeat their outer pixels.
void sdScale2xSmooth(const uint32_t* in, int32_t width, int32_t height, std::vector<uint32_t>& out);
// Decodes an atlas picture (PNG, BMP or TGA); the new font replaces the old one even when
// this fails (false), and then has neither pixels nor glyphs.
bool loadFontFromMemory(sdFont*& font, size_t size, const void* data, int32_t spacing,
                        float scale);
void sdFontFree(sdFont*& font);
int32_t sdFontGetSize(const sdFont* font);
int32_t sdFontGetAtlasHeight(const sdFont* font);

// Positions, rectangle and spacing in the target's logical units; mode and alpha as blits.
void sdDrawText(sdBitmap& target, const char* text, const sdFont* font, int32_t x, int32_t y,
                const sdRect& rect, uint32_t color, int32_t flags, int32_t spacing,
                int32_t mode, int32_t alpha);
// Centred on, ending at or starting at x, with the font's baseline row on y.
void sdDrawTextAt(sdBitmap& target, const char* text, const sdFont* font, int32_t x,
                  int32_t y, uint32_t color, int32_t flags, int32_t spacing, int32_t mode,
                  int32_t alpha);

struct sdTextBox {
    sdTextLayout layout;
    int32_t resultWidth = -1, resultHeight = -1;
    int32_t widthLimit = -1, heightLimit = -1;
    int32_t position0 = 0, position1 = 0;
    int32_t flags = 0;
    int32_t valid = 0;
    int32_t capacity = 0;
    int32_t spacing = 0;
    sdFont* const* font = nullptr; // the caller's font pointer, so a replaced font is seen
    char* text = nullptr;

    static void create(sdTextBox*& box, const char* text, sdFont* const* font,
                       int32_t widthLimit, int32_t heightLimit, int32_t flags, int32_t spacing);
    static void setText(sdTextBox* box, const char* text, int32_t spacing);
    static int32_t getWidth(sdTextBox* box);
    static int32_t getHeight(sdTextBox* box);
    static void free(sdTextBox*& box);
};
