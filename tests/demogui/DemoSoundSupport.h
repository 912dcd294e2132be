#pragma once
// The demo booted through the render library with its window open and driven as a user
// drives it (mouse events at the coordinates the script publishes in GuiLayout), and what
// the tests measure in its output: onsets, the fader curve, the groove library's MIDI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "GGUI.h"
#include "LuaGGUIWindow.h"
#include "Model.h"
#include "PelmorInstance.h"
#include "instance-demo/DemoGrooveSupport.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace demosound {

using namespace demotest;

// A host window that shows nothing.
class cQuietHostGUI : public PlugWrap::iHostGUI {
public:
    void repaint(int, int, int, int) override {}
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) override
    {
        return nullptr;
    }
    void showTextEditor(int, int, int, int, const WideString&, bool, int, WideChar) override {}
    void grabKeyboardFocus() override {}
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }
};

// A host that keeps the gestures it is told about, by parameter name.
class cGestureHost : public PlugWrap::iHost {
public:
    struct sEdit {
        char kind;  // 'b' begin, 's' set, 'e' end
        std::string param;
        float value;
    };
    bool beginEditParam(int index) override
    {
        fEdits.push_back({'b', name(index), 0.0f});
        return true;
    }
    void setEditParam(int index, float value) override { fEdits.push_back({'s', name(index), value}); }
    void endEditParam(int index) override { fEdits.push_back({'e', name(index), 0.0f}); }
    std::string getWrapperType() override { return "VST"; }
    std::string getHostName() override { return "Gesture Host"; }
    std::string getCommandLine() override { return std::string(); }
    void requestReboot(int) override {}
    void* getHostObject() override { return this; }

    PlugWrap::iPlug* fPlug = nullptr;
    std::vector<sEdit> fEdits;

private:
    std::string name(int index)
    {
        const char* text = fPlug ? fPlug->getParamName(index) : nullptr;
        return text ? text : "#" + std::to_string(index);
    }
};

struct sRect {
    float x = 0, y = 0, w = 0, h = 0;
    float cx() const { return x + w / 2; }
    float cy() const { return y + h / 2; }
};

// Mouse gestures on a window, at logical coordinates. The window reads the pointer from the
// last move, so every press and release is preceded by one.
inline void click(PlugWrap::iGUI& gui, float x, float y, int button = 0)
{
    gui.mouseMove(x, y);
    gui.mouseDown(x, y, button);
    gui.mouseUp(x, y, button);
}

// Presses at (x, y), moves `dy` pixels down (negative: up) in `steps` moves and releases.
inline void dragVertically(PlugWrap::iGUI& gui, float x, float y, float dy, int steps = 6)
{
    gui.mouseMove(x, y);
    gui.mouseDown(x, y, 0);
    for (int i = 1; i <= steps; ++i)
        gui.mouseMove(x, y + dy * static_cast<float>(i) / static_cast<float>(steps));
    gui.mouseUp(x, y + dy, 0);
}

// The window behind an instance's editor.
inline cLuaGGUIWindow& windowOf(cPelmorInstance& instance)
{
    if (!instance.getGUI() || !instance.getGUI()->getWindow())
        throw std::runtime_error("the instance has no window");
    return *instance.getGUI()->getWindow();
}

// A rectangle of the script's GuiLayout, e.g. "faders['Kick Volume']" or "pads[2]".
inline sRect layoutRect(cLuaGGUIWindow& window, const std::string& path)
{
    const Diluculum::LuaValueList r =
        window.getLua()->doString("local r = GuiLayout." + path + " return r.x, r.y, r.w, r.h", "layout");
    if (r.size() != 4)
        throw std::runtime_error("GuiLayout." + path + " is no rectangle");
    return {static_cast<float>(r[0].asNumber()), static_cast<float>(r[1].asNumber()),
            static_cast<float>(r[2].asNumber()), static_cast<float>(r[3].asNumber())};
}

