// The window's draw pass: a full-window pass at 1x and 2x with a 500-record draw spec (about
// 10 k floats), beside a memcpy of the window's pixels; a 178 x 30 partial pass; reading 10 k
// and 100 k floats of the script's spec out of Lua (a pass whose spec has no records).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "LuaGGUIWindow.h"
#include "TraceLines.h"
#include "paint/PaintFixture.h"
#include "gui/GuiTestSupport.h"

namespace {

// 500 records: fills, frames, lines, knobs, ring segments and texts spread over 1400 x 800.
const char* kScript = R"(
spec = {}
local function add(...) for _, v in ipairs({...}) do spec[#spec + 1] = v end end
for i = 0, 499 do
  local x, y = (i * 53) % 1300, (i * 37) % 740
  local k = i % 5
  if k == 0 then add(1002, x, y, 60, 40, 0x335577, 0.8, 0, 0)
  elseif k == 1 then add(1003, x, y, 60, 40, 0xAA8844, 2, 1, 0)
  elseif k == 2 then add(1010, x + 30, y + 30, 24, 120, 0xDDDDDD, 1, 3, 0.5)
  elseif k == 3 then add(1011, x + 30, y + 30, 20, 0, 270, 0x66AAFF, 1, 3)
  else add(1006, x + 30, y + 20, 25, 15, 0x00FF00, 1, 1.5, 0) end
end
floats = {}
function draw()
  if plainFloats then GUIPrimitives = floats; GUIPrimitivesN = #floats - #floats % 9
  else GUIPrimitives = spec; GUIPrimitivesN = #spec end
end
-- n floats of fill records that lie outside the window: the pass reads them all, draws nothing.
function setFloats(n)
  floats = {}
  local record = {1002, -10, -10, 1, 1, 0, 0, 0, 0}
  for i = 1, n do floats[i] = record[(i - 1) % 9 + 1] end
  plainFloats = true
end
)";

// One window shared by the window benchmarks, built on the first get(). Script state such as
// plainFloats therefore carries over from one benchmark to the next, and each sets what it needs
// before it draws.
struct PaintSetup {
    static PaintSetup& get() {
        static PaintSetup setup;
        return setup;
    }
    globalstest::cGlobalsFolders folders;
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<cLuaGGUIWindow> window;
    guitest::cRecordingHostGUI host;

    // Runs one repaint cycle in the order request, flush, draw, and returns the regions that draw
    // filled in. The host's recorded rectangles are cleared first, so they do not pile up over
    // thousands of iterations.
    std::vector<PlugWrap::cPixelRect> pass(int x, int y, int w, int h, float scale) {
        std::vector<PlugWrap::cPixelRect> regions;
        bool high = false;
        host.rects.clear();
        window->requestRepaint(x, y, w, h);
        window->flushRepaints();
        window->draw(x, y, w, h, regions, scale, high);
        return regions;
    }
    // A pass that the script and its spec went through whole (nothing reported).
    bool clean(benchmark::State& state, int x, int y, int w, int h, float scale) {
        // The trace capture has to exist before the pass, since it is searched afterwards for the
        // messages of a failed script or draw. Exactly one region must come back as well. On false
        // the benchmark is already marked as skipped and the caller just returns.
        cTraceLines lines;
        const size_t regions = pass(x, y, w, h, scale).size();
        if (regions != 1 || lines.contains("caught exception") || lines.contains("draw exception")) {
            state.SkipWithError("the draw pass did not run whole");
            return false;
        }
        return true;
    }

private:
    PaintSetup() {
        // The script and the parameter table must be on disk before the window is made over these
        // folders. PlugWidth and PlugHeight match the 1400 x 800 given to setSize and used by the
        // full passes.
        folders.write("app/GUIBoot.lua", kScript);
        folders.write("app/Params.csv", "SymbolName,Type,Default\nPlugWidth,float,1400\nPlugHeight,float,800\n");
        guitest::sWindowOverFolders setup;
        setup.make(folders);
        store = setup.store;
        window = setup.window;
        window->setSize(1400, 800);
        window->openWindow(nullptr, &host);
    }
};

void BM_PaintFullPass(benchmark::State& state) {
    PaintSetup& s = PaintSetup::get();
    const float scale = float(state.range(0));
    // Makes draw() hand over the 500 records again: a table-read run that stops early leaves
    // plainFloats true.
    s.window->getLua()->doString("plainFloats = false", "");
    // An untimed pass at this scale, so that first-time work falls outside both the check and the
    // loop.
    s.pass(0, 0, 1400, 800, scale);
    if (!s.clean(state, 0, 0, 1400, 800, scale))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.pass(0, 0, 1400, 800, scale));
    state.SetLabel(scale == 2 ? "2x, 2800x1600 pixels" : "1x, 1400x800 pixels");
}
BENCHMARK(BM_PaintFullPass)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PaintWindowMemcpyReference(benchmark::State& state) {
    // Both sides scale, so Arg(2) copies 2800 x 1600 = 4,480,000 pixels of 4 bytes, four times the
    // work of Arg(1).
    const size_t pixels = size_t(1400 * state.range(0)) * size_t(800 * state.range(0));
    std::vector<uint32_t> from(pixels, 0x11223344u), to(pixels);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), pixels * 4);
        benchmark::DoNotOptimize(to.data());
    }
}
BENCHMARK(BM_PaintWindowMemcpyReference)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_PaintPartialPass(benchmark::State& state) {
    PaintSetup& s = PaintSetup::get();
    s.window->getLua()->doString("plainFloats = false", "");
    s.pass(0, 0, 1400, 800, 1.0f);
    // The area is 5,340 pixels, under half a percent of the window, but the script still hands
    // over its whole spec, so the cost that does not depend on area shows here.
    for (auto _ : state)
        benchmark::DoNotOptimize(s.pass(10, 5, 178, 30, 1.0f));
}
BENCHMARK(BM_PaintPartialPass)->Unit(benchmark::kMillisecond);

