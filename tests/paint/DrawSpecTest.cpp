// The draw-spec walk, its failures and the records that draw from their own operands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PaintFixture.h"
#include "TraceLines.h"

using namespace painttest;

namespace {

// One spec and what must come of it. The two texts are checked differently: an empty thrown
// demands that no error is raised, while an empty trace just skips the trace check.
struct sWalkCase {
    const char* name;
    std::vector<float> spec;
    int32_t n;             // -1: the spec's length
    const char* thrown;    // text of the error raised, or ""
    const char* trace;     // a trace line expected, or ""
    bool drawsLeadingFill; // the leading 1002 fill of {0, 0, 4, 4} is drawn
};

// Nine floats, the opcode included. The case that passes a length of 8 is therefore one float
// short of this record.
const std::vector<float> kFill{1002, 0, 0, 4, 4, 0xFF0000, 1, 0, 0};

// Puts the good fill before the record under test. Finding the fill on the surface afterwards
// shows that records are drawn as the walk reaches them, and that a later failure does not undo
// them.
std::vector<float> withFill(std::initializer_list<float> rest) {
    std::vector<float> v = kFill;
    v.insert(v.end(), rest);
    return v;
}

class DrawSpecWalk : public ::testing::TestWithParam<sWalkCase> {};

// Only std::runtime_error is caught, so an error of another type fails the test by itself. The
// message is compared in full, whereas a trace line only has to contain the expected text.
TEST_P(DrawSpecWalk, StopsSafely) {
    const sWalkCase& c = GetParam();
    cFakeResources res;
    sdBitmap surface;
    makeSurface(surface, 64, 48, 1.0f);
    cDrawSpecInterpreter interp;
    cTraceLines lines(true);
    // Because -1 stands for the spec's own length, it cannot serve as a bad length itself. The
    // negative case uses -5 instead.
    const int32_t n = c.n != -1 ? c.n : int32_t(c.spec.size());
    std::string error;
    try {
        interp.draw(n, c.spec.data(), surface, res);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, c.thrown);
    if (*c.trace) {
        EXPECT_TRUE(lines.contains(c.trace)) << "no trace " << c.trace;
    }
    EXPECT_EQ(pixelAt(surface, 1, 1) != kBackground, c.drawsLeadingFill);
    // Nothing but the leading fill is ever drawn by these specs.
    const sBox box = changedBox(surface);
    // The bitmaps and texts under test are placed at x or y 10, or are wider than 4, so output
    // from them would stretch the box beyond the fill's 4 x 4.
    if (c.drawsLeadingFill) {
        EXPECT_EQ(box.x, 0);
        EXPECT_EQ(box.w, 4);
        EXPECT_EQ(box.h, 4);
    } else {
        EXPECT_EQ(box.w, 0);
    }
}

const char* const kNoOpcode = "cLuaGGUIWindow::drawFromFloatSpec() NO SUCH OPCODE!";
const char* const kPastEnd = "runs past the end";
const char* const kBadCount = "bad count";

// Overruns and bad counts end the walk with a trace, while unknown opcodes raise an error. The
// count cases cover negative, too large for the floats that follow, beyond int32_t (3e9, 1e30) and
// NaN. PolygonPointsPastEnd needs two pairs after the head and has one. Bitmap ids that are
// negative, past the list or without pixels draw nothing and raise nothing, but the odd id 3
// throws. For fonts both the odd id 1 and the id 4 past the list throw.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawSpecWalk,
    ::testing::Values(
        sWalkCase{"Empty", {}, 0, "", "", false},
        sWalkCase{"NegativeLength", kFill, -5, "", "", false},
        sWalkCase{"LengthShortOfRecord", kFill, 8, "", kPastEnd, false},
        sWalkCase{"RecordPastEnd", withFill({1002, 1, 2, 3}), -1, "", kPastEnd, true},
        sWalkCase{"TextNegativeCount", withFill({1001, 0, 0, 40, 10, -1, 0xFFFFFF, 1, 0, 0, -3, 65, 66}), -1, "",
                  kBadCount, true},
        sWalkCase{"TextCountPastEnd", withFill({1001, 0, 0, 40, 10, -1, 0xFFFFFF, 1, 0, 0, 5, 65}), -1, "",
                  kBadCount, true},
        sWalkCase{"WrappedTextHugeCount", withFill({1013, 0, 0, 40, 10, -1, 0xFFFFFF, 1, 0, 0, 1e30f}), -1, "",
                  kBadCount, true},
        sWalkCase{"TextNaNCount", withFill({1013, 0, 0, 40, 10, -1, 0xFFFFFF, 1, 0, 0, kNaN}), -1, "", kBadCount,
                  true},
        sWalkCase{"PolylineOnePoint", withFill({1004, 0, 0, 9, 9, 0xFFFFFF, 1, 1, 2}), -1, "", kBadCount, true},
        sWalkCase{"PolylineNegativeCount", withFill({1004, 0, 0, 9, 9, 0xFFFFFF, 1, -7, 2}), -1, "", kBadCount, true},
        sWalkCase{"PolygonPointsPastEnd", withFill({1005, 0, 0, 9, 9, 0xFFFFFF, 1, 4, 0, 5, 5}), -1, "", kBadCount,
                  true},
        sWalkCase{"BarsNegativeCount", withFill({1014, 0, 0, 40, 20, 0xFFFFFF, 1, -2, 3}), -1, "", kBadCount, true},
        sWalkCase{"BarsHugeCount", withFill({1014, 0, 0, 40, 20, 0xFFFFFF, 1, 3e9f, 3}), -1, "", kBadCount, true},
        sWalkCase{"Opcode999", withFill({999, 0, 0, 0, 0, 0, 0, 0, 0}), -1, kNoOpcode, "", true},
        sWalkCase{"Opcode1021", withFill({1021}), -1, kNoOpcode, "", true},
        sWalkCase{"OpcodeNaN", withFill({kNaN}), -1, kNoOpcode, "", true},
        sWalkCase{"OpcodeHuge", {1e30f}, -1, kNoOpcode, "", false},
        sWalkCase{"PopOnEmptyStack", withFill({1008, 1008}), -1, "", "", true},
        sWalkCase{"BitmapMinusOne", withFill({1000, 10, 10, 10, 10, -1, 0, 1, 0x808080}), -1, "", "", true},
        sWalkCase{"BitmapNegativeEven", withFill({1000, 10, 10, 10, 10, -4, 0, 1, 0x808080}), -1, "", "", true},
        sWalkCase{"BitmapPastList", withFill({1000, 10, 10, 10, 10, 100, 0, 1, 0x808080}), -1, "", "", true},
        sWalkCase{"BitmapWithoutPixels", withFill({1000, 10, 10, 10, 10, 6, 0, 1, 0x808080}), -1, "", "", true},
        sWalkCase{"BitmapHugeId", withFill({1000, 10, 10, 10, 10, 1e20f, 0, 1, 0x808080}), -1, "", "", true},
        sWalkCase{"BitmapOddId", withFill({1000, 10, 10, 10, 10, 3, 0, 1, 0x808080}), -1,
                  "getPotentialRetinaResource() unexpected id", "", true},
        sWalkCase{"FontPastList", withFill({1001, 0, 10, 40, 10, 4, 0xFFFFFF, 1, 0, 0, 1, 65}), -1,
                  "cLuaGGUIWindow::drawFromFloatSpec() eDrawingOpcode_drawText no such font!", "", true},
        sWalkCase{"FontOddId", withFill({1001, 0, 10, 40, 10, 1, 0xFFFFFF, 1, 0, 0, 1, 65}), -1,
                  "getPotentialRetinaResource() unexpected id", "", true},
        sWalkCase{"FontWithoutGlyphs", withFill({1001, 0, 10, 40, 10, 2, 0xFFFFFF, 1, 0, 0, 1, 65}), -1, "", "",
                  true}),
    [](const ::testing::TestParamInfo<sWalkCase>& info) { return std::string(info.param.name); });

