/*
 * Walks a float array record by record: the opcode gives a fixed length, an optional count extends
 * it, and only a record that fits completely is dispatched to a surface call or a draw method.
 * Operands reach the methods as raw floats and pass through toInt, toColour or toAlpha where
 * integers are needed. Text and bar records narrow the surface clip and put it back themselves,
 * while pushClip and popClip change it for the records that follow, sharing one ring of saved
 * rectangles. pixelDegrade bypasses the drawing calls and rewrites the pixels already there, so
 * its result depends on the records drawn before it.
 */
#include "DrawSpec.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "DrawText.h"
#include "PelmorGUIUtils.h"
#include "UserResourceLoaders.h"
#include "VqException.h"

namespace drawspec {

// The clamp comes before the cast because converting a float outside the int32 range is undefined
// behaviour.
int32_t toInt(float v) {
    constexpr float kLimit = float(1 << 28);
    // NaN is the one value unequal to itself; it would pass through std::clamp unchanged, so it
    // has to leave here.
    if (!(v == v))
        return 0;
    return int32_t(std::clamp(v, -kLimit, kLimit));
}

// Going through int64 keeps negative colours meaningful: -1 becomes 0xFFFFFFFF and, masked,
// 0xFFFFFF. The clamp works in double because 2147483647 has no exact float value.
uint32_t toColour(float v) {
    if (!(v == v))
        return 0;
    return uint32_t(int64_t(std::clamp(double(v), -2147483648.0, 2147483647.0))) & 0xFFFFFFu;
}

// The result is not limited to 0..255: 0.5 gives 127, but 1.5 gives 382 and negative operands stay
// negative.
int32_t toAlpha(float v) { return toInt(v * 255.0f); }

}  // namespace drawspec

using namespace drawspec;

namespace {

// These bounds serve both the opcode test and the index into kBaseLength, so a new opcode needs a
// new last value and a table entry together.
enum : int32_t { kFirstOpcode = 1000, kLastOpcode = 1020 };

// Floats of each record before any counted data, the opcode included.
constexpr int32_t kBaseLength[] = {
    9,  11, 9,  9,  9, 9, 9, 9, 1, 9,  // 1000..1009
    9,  9,  18, 11, 9, 11, 10, 19, 10, 18,  // 1010..1019
    12,                                     // 1020
};

// Largest count a record may carry: more than any surface can show, small enough that
// lengths stay far from overflow.
constexpr double kMaxCount = double(1 << 24);

}  // namespace

