// Every record type drawn at window scale 1 and 2, one sheet per group, compared with goldens.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "PaintFixture.h"
#include "draw/Golden.h"
#include "platform/audio/Transient/TransientAnalysis.h"

using namespace painttest;

namespace {

// The reference images live in the source tree, and the second path lies under the build tree, so
// nothing written there touches the sources.
golden::sGoldenPlace paintPlace() {
    return {std::filesystem::path(PELMOR_SOURCE_DIR) / "tests" / "paint" / "golden",
            std::filesystem::path(PELMOR_BINARY_DIR) / "draw-failures"};
}

// Draws one spec at both scales and compares each result with its own golden, the name getting the
// suffix _1x or _2x. The width, height and record operands are logical units. The goldens hold
// device pixels, so the 2x image has twice the width and height of the 1x one.
void expectSheet(const std::string& name, cFakeResources& res, const sSpec& spec, int32_t w, int32_t h) {
    for (float scale : {1.0f, 2.0f}) {
        // The caller's resources serve both passes, so the flag is set again on each one rather
        // than left over from the pass before.
        res.fRetina = scale == 2.0f;
        sdBitmap surface;
        makeSurface(surface, w, h, scale);
        // Pushed clips outlive a draw call, so a new interpreter per scale starts each pass with
        // an empty clip stack.
        cDrawSpecInterpreter interp;
        interp.draw(spec.n(), spec.f.data(), surface, res);
        // The draw pass makes the window opaque before the host sees it.
        for (int32_t i = 0; i < surface.getWidth() * surface.getHeight(); ++i)
            surface.getPixels()[i] |= 0xFF000000u;
        // The last argument is the row stride in pixels. It equals the width because rows follow
        // each other without padding, which the loop above relies on too.
        golden::expectMatchesGolden(paintPlace(), name + (scale == 1.0f ? "_1x" : "_2x"), surface.getPixels(),
                                    surface.getWidth(), surface.getHeight(), surface.getWidth());
    }
}

// Fills, frames, polylines, polygons, ellipses, clips, pixel degrade, knobs, ring segments, bars.
TEST(DrawSpecSheet, Shapes) {
    // Later records draw over earlier ones, so order matters here. The half transparent second
    // fill overlaps the first at x 24 to 44, and the ellipse after 1007 must come before the 1008
    // that lifts the clip. The point counts of 1004 and 1005 include the two points in the
    // record's head: a count of 4 is followed by two more pairs, a count of 5 by three.
    cFakeResources res;
    sSpec s;
    s.add({1002, 4, 4, 40, 24, 0xD04020, 1, 0, 0})
        .add({1002, 24, 14, 40, 24, 0x2060E0, 0.5f, 0, 0})
        .add({1003, 70, 4, 40, 34, 0xF0E040, 3, 1, 0})
        .add({1003, 76, 10, 28, 22, 0x40E0F0, 1, 0.6f, 0})
        .add({1004, 120, 8, 140, 30, 0xFFFFFF, 1, 4, 2.5f, 160, 10, 180, 34})
        .add({1005, 190, 4, 230, 20, 0x60D060, 0.8f, 5, 0, 220, 38, 196, 38, 186, 20})
        .add({1006, 24, 64, 18, 12, 0xE080E0, 1, -1, 0})
        .add({1006, 70, 64, 16, 16, 0x80E0E0, 1, 3, 0})
        // A clip that cuts the ellipse and the fill inside it, then popped.
        .add({1007, 100, 50, 30, 30, 0, 0, 0, 0})
        .add({1006, 116, 64, 20, 20, 0xF0A030, 1, -1, 0})
        .add({1002, 90, 70, 60, 4, 0xFFFFFF, 1, 0, 0})
        .add({1008})
        .add({1010, 170, 64, 16, 135, 0xE0E0E0, 1, 3, 0.6f})
        .add({1011, 220, 64, 15, -120, 60, 0x40A0FF, 1, 4})
        .add({1014, 4, 90, 80, 30, 0x90F060, 0.9f, 4, 12, 0, 30, 10, 30, 20, 25, 5, 15});
    // The pixel degrade over a ramp drawn first.
    for (int32_t k = 0; k < 16; ++k)
        s.add({1002, float(100 + 10 * k), 92, 10, 26, float(0x0F0F0F * k), 1, 0, 0});
    // This record reworks pixels that are already there, so it has to follow the ramp. It starts
    // at y = 105 while the ramp starts at 92, which leaves the upper 13 rows unchanged for
    // comparison.
    s.add({1009, 100, 105, 160, 13, 0.25f, 0.5f, 0.5f, 1});
    expectSheet("spec_shapes", res, s, 270, 124);
}

// Bitmaps (frames, margin, nine slices, tint, alpha) and both text records.
TEST(DrawSpecSheet, BitmapsAndText) {
    cFakeResources res;
    sSpec s;
    // Five cells of 20 units at a pitch of 22, so x runs 4, 26, 48, 70, 92.
    for (int32_t f = 0; f < 5; ++f)
        s.add({1000, float(4 + 22 * f), 4, 20, 12, 0, float(f), 1, 0x808080});
    s.add({1000, 120, 4, 14, 14, 4, 0, 1, 0x808080})
        .add({1000, 150, 2, 60, 20, 2, 0, 1, 0x808080})
        .add({1000, 220, 4, 20, 12, 0, 1, 0.5f, 0xC08040})
        .text(1001, 4, 30, 120, 14, -1, 0xFFFFFF, 1, 0, "Left aligned")
        .text(1001, 4, 46, 120, 14, 0, 0xFFD040, 1, 1, "Centred")
        .text(1001, 4, 62, 120, 14, 0, 0x80FF80, 0.7f, 2, "Right")
        .add({1003, 4, 30, 120, 46, 0x606060, 1, 1, 0})
        .text(1013, 130, 30, 110, 46, -1, 0xFFFFFF, 1, 0,
              "Wrapped text over several lines in a box that cuts what does not fit")
        .text(1013, 130, 80, 110, 30, 0, 0xA0C0FF, 1, 1, "Centred lines of wrapped text")
        .text(1001, 4, 80, 120, 14, -1, 0xFFFFFF, 1, 0, 2, {'G', 0xC3, 0xBC, 'n', 0xC3, 0xA9, 'x', 0xE2, 0x82, 0xAC});
    // The frame record is added after the three aligned lines and ends at 30 + 46 = 76, just where
    // the third line does (62 + 14). The last text has ten bytes but six characters.
    expectSheet("spec_bitmaps_text", res, s, 250, 112);
}

// Spectrum, MIDI marks, beat grid, history plots, level bars, sample analysis, radial plots.
TEST(DrawSpecSheet, Plots) {
    cFakeResources res;
    std::vector<float> level, second, marks;
    // level stays within 0.05 to 0.95 and second within 0.05 to 0.55. In marks the first matching
    // test wins: k = 0 divides by 13, 17 and 23 alike and gets 3.4, k = 17 gets 1.5, k = 23 gets
    // 5.2.
    for (int32_t k = 0; k < 64; ++k) {
        level.push_back(0.5f + 0.45f * std::sin(float(k) * 0.3f));
        second.push_back(0.3f + 0.25f * std::cos(float(k) * 0.21f));
        marks.push_back(k % 13 == 0 ? 3.4f : k % 17 == 0 ? 1.5f : k % 23 == 0 ? 5.2f : 0.0f);
    }
    // The last argument is the position of the ring. With 60 columns, column x + 60 - j shows
    // entry (40 - j) modulo 60 in style 0, so entry 0 is at x + 20 and entry 59 at x + 19: the
    // wrap falls inside the plot.
    const int32_t a = res.historyRow("A", level, 40);
    const int32_t b = res.historyRow("B", second, 40);
    const int32_t c = res.historyRow("C", marks, 40);
    const int32_t levels = res.valuesRow("Levels", {0.2f, 0.5f, 0.8f, 1.0f, 0.35f, 0.65f}, {0, 0});
    std::vector<float> radA, radB;
    for (int32_t k = 0; k < 24; ++k) {
        radA.push_back(0.6f + 0.3f * std::sin(float(k) * 0.8f));
        radB.push_back(0.4f + 0.5f * float(k % 3) / 2.0f);
    }
    const int32_t ra = res.valuesRow("RadA", radA), rb = res.valuesRow("RadB", radB);
    // Eight bytes per event: a little-endian time in four bytes, then status, note and velocity.
    // The times are 0, 1920, 3840, 5760 and twice 7680, which over a length of 4 quarters gives p
    // = 0, 0.25, 0.5, 0.75 and 1. Status 0x99 is a note-on on another channel than 0x90.
    const uint8_t events[] = {0, 0, 0, 0, 0x90, 36, 120, 0, 0x80, 7, 0, 0, 0x99, 38, 60, 0,
                              0, 15, 0, 0, 0x90, 42, 90, 0, 0x80, 22, 0, 0, 0x90, 49, 127, 0,
                              0, 30, 0, 0, 0x90, 36, 40, 0, 0,    30, 0, 0, 0x90, 38, 127, 0};
    const int32_t ev = res.fStore->findOrCreate("Events", 1);
    res.fStore->setData(ev, events, sizeof events);
    std::vector<float> wave;
    // Three bursts of 30 samples, each decaying from its start. The factor 1.6 takes peaks past
    // full scale: k = 2 gives about 0.985 * 0.852 * 1.6 = 1.34.
    for (int32_t k = 0; k < 90; ++k)
        wave.push_back(std::sin(float(k) * 0.7f) * std::exp(-float(k % 30) * 0.08f) * 1.6f);
    const int32_t wv = res.fStore->findOrCreate("Wave", 1);
    res.fStore->setData(wv, wave.data(), int32_t(wave.size() * sizeof(float)));
    std::vector<cTransientInfo> hits(3);
    // The hits fall at 0.02, 0.353 and 0.687, just after the starts of the three bursts. The
    // fingerprint cycles through 0.2 to 0.6 and shifts by one step per hit, so no two hits carry
    // the same pattern.
    for (int32_t k = 0; k < 3; ++k) {
        hits[size_t(k)].samplePosFrac = 0.02 + k / 3.0;
        hits[size_t(k)].transVal = 0.9f;
        hits[size_t(k)].peakVal = 0.8f;
        hits[size_t(k)].fpEnergy = -2.0f * float(k);
        hits[size_t(k)].spectralCentroid = 0.2f + 0.3f * float(k);
        for (int32_t f = 0; f < 9; ++f)
            hits[size_t(k)].fingerPrint[f] = 0.2f + 0.1f * float((f + k) % 5);
    }
    const int32_t tr = res.fStore->findOrCreate("Hits", 1);
    res.fStore->setData(tr, hits.data(), int32_t(hits.size() * sizeof(cTransientInfo)));

    sSpec s;
    s.add({1012, 0, 0, 130, 56, 0.3f, 0.25f, 0.9f, 0.2f, 0.4f, 0.5f, 0.6f, 1, 0x3080F0, 0.5f, 0xE0F0FF, 1, 0})
        .add({1015, 136, 2, 100, 24, 0xF0C040, 1, 4, float(ev), 0, 6})
        .add({1015, 136, 28, 100, 28, 0x80F0A0, 1, 4, float(ev), 1, 6})
        .add({1016, 240, 2, 96, 54, 0xFFFFFF, 0.6f, 4, 0.66f, 16});
    const float styles[] = {0, 3, 4, 5, 6, 7, 8, 9};
    // Four plots per row, 84 units apart, with the second row 44 units lower. The flag operand k %
    // 2 alternates between neighbours.
    for (int32_t k = 0; k < 8; ++k)
        s.add({1017, float(4 + 84 * (k % 4)), float(62 + 44 * (k / 4)), 60, 40, 0xF0A040, 0.9f, float(a), float(b),
               styles[k], 0x40C0F0, float(c), -1, float(k % 2), -48, k == 2 ? 0.6f : 0.5f, 3, 4, -1});
    s.add({1018, 4, 154, 80, 41, float(levels), 6, 2, 1, 0xF06040})
        .add({1018, 90, 154, 80, 20, float(levels), 6, 1, 2, 0})
        .add({1019, 176, 150, 90, 50, 0x60A0F0, 0.9f, 0xF04040, 1, float(wv), float(tr), 0.5f, 0.5f, -10, 1, 0, 0, 0})
        .add({1020, 270, 150, 40, 40, 1.5f, 0xFFFFFF, 1, float(ra), -1, 24, 0})
        .add({1020, 270, 196, 60, 30, 1, 0xF0F040, 1, float(ra), float(rb), 24, 1});
    expectSheet("spec_plots", res, s, 340, 230);
}

}  // namespace
