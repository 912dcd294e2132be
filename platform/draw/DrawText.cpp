/*
 * Turns strings into glyph placements and draws them from a font atlas through the blit spans. An
 * sdFont owns its atlas pixels and the sdGlyphTable that fromAtlas cuts out of them. The table's
 * layout methods fill a caller-supplied array with positions relative to the text origin;
 * sdDrawText adds the target position and blits each entry, while sdTextBox keeps a copy of its
 * text with a layout for size queries. Layout works in pixels, and the size getters convert back
 * through the font's scale. A font has to hold glyphs before text is drawn with it; otherwise
 * drawing returns early.
 */
#include "DrawText.h"

#include "BuiltinFont.h"
#include "DrawSpans.h"
#include "ImageLoader.h"
#include "PixelMemory.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Atlas order of the glyphs: the box, the space, 33..126, 160..255.
int32_t glyphCode(int32_t index)
{
    if (index == 0)
        return 127;
    if (index == 1)
        return 32;
    // Index 2 gives 33 and index 95 gives 126.
    if (index < 96)
        return 31 + index;
    // Index 96 gives 160 and index 191 gives 255, which skips the codes 127..159 between the two
    // ranges.
    return 64 + index;
}

// Positions far outside any box stay far outside without overflowing.
int32_t clampPosition(int64_t v)
{
    // With both limits at 2^29, the sum of two clamped positions still fits in 32 bits.
    return int32_t(std::clamp<int64_t>(v, -(int64_t(1) << 29), int64_t(1) << 29));
}

// The width is the furthest the pen advanced on any line, while the bounds cover only the glyph
// boxes, so the two can differ when an advance is wider than its glyph.
struct sRun {
    int32_t width = 0, height = 0, count = 0;
    int32_t left = 0, top = 0, right = 0, bottom = 0; // bounds of the placed glyphs
};

// Places text[0..length) from (0, 0) into out (room for length entries); char indices
// start at indexBase.
sRun placeRun(const sdGlyphTable& table, const char* text, int32_t length, int32_t indexBase,
              sdGlyphPlacement* out)
{
    // The pen starts at (0, 0) and moves by xOffset + advance per character. Line feeds move it to
    // the next line and take no entry in out, so count can be smaller than length; each entry
    // carries its character index to link it back to the text.
    sRun run;
    const int32_t lineHeight = table.lineHeight();
    int32_t x = 0, y = 0;
    bool any = false;
    for (int32_t i = 0; i < length; ++i) {
        // The cast to unsigned keeps codes 128..255 from turning into negative table indices where
        // char is signed.
        const uint8_t code = uint8_t(text[i]);
        if (code == 10) {
            run.width = std::max(run.width, x);
            y = clampPosition(int64_t(y) + lineHeight);
            x = 0;
            continue;
        }
        const sdGlyph& g = table.glyphFor(code);
        sdGlyphPlacement& p = out[run.count++];
        p = {x + g.xOffset, y + g.yOffset, g.atlasX, g.atlasY, g.width, g.height, indexBase + i};
        // The first glyph sets the bounds outright. Starting from the zeros in sRun would wrongly
        // stretch them to the origin.
        if (!any) {
            run.left = p.x, run.top = p.y, run.right = p.x + p.width, run.bottom = p.y + p.height;
            any = true;
        } else {
            run.left = std::min(run.left, p.x);
            run.top = std::min(run.top, p.y);
            run.right = std::max(run.right, p.x + p.width);
            run.bottom = std::max(run.bottom, p.y + p.height);
        }
        x = clampPosition(int64_t(x) + g.xOffset + g.advance);
    }
    run.width = std::max(run.width, x);
    // The last line counts even when it is empty: with a line height of 12, "a" followed by a line
    // feed gives y = 12 and a height of 24.
    run.height = y + lineHeight;
    return run;
}

} // namespace

// ---- glyph tables