// An empty or null spec draws nothing. Records ahead of a malformed one have already been drawn
// when the walk stops.
void cDrawSpecInterpreter::draw(int32_t n, const float* spec, sdBitmap& surface, iDrawSpecResources& res) {
    if (n <= 0 || !spec)
        return;
    sContext c{surface, res};
    int64_t i = 0;
    while (i < n) {
        const float word = spec[i];
        // Written as a negated range so that NaN fails too. The comparison is done in float,
        // before the cast, and a fractional word such as 1020.5 still counts as 1020.
        if (!(word >= float(kFirstOpcode) && word < float(kLastOpcode + 1)))
            VEMORA_THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!"));
        const int32_t opcode = int32_t(word);
        int64_t length = kBaseLength[opcode - kFirstOpcode];
        // The fixed part must fit before the count is read, since op[7] or op[10] could otherwise
        // lie past the array.
        if (i + length > n) {
            tracePrintf("drawFromFloatSpec: record %d at float %lld runs past the end of %d floats", int(opcode),
                        static_cast<long long>(i), int(n));
            return;
        }
        const float* op = spec + i; // op[1] is the first operand
        // Counted records: the count lies inside the fixed part checked above.
        double count = 0.0;
        bool badCount = false;
        switch (opcode) {
        case 1001:
        case 1013:
            // Text carries one float per UTF-8 byte after the 11 fixed ones, so a count of 5 makes
            // a record of 16 floats.
            count = std::trunc(double(op[10]));
            // The count is judged as a double, before any integer cast; the negated test also
            // rejects NaN.
            badCount = !(count >= 0.0 && count <= kMaxCount);
            if (!badCount)
                length += int64_t(count);
            break;
        case 1004:
        case 1005:
            // The count includes the two points held in op[1] to op[4], hence the minimum of 2.
            // Four points add two pairs, making 9 + 4 = 13 floats.
            count = std::trunc(double(op[7]));
            badCount = !(count >= 2.0 && count <= kMaxCount);
            if (!badCount)
                length += 2 * (int64_t(count) - 2);
            break;
        case 1014:
            // Rounded up because the operand may be fractional: 2.5 means three bars, each with a
            // top and bottom, so 9 + 6 = 15 floats.
            count = std::ceil(double(op[7]));
            if (count < 0.0 && count > -1.0)
                count = 0.0;
            badCount = !(count >= 0.0 && count <= kMaxCount);
            if (!badCount)
                length += 2 * int64_t(count);
            break;
        default:
            break;
        }
        // With a bad count the length was left at its fixed part, so the flag has to be tested as
        // well as the length.
        if (badCount || i + length > n) {
            tracePrintf("drawFromFloatSpec: record %d at float %lld has a bad count %g for %d floats", int(opcode),
                        static_cast<long long>(i), double(count), int(n));
            return;
        }
        // From here the whole record is known to lie inside the array, so the draw methods index
        // op and its counted data without further checks.
        switch (opcode) {
        case 1000:
            drawBitmap(c, op);
            break;
        case 1001:
        case 1013:
            drawTextRecord(c, op, opcode == 1013, int32_t(count));
            break;
        case 1002:
            surface.fillRect({toInt(op[1]), toInt(op[2]), toInt(op[3]), toInt(op[4])}, toColour(op[5]),
                             sdBlendAuto, toAlpha(op[6]));
            break;
        case 1003:
            surface.frameRect({toInt(op[1]), toInt(op[2]), toInt(op[3]), toInt(op[4])}, toInt(op[6]),
                              toColour(op[5]), sdBlendAuto, toAlpha(op[7]));
            break;
        case 1004: {
            // The path's first two points come from the fixed operands and the rest from the pairs
            // at op + 9; with a count of 2 the loop adds nothing.
            surface.beginThickPathAt(op[1], op[2], op[8]);
            surface.thickLineTo(op[3], op[4]);
            const float* pairs = op + 9;
            for (int64_t k = 0; k < int64_t(count) - 2; ++k)
                surface.thickLineTo(pairs[2 * k], pairs[2 * k + 1]);
            surface.fillThickPath(toColour(op[5]), sdBlendColorMask, toAlpha(op[6]));
            break;
        }
        case 1005: {
            surface.beginPath();
            surface.moveTo(op[1], op[2]);
            surface.lineTo(op[3], op[4]);
            const float* pairs = op + 9;
            for (int64_t k = 0; k < int64_t(count) - 2; ++k)
                surface.lineTo(pairs[2 * k], pairs[2 * k + 1]);
            surface.fillPath(toColour(op[5]), sdBlendColorMask, toAlpha(op[6]));
            break;
        }
        case 1006:
            surface.drawEllipse(op[1], op[2], op[3], op[4], toColour(op[5]), sdBlendAuto, toAlpha(op[6]), op[7], -1);
            break;
        case 1007:
            pushClip(c, op);
            break;
        case 1008:
            popClip(c);
            break;
        case 1009:
            pixelDegrade(c, op);
            break;
        case 1010:
            surface.drawKnob(op[1], op[2], op[3], op[4], toColour(op[5]), sdBlendAuto, toAlpha(op[6]), op[7], op[8],
                             1.0f, 1.0f);
            break;
        case 1011:
            surface.drawRingSegment(op[1], op[2], op[3], op[4], op[5], toColour(op[6]), sdBlendAuto, toAlpha(op[7]),
                                    op[8], 1.0f);
            break;
        case 1012:
            drawSpectrum(c, op);
            break;
        case 1014:
            drawBars(c, op, int32_t(count));
            break;
        case 1015:
            drawMidiMarks(c, op);
            break;
        case 1016:
            drawBeatGrid(c, op);
            break;
        case 1017:
            drawHistory(c, op);
            break;
        case 1018:
            drawLevelBars(c, op);
            break;
        case 1019:
            drawSampleAnalysis(c, op);
            break;
        case 1020:
            drawRadialPlot(c, op);
            break;
        default:
            break;
        }
        i += length;
    }
}

