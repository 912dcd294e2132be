// The window's draw pass with no display: the resolution decision, the rectangles redrawn and
// the regions handed to the editor, single-pass mode, the drawing test modes, the main
// background, the opaque sweep, and scripts whose draw() or draw spec is broken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <filesystem>
#include <fstream>

#include "PngWriter.h"
#include "draw/Golden.h"
#include "LogUtils.h"
#include "gui/GuiTestSupport.h"

namespace {

// draw() counts its calls, remembers the clip globals and leaves the spec in the global "spec".
const char* kScript =
    "calls = 0\n"
    "spec = {}\n"
    "function draw()\n"
    "  calls = calls + 1\n"
    "  clip = clipX1 .. ',' .. clipY1 .. ',' .. clipX2 .. ',' .. clipY2\n"
    "  GUIPrimitives = spec\n"
    "  GUIPrimitivesN = specN or #spec\n"
    "end\n";

std::string png(int w, int h, uint32_t colour) {
    std::vector<uint32_t> px(size_t(w) * size_t(h), colour);
    const std::vector<uint8_t> bytes = encodePng(px.data(), w, h, w);
    return std::string(bytes.begin(), bytes.end());
}

class DrawPass : public guitest::WindowTest {
protected:
    cLuaGGUIWindow& make(int w = 100, int h = 60, const std::string& params = "") {
        fFolders.write("app/Params.csv", "SymbolName,Type,Default\nPlugWidth,float," + std::to_string(w) +
                                             "\nPlugHeight,float," + std::to_string(h) + "\n" + params);
        makeWindow(kScript);
        fWindow->setSize(w, h);
        fWindow->openWindow(nullptr, &fHost);
        return *fWindow;
    }
    std::vector<PlugWrap::cPixelRect> pass(int x, int y, int w, int h, float scale = 1.0f) {
        std::vector<PlugWrap::cPixelRect> regions;
        bool high = false;
        fWindow->draw(x, y, w, h, regions, scale, high);
        fHigh = high;
        return regions;
    }
    // Whole-window passes at 1x and 2x, each region against the golden "<name>_1x" / "_2x".
    void expectPassGoldens(const std::string& name, int w, int h) {
        for (const float scale : {1.0f, 2.0f}) {
            set("PelmorRetinaOverride", scale == 2.0f ? 1.0f : 0.0f);
            const std::vector<PlugWrap::cPixelRect> r = pass(0, 0, w, h);
            ASSERT_EQ(r.size(), 1u);
            ASSERT_EQ(r[0].w, int(w * scale));
            golden::expectMatchesGolden(
                golden::sGoldenPlace{std::filesystem::path(PELMOR_SOURCE_DIR) / "tests" / "paint" / "golden",
                                     std::filesystem::path(PELMOR_BINARY_DIR) / "draw-failures"},
                name + (scale == 1.0f ? "_1x" : "_2x"), reinterpret_cast<const uint32_t*>(r[0].pixels), r[0].w,
                r[0].h, r[0].stride / 4);
        }
    }
    uint32_t pixel(int x, int y) const {
        const sdBitmap& s = fWindow->getSurface();
        return s.getPixels()[size_t(y) * size_t(s.getWidth()) + size_t(x)];
    }