sdGlyphTable* sdGlyphTable::fromAtlas(const sdImage& atlas, int32_t size, int32_t spacing,
                                      int32_t margin, int32_t spaceAdjust)
{
    if (!atlas.hasPixels())
        return nullptr;
    const int32_t W = atlas.width, H = atlas.height;
    const uint32_t* px = atlas.pixels;
    // The top-left pixel defines the background, and a pixel of any other value counts as ink,
    // whatever its colour or alpha.
    const uint32_t background = px[0];
    auto rowHasInk = [&](int32_t y) {
        const uint32_t* row = px + size_t(y) * size_t(W);
        for (int32_t x = 0; x < W; ++x)
            if (row[x] != background)
                return true;
        return false;
    };

    // Ink in the last row belongs to no band unless the band starts at the first row.
    if (rowHasInk(H - 1) && !rowHasInk(0))
        return nullptr;
    // The band is the first unbroken group of rows with ink, and only its rows are searched for
    // glyphs. In a 16-row atlas with ink in rows 3..12, top is 3 and end, which is exclusive,
    // becomes 14 with the clear row added.
    int32_t top = 0;
    while (top < H && !rowHasInk(top))
        ++top;
    if (top == H)
        return nullptr; // no ink at all
    int32_t end = top;
    while (end < H && rowHasInk(end))
        ++end;
    if (end < H)
        end += 1; // one clear row belongs to the band

    std::unique_ptr<sdGlyphTable> t(new (std::nothrow) sdGlyphTable);
    if (!t)
        return nullptr;
    t->atlasWidth = W;
    t->atlasHeight = H;
    t->inkTop = top;
    t->inkHeight = end - top;
    t->inkBottomMargin = H - end - 1;
    t->size = size;
    t->maxChar = 255;
    t->glyphCount = sdFontGlyphCount;
    // Inverts glyphCode, so that a character finds its atlas index: code 65 is stored with index
    // 34.
    for (int32_t i = 0; i < sdFontGlyphCount; ++i)
        t->charMap[glyphCode(i)] = uint16_t(i);

    auto columnHasInk = [&](int32_t x) {
        for (int32_t y = top; y < end; ++y)
            if (px[size_t(y) * size_t(W) + size_t(x)] != background)
                return true;
        return false;
    };

    // Each unbroken group of inked columns becomes one glyph, taken left to right in glyphCode
    // order. A clear column inside a character would split it in two and shift the characters
    // after it by one, so even the space needs ink in the atlas.
    int32_t x = 0;
    for (int32_t i = 0; i < sdFontGlyphCount; ++i) {
        while (x < W && !columnHasInk(x))
            ++x;
        if (x >= W) {
            // An atlas with too few glyphs fills the rest with glyph 0, the box. The band is known
            // to hold ink, so glyph 0 has been cut before this point is reached.
            for (int32_t k = i; k < sdFontGlyphCount; ++k)
                t->glyphs[k] = t->glyphs[0];
            break;
        }
        // The distance from the margin to the first glyph encodes the letter spacing: a glyph
        // starting at column 34 with a margin of 32 gives 2. The margin is not read when the
        // caller passes a spacing of its own.
        if (i == 0 && spacing == sdKeepSpacing)
            spacing = x - margin;
        const int32_t x0 = x;
        while (x < W && columnHasInk(x))
            ++x;
        // The limits start inverted, and since this group of columns holds ink, both are set by
        // the loop. Ink in rows 5..11 gives y0 = 5, y1 = 11 and a height of 7.
        int32_t y0 = end, y1 = top;
        for (int32_t y = top; y < end; ++y)
            for (int32_t c = x0; c < x; ++c)
                if (px[size_t(y) * size_t(W) + size_t(c)] != background) {
                    y0 = std::min(y0, y);
                    y1 = std::max(y1, y);
                    break;
                }
        sdGlyph& g = t->glyphs[i];
        g.atlasX = x0;
        g.atlasY = y0;
        g.width = x - x0;
        g.height = y1 - y0 + 1;
        g.xOffset = 0;
        // Counted from the top of the atlas rather than of the band, so glyphs keep their heights
        // relative to one another: ink starting at row 5 is placed 5 pixels below the top of its
        // line.
        g.yOffset = int16_t(y0);
        // A glyph 6 pixels wide with a spacing of 2 advances by 8. The clamp keeps the sum within
        // the 16-bit field.
        g.advance = int16_t(std::clamp(g.width + (spacing == sdKeepSpacing ? 0 : spacing), -32768, 32767));
    }
    sdGlyph& space = t->glyphs[1];
    // Runs after the loop because the space's advance must be known first. A space without a
    // positive advance is left alone.
    if (spaceAdjust != 0 && space.advance > 0)
        space.advance = int16_t(space.advance + spaceAdjust);
    return t.release();
}