void cDrawSpecInterpreter::drawBitmap(sContext& c, const float* op) {
    // The script's id is first turned into a list entry for the current resolution; a negative
    // entry draws nothing.
    const int32_t entry = getPotentialRetinaResource(toInt(op[5]), c.res.isRetina());
    if (entry < 0)
        return;
    const std::shared_ptr<cPelmorGUIBitmap> bitmap = c.res.getBitmapEntry(entry);
    if (!bitmap || !bitmap->image.image || !bitmap->image.image->hasPixels())
        return;
    int32_t x = toInt(op[1]), y = toInt(op[2]), w = toInt(op[3]), h = toInt(op[4]);
    // The margin widens the target on all sides: x 10, w 20 and margin 3 give x 7, w 26. A
    // negative margin shrinks it instead.
    const int32_t m = std::clamp(bitmap->margin, -kMaxBitmapMargin, kMaxBitmapMargin);
    if (m != 0) {
        x -= m;
        y -= m;
        w += 2 * m;
        h += 2 * m;
    }
    // At least one frame, because the image height is divided by this below.
    const int32_t frames = std::max(bitmap->frameCount, 1);
    int32_t frame = toInt(op[6]);
    // A frame number out of range shows the first frame rather than reading outside the image.
    if (frame >= frames || frame < 0)
        frame = 0;
    // Frames are stacked vertically: a logical height of 120 with 4 frames gives 30 each, so frame
    // 2 starts at source row 60.
    const int32_t fh = bitmap->image.getLogicalHeight() / frames;
    const int32_t fw = bitmap->image.getLogicalWidth();
    const sdRect source{0, fh * frame, fw, fh};
    const int32_t alpha = toAlpha(op[7]);
    const uint32_t tint = toColour(op[8]);
    // A nine-slice bitmap is given the whole target rectangle. Any other keeps its own size and is
    // centred: a 60 wide frame in a width of 100 starts 20 in, and a frame larger than the target
    // overhangs it on both sides.
    if (bitmap->nineSlice)
        c.surface.blitNineSlice(bitmap->image, {x, y, w, h}, source, bitmap->blendMode, alpha, tint);
    else
        c.surface.blitAt(bitmap->image, x + (w - fw) / 2, y + (h - fh) / 2, source, bitmap->blendMode, alpha, tint);
}

void cDrawSpecInterpreter::drawTextRecord(sContext& c, const float* op, bool wrapped, int32_t k) {
    const sdFont* font = nullptr;
    int32_t mode = sdBlendColorMask;
    // Owns the loaded font until the method returns, because `font` is only a raw pointer into it.
    std::shared_ptr<cPelmorGUIFont> held;
    const int32_t id = toInt(op[5]);
    // A negative id selects the default font, which keeps the colour-mask blend mode set above; a
    // listed font brings its own mode.
    if (id < 0) {
        font = c.res.getDefaultFont();
    } else {
        if (id >= c.res.getFontCount())
            VEMORA_THROW(std::runtime_error("cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!"));
        held = c.res.getFontEntry(getPotentialRetinaResource(id, c.res.isRetina()));
        if (held) {
            font = held->font;
            mode = held->blendMode;
        }
    }

    // UTF-8 to Latin-1; characters beyond Latin-1 become the byte 1.
    const float* bytes = op + 11;
    // A sequence cut off at the end is only traced; the text converted up to there is still drawn.
    if (!latin1FromUtf8(k, [bytes](int64_t j) { return toInt(bytes[j]); }, fText))
        VEMORA_TRACE("Warning! Error in UTF-8 to Latin-1 conversion : %s", fText.c_str());
    if (!font || !font->usable())
        return;

    const int32_t x = toInt(op[1]), y = toInt(op[2]), w = toInt(op[3]), h = toInt(op[4]);
    const uint32_t colour = toColour(op[6]);
    const int32_t alpha = toAlpha(op[7]);
    const int32_t alignment = toInt(op[8]);
    const int32_t spacing = toInt(op[9]);
    sdRect saved;
    // The text is cut to its rectangle within the current clip, and the saved clip is put back at
    // the end so that later records are unaffected.
    c.surface.getClip(saved);
    c.surface.intersectClip({x, y, w, h});
    if (wrapped) {
        const int32_t flags = alignment == 1 ? 0x11 : alignment == 2 ? 0x12 : (alignment | sdTextWrap);
        c.surface.drawText(fText.c_str(), font, x, y, {x, y, w, h}, colour, flags, spacing, mode, alpha);
    } else {
        // Centres the line vertically from the font's measures: y 10, h 20, size 12 and atlas
        // height 16 give 10 + 10 + 12 - 8 = 24.
        const int32_t baseline = y + h / 2 + sdFontGetSize(font) - sdFontGetAtlasHeight(font) / 2;
        // The anchor follows the alignment: for x 10 and w 100 it is 60 for alignment 1, 110 for 2
        // and 10 otherwise.
        const int32_t xs = alignment == 1 ? x + w / 2 : alignment == 2 ? x + w : x;
        c.surface.drawTextAt(fText.c_str(), font, xs, baseline, colour, alignment, spacing, mode, alpha);
    }
    c.surface.setClip(saved);
}

