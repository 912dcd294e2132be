#pragma once
// The demo window opened in-process over an app folder (the installed demo or a changed copy
// of it): the instance booted through the render library, its window created as an editor
// would, drawn into a picture that keeps what earlier passes drew, and read back through the
// script's published layout and the texts of its last draw pass. Also copies of the app folder
// to damage, and pixel helpers for the snapshot pictures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "GGUI.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"
#include "PngWriter.h"
#include "TempHome.h"
#include "instance-demo/DemoTestSupport.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace demogui {

constexpr int kWidth = 800, kHeight = 500;

// ---- Pixels ----

inline int red(uint32_t p) { return int(p >> 16 & 0xFF); }
inline int green(uint32_t p) { return int(p >> 8 & 0xFF); }
inline int blue(uint32_t p) { return int(p & 0xFF); }
// The accent orange of lit pads, chosen rows and chips: much more red than blue.
inline bool isOrange(uint32_t p) { return red(p) > 150 && red(p) - blue(p) > 80; }
// The fader cap: a light grey.
inline bool isLight(uint32_t p) { return red(p) > 150 && green(p) > 150 && blue(p) > 150; }

struct sPicture {
    int width = 0, height = 0;  // physical pixels
    int scale = 1;
    std::vector<uint32_t> pixels;

    // At logical coordinates (the picture's scale applied).
    uint32_t at(int x, int y) const { return pixels[size_t(y * scale) * size_t(width) + size_t(x * scale)]; }
    static sPicture fromPng(const sPngPixels& png, int scale) { return {png.width, png.height, scale, png.pixels}; }
};

// The centre line (logical y) of the fader cap in the strip whose fader is `fader`: the middle
// of the light rows in the cap's column. -1 when no cap is drawn.
inline int faderCapY(const sPicture& p, const sGuiRect& fader)
{
    // The cap spans the track column's x - 9 .. x + 9; its left half is free of the meter.
    const int x = fader.x + fader.w / 2 - 10;
    int first = -1, last = -1;
    for (int y = fader.y; y < fader.y + fader.h; ++y)
        if (isLight(p.at(x, y))) {
            if (first < 0)
                first = y;
            last = y;
        }
    return first < 0 ? -1 : (first + last) / 2;
}

// ---- App folders ----

inline std::string demoApp() { return PELMOR_DEMO_APP_DIR; }

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A copy of the demo's app folder below `scratch`; the kit's pack is linked, not copied.
inline std::filesystem::path copyDemoApp(const std::string& scratch, const std::string& name)
{
    namespace fs = std::filesystem;
    const fs::path to = fs::path(scratch) / name;
    fs::create_directories(to);
    for (const fs::directory_entry& e : fs::directory_iterator(demoApp())) {
        if (e.path().extension() == ".tarnbox")
            fs::create_symlink(e.path(), to / e.path().filename());
        else
            fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive);
    }
    return to;
}

// ---- The window in-process ----

// The editor's side: records every repaint the window asks for.
class cRecordingHostGUI : public PlugWrap::iHostGUI {
public:
    void repaint(int x, int y, int w, int h) override { repaints.push_back({x, y, w, h}); }
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) override
    {
        return nullptr;
    }
    void showTextEditor(int, int, int, int, const WideString&, bool, int, WideChar) override {}
    void grabKeyboardFocus() override {}
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }

    std::vector<sGuiRect> repaints;
};

inline bool covers(const sGuiRect& outer, const sGuiRect& inner)
{
    return outer.x <= inner.x && outer.y <= inner.y && outer.x + outer.w >= inner.x + inner.w &&
           outer.y + outer.h >= inner.y + inner.h;
}

// The demo booted over an app folder with its window open (DemoTest's temporary domains).
class DemoWindowTest : public demotest::DemoTest {
protected:
    void TearDown() override
    {
        fGui.reset();
        DemoTest::TearDown();
    }