void sdGlyphTable::measureRun(const char* text, int32_t length, sdTextLayout& layout) const
{
    // Needs room for length placements. Line feeds still break lines, but nothing is wrapped, cut
    // or aligned, and spaces get placements like other characters. Empty text reports a width of 0
    // and the height of one line, so an empty field still has a height.
    layout.count = 0;
    layout.boundsX = layout.boundsY = layout.boundsWidth = layout.boundsHeight = 0;
    if (!text || length <= 0 || !layout.placements) {
        layout.width = 0;
        layout.height = lineHeight();
        return;
    }
    const sRun run = placeRun(*this, text, length, 0, layout.placements);
    layout.width = run.width;
    layout.height = run.height;
    layout.count = run.count;
    if (run.count > 0) {
        layout.boundsX = run.left;
        layout.boundsY = run.top;
        layout.boundsWidth = run.right - run.left;
        layout.boundsHeight = run.bottom - run.top;
    }
}

void sdGlyphTable::layoutText(const char* text, int32_t length, int32_t W, int32_t H,
                              int32_t sp, int32_t extraSpace, int32_t extraLine, int32_t flags,
                              sdTextLayout& layout) const
{
    // These values stand for empty text: no placements, no width and one line of height. They are
    // written first so that the early return leaves a complete layout.
    layout.count = 0;
    layout.width = 0;
    layout.boundsX = layout.boundsY = layout.boundsWidth = 0;
    const int32_t lineH = lineHeight() + extraLine;
    layout.height = lineH;
    layout.boundsHeight = lineH;
    if (!text || length <= 0 || !layout.placements)
        return;

    const bool centre = flags & sdTextCentre;
    const bool right = (flags & sdTextRight) && !centre;
    const bool wrap = flags & sdTextWrap;
    const sdGlyph& spaceGlyph = glyphFor(32);
    const int32_t spaceW = extraSpace + spaceGlyph.xOffset + spaceGlyph.advance;
    sdGlyphPlacement* const out = layout.placements;

    int32_t x = 0, y = 0, count = 0, lineStart = 0, maxWidth = 0;
    bool trailingSpace = false;

    // Closes the current line: aligns its glyphs, records its width and moves the pen to the start
    // of the next. Glyphs from lineStart to count belong to the open line, so they can be shifted
    // only here, once the line's final width is known.
    auto endLine = [&](bool dropTrailingSpace) {
        int32_t lw = std::min(x, W);
        // A wrapped line should align by its visible text, so the width of the last space is taken
        // off: 50 pixels with a 4-pixel space align as 46.
        if (dropTrailingSpace && trailingSpace)
            lw = std::max(0, lw - spaceW);
        if (centre || right) {
            int32_t shift = W - lw;
            if (centre) {
                shift /= 2;
                // Fonts made at a scale other than 1 set evenOffsets, which keeps centred lines on
                // even pixels. With W = 100 and a line of 86, the shift is 14 / 2 = 7 and becomes
                // 6.
                if ((shift & 1) && evenOffsets)
                    shift -= 1;
            }
            for (int32_t i = lineStart; i < count; ++i)
                out[i].x += shift;
        }
        maxWidth = std::max(maxWidth, lw);
        y = clampPosition(int64_t(y) + lineH);
        x = 0;
        lineStart = count;
        trailingSpace = false;
    };

    int32_t pos = 0;
    bool stoppedAfterSpace = false;
    // Each pass handles one word and the separator after it. Two spaces in a row give an empty
    // word, which goes through the same steps with no glyphs.
    for (;;) {
        int32_t e = pos;
        while (e < length && text[e] != 0 && text[e] != 10 && text[e] != 32)
            ++e;
        // The word is placed from its own origin straight into the output and moved onto the line
        // below. At most one placement is made per character, so count never exceeds pos and the
        // rest of the text has room.
        const sRun word = placeRun(*this, text + pos, e - pos, pos, out + count);
        const int32_t g = word.count;
        bool skipLine = false;
        // With W = 100, x = 80, a word of 25 and 4 glyphs at a spacing of 1, the sum is 109 and
        // the word does not fit. Wrapping then starts a new line, and left-aligned text without
        // wrapping drops the rest of the line once the glyphs that fit are placed.
        if (int64_t(x) + word.width + int64_t(sp) * g > W) {
            if (wrap)
                endLine(true);
            else if (!centre && !right)
                skipLine = true;
        }
        int32_t placed = 0;
        // Letter spacing grows with the glyph's place in the word, which placeRun knows nothing
        // about. The loop stops at the first glyph that would cross W; later placements of this
        // word stay outside count and are overwritten by the next word.
        for (; placed < g; ++placed) {
            sdGlyphPlacement& p = out[count + placed];
            const int64_t px = int64_t(x) + p.x + int64_t(sp) * placed;
            if (px + p.width > W)
                break;
            p.x = clampPosition(px);
            p.y += y;
        }
        count += placed;
        // The pen moves by the whole word even when it was cut. That leaves it at or past the
        // right edge in ordinary text, and endLine limits the line width to W.
        x = clampPosition(int64_t(x) + word.width + (placed < g ? 0 : int64_t(sp) * g));
        if (g > 0)
            trailingSpace = false;

        // Stops at the line feed itself rather than after it, so the separator code below still
        // ends the line.
        if (skipLine)
            while (e < length && text[e] != 0 && text[e] != 10)
                ++e;
        if (e >= length || text[e] == 0)
            break;
        if (text[e] == 10) {
            endLine(false);
        } else {
            x = clampPosition(int64_t(x) + spaceW);
            trailingSpace = true;
        }
        pos = e + 1;
        // The height is tested only after a separator, so the word before it is already placed,
        // even if wrapping moved it to a line at or below H.
        if (y >= H) {
            stoppedAfterSpace = text[e] == 32;
            break;
        }
    }
    // endLine moves y on by one line, so the start of the last line has to be kept for the height.
    const int32_t lastY = y;
    endLine(stoppedAfterSpace);
    layout.count = count;
    layout.width = maxWidth;
    layout.height = clampPosition(int64_t(lastY) + lineH);
    layout.boundsX = centre ? (W - maxWidth) / 2 : right ? W - maxWidth : 0;
    layout.boundsY = 0;
    layout.boundsWidth = maxWidth;
    layout.boundsHeight = layout.height;
}