    guitest::cRecordingHostGUI fHost;
    bool fHigh = false;
};

TEST_F(DrawPass, ResolutionDecision) {
    make();
    struct sCase {
        float override, zoom, scale;
        bool retina;
    };
    const sCase cases[] = {{-1, 1, 1, false}, {-1, 1.5f, 1, true}, {-1, 1, 2, true},
                           {1, 1, 1, true},   {0, 2, 2, false},    {2, 1, 2, false}};
    for (const sCase& c : cases) {
        set("PelmorRetinaOverride", c.override);
        set("PelmorZoom", c.zoom);
        pass(0, 0, 100, 60, c.scale);
        EXPECT_EQ(fHigh, c.retina) << c.override << " " << c.zoom << " " << c.scale;
        EXPECT_EQ(fWindow->getSurface().getWidth(), c.retina ? 200 : 100);
    }
}

TEST_F(DrawPass, RegionsFollowTheRedrawList) {
    make();
    // The whole window: one pass, one region of the whole bitmap.
    std::vector<PlugWrap::cPixelRect> r = pass(0, 0, 100, 60);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].w, 100);
    EXPECT_EQ(r[0].stride, 400);
    EXPECT_EQ(lua("return calls"), "1");
    // The new surface asked for a whole repaint; a whole pass takes it.
    fWindow->flushRepaints();
    pass(0, 0, 100, 60);
    lua("calls = 1");
    // Two pending rectangles and a request inside their union: two passes.
    fWindow->requestRepaint(10, 10, 10, 10);
    fWindow->requestRepaint(50, 20, 10, 10);
    fWindow->flushRepaints();
    r = pass(10, 10, 50, 20);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(lua("return clip"), "50,20,60,30");
    EXPECT_EQ(lua("return calls"), "3");
    // The same in single-pass mode: one call with the union's clip, one region.
    set("ForceDoOneLuaPass", 1);
    fWindow->requestRepaint(10, 10, 10, 10);
    fWindow->requestRepaint(50, 20, 10, 10);
    fWindow->flushRepaints();
    r = pass(10, 10, 50, 20);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].x, 10);
    EXPECT_EQ(r[0].w, 50);
    EXPECT_EQ(lua("return clip"), "10,10,60,30");
    EXPECT_EQ(lua("return calls"), "4");
    set("ForceDoOneLuaPass", 0);
    // Retina: {10, 20, 30, 40} is {20, 40, 60, 80} in the bitmap.
    set("PelmorRetinaOverride", 1);
    pass(0, 0, 100, 60);
    fWindow->flushRepaints();
    pass(0, 0, 100, 60);
    fWindow->requestRepaint(10, 20, 30, 40);
    fWindow->flushRepaints();
    r = pass(10, 20, 30, 40);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].x, 20);
    EXPECT_EQ(r[0].y, 40);
    EXPECT_EQ(r[0].w, 60);
    EXPECT_EQ(r[0].h, 80);
    EXPECT_EQ(r[0].stride, 800);
}

TEST_F(DrawPass, DrawingTestModes) {
    make();
    struct sCase {
        float perf;
        size_t regions;
        const char* calls;
    };
    const sCase cases[] = {{1, 0, "1"}, {3, 0, "0"}, {2, 1, "0"}, {0, 1, "1"}};
    for (const sCase& c : cases) {
        lua("calls = 0");
        set("PelmorDrawPerf", c.perf);
        EXPECT_EQ(pass(0, 0, 100, 60).size(), c.regions) << c.perf;
        EXPECT_EQ(lua("return calls"), c.calls) << c.perf;
    }
}