    void open(const std::string& appDir = demoApp())
    {
        fGui.reset();
        fRenderer.reset();
        fRenderer = std::make_unique<plugrender::cPlugRenderer>(appDir, domains());
        fGui.reset(plug().createGUI(&fHost));
        ASSERT_TRUE(fGui);
        fGui->setSize(kWidth, kHeight);
        ASSERT_NE(window(), nullptr);
    }

    PlugWrap::iPlug& plug() { return fRenderer->getPlug(); }
    cLuaGGUIWindow* window() { return fRenderer->getInstance()->getGUI()->getWindow(); }

    // One draw pass over a logical rectangle; what it drew lands in fPicture (remade when the
    // scale changes). Returns whether the pass drew at double resolution.
    bool draw(int scale = 1, sGuiRect area = {0, 0, kWidth, kHeight}, int width = kWidth, int height = kHeight)
    {
        std::vector<PlugWrap::cPixelRect> regions;
        bool high = false;
        fGui->draw(area.x, area.y, area.w, area.h, regions, float(scale), high);
        const int f = high ? 2 : 1;
        if (fPicture.scale != f || fPicture.width != width * f || fPicture.height != height * f)
            fPicture = {width * f, height * f, f, std::vector<uint32_t>(size_t(width * f) * size_t(height * f), 0)};
        for (const PlugWrap::cPixelRect& r : regions)
            for (int row = 0; row < r.h && r.y + row < fPicture.height; ++row) {
                const auto* src = reinterpret_cast<const uint32_t*>(r.pixels + size_t(row) * size_t(r.stride));
                for (int col = 0; col < r.w && r.x + col < fPicture.width; ++col)
                    if (r.x + col >= 0 && r.y + row >= 0)
                        fPicture.pixels[size_t(r.y + row) * size_t(fPicture.width) + size_t(r.x + col)] = src[col];
            }
        return high;
    }

    Diluculum::LuaValueList lua(const std::string& chunk) { return window()->getLua()->doString(chunk, "test"); }

    // A rectangle of the script's GuiLayout ("GuiLayout.faders['Kick Volume']"); w = 0 when
    // it is not there.
    sGuiRect layout(const std::string& expression)
    {
        const Diluculum::LuaValueList r =
            lua("local r = " + expression + "\nif type(r) ~= 'table' then return 0, 0, 0, 0 end\n"
                "return r.x, r.y, r.w, r.h");
        if (r.size() != 4)
            return {};
        return {int32_t(r[0].asNumber()), int32_t(r[1].asNumber()), int32_t(r[2].asNumber()),
                int32_t(r[3].asNumber())};
    }

    int count(const std::string& table) { return int(lua("return #(" + table + " or {})")[0].asNumber()); }

    // The texts of the last draw pass (its draw spec), in drawing order.
    std::vector<std::string> drawnTexts()
    {
        const std::string t = lua(R"(
            local P, n, i, out = GUIPrimitives or {}, GUIPrimitivesN or 0, 1, {}
            while i <= n do
                local op = P[i]
                if op == 1001 then
                    local k, s = P[i + 10], {}
                    for j = 1, k do s[j] = string.char(P[i + 10 + j]) end
                    out[#out + 1] = table.concat(s)
                    i = i + 11 + k
                elseif op == 1004 or op == 1005 then
                    i = i + 9 + 2 * (P[i + 7] - 2)
                else
                    i = i + 9
                end
            end
            return table.concat(out, "\n"))")[0].asString();
        std::vector<std::string> texts;
        std::istringstream in(t);
        for (std::string line; std::getline(in, line);)
            texts.push_back(line);
        return texts;
    }

    bool drew(const std::string& text)
    {
        for (const std::string& t : drawnTexts())
            if (t.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Press and release at one place, with the idle tick after it as a host's timer would.
    void click(float x, float y, int button = 0)
    {
        fGui->mouseMove(x, y);
        fGui->mouseDown(x, y, button);
        fGui->mouseUp(x, y, button);
        plug().idle();
    }

    float param(const std::string& name) { return plug().getParam(fRenderer->findParam(name)); }

    cRecordingHostGUI fHost;
    std::unique_ptr<PlugWrap::iGUI> fGui;
    sPicture fPicture;
};

}  // namespace demogui