void BM_PaintLuaTableRead(benchmark::State& state) {
    PaintSetup& s = PaintSetup::get();
    // The script trims the count to whole records of nine: 10000 floats give 9999, or 1111
    // records, and 100000 give 99999, or 11111.
    s.window->getLua()->doString("setFloats(" + std::to_string(state.range(0)) + ")", "");
    s.pass(0, 0, 1400, 800, 1.0f);
    if (!s.clean(state, 0, 0, 10, 10, 1.0f))
        return;
    // The records lie outside the window and the pass covers only 10 x 10 pixels, which leaves
    // reading the table as the main cost.
    for (auto _ : state)
        benchmark::DoNotOptimize(s.pass(0, 0, 10, 10, 1.0f));
    // Items are floats, so the rate reads as floats per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    s.window->getLua()->doString("plainFloats = false", "");
}
BENCHMARK(BM_PaintLuaTableRead)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

// One record of each kind that draws data: the synthetic spectrum with 100 partials and a
// history plot 500 columns wide, each on a 520 x 200 surface.

namespace {

// Shared body of the record benchmarks. One untimed draw must change at least one pixel, or the
// run is skipped, because a record that draws nothing would give a meaninglessly fast figure.
void drawRecord(benchmark::State& state, painttest::cFakeResources& res, const painttest::sSpec& spec) {
    sdBitmap surface;
    painttest::makeSurface(surface, 520, 200, 1.0f);
    cDrawSpecInterpreter interpreter;
    interpreter.draw(spec.n(), spec.f.data(), surface, res);
    if (painttest::changedCount(surface) == 0) {
        state.SkipWithError("the record drew nothing");
        return;
    }
    for (auto _ : state) {
        // The surface is not cleared between iterations, so each draw paints over the last one.
        interpreter.draw(spec.n(), spec.f.data(), surface, res);
        benchmark::DoNotOptimize(surface.getPixels());
    }
}

void BM_PaintSpectrumRecord(benchmark::State& state) {
    painttest::cFakeResources res;
    painttest::sSpec spec;
    // The values are positional. The 500 x 180 box at 10, 10 ends at 510, 190, inside the 520 x
    // 200 surface.
    spec.add({1012, 10, 10, 500, 180, 0.2f, 0.3f, 0.9f, -90, 0.5f, 1, 0, 100, 0xFF, 1, 0xFF, 1, 0});
    drawRecord(state, res, spec);
}
BENCHMARK(BM_PaintSpectrumRecord)->Unit(benchmark::kMicrosecond);

void BM_PaintHistoryPlot500(benchmark::State& state) {
    painttest::cFakeResources res;
    std::vector<float> values(500);
    // A sine between 0.1 and 0.9 that makes nearly four periods over the 500 values, so the plot
    // has a moving outline and not a flat line.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = 0.5f + 0.4f * std::sin(float(i) * 0.05f);
    // The returned row number travels inside the spec as a float, which holds whole numbers
    // exactly up to 16,777,216.
    const int32_t conf = res.historyRow("Level", values, 0);
    painttest::sSpec spec;
    spec.add({1017, 10, 10, 500, 180, 0xFFFFFF, 1, float(conf), float(conf), 0, 0xFF0000, -1, -1, 1, -60, 0.5f, 0,
              0, -1});
    drawRecord(state, res, spec);
}
BENCHMARK(BM_PaintHistoryPlot500)->Unit(benchmark::kMicrosecond);

}  // namespace