TEST(DrawSpec, FillRecordAndNextRecordPosition) {
    cFakeResources res;
    sdBitmap surface;
    makeSurface(surface, 64, 64, 1.0f);
    cDrawSpecInterpreter interp;
    // The second record starts at the tenth float and frames {0, 0, 5, 5}.
    sSpec s;
    // 16711680 is 0xFF0000 written as a plain number. The frame is one unit thick, so it colours
    // (0, 0) and leaves (2, 2) as background.
    s.add({1002, 10, 20, 30, 40, 16711680, 0.5f, 0, 0}).add({1003, 0, 0, 5, 5, 0x00FF00, 1, 1, 0});
    interp.draw(s.n(), s.f.data(), surface, res);
    // Alpha 0.5 is the byte 127.
    sdBitmap direct;
    makeSurface(direct, 64, 64, 1.0f);
    // The expected colour comes from the same fill made straight on a second surface, so the test
    // does not depend on the blending formula.
    direct.fillRect({10, 20, 30, 40}, 0xFF0000, sdBlendAuto, 127);
    EXPECT_EQ(pixelAt(surface, 25, 40), pixelAt(direct, 25, 40));
    EXPECT_NE(pixelAt(surface, 25, 40), kBackground);
    // The fill covers x 10 to 39, which makes 9 and 40 the first columns outside it on either
    // side.
    EXPECT_EQ(pixelAt(surface, 9, 40), kBackground);
    EXPECT_EQ(pixelAt(surface, 40, 40), kBackground);
    EXPECT_EQ(pixelAt(surface, 0, 0) & 0xFFFFFF, 0x00FF00u);
    EXPECT_EQ(pixelAt(surface, 2, 2), kBackground);
}