TEST_F(DrawPass, SpecBackgroundAndOpaquePixels) {
    fFolders.write("app/gen_back.png", png(80, 40, 0xFF102030u));
    make(80, 40);
    // A fill rectangle record in the spec; the pass makes its pixels opaque.
    lua("spec = {1002, 5, 5, 10, 10, 0x00FF00, 1, 0, 0}");
    pass(0, 0, 80, 40);
    EXPECT_EQ(fWindow->getMainBackgroundBitmap(), 0);
    EXPECT_EQ(pixel(1, 1), 0xFF102030u);
    EXPECT_EQ(pixel(7, 7), 0xFF00FF00u);
    // A larger window: the background stays at its size, the margin is dark.
    fWindow->setSize(100, 50);
    pass(0, 0, 100, 50);
    EXPECT_EQ(pixel(1, 1), 0xFF102030u);
    EXPECT_EQ(pixel(90, 10), 0xFF222222u);
    EXPECT_EQ(pixel(10, 45), 0xFF222222u);
    // An empty spec still draws the background and delivers the region.
    lua("spec = {}");
    EXPECT_EQ(pass(0, 0, 100, 50).size(), 1u);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(DrawPass, BrokenScriptsAndSpecs) {
    make();
    struct sCase {
        const char* chunk;
        const char* alertPart;
    };
    const sCase cases[] = {
        {"specN = -5", "draw() missing GUIPrimitivesN!"},
        {"specN = 0/0", "draw() missing GUIPrimitivesN!"},
        {"specN = 1e12", "draw() missing GUIPrimitivesN!"},
        {"spec = {1002, 1, 1}; specN = 50", "draw() missing GUIPrimitivesN!"},
        {"specN = 'ten'", "draw() missing GUIPrimitivesN!"},
        {"spec = {999}; specN = nil", "NO SUCH OPCODE"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chunk);
        fAlerts.texts.clear();
        lua(std::string("spec = {}; specN = nil; ") + c.chunk);
        pass(0, 0, 100, 60);
        EXPECT_TRUE(fAlerts.any(c.alertPart)) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
        EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow draw caught exception: "));
    }
    // A draw() that raises is shown once; later passes deliver regions without the script.
    lua("spec = {}; specN = nil; function draw() error('draw broke') end");
    fAlerts.texts.clear();
    EXPECT_EQ(pass(0, 0, 100, 60).size(), 1u);
    EXPECT_TRUE(fAlerts.any("cLuaGGUIWindow lua draw exception: "));
    fAlerts.texts.clear();
    EXPECT_EQ(pass(0, 0, 100, 60).size(), 1u);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(DrawPass, CorruptBackgroundAndFontAtlas) {
    // A background that is no picture and a default font atlas that is no picture: the pass
    // draws the rest, text uses the built-in font.
    fFolders.write("app/gen_back.tga", std::string(40, '\x01'));
    fFolders.write("app/gen_font9.png", "\x89PNG broken");
    make();
    ASSERT_NE(fWindow->getDefaultFontFor(false), nullptr);
    EXPECT_TRUE(fWindow->getDefaultFontFor(false)->usable());
    lua("spec = {1002, 5, 5, 10, 10, 0x00FF00, 1, 0, 0, 1001, 0, 30, 100, 20, -1, 0xFFFFFF, 1, 0, 0, 2, 72, 105}");
    EXPECT_EQ(pass(0, 0, 100, 60).size(), 1u);
    EXPECT_EQ(pixel(7, 7), 0xFF00FF00u);
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

TEST_F(DrawPass, SinglePassOutsideThePendingRectanglesDrawsWhatItHandsOver) {
    make();
    lua("spec = {1002, 0, 0, 100, 60, 0x00FF00, 1, 0, 0}");
    pass(0, 0, 100, 60);
    fWindow->flushRepaints();
    pass(0, 0, 100, 60);
    EXPECT_EQ(pixel(60, 40), 0xFF00FF00u);
    // Pending {10, 10, 10, 10}; the host asks for an area outside it.
    set("ForceDoOneLuaPass", 1);
    lua("spec = {1002, 0, 0, 100, 60, 0xFF0000, 1, 0, 0}");
    fWindow->requestRepaint(10, 10, 10, 10);
    fWindow->flushRepaints();
    const std::vector<PlugWrap::cPixelRect> r = pass(55, 35, 30, 20);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_LE(r[0].x, 55);
    EXPECT_LE(r[0].y, 35);
    EXPECT_GE(r[0].x + r[0].w, 85);
    EXPECT_GE(r[0].y + r[0].h, 55);
    EXPECT_EQ(lua("return clip"), "0,0,100,60");
    // The host's area holds the new pixels.
    EXPECT_EQ(pixel(60, 40), 0xFFFF0000u);
    EXPECT_EQ(pixel(84, 54), 0xFFFF0000u);
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

TEST_F(DrawPass, SizesBeyondAnySurface) {
    fFolders.write("app/gen_back.png", png(80, 40, 0xFF102030u));
    make(80, 40);
    // Script-written sizes that are not numbers or out of every range: the background is
    // drawn (scaled, as for any other mismatch) and the verbose line finds a place.
    const float inf = std::numeric_limits<float>::infinity();
    setTraceEnabled(true);
    for (const float side : {inf, -inf, std::numeric_limits<float>::quiet_NaN(), 3e9f, -3e9f, 1e30f}) {
        SCOPED_TRACE(side);
        set("PlugWidth", side);
        set("PlugHeight", side);
        for (const float retina : {0.0f, 1.0f}) {
            set("PelmorRetinaOverride", retina);
            EXPECT_EQ(pass(0, 0, 80, 40).size(), 1u);
            EXPECT_EQ(pixel(1, 1), 0xFF102030u);
        }
    }
    setTraceEnabled(false);
    // A window side whose double-resolution pixels do not fit an int leaves no surface and no
    // pending area beyond it, never a wrapped size.
    set("PelmorRetinaOverride", 1);
    for (const int side : {(1 << 30) + 1, std::numeric_limits<int>::max()}) {
        SCOPED_TRACE(side);
        fWindow->setSize(side, 40);
        EXPECT_TRUE(pass(0, 0, 80, 40).empty());
        EXPECT_EQ(fWindow->getSurface().getPixels(), nullptr);
        for (const sGuiRect& q : fWindow->getPendingRepaints())
            EXPECT_EQ(q.w, 0);
    }
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

TEST_F(DrawPass, PerformanceOverlayOnPassesThatMissItsRow) {
    make();
    set("MeasurePerformance", 7);
    fWindow->idle();
    fWindow->requestRepaint(50, 40, 10, 10); // does not hold row 34
    fWindow->flushRepaints();
    EXPECT_EQ(pass(50, 40, 10, 10).size(), 1u);
    EXPECT_EQ(pass(0, 0, 100, 60).size(), 1u);
    EXPECT_EQ(pixel(12, 6), 0xFF000000u);
    // History indexes that a script overwrote are still slots.
    for (const float index : {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 3e9f,
                              -3e9f, 2147483520.0f}) {
        SCOPED_TRACE(index);
        for (const char* row : {"MeasuredDrawTimeHistory", "MeasuredMouseTimeHistory", "MeasuredProcessTimeHistory"})
            set(row, index);
        EXPECT_EQ(pass(0, 0, 100, 60).size(), 1u);
        EXPECT_EQ(pixel(12, 6), 0xFF000000u);
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

}  // namespace

namespace {

// A "GUIBoot.lua" whose draw() emits every record that draws from its own operands, with a
// bitmap and a font it loaded by name: the pass's regions at both scales against goldens.
// (The records that plot store rows are drawn on the interpreter's own sheets.)
TEST_F(DrawPass, ScriptSpecAtBothScalesMatchesGoldens) {
    std::vector<uint32_t> strip(size_t(16) * 48);
    for (size_t i = 0; i < strip.size(); ++i)
        strip[i] = 0xFF000000u | uint32_t((i / 16) * 5) << 16 | uint32_t((i % 16) * 15) << 8 | 0x60u;
    const std::vector<uint8_t> png = encodePng(strip.data(), 16, 48, 16);
    fFolders.write("app/strip__fc3.png", std::string(png.begin(), png.end()));
    const std::string fonts = std::string(PELMOR_SOURCE_DIR) + "/tests/draw/fonts/";
    for (const char* name : {"bold9.png", "bold9_2x.png"}) {
        std::ifstream in(fonts + name, std::ios::binary);
        fFolders.write(std::string("app/") + name,
                       std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    }
    make(200, 100);
    lua("strip = cpp:proc('loadBitmap', 'app', 'strip__fc3', true)\n"
        "font = cpp:proc('loadFont', 'app', 'bold9', true)\n"
        "local function text(op, x, y, w, h, f, c, s)\n"
        "  local r = {op, x, y, w, h, f, c, 1, 0, 0, #s}\n"
        "  for i = 1, #s do r[#r + 1] = s:byte(i) end\n"
        "  return r\n"
        "end\n"
        "local records = {\n"
        "  {1002, 0, 0, 200, 100, 0x182028, 1, 0, 0},\n"
        "  {1002, 4, 4, 40, 24, 0xD04020, 1, 0, 0},\n"
        "  {1003, 50, 4, 40, 24, 0xF0E040, 2, 1, 0},\n"
        "  {1004, 96, 8, 120, 26, 0xFFFFFF, 1, 3, 2, 140, 10},\n"
        "  {1006, 160, 16, 14, 10, 0xE080E0, 1, -1, 0},\n"
        "  {1010, 20, 60, 14, 135, 0xE0E0E0, 1, 3, 0.6},\n"
        "  {1011, 60, 60, 14, -120, 60, 0x40A0FF, 1, 4},\n"
        "  {1000, 90, 44, 16, 16, strip, 1, 1, 0x808080},\n"
        "  text(1001, 110, 44, 86, 14, font, 0xFFD040, 'Pelmor'),\n"
        "  text(1001, 110, 62, 86, 14, -1, 0xFFFFFF, 'built-in'),\n"
        "  {1005, 4, 80, 30, 96, 0x60D060, 0.8, 3, 0, 16, 70},\n"
        "  {1007, 36, 34, 24, 20, 0, 0, 0, 0},\n"
        "  {1006, 48, 44, 16, 12, 0xF0A030, 1, -1, 0},\n"
        "  {1008},\n"
        "  {1014, 150, 30, 46, 20, 0x90F060, 0.9, 4, 12, 0, 30, 10, 30, 20, 25, 5, 15},\n"
        "  {1012, 100, 76, 90, 22, 0.2, 0.3, 0.9, 10, 0.5, 1, 0, 12, 0x40A0FF, 1, 0xFFFFFF, 0.5, 0},\n"
        "  {1009, 0, 88, 60, 12, 0.25, 0.5, 0.5, 1},\n"
        "}\n"
        "local wrapped = text(1013, 60, 80, 40, 20, font, 0xA0C0FF, 'wrapped text in a box')\n"
        "records[#records + 1] = wrapped\n"
        "spec = {}\n"
        "for _, r in ipairs(records) do for _, v in ipairs(r) do spec[#spec + 1] = v end end\n");
    expectPassGoldens("pass_script", 200, 100);
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

}  // namespace

namespace {

// The records that plot store rows, emitted by a window script over rows the test wrote (as the
// audio side writes them), at both scales against goldens.
TEST_F(DrawPass, ScriptPlotsOfStoreRowsMatchGoldens) {
    make(200, 120);
    Model::iStore& store = *fStore;
    auto floatRow = [&](const std::string& name, float v) {
        const int32_t row = store.findOrCreate(name, 0);
        store.setFloat(row, v);
        return row;
    };
    auto intsRow = [&](const std::string& name, const std::vector<int32_t>& ints) {
        const int32_t row = store.findOrCreate(name, 1);
        store.setData(row, ints.data(), int32_t(ints.size() * sizeof(int32_t)));
        return row;
    };
    auto valuesRow = [&](const std::string& name, const std::vector<float>& values, std::vector<int32_t> rows) {
        for (size_t k = 0; k < values.size(); ++k)
            rows.push_back(floatRow(name + "_" + std::to_string(k), values[k]));
        return intsRow(name + "List", rows);
    };
    std::vector<float> level, radial;
    for (int32_t k = 0; k < 48; ++k)
        level.push_back(0.5f + 0.45f * std::sin(float(k) * 0.3f));
    for (int32_t k = 0; k < 24; ++k)
        radial.push_back(0.6f + 0.3f * std::sin(float(k) * 0.8f));
    const int32_t history = valuesRow("PlotA", level,
                                      {floatRow("PlotA.SizeMax", 48), floatRow("PlotA.Size", 48), floatRow("PlotA", 20)});
    const int32_t levels = valuesRow("PlotLevels", {0.2f, 0.5f, 0.8f, 1.0f}, {0, 0});
    const int32_t rad = valuesRow("PlotRad", radial, {});
    const uint8_t events[] = {0, 0, 0, 0, 0x90, 36, 120, 0, 0x80, 7, 0, 0, 0x99, 38, 60, 0,
                              0, 15, 0, 0, 0x90, 42, 90, 0, 0x80, 22, 0, 0, 0x90, 49, 127, 0};
    const int32_t ev = store.findOrCreate("PlotEvents", 1);
    store.setData(ev, events, sizeof events);
    std::vector<float> wave(60);
    for (size_t k = 0; k < wave.size(); ++k)
        wave[k] = std::sin(float(k) * 0.7f) * std::exp(-float(k % 30) * 0.08f);
    const int32_t wv = store.findOrCreate("PlotWave", 1);
    store.setData(wv, wave.data(), int32_t(wave.size() * sizeof(float)));

    lua("rows = {history = " + std::to_string(history) + ", levels = " + std::to_string(levels) +
        ", rad = " + std::to_string(rad) + ", ev = " + std::to_string(ev) + ", wave = " + std::to_string(wv) +
        "}\n"
        "local records = {\n"
        "  {1002, 0, 0, 200, 120, 0x182028, 1, 0, 0},\n"
        "  {1015, 4, 2, 90, 24, 0xF0C040, 1, 4, rows.ev, 0, 6},\n"
        "  {1016, 100, 2, 96, 30, 0xFFFFFF, 0.6, 4, 0.66, 16},\n"
        "  {1017, 4, 34, 90, 40, 0xF0A040, 0.9, rows.history, rows.history, 0, 0x40C0F0, -1, -1, 0, -48, 0.5, 3, 4, -1},\n"
        "  {1018, 100, 36, 90, 30, rows.levels, 4, 2, 1, 0xF06040},\n"
        "  {1019, 4, 78, 90, 40, 0x60A0F0, 0.9, 0xF04040, 1, rows.wave, -1, 0.5, 0.5, -10, 1, 0, 0, 0},\n"
        "  {1020, 120, 74, 40, 40, 1.5, 0xFFFFFF, 1, rows.rad, -1, 24, 0},\n"
        "}\n"
        "spec = {}\n"
        "for _, r in ipairs(records) do for _, v in ipairs(r) do spec[#spec + 1] = v end end\n");
    expectPassGoldens("pass_plots", 200, 120);
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

}  // namespace
