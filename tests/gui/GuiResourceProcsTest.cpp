// The window's resource procs over a temporary app domain: bitmap pairs of normal and
// double-resolution entries, fonts, sizes and frame counts, text extents and repaint requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "PelmorGUIUtils.h"
#include "PngWriter.h"
#include "DrawText.h"
#include "UserResourceLoaders.h"

namespace {

std::string png(int w, int h) {
    std::vector<uint32_t> px(size_t(w) * size_t(h), 0xFF336699u);
    const std::vector<uint8_t> bytes = encodePng(px.data(), w, h, w);
    return std::string(bytes.begin(), bytes.end());
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GuiResourceProcs : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        writeApp("pair.png", png(10, 8));
        writeApp("pair_2x.png", png(20, 16));
        writeApp("only2x_2x.png", png(40, 20));
        writeApp("single.png", png(12, 6));
        writeApp("knob__fc4_tr.png", png(8, 32));
        writeApp("gen_back.png", png(30, 20));
        const std::string fonts = std::string(PELMOR_SOURCE_DIR) + "/tests/draw/fonts/";
        writeApp("bold9.png", fileBytes(fonts + "bold9.png"));
        writeApp("bold9_2x.png", fileBytes(fonts + "bold9_2x.png"));
        makeWindow("-- empty\n");
    }
    Diluculum::LuaValueList call(const std::string& chunk) { return fWindow->getLua()->doString(chunk, "test"); }
    int32_t number(const std::string& chunk) {
        const Diluculum::LuaValueList r = call(chunk);
        return r.empty() ? -999 : r[0].asInteger();
    }
    std::shared_ptr<cPelmorGUIBitmap> entry(size_t i) {
        return std::dynamic_pointer_cast<cPelmorGUIBitmap>(fWindow->getBitmaps().at(i)->getResource(false));
    }
};

TEST_F(GuiResourceProcs, BitmapPairs) {
    // The background of the window was loaded by name at construction.
    EXPECT_EQ(fWindow->getMainBackgroundBitmap(), 0);
    struct sCase {
        const char* spec;
        int32_t normalWidth, retinaWidth;
        float retinaScale;
        bool sameResource;
    };
    const sCase cases[] = {
        {"pair", 10, 20, 2.0f, false},           // both files
        {"pair.png", 10, 20, 2.0f, false},       // the extension is dropped
        {"only2x", 20, 40, 2.0f, false},         // the normal entry is the halved picture
        {"single", 12, 12, 1.0f, true},          // one file, no commands: the same resource
        {"knob__fc4_tr", 8, 16, 2.0f, false},    // nine-slice: a doubled copy
        {"single|resize 24 10", 24, 48, 2.0f, false}, // resize at both resolutions
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.spec);
        const size_t before = fWindow->getBitmaps().size();
        const int32_t index = number(std::string("return cpp:proc('loadBitmap', 'app', '") + c.spec + "', true)");
        ASSERT_GE(index, 0);
        EXPECT_EQ(index % 2, 0);
        auto normal = entry(size_t(index));
        auto retina = entry(size_t(index) + 1);
        ASSERT_TRUE(normal && retina);
        EXPECT_EQ(normal->image.getWidth(), c.normalWidth);
        EXPECT_EQ(retina->image.getWidth(), c.retinaWidth);
        EXPECT_EQ(retina->image.getScale(), c.retinaScale);
        EXPECT_EQ(fWindow->getBitmaps()[index] == fWindow->getBitmaps()[index + 1], c.sameResource);
        // Loading it again finds the pair.
        EXPECT_EQ(number(std::string("return cpp:proc('loadBitmap', 'app', '") + c.spec + "', true)"), index);
        EXPECT_LE(fWindow->getBitmaps().size(), before + 2);
    }
    EXPECT_EQ(number("return cpp:proc('loadBitmap', 'app', 'missing', true)"), -1);
    // A name of four characters or fewer keeps its last characters: "a.pn" is "a.pn.png".
    writeApp("a.pn.png", png(2, 2));
    EXPECT_GE(number("return cpp:proc('loadBitmap', 'app', 'a.pn', true)"), 0);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiResourceProcs, SizesFramesAndBadIndexes) {
    const int32_t knob = number("return cpp:proc('loadBitmap', 'app', 'knob__fc4_tr', true)");
    const Diluculum::LuaValueList size = call("return cpp:proc('getBitmapSize', " + std::to_string(knob) + ")");
    ASSERT_EQ(size.size(), 2u);
    EXPECT_EQ(size[0].asInteger(), 8);
    EXPECT_EQ(size[1].asInteger(), 8); // one of the four frames
    EXPECT_EQ(number("return cpp:proc('getBitmapFrameCount', " + std::to_string(knob) + ")"), 4);
    // Retina surfaces read the double-resolution entry: the same logical size.
    fWindow->setRetinaForTesting(true);
    EXPECT_EQ(call("return cpp:proc('getBitmapSize', " + std::to_string(knob) + ")")[0].asInteger(), 8);
    fWindow->setRetinaForTesting(false);
    struct sCase {
        const char* chunk;
        const char* alertPart;
    };
    const sCase cases[] = {
        {"return cpp:proc('getBitmapSize', 1)", "getPotentialRetinaResource() unexpected id"},
        {"return cpp:proc('getBitmapSize', 98)", "getBitmapSize: no such index 98"},
        {"return cpp:proc('getBitmapFrameCount', -2)", "no such index -2"},
        {"return cpp:proc('getTextExtent', 'x', 40)", "getTextExtent: no such index 40"},
        {"return cpp:proc('loadBitmap', 'app')", "loadBitmap() Bad parameters!"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chunk);
        fAlerts.texts.clear();
        EXPECT_TRUE(call(c.chunk).empty());
        ASSERT_EQ(fAlerts.texts.size(), 1u);
        EXPECT_NE(fAlerts.texts[0].find(c.alertPart), std::string::npos) << fAlerts.texts[0];
    }
}