// ---- fonts

void sdFont::release()
{
    // Pixels are freed only when the image owns them. Clearing the pointers and flags afterwards
    // makes a second call harmless.
    if ((image.flags & sdImageOwnsPixels) && image.pixels)
        sdFreePixels(image.pixels);
    image.pixels = nullptr;
    image.width = image.height = 0;
    image.flags = 0;
    delete glyphs;
    glyphs = nullptr;
}

void sdFont::createBuiltIn()
{
    release();
    const int32_t W = sdBuiltinAtlasWidth, H = sdBuiltinAtlasHeight;
    uint32_t* px = sdAllocPixels(size_t(W) * size_t(H));
    if (!px)
        return;
    const uint32_t* bits = sdBuiltinFontBits();
    // The font data holds one bit per pixel, lowest bit first: pixel 33 is bit 1 of word 1. Clear
    // bits become 0, which is what fromAtlas sees as background.
    for (int32_t n = 0; n < W * H; ++n)
        px[n] = (bits[n / 32] >> (n % 32)) & 1 ? 0xFFAAAAAAu : 0u;
    image = sdImage{};
    image.width = W;
    image.height = H;
    image.pixels = px;
    image.flags = sdImageOwnsPixels;
    image.clipX1 = W;
    image.clipY1 = H;
    glyphs = sdGlyphTable::fromAtlas(image, 9, 0, 32, 0);
}

bool sdFont::createFromAtlas(const uint32_t* pixels, int32_t width, int32_t height,
                             int32_t spacing, float scale)
{
    // The old pixels and glyphs go first, so the pixels argument must not point into this font's
    // own atlas. The new ones are copied, and the caller keeps ownership of its buffer.
    release();
    image = sdImage{};
    if (!pixels || width <= 0 || height <= 0 || width > sdImageMaxSide || height > sdImageMaxSide
        || int64_t(width) * height > sdImageMaxPixels)
        return false;
    // Written as a negated range test so that NaN fails it too and falls back to 1. The lower
    // limit keeps scaleFixed, which counts in 1/1024, at 1 or more.
    if (!(scale >= 1.0f / 1024 && scale <= 64.0f))
        scale = 1.0f;
    image.scaleFixed = int32_t(scale * 1024);
    image.scaleFloat = float(image.scaleFixed) / 1024.0f;

    const size_t n = size_t(width) * size_t(height);
    uint32_t* px = sdAllocPixels(n);
    if (!px)
        return false;
    std::memcpy(px, pixels, n * sizeof(uint32_t));
    image.width = width;
    image.height = height;
    image.pixels = px;
    image.flags = sdImageOwnsPixels | sdImageHasAlpha;
    image.clipX1 = width;
    image.clipY1 = height;

    const int32_t sf = image.scaleFixed;
    // The margin and the space's trim grow with the scale: at 2.0, scaleFixed is 2048, the margin
    // 64 and the trim -2. The size is three quarters of the atlas height, so 32 rows give 24.
    glyphs = sdGlyphTable::fromAtlas(image, height * 3 / 4, spacing, (sf * 32) >> 10, (-sf) >> 10);
    if (!glyphs) {
        release(); // no band: neither pixels nor glyphs, so nothing draws with it
        image.scaleFixed = sf;
        image.scaleFloat = float(sf) / 1024.0f;
        return false;
    }
    if (sf != 1024) {
        // Scaled fonts keep to even pixels: layoutText rounds centred shifts down, and an odd size
        // such as 13 becomes 12 here.
        glyphs->evenOffsets = 1;
        glyphs->size &= ~1;
    }
    return true;
}