// The names of a GuiLayout list (its rectangles' .name) or table (its keys), sorted.
inline std::vector<std::string> layoutNames(cLuaGGUIWindow& window, const std::string& table, bool keys)
{
    const std::string pick = keys ? "k" : "r.name";
    const Diluculum::LuaValueList r = window.getLua()->doString(
        "local t = {} for k, r in pairs(GuiLayout." + table + ") do t[#t + 1] = " + pick +
            " end table.sort(t) return table.concat(t, '\\n')",
        "layout");
    std::vector<std::string> names;
    std::istringstream lines(r.empty() ? std::string() : r[0].asString());
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

// Draws the whole window and lays the regions it hands back over `image` (width * scale
// pixels a row).
inline void drawInto(PlugWrap::iGUI& gui, int scale, std::vector<uint32_t>& image)
{
    const int w = 800 * scale, h = 500 * scale;
    image.resize(static_cast<size_t>(w) * static_cast<size_t>(h), 0xFF000000u);
    std::vector<PlugWrap::cPixelRect> regions;
    bool high = false;
    gui.draw(0, 0, 800, 500, regions, static_cast<float>(scale), high);
    for (const PlugWrap::cPixelRect& r : regions)
        for (int row = 0; row < r.h && r.y + row < h; ++row) {
            const auto* src = reinterpret_cast<const uint32_t*>(r.pixels + static_cast<size_t>(row) * r.stride);
            for (int col = 0; col < r.w && r.x + col < w; ++col)
                image[static_cast<size_t>(r.y + row) * static_cast<size_t>(w) + static_cast<size_t>(r.x + col)] =
                    src[col];
        }
}

// A row of the store: its number, its text.
inline float rowValue(Model::iStore& store, const std::string& name)
{
    return store.getFloat(Model::requireRow(store, name));
}
inline std::string rowText(Model::iStore& store, const std::string& name)
{
    std::string out;
    store.getString(Model::requireRow(store, name), out);
    return out;
}
inline std::vector<uint8_t> rowBytes(Model::iStore& store, const std::string& name)
{
    const int32_t row = Model::requireRow(store, name);
    std::vector<uint8_t> out(static_cast<size_t>(std::max(0, store.getDataSize(row))));
    if (!out.empty())
        out.resize(static_cast<size_t>(store.getData(row, out.data(), static_cast<int32_t>(out.size()))));
    return out;
}

// The gain of a volume parameter's "sdb" curve at normalised value v.
inline double sdbGain(double v) { return std::pow(10.0, (40.0 * v - 29.0 - 1.0 / v) / 20.0); }

// The first frame whose sample is not zero, or -1 for a silent channel.
inline int64_t firstSound(const std::vector<float>& channel)
{
    for (size_t i = 0; i < channel.size(); ++i)
        if (channel[i] != 0.0f)
            return static_cast<int64_t>(i);
    return -1;
}

// Frames where hits start: the signal jumps above twice its slowly falling envelope and above
// a tenth of the channel's peak, at least 20 ms after the last onset.
inline std::vector<int64_t> onsets(const std::vector<float>& channel)
{
    const float threshold = 0.1f * peak(channel);
    std::vector<int64_t> out;
    float envelope = 0.0f;
    int64_t last = -100000;
    for (size_t i = 0; i < channel.size(); ++i) {
        const float a = std::fabs(channel[i]);
        const int64_t at = static_cast<int64_t>(i);
        if (threshold > 0.0f && a > threshold && a > 2.0f * envelope && at - last >= 960) {
            out.push_back(at);
            last = at;
        }
        envelope = std::max(a, envelope * 0.9995f);
    }
    return out;
}

// Expects the same onsets in the Mix, Kick, Snare and HiHat channels of both renders; the
// number of onsets of `expected`.
inline int expectSameOnsets(const std::vector<std::vector<float>>& expected,
                            const std::vector<std::vector<float>>& actual)
{
    int hits = 0;
    for (size_t channel : {0u, 2u, 3u, 4u}) {
        SCOPED_TRACE(channelNames()[channel]);
        const std::vector<int64_t> want = onsets(expected[channel]);
        EXPECT_EQ(onsets(actual[channel]), want);
        hits += static_cast<int>(want.size());
    }
    return hits;
}

// A record of the groove library's "MidiDb.csv".
struct sGrooveRecord {
    std::string fileName, group, variant;
    double tempo = 0;
    std::vector<uint8_t> midi;
};

// Splits a CSV line; quoted cells lose their quotes ("" inside stands for one).
inline std::vector<std::string> csvCells(const std::string& line)
{
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
                cells.back() += line[++i];
            else if (c == '"')
                quoted = false;
            else
                cells.back() += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else if (c != '\r') {
            cells.back() += c;
        }
    }
    return cells;
}