TEST_F(GuiResourceProcs, FontsAndTextExtents) {
    const int32_t first = number("return cpp:proc('loadFont', 'app', 'bold9', true)");
    const int32_t second = number("return cpp:proc('loadFont', 'app', 'bold9', true)");
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2); // fonts are always appended
    EXPECT_EQ(number("return cpp:proc('loadFont', 'app', 'nofont', true)"), -1);
    auto retina = std::dynamic_pointer_cast<cPelmorGUIFont>(fWindow->getFonts()[1]->getResource(false));
    ASSERT_TRUE(retina && retina->font);
    EXPECT_FLOAT_EQ(retina->font->image.scaleFloat, 2.0f);

    const std::string words = "'one two three four five six'";
    const Diluculum::LuaValueList line = call("return cpp:proc('getTextExtent', " + words + ", 0, 0)");
    const Diluculum::LuaValueList wrapped = call("return cpp:proc('getTextExtent', " + words + ", 0, 0, 40)");
    ASSERT_EQ(line.size(), 2u);
    ASSERT_EQ(wrapped.size(), 2u);
    EXPECT_GT(line[0].asInteger(), 40);
    EXPECT_LE(wrapped[0].asInteger(), 40);
    EXPECT_GT(wrapped[1].asInteger(), line[1].asInteger());
    // The default font for a negative index.
    EXPECT_GT(call("return cpp:proc('getTextExtent', 'abc', -1)")[0].asInteger(), 0);
    EXPECT_TRUE(fAlerts.texts.empty());
}

// Ids are pairs from even entries, however a name was loaded before: an odd id would make
// every draw pass fail.
TEST_F(GuiResourceProcs, RepeatedNamesGiveTheSameEvenId) {
    const int32_t pair = number("return cpp:proc('loadBitmap', 'app', 'pair', true)");
    const int32_t first = number("return cpp:proc('loadBitmap', 'app', 'pair_2x', true)");
    const int32_t again = number("return cpp:proc('loadBitmap', 'app', 'pair_2x', true)");
    EXPECT_EQ(pair % 2, 0);
    EXPECT_EQ(first % 2, 0);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(fAlerts.texts.empty());
}

// A font without a "_2x" atlas gets a double-resolution entry made from its atlas, so that
// its text keeps its logical size on a retina window.
TEST_F(GuiResourceProcs, FontWithoutRetinaAtlasIsDoubled) {
    const std::string fonts = std::string(PELMOR_SOURCE_DIR) + "/tests/draw/fonts/";
    writeApp("solo9.png", fileBytes(fonts + "bold9.png"));
    const int32_t id = number("return cpp:proc('loadFont', 'app', 'solo9', true)");
    ASSERT_GE(id, 0);
    auto normal = std::dynamic_pointer_cast<cPelmorGUIFont>(fWindow->getFonts()[size_t(id)]->getResource(false));
    auto retina = std::dynamic_pointer_cast<cPelmorGUIFont>(fWindow->getFonts()[size_t(id) + 1]->getResource(false));
    ASSERT_TRUE(normal && normal->font && retina && retina->font && retina->font->usable());
    EXPECT_FLOAT_EQ(retina->font->image.scaleFloat, 2.0f);
    EXPECT_EQ(retina->font->image.width, 2 * normal->font->image.width);
    EXPECT_EQ(sdFontGetSize(retina->font), sdFontGetSize(normal->font));
    const std::string extent = "return cpp:proc('getTextExtent', 'Solo text', " + std::to_string(id) + ")";
    const int32_t width1x = number(extent);
    fWindow->setRetinaForTesting(true);
    EXPECT_EQ(number(extent), width1x);
    fWindow->setRetinaForTesting(false);
}