void sdFontCreateBuiltIn(sdFont*& font)
{
    // The pointer must be null or hold a live font, because the old one is deleted. If the new
    // object cannot be allocated, the pointer stays null.
    sdFontFree(font);
    font = new (std::nothrow) sdFont;
    if (font)
        font->createBuiltIn();
}

void sdBuiltinFontAtlas(std::vector<uint32_t>& pixels, int32_t& width, int32_t& height)
{
    // Atlas fonts read their letter spacing from where the first glyph starts after this
    // margin, and take one pixel off the space's advance.
    constexpr int32_t kMargin = 32, kSpaceTrim = 1, kSpaceGlyph = 1;
    pixels.clear();
    width = height = 0;
    sdFont font;
    font.createBuiltIn();
    if (!font.usable())
        return;
    const sdGlyphTable& table = *font.glyphs;
    const sdImage& src = font.image;
    // One clear column follows each glyph so that fromAtlas can tell neighbours apart. The space
    // gets one more column to balance the trim: 4 pixels wide becomes 5 in the atlas, and the
    // advance comes back as 5 - 1 = 4.
    int32_t w = kMargin;
    for (int32_t i = 0; i < table.glyphCount; ++i)
        w += table.glyphs[i].width + (i == kSpaceGlyph ? kSpaceTrim : 0) + 1;
    pixels.assign(size_t(w) * size_t(src.height), 0u);
    // The first glyph starts exactly at the margin, so the spacing read back from this atlas is 0.
    int32_t x = kMargin;
    for (int32_t i = 0; i < table.glyphCount; ++i) {
        const sdGlyph& g = table.glyphs[i];
        for (int32_t y = 0; y < src.height; ++y) {
            const uint32_t* from = src.pixels + size_t(y) * size_t(src.width) + size_t(g.atlasX);
            uint32_t* to = pixels.data() + size_t(y) * size_t(w) + size_t(x);
            std::copy(from, from + g.width, to);
            // The space's extra column repeats its last one; its ink is never drawn.
            if (i == kSpaceGlyph && g.width > 0)
                std::fill(to + g.width, to + g.width + kSpaceTrim, to[g.width - 1]);
        }
        x += g.width + (i == kSpaceGlyph ? kSpaceTrim : 0) + 1;
    }
    width = w;
    height = src.height;
}

void sdScale2xSmooth(const uint32_t* in, int32_t W, int32_t H, std::vector<uint32_t>& out)
{
    // The output is cleared before the input is read, so in must not point into out. Empty input
    // leaves out empty, which callers can test.
    out.clear();
    if (!in || W <= 0 || H <= 0)
        return;
    const int32_t outW = W * 2;
    out.resize(size_t(outW) * size_t(H) * 2);
    const uint32_t background = in[0];
    auto at = [&](int32_t x, int32_t y) {
        // Neighbours outside the image repeat the nearest edge pixel.
        x = std::clamp(x, 0, W - 1);
        y = std::clamp(y, 0, H - 1);
        return in[size_t(y) * size_t(W) + size_t(x)];
    };
    for (int32_t y = 0; y < H; ++y)
        for (int32_t x = 0; x < W; ++x) {
            const uint32_t e = at(x, y);
            const uint32_t up = at(x, y - 1), down = at(x, y + 1);
            const uint32_t left = at(x - 1, y), right = at(x + 1, y);
            uint32_t q[4] = {e, e, e, e};
            // Only background pixels are changed, so corners are filled in while ink keeps its
            // shape. A wholly clear column has up equal to down and a clear row has left equal to
            // right, so both stay clear and the gaps between glyphs survive.
            if (e == background && up != down && left != right) {
                // With ink on the left and above, and background on the right and below, only the
                // top-left quarter takes the ink colour.
                if (left == up)
                    q[0] = left;
                if (up == right)
                    q[1] = right;
                if (left == down)
                    q[2] = left;
                if (down == right)
                    q[3] = right;
            }
            uint32_t* row0 = out.data() + size_t(2 * y) * size_t(outW) + size_t(2 * x);
            uint32_t* row1 = row0 + outW;
            row0[0] = q[0], row0[1] = q[1], row1[0] = q[2], row1[1] = q[3];
        }
}