// The record of that file name in the app's "MidiDb.csv"; an empty file name when none.
inline sGrooveRecord grooveRecord(const std::string& fileName)
{
    std::ifstream in(std::string(PELMOR_DEMO_APP_DIR) + "/MidiDb.csv");
    std::string line;
    if (!std::getline(in, line))
        return {};
    const std::vector<std::string> header = csvCells(line);
    auto column = [&](const char* name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const size_t file = column("FileName"), group = column("Group"), variant = column("Variant");
    const size_t tempo = column("Tempo"), data = column("MidiData");
    if (std::max({file, group, variant, tempo, data}) >= header.size())
        return {};
    while (std::getline(in, line)) {
        const std::vector<std::string> cells = csvCells(line);
        if (cells.size() != header.size() || cells[file] != fileName)
            continue;
        sGrooveRecord record;
        record.fileName = cells[file];
        record.group = cells[group];
        record.variant = cells[variant];
        record.tempo = std::strtod(cells[tempo].c_str(), nullptr);
        const std::string& hex = cells[data];
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            record.midi.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return record;
    }
    return {};
}

// The demo booted through the render library with its editor open.
class DemoSoundWindowTest : public DemoGrooveTest {
protected:
    void TearDown() override
    {
        fGUI.reset();
        DemoGrooveTest::TearDown();
    }

    // Boots and opens the editor at its size.
    PlugWrap::iGUI& bootWithWindow()
    {
        fGUI.reset();
        boot();
        return openWindow();
    }
    PlugWrap::iGUI& openWindow()
    {
        fGUI.reset(fRenderer->getPlug().createGUI(&fHostGUI));
        if (!fGUI)
            throw std::runtime_error("the demo has no editor");
        fGUI->setSize(800, 500);
        return *fGUI;
    }
    cLuaGGUIWindow& window() { return windowOf(*fRenderer->getInstance()); }
    Model::iStore& store() { return *fRenderer->getStore(); }
    sRect layout(const std::string& path) { return layoutRect(window(), path); }
    float param(const std::string& name)
    {
        const int index = fRenderer->findParam(name);
        if (index < 0)
            throw std::runtime_error("no parameter " + name);
        return fRenderer->getPlug().getParam(index);
    }
    // Prepares, waits for the kit and renders with the transport at that tempo.
    std::vector<std::vector<float>> renderAt(double bpm, int64_t frames)
    {
        fRenderer->prepare(kRate, 512);
        fRenderer->waitForKit();
        std::vector<std::vector<float>> out;
        fRenderer->render({}, bpm, frames, out);
        return out;
    }
    // Draws once so that the rows of the browser are laid out, then clicks the family row.
    std::string chooseFamily(int row)
    {
        std::vector<uint32_t> image;
        drawInto(*fGUI, 1, image);
        const sRect r = layout("grooveRows[" + std::to_string(row) + "]");
        click(*fGUI, r.x + 20, r.cy());
        return rowText(store(), "GrooveFile");
    }

    cQuietHostGUI fHostGUI;
    std::unique_ptr<PlugWrap::iGUI> fGUI;
};

}  // namespace demosound