// Text records: UTF-8 bytes become the Latin-1 text drawn; malformed text warns and goes on.
struct sTextCase {
    // The input is held as one integer per byte because each byte travels through the spec as a
    // float of its own. In latin1 a character that Latin-1 cannot hold appears as the single byte
    // 1, whatever its length in UTF-8.
    const char* name;
    std::vector<int32_t> utf8;
    std::string latin1;
    bool warns;
};

class DrawSpecText : public ::testing::TestWithParam<sTextCase> {};

TEST_P(DrawSpecText, ConvertsToLatin1) {
    const sTextCase& c = GetParam();
    // Both text records share the conversion cases. 1001 places a single line and 1013 wraps,
    // which is why the expected image is built differently for each below.
    for (float opcode : {1001.0f, 1013.0f}) {
        cFakeResources res;
        sdBitmap fromUtf8, fromLatin1;
        makeSurface(fromUtf8, 120, 20, 1.0f);
        makeSurface(fromLatin1, 120, 20, 1.0f);
        cDrawSpecInterpreter interp;
        sSpec a;
        // A fill after the text proves that the walk continues after the k text floats.
        a.text(opcode, 2, 2, 110, 14, 0, 0xFFFFFF, 1, 0, 0, c.utf8).add({1002, 0, 18, 2, 2, 0xFF, 1, 0, 0});
        // Made anew for each opcode, so a warning from the 1001 pass cannot satisfy the check of
        // the 1013 pass.
        cTraceLines lines(true);
        interp.draw(a.n(), a.f.data(), fromUtf8, res);
        EXPECT_EQ(lines.contains("Warning! Error in UTF-8 to Latin-1 conversion"), c.warns);
        // The Latin-1 text drawn straight with the library, as the records place it.
        const sdFont* font = res.fFonts[0]->font;
        // The clip is the record's own box, so glyph parts outside it are cut on the expected
        // surface too.
        fromLatin1.intersectClip({2, 2, 110, 14});
        // The single line is centred vertically: 2 + 7 is the middle of the 14 unit high box, and
        // the font terms move from there to the drawing position. Wrapped text simply starts at
        // the top of the box.
        if (opcode == 1001)
            fromLatin1.drawTextAt(c.latin1.c_str(), font, 2, 2 + 7 + sdFontGetSize(font) - sdFontGetAtlasHeight(font) / 2,
                                  0xFFFFFF, 0, 0, 5, 255);
        else
            fromLatin1.drawText(c.latin1.c_str(), font, 2, 2, {2, 2, 110, 14}, 0xFFFFFF, sdTextWrap, 0, 5, 255);
        // The text box ends at y = 16 and the fill covers rows 18 and 19, so without the full clip
        // the fill would be cut away and the surfaces would differ.
        fromLatin1.setClip({0, 0, 120, 20});
        fromLatin1.fillRect({0, 18, 2, 2}, 0xFF, sdBlendAuto, 255);
        // The fill accounts for at most 4 changed pixels, so more than that means glyphs were
        // drawn. Without this check two surfaces without text would compare equal.
        EXPECT_GT(changedCount(fromUtf8), 4);
        EXPECT_EQ(pixelAt(fromUtf8, 0, 19) & 0xFF, 0xFFu);
        EXPECT_TRUE(std::equal(fromUtf8.getPixels(), fromUtf8.getPixels() + 120 * 20, fromLatin1.getPixels()))
            << "opcode " << opcode;
    }
}