void sdFontCreateBuiltInAtScale(sdFont*& font, int32_t scale)
{
    // Only a scale of 2 has its own atlas. Other scales, and a failure on the way, end at the
    // unscaled font, where sdFontCreateBuiltIn also frees a half-made one.
    if (scale == 2) {
        std::vector<uint32_t> atlas, doubled;
        int32_t w = 0, h = 0;
        sdBuiltinFontAtlas(atlas, w, h);
        sdScale2xSmooth(atlas.data(), w, h, doubled);
        sdFontFree(font);
        font = new (std::nothrow) sdFont;
        if (font && !doubled.empty() && font->createFromAtlas(doubled.data(), w * 2, h * 2, sdKeepSpacing, 2.0f))
            return;
    }
    sdFontCreateBuiltIn(font);
}

bool loadFontFromMemory(sdFont*& font, size_t size, const void* data, int32_t spacing,
                        float scale)
{
    // The previous font is gone whatever the outcome. After a false result the pointer may still
    // hold a font without glyphs, so the caller has to free it all the same.
    sdFontFree(font);
    font = new (std::nothrow) sdFont;
    if (!font)
        return false;
    // The reader takes a 32-bit size, so larger data is refused before the cast.
    if (!data || size == 0 || size > size_t(INT32_MAX))
        return false;
    sdFileReadMemory file(int32_t(size), static_cast<const uint8_t*>(data));
    sdImage atlas;
    if (!sdLoadImage(file, &atlas))
        return false;
    const bool made = font->createFromAtlas(atlas.pixels, atlas.width, atlas.height, spacing, scale);
    // createFromAtlas made its own copy, so the loaded pixels are freed whether it succeeded or
    // not.
    sdFreePixels(atlas.pixels);
    return made;
}

void sdFontFree(sdFont*& font)
{
    delete font;
    font = nullptr;
}

namespace {
// Converts font pixels to unscaled units: 24 at a scaleFixed of 2048 gives 12, rounded toward
// zero. The product is taken in 64 bits because v * 1024 can pass the 32-bit range.
int32_t toLogical(const sdFont* font, int32_t v)
{
    const int32_t sf = font ? font->image.scaleFixed : 1024;
    if (sf == 1024 || sf <= 0)
        return v;
    return int32_t(int64_t(v) * 1024 / sf);
}
} // namespace

int32_t sdFontGetSize(const sdFont* font)
{
    return font && font->glyphs ? toLogical(font, font->glyphs->size) : 0;
}

int32_t sdFontGetAtlasHeight(const sdFont* font)
{
    return font ? toLogical(font, font->image.height) : 0;
}

// ---- drawing