void cDrawSpecInterpreter::pushClip(sContext& c, const float* op) {
    sdRect current;
    c.surface.getClip(current);
    // A ring: at the cap the newest push overwrites the oldest entry in place.
    if (fClipRing.empty())
        fClipRing.resize(kMaxClipStack);
    // The slot after the newest entry. With the ring full and fClipOldest 0 this is slot 0, and
    // fClipOldest then moves to 1 while the depth stays at the cap.
    fClipRing[(fClipOldest + fClipDepth) % kMaxClipStack] = current;
    if (fClipDepth < kMaxClipStack)
        ++fClipDepth;
    else
        fClipOldest = (fClipOldest + 1) % kMaxClipStack;
    // Edges are computed in 64 bits because the current clip's position plus its size need not fit
    // in 32.
    const int64_t x = toInt(op[1]), y = toInt(op[2]);
    const int64_t left = std::max<int64_t>(current.x, x);
    const int64_t top = std::max<int64_t>(current.y, y);
    const int64_t right = std::min<int64_t>(int64_t(current.x) + current.w, x + toInt(op[3]));
    const int64_t bottom = std::min<int64_t>(int64_t(current.y) + current.h, y + toInt(op[4]));
    // Rectangles that do not meet give a zero width or height, never a negative one. A push of
    // {80, 80, 50, 50} inside {0, 0, 100, 100} leaves {80, 80, 20, 20}.
    c.surface.setClip({int32_t(left), int32_t(top), int32_t(std::max<int64_t>(right - left, 0)),
                       int32_t(std::max<int64_t>(bottom - top, 0))});
}

void cDrawSpecInterpreter::popClip(sContext& c) {
    // A pop without a push is ignored.
    if (fClipDepth == 0)
        return;
    // The depth drops first, so that the index below lands on the newest entry.
    --fClipDepth;
    c.surface.setClip(fClipRing[(fClipOldest + fClipDepth) % kMaxClipStack]);
}