// The euro sign, U+20AC, takes three bytes and the four-byte character takes four, yet each
// becomes one byte 1. So does C5 93, which is U+0153 and just as valid, hence no warning. A lone
// C3 at the end contributes its bits without a second byte, 3 << 6 = 0xC0, and warns. The literal
// of EuroSign is split because "\x01b" would be read as one hex escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrawSpecText,
    ::testing::Values(sTextCase{"Ascii", {'H', 'i', '!'}, "Hi!", false},
                      // Five characters, two of them two-byte Latin-1 letters (k = 7).
                      sTextCase{"TwoByteLetters", {'G', 0xC3, 0xBC, 'n', 0xC3, 0xA9, 'x'}, "G\xFCn\xE9x", false},
                      sTextCase{"EuroSign", {'a', 0xE2, 0x82, 0xAC, 'b'}, "a\x01"
                                                                          "b",
                                false},
                      sTextCase{"FourByte", {0xF0, 0x9F, 0x98, 0x80, 'z'}, "\x01z", false},
                      sTextCase{"LoneLeadAtEnd", {'a', 0xC3}, "a\xC0", true},
                      sTextCase{"CutThreeByte", {'a', 0xE2, 0x82}, "a\x01", true},
                      sTextCase{"BeyondLatin1", {0xC5, 0x93}, "\x01", false}),
    [](const ::testing::TestParamInfo<sTextCase>& info) { return std::string(info.param.name); });

// Runs at both scales with the matching resource set. Expected positions are logical units times
// s, so one set of numbers serves both.
TEST(DrawSpec, BitmapFramesAndMargin) {
    for (float scale : {1.0f, 2.0f}) {
        cFakeResources res;
        res.fRetina = scale == 2.0f;
        const auto s = int32_t(scale);
        // Frames 7 and -3 must show the same colour as frame 0.
        struct {
            float frame;
            uint32_t colour;
        } frames[] = {{0, 0xE03020}, {2, 0x3050E0}, {7, 0xE03020}, {-3, 0xE03020}};
        for (const auto& f : frames) {
            sdBitmap surface;
            makeSurface(surface, 40, 40, scale);
            cDrawSpecInterpreter interp;
            sSpec spec;
            spec.add({1000, 10, 10, 20, 20, 0, f.frame, 1, 0x808080});
            interp.draw(spec.n(), spec.f.data(), surface, res);
            // A 10 x 8 frame centred in {10, 10, 20, 20}.
            const sBox box = changedBox(surface);
            // The horizontal slack is (20 - 10) / 2 = 5 and the vertical (20 - 8) / 2 = 6, giving
            // (15, 16). At scale 2 the box starts at pixel (30, 32).
            EXPECT_EQ(box.x, 15 * s);
            EXPECT_EQ(box.y, 16 * s);
            EXPECT_EQ(box.w, 10 * s);
            EXPECT_EQ(box.h, 8 * s);
            EXPECT_EQ(pixelAt(surface, 20 * s, 20 * s) & 0xFFFFFF, f.colour) << "frame " << f.frame;
        }
        // Margin 2: the rectangle grows to 24 x 24 at (x - 2, y - 2); the 6 x 6 square is centred.
        sdBitmap surface;
        makeSurface(surface, 40, 40, scale);
        cDrawSpecInterpreter interp;
        sSpec spec;
        spec.add({1000, 10, 10, 20, 20, 4, 0, 1, 0x808080}).add({1000, 0, 0, 8, 8, 2, 0, 1, 0x808080});
        interp.draw(spec.n(), spec.f.data(), surface, res);
        // The grown rectangle starts at 8 and the square sits (24 - 6) / 2 = 9 further in, so 17
        // is its first row and column and 16 is still background.
        EXPECT_EQ(pixelAt(surface, 17 * s, 17 * s) & 0xFFFFFF, 0xC0A020u);
        EXPECT_EQ(pixelAt(surface, 16 * s, 16 * s), kBackground);
        // The nine-slice bitmap stretched into {0, 0, 8, 8}: border outside, centre inside.
        EXPECT_EQ(pixelAt(surface, 0, 0) & 0xFFFFFF, 0xE0C040u);
        EXPECT_EQ(pixelAt(surface, 4 * s, 4 * s) & 0xFFFFFF, 0x3060A0u);
        EXPECT_EQ(pixelAt(surface, 8 * s, 8 * s), kBackground);
    }
}