void sdDrawText(sdBitmap& target, const char* text, const sdFont* font, int32_t x, int32_t y,
                const sdRect& rect, uint32_t color, int32_t flags, int32_t spacing, int32_t mode,
                int32_t alpha)
{
    sdImage* dst = target.image;
    if (!text || !font || !font->usable() || !dst || !dst->hasPixels())
        return;
    const size_t rawLength = std::strlen(text);
    if (rawLength == 0)
        return;
    // Halving the limit leaves headroom for 32-bit arithmetic on lengths and indices.
    const int32_t length = int32_t(std::min<size_t>(rawLength, INT32_MAX / 2));
    const int32_t boxW = dst->toPixels(rect.w), boxH = dst->toPixels(rect.h);
    const int32_t sp = dst->toPixels(spacing);

    // Short strings use the stack and longer ones the heap, sized by the text length since a
    // character yields at most one placement.
    sdGlyphPlacement fixed[sdTextFixedPlacements];
    std::unique_ptr<sdGlyphPlacement[]> heap;
    sdTextLayout layout;
    layout.placements = fixed;
    if (length > sdTextFixedPlacements) {
        heap.reset(new (std::nothrow) sdGlyphPlacement[size_t(length)]);
        if (!heap)
            return;
        layout.placements = heap.get();
    }
    // Only the width and height of rect take part in the layout. Its x and y matter solely for
    // clipping, and the text starts at x, y.
    font->glyphs->layoutText(text, length, boxW, boxH, sp, 0, 0, flags, layout);

    int32_t px = dst->toPixels(x), py = dst->toPixels(y);
    const bool centre = flags & sdTextCentre;
    const bool right = (flags & sdTextRight) && !centre;
    if (dst->scaleFloat != 1.0f && centre)
        px += 1;
    // Anchored text treats x as the centre or the right edge of the line, undoing the shift that
    // layoutText made inside the box, and moves up by the font size.
    if (flags & sdTextAnchored) {
        if (centre)
            px -= boxW / 2;
        else if (right)
            px -= boxW;
        py -= font->glyphs->size;
    }

    // The clip belongs to the target and is put back at the end, so a return added between here
    // and there would have to restore it as well.
    const int32_t saved[4] = {dst->clipX0, dst->clipY0, dst->clipX1, dst->clipY1};
    if (flags & sdTextClipToRect) {
        const int64_t x0 = std::max<int64_t>(0, dst->toPixels(rect.x));
        const int64_t y0 = std::max<int64_t>(0, dst->toPixels(rect.y));
        const int64_t x1 = std::min<int64_t>(dst->width, x0 + std::max(0, boxW));
        const int64_t y1 = std::min<int64_t>(dst->height, y0 + std::max(0, boxH));
        // A rect beyond the image gives an empty clip, never an inverted one: with a width of 100
        // and x at 150, both clipX0 and clipX1 become 100.
        dst->clipX0 = int32_t(std::min<int64_t>(x0, dst->width));
        dst->clipY0 = int32_t(std::min<int64_t>(y0, dst->height));
        dst->clipX1 = int32_t(std::max<int64_t>(x1, dst->clipX0));
        dst->clipY1 = int32_t(std::max<int64_t>(y1, dst->clipY0));
    }

    const sdImage& atlas = font->image;
    // The selection also stores the colour and alpha that the span reads in the target, so it must
    // come before the first blit. One choice serves the whole string.
    const sdBlitSpan span = sdSpans().blit[sdSelectBlitSpan(*dst, atlas, mode, alpha, color)];
    for (int32_t i = 0; i < layout.count; ++i) {
        const sdGlyphPlacement& p = layout.placements[i];
        const int64_t gx = int64_t(px) + p.x, gy = int64_t(py) + p.y;
        // Glyphs this far out are skipped before the cast to 32 bits, which leaves blitPixels room
        // to add a glyph's size.
        if (gx < INT32_MIN / 2 || gx > INT32_MAX / 2 || gy < INT32_MIN / 2 || gy > INT32_MAX / 2)
            continue;
        dst->blitPixels(int32_t(gx), int32_t(gy), atlas.pixels, atlas.width, p.atlasX, p.atlasY,
                        p.width, p.height, span);
    }

    dst->clipX0 = saved[0], dst->clipY0 = saved[1], dst->clipX1 = saved[2], dst->clipY1 = saved[3];
}

void sdDrawTextAt(sdBitmap& target, const char* text, const sdFont* font, int32_t x, int32_t y,
                  uint32_t color, int32_t flags, int32_t spacing, int32_t mode, int32_t alpha)
{
    // The box is wide enough that ordinary text is not cut. At scale 1, centred text 40 wide at x
    // = 200 starts at 200 - 50000 + (100001 - 40) / 2 = 180 and so covers 180..220.
    sdDrawText(target, text, font, x, y, sdRect{-50000, -500000, 100001, 100001}, color,
               flags | sdTextAnchored, spacing, mode, alpha);
}

// ---- text boxes

void sdTextBox::create(sdTextBox*& box, const char* text, sdFont* const* font, int32_t widthLimit,
                       int32_t heightLimit, int32_t flags, int32_t spacing)
{
    free(box);
    box = new (std::nothrow) sdTextBox;
    if (!box)
        return;
    // A limit of -1 asks for the measured size, and any other limit is itself the size reported.
    box->resultWidth = widthLimit;
    box->resultHeight = heightLimit;
    box->widthLimit = widthLimit;
    box->heightLimit = heightLimit;
    box->flags = flags;
    box->spacing = spacing;
    // The box keeps the address of the font pointer, not the font, so a replaced font is picked up
    // at the next layout. That pointer variable has to outlive the box.
    box->font = font;
    setText(box, text ? text : "", sdKeepSpacing);
}