// What the boot loads is decoded on a thread of its own before the window opens: the first
// draw at double resolution (the host's message thread on a HiDPI screen) decodes nothing.
// The warm-up keeps to half the cache's limit.
TEST_F(GuiResourceProcs, TheBootsPicturesAreDecodedBeforeTheFirstDraw) {
    writeApp("gen_back_2x.png", png(60, 40));
    const std::string boot = "cpp:proc('loadBitmap', 'app', 'pair', true)\n"
                             "cpp:proc('loadBitmap', 'app', 'only2x', true)\n"
                             "cpp:proc('loadBitmap', 'app', 'knob__fc4_tr', true)\n"
                             "cpp:proc('loadFont', 'app', 'bold9', true)\n"
                             "function draw() GUIPrimitives = {} GUIPrimitivesN = 0 end\n";
    makeWindow(boot);
    ASSERT_TRUE(fWindow->waitForPictureWarmUp(20000));
    const int64_t decoded = getLoadedPixelDataSize();
    const int32_t cached = getPelmorGlobals()->getResourceCacheUsage();
    guitest::cRecordingHostGUI host;
    fWindow->setSize(30, 20);
    fWindow->openWindow(nullptr, &host);
    std::vector<PlugWrap::cPixelRect> regions;
    bool high = false;
    set("PelmorRetinaOverride", 1.0f);
    fWindow->draw(0, 0, 30, 20, regions, 2.0f, high);
    ASSERT_TRUE(fWindow->isRetina());
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].w, 60);
    for (size_t k = 0; k < fWindow->getBitmaps().size(); ++k) {
        SCOPED_TRACE(k);
        auto bitmap = entry(k);
        ASSERT_TRUE(bitmap && bitmap->image.getPixels());
    }
    for (const auto& font : fWindow->getFonts()) {
        auto loaded = std::dynamic_pointer_cast<cPelmorGUIFont>(font->getResource(false));
        ASSERT_TRUE(loaded && loaded->font);
    }
    EXPECT_EQ(getLoadedPixelDataSize(), decoded);
    EXPECT_EQ(getPelmorGlobals()->getResourceCacheUsage(), cached);
    EXPECT_TRUE(fAlerts.texts.empty());

    // A cache of 4 KB: the background's 2400 bytes pass half of it, and the warm-up stops.
    fWindow.reset();
    writeApp("Params.csv", "SymbolName,Type,Default\nResourceCacheMaxUsage,float," +
                                         std::to_string(4096.0 / (1024.0 * 1024.0 * 1024.0)) + "\n");
    const int32_t before = getPelmorGlobals()->getResourceCacheUsage();
    makeWindow(boot);
    ASSERT_TRUE(fWindow->waitForPictureWarmUp(20000));
    EXPECT_EQ(getPelmorGlobals()->getResourceCacheUsage() - before, 30 * 20 * 4);
}