// One interpreter is kept across many draw calls here, since its clip stack is what carries over
// from call to call. Clips are read back in logical units although the surface has scale 2.
TEST(DrawSpec, ClipPushesAndPops) {
    cFakeResources res;
    sdBitmap surface;
    makeSurface(surface, 100, 100, 2.0f);
    surface.setClip({5, 5, 90, 90});
    cDrawSpecInterpreter interp;
    const auto clip = [&] {
        sdRect r;
        surface.getClip(r);
        return std::vector<int32_t>{r.x, r.y, r.w, r.h};
    };
    sSpec push1, push2, pop;
    push1.add({1007, 0, 10, 50, 50, 0, 0, 0, 0});
    push2.add({1007, 40, 40, 100, 5, 0, 0, 0, 0});
    pop.add({1008});
    // The new clip is the overlap with the current one. {0, 10, 50, 50} within {5, 5, 90, 90}
    // leaves x 5 to 50 and y 10 to 60. The next push leaves x 40 to 50 and y 40 to 45 of that.
    interp.draw(push1.n(), push1.f.data(), surface, res);
    EXPECT_EQ(clip(), (std::vector<int32_t>{5, 10, 45, 50}));
    interp.draw(push2.n(), push2.f.data(), surface, res);
    EXPECT_EQ(clip(), (std::vector<int32_t>{40, 40, 10, 5}));
    // A push outside the current clip leaves an empty clip.
    sSpec away;
    away.add({1007, 80, 80, 5, 5, 0, 0, 0, 0});
    interp.draw(away.n(), away.f.data(), surface, res);
    EXPECT_EQ(clip()[2], 0);
    EXPECT_EQ(clip()[3], 0);
    // Pops restore in reverse order, across calls; extra pops are ignored.
    for (const auto& expected : {std::vector<int32_t>{40, 40, 10, 5}, std::vector<int32_t>{5, 10, 45, 50},
                                 std::vector<int32_t>{5, 5, 90, 90}, std::vector<int32_t>{5, 5, 90, 90}}) {
        // Three pushes are on the stack, the empty one included, so the first pop brings back the
        // clip from before it. The fourth finds the stack empty and leaves the clip as it is.
        interp.draw(pop.n(), pop.f.data(), surface, res);
        EXPECT_EQ(clip(), expected);
    }
    EXPECT_EQ(interp.getClipDepth(), 0u);
    // A script that never pops keeps a bounded stack.
    std::vector<float> many;
    // Ten more pushes than the stack holds, starting from an empty one. The depth has to end at
    // the cap.
    for (size_t k = 0; k < cDrawSpecInterpreter::kMaxClipStack + 10; ++k)
        many.insert(many.end(), {1007, 0, 0, 10, 10, 0, 0, 0, 0});
    interp.draw(int32_t(many.size()), many.data(), surface, res);
    EXPECT_EQ(interp.getClipDepth(), cDrawSpecInterpreter::kMaxClipStack);

    // At the cap the oldest entries go: pops give the newest clips back in order.
    sdBitmap wide;
    makeSurface(wide, 5000, 2, 1.0f);
    cDrawSpecInterpreter ring;
    const size_t pushes = cDrawSpecInterpreter::kMaxClipStack + 10;
    many.clear();
    // Each push is one unit narrower than the last, so a width tells which push set it. The widths
    // stay positive only while kMaxClipStack is at most 4990; a higher cap needs a wider surface.
    for (size_t k = 0; k < pushes; ++k)
        many.insert(many.end(), {1007, 0, 0, float(5000 - k), 2, 0, 0, 0, 0});
    ring.draw(int32_t(many.size()), many.data(), wide, res);
    // Mismatches are counted and checked once, which avoids a failure message for every pop.
    int wrong = 0;
    // Push j (j >= 1) kept the clip of 5001 - j units that was current before it.
    for (size_t j = pushes - 1; j >= 10; --j) {
        // The loop pops kMaxClipStack times, from j = pushes - 1 down to 10. The clips saved by
        // pushes 0 to 9 were dropped at the cap, so the stack is empty when the loop ends.
        ring.draw(pop.n(), pop.f.data(), wide, res);
        sdRect r;
        wide.getClip(r);
        wrong += r.w != int32_t(5001 - j) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(ring.getClipDepth(), 0u);
}

// Pixel degrade on a ramp: rate, bit depth, hold and mix; the rectangle scales with the surface.
TEST(DrawSpec, PixelDegrade) {
    // A rate of 0.25 takes a new sample every fourth pixel. The bits operand is a share of 8: 0.5
    // keeps 4 bits, a step of 16 that the ramp already has, and 0.375 keeps 3, so 16 becomes 0 and
    // 48 becomes 32. With hold 0 the output slides from the previous sample to the newest: at rate
    // 0.5 pixel 3 lies halfway between 0 and 32, and the ramp comes out two pixels late.
    struct {
        const char* name;
        float rate, bits, hold, mix;
        std::vector<uint32_t> expected; // blue of the first 8 pixels of the row
    } cases[] = {
        {"MixZeroKeeps", 0.25f, 0.5f, 1, 0, {0, 16, 32, 48, 64, 80, 96, 112}},
        {"HoldEveryFourth", 0.25f, 1, 1, 1, {0, 0, 0, 0, 64, 64, 64, 64}},
        {"RateOneKeeps", 1, 1, 1, 1, {0, 16, 32, 48, 64, 80, 96, 112}},
        {"FourBits", 1, 0.5f, 1, 1, {0, 16, 32, 48, 64, 80, 96, 112}},
        {"ThreeBits", 1, 0.375f, 1, 1, {0, 0, 32, 32, 64, 64, 96, 96}},
        {"RampBetweenSamples", 0.5f, 1, 0, 1, {0, 0, 0, 16, 32, 48, 64, 80}},
        {"OutOfRangeClamped", 9, 9, -9, kNaN, {0, 16, 32, 48, 64, 80, 96, 112}},
    };
    // A ramp of blue 16 per logical column; at scale 2 the rectangle covers pixel rows 2 to 5.
    const auto run = [](float scale, float rate, float bits, float hold, float mix) {
        auto surface = std::make_unique<sdBitmap>();
        makeSurface(*surface, 16, 4, scale);
        const int32_t s = int32_t(scale);
        // Dividing by s first gives all device pixels of a logical column one value. The largest,
        // 15 * 16 = 240, still fits the blue byte.
        for (int32_t y = 0; y < surface->getHeight(); ++y)
            for (int32_t x = 0; x < surface->getWidth(); ++x)
                surface->getPixels()[size_t(y) * surface->getWidth() + x] = 0xFF000000u | uint32_t(x / s * 16);
        cFakeResources res;
        cDrawSpecInterpreter interp;
        sSpec spec;
        spec.add({1009, 0, 1, 16, 2, rate, bits, hold, mix});
        interp.draw(spec.n(), spec.f.data(), *surface, res);
        return surface;
    };
    for (const auto& c : cases) {
        const auto surface = run(1.0f, c.rate, c.bits, c.hold, c.mix);
        for (int32_t y : {1, 2})
            for (int32_t x = 0; x < 8; ++x) {
                EXPECT_EQ(pixelAt(*surface, x, y) & 0xFF, c.expected[size_t(x)]) << c.name << " x " << x;
                // The effect must leave the alpha byte opaque.
                EXPECT_EQ(pixelAt(*surface, x, y) >> 24, 0xFFu);
            }
        // Rows outside the rectangle are left alone.
        EXPECT_EQ(pixelAt(*surface, 5, 0) & 0xFF, 80u) << c.name;
        EXPECT_EQ(pixelAt(*surface, 5, 3) & 0xFF, 80u) << c.name;
    }
    // Pixel 6 belongs to logical column 3, so its own value is 48. The sample held there is from
    // pixel 4, column 2, which is 32. Steps counted in logical units would give 0, so this pins
    // the rate to device pixels.
    const auto twice = run(2.0f, 0.25f, 1, 1, 1);
    for (int32_t y = 0; y < 8; ++y)
        EXPECT_EQ(pixelAt(*twice, 6, y) & 0xFF, y >= 2 && y < 6 ? 32u : 48u) << "row " << y;
}

// A partial repaint draws the degrade as a full one does: its phase starts at the effect's
// own left edge, not at the clip's.
TEST(DrawSpec, PixelDegradeInAClipMatchesTheWholeEffect) {
    for (float scale : {1.0f, 2.0f}) {
        // Draws the same effect with a clip or, for nullptr, without one. Everything else is
        // rebuilt per call, so the clip is the only difference between two results.
        const auto run = [scale](const sdRect* clip) {
            auto surface = std::make_unique<sdBitmap>();
            makeSurface(*surface, 80, 3, scale);
            // Red and green advance by 37 and 11 modulo 256 from column to column, so a sample
            // taken from a neighbouring column changes the result.
            for (int32_t x = 0; x < surface->getWidth(); ++x)
                for (int32_t y = 0; y < surface->getHeight(); ++y)
                    surface->getPixels()[size_t(y) * surface->getWidth() + x] =
                        0xFF000000u | uint32_t(x * 37 % 256) << 16 | uint32_t(x * 11 % 256) << 8 | uint32_t(x * 3);
            if (clip)
                surface->setClip(*clip);
            cFakeResources res;
            cDrawSpecInterpreter interp;
            sSpec spec;
            // At rate 0.3 samples are 3.33 pixels apart, so sampling that restarted at a clip's
            // left edge would land on other columns than the whole effect does.
            spec.add({1009, 3, 0, 70, 3, 0.3f, 0.7f, 0.4f, 0.9f});
            interp.draw(spec.n(), spec.f.data(), *surface, res);
            return surface;
        };
        const auto whole = run(nullptr);
        for (const sdRect clip : {sdRect{20, 0, 25, 3}, sdRect{41, 1, 30, 2}, sdRect{4, 0, 9, 3}}) {
            SCOPED_TRACE(std::to_string(scale) + " clip from " + std::to_string(clip.x));
            const auto part = run(&clip);
            int wrong = 0;
            // The clip is logical and pixelAt takes device pixels, hence the factor. Only the
            // clipped area is compared, since the pixels outside it keep their old values in the
            // partial draw.
            const int32_t s = int32_t(scale);
            for (int32_t y = clip.y * s; y < (clip.y + clip.h) * s; ++y)
                for (int32_t x = clip.x * s; x < (clip.x + clip.w) * s; ++x)
                    wrong += pixelAt(*part, x, y) != pixelAt(*whole, x, y) ? 1 : 0;
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(DrawSpec, BarsDrawCeilOfFractionalCount) {
    cFakeResources res;
    sdBitmap surface;
    makeSurface(surface, 60, 40, 1.0f);
    cDrawSpecInterpreter interp;
    sSpec spec;
    // 1.5 bars: two pairs are read; bar j at w * j / m + x.
    spec.add({1014, 10, 5, 30, 30, 0xFFFFFF, 1, 1.5f, 2, 0, 10, 5, 20}).add({1002, 0, 0, 1, 1, 0xFF, 1, 0, 0});
    // The walk goes on after both pairs. Had it read only one, the 5 of the second pair would be
    // taken for an opcode and raise an error.
    interp.draw(spec.n(), spec.f.data(), surface, res);
    // A pair holds the offsets of a bar's top and bottom from y = 5. Bar 0 with (0, 10) covers
    // rows 5 to 14. Bar 1 stands at 30 * 1 / 1.5 + 10 = 30, and (5, 20) makes it cover rows 10 to
    // 24.
    EXPECT_NE(pixelAt(surface, 10, 5), kBackground);
    EXPECT_EQ(pixelAt(surface, 10, 15), kBackground);
    EXPECT_NE(pixelAt(surface, 30, 10), kBackground);
    EXPECT_NE(pixelAt(surface, 30, 24), kBackground);
    EXPECT_EQ(pixelAt(surface, 30, 25), kBackground);
    EXPECT_EQ(pixelAt(surface, 0, 0) & 0xFF, 0xFFu);
}

}  // namespace