namespace {
void layOut(sdTextBox& box)
{
    box.valid = 0;
    const sdFont* font = box.font ? *box.font : nullptr;
    if (!font || !font->glyphs || !box.text || !box.layout.placements) {
        // Resets the numbers but carries the placements pointer over, since the box still owns
        // that array.
        box.layout = sdTextLayout{0, 0, 0, 0, 0, 0, 0, box.layout.placements};
        if (box.resultWidth == -1)
            box.resultWidth = 0;
        if (box.resultHeight == -1)
            box.resultHeight = 0;
        return;
    }
    const int32_t length = int32_t(std::strlen(box.text));
    // Single-line boxes ignore the limits, spacing and alignment flags.
    if (box.flags & sdTextSingleLine) {
        font->glyphs->measureRun(box.text, length, box.layout);
    } else {
        const int32_t W = box.widthLimit == -1 ? 999999 : box.widthLimit;
        const int32_t H = box.heightLimit == -1 ? 999999 : box.heightLimit;
        font->glyphs->layoutText(box.text, length, W, H, box.spacing, 0, 0, box.flags, box.layout);
    }
    if (box.resultWidth == -1)
        box.resultWidth = box.layout.width;
    if (box.resultHeight == -1)
        box.resultHeight = box.layout.height;
}

int32_t logicalSize(const sdTextBox* box, int32_t v)
{
    return toLogical(box->font ? *box->font : nullptr, v);
}
} // namespace

void sdTextBox::setText(sdTextBox* box, const char* text, int32_t spacing)
{
    if (!box)
        return;
    if (spacing != sdKeepSpacing)
        box->spacing = spacing;
    // Null text keeps the current string and only lays it out again, with the new spacing if one
    // was given. Other text must not point into the box's own buffer, because memcpy does not
    // allow overlap.
    if (text) {
        const size_t raw = std::strlen(text);
        const int32_t length = int32_t(std::min<size_t>(raw, INT32_MAX / 2));
        if (!box->text || length > box->capacity) {
            // Text and placements grow together, so one capacity covers both: 11 characters take
            // 12 bytes with the closing zero, and 11 placements.
            const int32_t capacity = std::max(length, 8);
            char* buffer = new (std::nothrow) char[size_t(capacity) + 1];
            sdGlyphPlacement* placements = new (std::nothrow) sdGlyphPlacement[size_t(capacity)];
            // Both arrays must exist before the old ones are deleted, so a failed allocation
            // leaves the box with its previous text and layout.
            if (!buffer || !placements) {
                delete[] buffer;
                delete[] placements;
                return;
            }
            delete[] box->text;
            delete[] box->layout.placements;
            box->text = buffer;
            box->layout.placements = placements;
            box->capacity = capacity;
        }
        std::memcpy(box->text, text, size_t(length));
        box->text[length] = 0;
        // Keeps both positions inside the new text when it is shorter than the old one.
        box->position0 = std::min(box->position0, length);
        box->position1 = std::min(box->position1, length);
    }
    layOut(*box);
}

namespace {
// The member pointer lets width and height share one path: lay out if needed, then convert by the
// font's scale. A null box measures 0.
int32_t measured(sdTextBox* box, int32_t sdTextBox::*result)
{
    if (!box)
        return 0;
    if (!box->valid)
        layOut(*box);
    return logicalSize(box, box->*result);
}
} // namespace

int32_t sdTextBox::getWidth(sdTextBox* box) { return measured(box, &sdTextBox::resultWidth); }

int32_t sdTextBox::getHeight(sdTextBox* box) { return measured(box, &sdTextBox::resultHeight); }

void sdTextBox::free(sdTextBox*& box)
{
    if (!box)
        return;
    // The font is left alone, as the box only refers to it.
    delete[] box->layout.placements;
    delete[] box->text;
    delete box;
    box = nullptr;
}

void sdBitmap::drawText(const char* text, const sdFont* font, int32_t x, int32_t y, const sdRect& rect,
                        uint32_t color, int32_t flags, int32_t spacing, int32_t mode, int32_t alpha) {
    sdDrawText(*this, text, font, x, y, rect, color, flags, spacing, mode, alpha);
}

void sdBitmap::drawTextAt(const char* text, const sdFont* font, int32_t x, int32_t y, uint32_t color,
                          int32_t flags, int32_t spacing, int32_t mode, int32_t alpha) {
    sdDrawTextAt(*this, text, font, x, y, color, flags, spacing, mode, alpha);
}