// A host may quit with a window alive while the pictures its boot loaded are still being
// decoded: the process exits normally.
TEST_F(GuiResourceProcs, AProcessThatExitsWhilePicturesAreDecodedExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string boot;
    const std::string normal = png(1024, 1024), retina = png(2048, 2048);
    for (int i = 0; i < 16; ++i) {
        const std::string name = "big" + std::to_string(i);
        writeApp(name + ".png", normal);
        writeApp(name + "_2x.png", retina);
        boot += "cpp:proc('loadBitmap', 'app', '" + name + "', true)\n";
    }
    EXPECT_EXIT(
        {
            makeWindow(boot);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Columns and rows of a surface's pixels that differ from 0, in the surface's logical units.
struct sInk {
    int32_t right = 0, bottom = 0;
};
sInk inkOf(const sdBitmap& surface) {
    sInk ink;
    const int32_t s = int32_t(surface.getScale());
    for (int32_t y = 0; y < surface.getHeight(); ++y)
        for (int32_t x = 0; x < surface.getWidth(); ++x)
            if (surface.getPixels()[size_t(y) * surface.getWidth() + x] != 0) {
                ink.right = std::max(ink.right, (x + s) / s);
                ink.bottom = std::max(ink.bottom, (y + s) / s);
            }
    return ink;
}

// A wrapped, letter-spaced text measures the same logical extent at 1x and 2x, and that is
// the box a text record inks; accented letters are measured as the one glyph drawn.
TEST_F(GuiResourceProcs, TextExtentsMatchWhatIsDrawn) {
    const int32_t font = number("return cpp:proc('loadFont', 'app', 'bold9', true)");
    const std::string words = "'one two three four five six'";
    const std::string wrapped = "return cpp:proc('getTextExtent', " + words + ", " + std::to_string(font) + ", 2, 100)";
    const std::string oneLine = "return cpp:proc('getTextExtent', 'one', " + std::to_string(font) + ")";
    struct sExtent {
        int32_t w, h, line;
        sInk ink;
    };
    sExtent at[2];
    for (int retina = 0; retina < 2; ++retina) {
        SCOPED_TRACE(retina ? "2x" : "1x");
        fWindow->setRetinaForTesting(retina == 1);
        const Diluculum::LuaValueList r = call(wrapped);
        ASSERT_EQ(r.size(), 2u);
        at[retina] = {r[0].asInteger(), r[1].asInteger(), call(oneLine)[1].asInteger(), {}};
        auto entry = std::dynamic_pointer_cast<cPelmorGUIFont>(
            fWindow->getFonts()[size_t(getPotentialRetinaResource(font, retina == 1))]->getResource(false));
        ASSERT_TRUE(entry && entry->font);
        sdBitmap surface;
        ASSERT_TRUE(surface.create(300 * (retina + 1), 100 * (retina + 1), sdImageHasAlpha));
        surface.setScale(float(retina + 1));
        surface.drawText("one two three four five six", entry->font, 0, 0, {0, 0, 100, 100}, 0xFFFFFF, sdTextWrap, 2,
                         sdBlendCopy, 255);
        at[retina].ink = inkOf(surface);
        EXPECT_LE(at[retina].ink.right, at[retina].w);
        EXPECT_LE(at[retina].ink.bottom, at[retina].h);
        EXPECT_GT(at[retina].ink.bottom, at[retina].h - at[retina].line);
    }
    fWindow->setRetinaForTesting(false);
    EXPECT_EQ(at[1].w, at[0].w);
    EXPECT_EQ(at[1].h, at[0].h);
    EXPECT_EQ(at[0].w, 100);
    EXPECT_GT(at[0].h, at[0].line); // it wraps

    // "Café" is four glyphs, as its text record draws it.
    auto entry = std::dynamic_pointer_cast<cPelmorGUIFont>(fWindow->getFonts()[size_t(font)]->getResource(false));
    sdTextBox* box = nullptr;
    sdTextBox::create(box, "Caf\xE9", &entry->font, -1, -1, 0, 0);
    EXPECT_EQ(number("return cpp:proc('getTextExtent', 'Caf\\195\\169', " + std::to_string(font) + ")"),
              sdTextBox::getWidth(box));
    sdTextBox::free(box);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiResourceProcs, TextEditorAndRepaintRequests) {
    guitest::cRecordingHostGUI host;
    lua("cpp:proc('createTextEditor', 1, 2, 30, 10, 'name')");
    EXPECT_EQ(host.editors, 0); // closed: nothing
    fWindow->openWindow(nullptr, &host);
    lua("cpp:proc('createTextEditor', 1.7, 2, 30, 10, 'caf\\195\\169', true, 12, '*')");
    EXPECT_EQ(host.editors, 1);
    EXPECT_EQ(host.shown.x, 1);
    EXPECT_EQ(host.text, u"caf\u00e9");
    EXPECT_TRUE(host.multiLine);
    EXPECT_EQ(host.max, 12);
    EXPECT_EQ(host.pass, u'*');

    fWindow->setSurfaceSizeForTesting(100, 50);
    host.rects.clear();
    lua("cpp:proc('wantRepaint', 5, 5)"); // two arguments: nothing
    fWindow->mouseMove(0, 0);
    EXPECT_TRUE(host.rects.empty());
    lua("cpp:proc('wantRepaint', 5, 5, 10, 10)");
    fWindow->mouseMove(0, 0);
    ASSERT_EQ(host.rects.size(), 1u);
    EXPECT_EQ(host.rects[0].w, 10);
    host.rects.clear();
    lua("cpp:proc('wantRepaint')");
    fWindow->mouseMove(0, 0);
    ASSERT_FALSE(host.rects.empty());
    EXPECT_EQ(host.rects.back().w, 100);
    EXPECT_TRUE(fAlerts.texts.empty());
}

}  // namespace