// Lowers the horizontal resolution and the colour depth of pixels already drawn, then mixes the
// result with the original. All of it is fixed-point arithmetic on the image's physical pixels.
void cDrawSpecInterpreter::pixelDegrade(sContext& c, const float* op) {
    sdImage* img = c.surface.image;
    if (!img || !img->hasPixels())
        return;
    // The rectangle is logical like every other operand.
    const int64_t x = img->toPixels(toInt(op[1])), y = img->toPixels(toInt(op[2]));
    const int64_t w = img->toPixels(toInt(op[3])), h = img->toPixels(toInt(op[4]));
    const auto unit = [](float v) { return v == v ? std::clamp(v, 0.0f, 1.0f) : 0.0f; };
    // Samples per column in 1/128 units: an operand of 0.25 gives 32, a new sample every fourth
    // column.
    const int32_t S = int32_t(unit(op[5]) * 128.0f);
    // The floor keeps the shift below at 7 or less, so at least the top bit of each channel
    // survives.
    const float q = std::max(unit(op[6]), 0.001f);
    // Clears low bits: q 1 gives mask 255 and keeps everything, q 0.5 gives 240 and keeps the top
    // four bits.
    const int32_t mask = 256 - (1 << int32_t((1.0f - q) * 8.0f));
    // Controls smoothing between samples: 0 holds each sample as a flat step, 128 ramps linearly
    // from the previous sample to the latest.
    const int32_t D = int32_t((1.0f - unit(op[7])) * 128.0f);
    const int32_t M = int32_t(unit(op[8]) * 65535.0f);

    const int64_t x0 = std::max<int64_t>(x, img->clipX0), x1 = std::min<int64_t>(x + w, img->clipX1);
    const int64_t y0 = std::max<int64_t>(y, img->clipY0), y1 = std::min<int64_t>(y + h, img->clipY1);
    if (x0 >= x1 || y0 >= y1)
        return;
    // The phase runs from the effect's own left edge, wherever the clip starts: a partial
    // repaint must give the pixels a full one gives. Before column x + k, n samples were
    // taken (at x and at every ceil(m * 128 / S)), the last ones at s1 and s0.
    const int64_t k0 = x0 - x;
    // Example with S 32 and k0 5: n = 1 + 4 * 32 / 128 = 2, the samples at x and x + 4, and phase0
    // becomes 128 + 160 - 256 = 32. With S 0 only the first column is ever sampled.
    const int64_t n = k0 == 0 ? 0 : S == 0 ? 1 : 1 + (k0 - 1) * S / 128;
    // Sample 0 stands for the column left of the effect, which gives the first ramp its start.
    // With S 0, n is at most 1, so the division is never reached.
    const auto sampleColumn = [&](int64_t m) { return m <= 1 ? x - (m < 1 ? 1 : 0) : x + ((m - 1) * 128 + S - 1) / S; };
    const int64_t s1 = sampleColumn(n), s0 = sampleColumn(n - 1);
    const int32_t phase0 = k0 == 0 ? 128 : int32_t(128 + k0 * S - 128 * n);
    // Keeps f equal to 16384 + D * (phase - 128), the same relation the loop maintains; changing
    // one update of phase or f requires changing the other.
    const int32_t f0 = int32_t(16384 - int64_t(128) * D * n + k0 * S * D);
    // Clamped because the effect's left edge, or the column before it, may lie outside the image.
    const auto at = [&](const uint32_t* line, int64_t col) { return line[std::clamp<int64_t>(col, 0, img->width - 1)]; };
    for (int64_t row = y0; row < y1; ++row) {
        uint32_t* line = img->pixels + row * img->width;
        int32_t phase = phase0, f = f0;
        int32_t held[3], next[3];
        // Both samples are read before the loop starts overwriting this row.
        const uint32_t before = at(line, s0), last = at(line, s1);
        for (int ch = 0; ch < 3; ++ch) {
            held[ch] = int32_t(before >> (8 * ch)) & 0xFF;
            next[ch] = int32_t(last >> (8 * ch)) & 0xFF;
        }
        for (int64_t col = x0; col < x1; ++col) {
            uint32_t px = line[col];
            // A new sample is due; it is taken from px while that still holds the original pixel.
            if (phase >= 128) {
                phase -= 128;
                f -= 128 * D;
                for (int ch = 0; ch < 3; ++ch) {
                    held[ch] = next[ch];
                    next[ch] = int32_t(px >> (8 * ch)) & 0xFF;
                }
            }
            for (int ch = 0; ch < 3; ++ch) {
                // Blends in 1/16384 steps, then drops the masked bits: held 100, next 200 and f
                // 8192 give 150, which mask 240 turns into 144.
                const int32_t v = (held[ch] + (((next[ch] - held[ch]) * f) >> 14)) & mask;
                const int32_t old = int32_t(px >> (8 * ch)) & 0xFF;
                const uint32_t now = uint32_t(old + (((v - old) * M) >> 16)) & 0xFF;
                // Only the three low bytes are replaced; the top byte of the pixel stays as it
                // was.
                px = (px & ~(0xFFu << (8 * ch))) | now << (8 * ch);
            }
            line[col] = px;
            phase += S;
            f += S * D;
        }
    }
}

// Draws vertical bars, each from its own top and bottom relative to y. The caller has already
// checked that `bars` pairs follow the fixed operands.
void cDrawSpecInterpreter::drawBars(sContext& c, const float* op, int32_t bars) {
    // m stays fractional for the spacing although the number of bars was rounded up: w 100 and m
    // 2.5 place three bars at 0, 40 and 80. With m 0 there are no bars, so nothing is divided by
    // it.
    const float x = op[1], y = op[2], w = op[3], m = op[7];
    const int32_t h = toInt(op[4]);
    const int32_t barWidth = toInt(op[8]);
    const uint32_t colour = toColour(op[5]);
    const int32_t alpha = toAlpha(op[6]);
    sdRect saved;
    c.surface.getClip(saved);
    // Bars that reach beyond the record's rectangle are cut here, since their own coordinates are
    // not limited.
    c.surface.intersectClip({toInt(x), toInt(y), toInt(w), h});
    const float* pairs = op + 9;
    for (int32_t j = 0; j < bars; ++j) {
        // Truncated to whole units before y is added: top 10.7 and bottom 30.2 with y 5 give a bar
        // at 15 with height 20.
        const float top = float(toInt(pairs[2 * j])), bottom = float(toInt(pairs[2 * j + 1]));
        c.surface.fillRect({toInt(w * float(j) / m + x), toInt(top + y), barWidth, toInt((bottom + y) - (top + y))},
                           colour, sdBlendColorMask, alpha);
    }
    c.surface.setClip(saved);
}
