// The demo app's window without a display, on the message thread as a host drives it: the
// whole window drawn at 1x and 2x (the script's draw() included), the partial repaint of the
// Kick fader while it is dragged a pixel at a time, the meters getting new levels as the audio
// side publishes them (the idle tick asks for the changed meters and pads, then those are
// drawn), that idle tick alone, and the first whole draw at 2x beside the same draw with its
// pictures still to decode (x_undecoded). The others report their time beside a memcpy of the
// window's pixels timed in the same process (x_memcpy), and the partial ones the area they
// redrew.
// The per-phase counters are the benchmark thread's CPU time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "GGUI.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"
#include "PlugRender.h"

namespace {

constexpr int kW = 800, kH = 500;

std::string appDir() { return std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App"; }

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The editor side: keeps what the window asks to repaint, as the host's invalid region.
class cRepaintRecorder : public PlugWrap::iHostGUI {
public:
    void repaint(int x, int y, int w, int h) override { fRects.push_back({x, y, w, h}); }
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) override {
        return nullptr;
    }
    void showTextEditor(int, int, int, int, const WideString&, bool, int, WideChar) override {}
    void grabKeyboardFocus() override {}
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }

    std::vector<sGuiRect> fRects;
};

// The demo window, booted once for all the benchmarks of this file.
struct sDemoWindow {
    std::unique_ptr<plugrender::cPlugRenderer> renderer;
    cRepaintRecorder host;
    std::unique_ptr<PlugWrap::iGUI> gui;
    cLuaGGUIWindow* window = nullptr;
    std::shared_ptr<Model::iStore> store;
    std::vector<PlugWrap::cPixelRect> regions;
    std::string error;

    static sDemoWindow& get() {
        static sDemoWindow w;
        return w;
    }

    PlugWrap::iPlug& plug() { return renderer->getPlug(); }

    double luaNumber(const std::string& expression) {
        const Diluculum::LuaValueList r = window->getLua()->doString("return " + expression, "");
        if (r.empty() || r[0].type() != LUA_TNUMBER)
            throw std::runtime_error("not a number: " + expression);
        return r[0].asNumber();
    }
    std::string luaText(const std::string& expression) {
        const Diluculum::LuaValueList r = window->getLua()->doString("return " + expression, "");
        return r.empty() ? std::string() : r[0].asString();
    }

    // The editor's paint: one draw over the bounding box of what was asked for (as a
    // clip region's bounds), the window redrawing only the rectangles inside it.
    sGuiRect paintRequested(int scale) {
        sGuiRect box{};
        if (!host.fRects.empty()) {
            int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
            for (const sGuiRect& r : host.fRects) {
                x0 = std::min(x0, r.x);
                y0 = std::min(y0, r.y);
                x1 = std::max(x1, r.x + r.w);
                y1 = std::max(y1, r.y + r.h);
            }
            box = {x0, y0, x1 - x0, y1 - y0};
            host.fRects.clear();
            draw(box, scale);
        }
        return box;
    }

    void draw(const sGuiRect& r, int scale) {
        regions.clear();
        bool high = false;
        gui->draw(r.x, r.y, r.w, r.h, regions, float(scale), high);
    }

    // A whole draw at the scale (the surface is made again when the scale changes) and the
    // repaint that follows a new surface, so that a benchmark starts from a settled window.
    void settle(int scale) {
        draw({0, 0, kW, kH}, scale);
        plug().idle();
        host.fRects.clear();
        draw({0, 0, kW, kH}, scale);
        host.fRects.clear();
    }

    int64_t regionPixels() const {
        int64_t n = 0;
        for (const PlugWrap::cPixelRect& r : regions)
            n += int64_t(r.w) * r.h;
        return n;
    }

private:
    sDemoWindow() {
        if (!std::filesystem::exists(appDir() + "/GUIBoot.lua")) {
            error = "demo content not built";
            return;
        }
        try {
            renderer = std::make_unique<plugrender::cPlugRenderer>(appDir());
            // The kit loads on its own threads: done before anything is timed.
            renderer->prepare(48000.0f, 512);
            renderer->waitForKit();
            gui.reset(plug().createGUI(&host));
            cPelmorInstance* instance = renderer->getInstance();
            window = instance && instance->getGUI() ? instance->getGUI()->getWindow() : nullptr;
            if (!gui || !window) {
                error = "the demo app has no window";
                return;
            }
            gui->setSize(kW, kH);
            store = renderer->getStore();
            settle(1);
            const std::vector<std::string> alerts = renderer->takeAlerts();
            if (!alerts.empty())
                error = alerts.front();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
};

// The window drawn whole at the scale, or null (the benchmark skipped) without one.
sDemoWindow* settledWindow(benchmark::State& state, int scale) {
    sDemoWindow& w = sDemoWindow::get();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return nullptr;
    }
    w.settle(scale);
    return &w;
}

// A memcpy of the window's pixels at the scale, the best of many: the reference each figure
// is divided by.
double memcpySeconds(int scale) {
    static double best[3] = {0, 0, 0};
    if (best[scale] > 0)
        return best[scale];
    const size_t n = size_t(kW * scale) * size_t(kH * scale);
    std::vector<uint32_t> src(n, 0xFF202020u), dst(n);
    double b = 1e9;
    for (int i = 0; i < 64; ++i) {
        const double t0 = threadSeconds();
        std::memcpy(dst.data(), src.data(), n * 4);
        benchmark::ClobberMemory();
        b = std::min(b, threadSeconds() - t0);
    }
    best[scale] = b;
    return b;
}

// The time per iteration beside the reference; the iterations. An alert shown while timed
// fails the benchmark: the window would have stopped drawing.
double reportAgainstMemcpy(benchmark::State& state, sDemoWindow& w, int scale, double seconds) {
    const double iterations = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["memcpy_us"] = memcpySeconds(scale) * 1e6;
    state.counters["x_memcpy"] = seconds / iterations / memcpySeconds(scale);
    const std::vector<std::string> alerts = w.renderer->takeAlerts();
    if (!alerts.empty())
        state.SkipWithError(alerts.front().c_str());
    return iterations;
}

// ---- The reference ----

void BM_DemoWindowPixelsMemcpyReference(benchmark::State& state) {
    const int scale = int(state.range(0));
    const size_t n = size_t(kW * scale) * size_t(kH * scale);
    std::vector<uint32_t> src(n, 0xFF202020u), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * 4);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n * 4));
}
BENCHMARK(BM_DemoWindowPixelsMemcpyReference)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// ---- The whole window ----

void BM_DemoWindowFullRepaint(benchmark::State& state) {
    const int scale = int(state.range(0));
    sDemoWindow* w = settledWindow(state, scale);
    if (!w)
        return;
    const double t0 = threadSeconds();
    for (auto _ : state) {
        w->draw({0, 0, kW, kH}, scale);
        benchmark::DoNotOptimize(w->regions.data());
    }
    reportAgainstMemcpy(state, *w, scale, threadSeconds() - t0);
    state.counters["goal_ms"] = scale == 1 ? 10.0 : 25.0;
    state.counters["region_px"] = double(w->regionPixels());
}
BENCHMARK(BM_DemoWindowFullRepaint)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// ---- The first whole draw at 2x ----

// A window opened on a HiDPI screen: the first whole draw at 2x right after one at 1x (so on a
// new surface), with the pictures and fonts as the boot's warm-up leaves them. Beside it, in
// every iteration, the same draw after the window's entries were let go and only the 1x ones
// drawn again, so that the 2x ones are decoded by the draw (the reference: a first draw on the
// host's thread without the warm-up). Timed: the warm draw; x_undecoded is warm / reference.
void BM_DemoWindowFirstDraw2x(benchmark::State& state) {
    sDemoWindow* w = settledWindow(state, 1);
    if (!w)
        return;
    if (!w->window->waitForPictureWarmUp(60000)) {
        state.SkipWithError("the warm-up did not end");
        return;
    }
    const auto unloadAll = [w] {
        for (const auto* list : {&w->window->getBitmaps(), &w->window->getFonts()})
            for (const std::shared_ptr<iSharedUserResource>& entry : *list)
                if (entry)
                    entry->unload();
    };
    double warm = 0, reference = 0;
    for (auto _ : state) {
        unloadAll();
        w->draw({0, 0, kW, kH}, 1);
        double t0 = threadSeconds();
        w->draw({0, 0, kW, kH}, 2);
        reference += threadSeconds() - t0;
        w->draw({0, 0, kW, kH}, 1);
        t0 = threadSeconds();
        w->draw({0, 0, kW, kH}, 2);
        const double seconds = threadSeconds() - t0;
        warm += seconds;
        state.SetIterationTime(seconds);
    }
    w->host.fRects.clear();
    const double n = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["warm_ms"] = warm / n * 1e3;
    state.counters["undecoded_ms"] = reference / n * 1e3;
    state.counters["x_undecoded"] = reference > 0 ? warm / reference : 0.0;
    const std::vector<std::string> alerts = w->renderer->takeAlerts();
    if (!alerts.empty())
        state.SkipWithError(alerts.front().c_str());
}
BENCHMARK(BM_DemoWindowFirstDraw2x)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// ---- The Kick fader dragged a pixel up and down ----

void BM_DemoWindowFaderDrag(benchmark::State& state) {
    const int scale = int(state.range(0));
    sDemoWindow* w = settledWindow(state, scale);
    if (!w)
        return;
    const std::string fader = "GuiLayout.faders['Kick Volume']";
    const double value = w->luaNumber("m['Kick Volume']");
    const float x = float(w->luaNumber(fader + ".x") + w->luaNumber(fader + ".w") / 2);
    const double top = w->luaNumber(fader + ".y") + 6, length = w->luaNumber(fader + ".h") - 12;
    // The cap's centre; a cap at the top is pressed a pixel lower so that both moves change it.
    const float capY = float(std::max(top + 1, top + (1 - value) * length));
    w->gui->mouseMove(x, capY);
    w->gui->mouseDown(x, capY, 0);
    w->paintRequested(scale);

    int64_t pixels = 0, passes = 0;
    sGuiRect box{};
    double drawSeconds = 0;
    bool up = true;
    const double t0 = threadSeconds();
    for (auto _ : state) {
        w->gui->mouseMove(x, up ? capY - 1 : capY);
        up = !up;
        const double d0 = threadSeconds();
        box = w->paintRequested(scale);
        drawSeconds += threadSeconds() - d0;
        pixels += w->regionPixels();
        passes += int64_t(w->regions.size());
    }
    const double total = threadSeconds() - t0;
    w->gui->mouseMove(x, capY);
    w->gui->mouseUp(x, capY, 0);
    w->paintRequested(scale);

    const double n = reportAgainstMemcpy(state, *w, scale, total);
    state.counters["draw_us"] = drawSeconds / n * 1e6;
    state.counters["rect_w"] = box.w;
    state.counters["rect_h"] = box.h;
    state.counters["region_px"] = double(pixels) / n;
    state.counters["passes"] = double(passes) / n;
    if (box.w <= 0 || pixels == 0)
        state.SkipWithError("the drag asked for no repaint");
}
BENCHMARK(BM_DemoWindowFaderDrag)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// ---- The meters ----

// Every meter row of the window, with levels that move each meter by a visible step per tick.
struct sMeterFeed {
    std::vector<int32_t> rows;  // L, R of each meter
    int tick = 0;

    explicit sMeterFeed(sDemoWindow& w) {
        const std::string names = w.luaText(
            "(function() local t = {} for k in pairs(GuiLayout.meters) do t[#t + 1] = k end "
            "table.sort(t) return table.concat(t, ',') end)()");
        size_t at = 0;
        while (at <= names.size() && !names.empty()) {
            size_t comma = names.find(',', at);
            if (comma == std::string::npos)
                comma = names.size();
            const std::string meter = names.substr(at, comma - at);
            rows.push_back(Model::requireRow(w.store, meter + "_MeasuredPeakL"));
            rows.push_back(Model::requireRow(w.store, meter + "_MeasuredPeakR"));
            at = comma + 1;
        }
    }

    // What the peak blocks publish every 27 ms while the window is open: the store's rows.
    void publish(Model::iStore& store) {
        static const float levels[] = {0.05f, 0.9f, 0.3f, 0.6f, 0.12f, 0.75f, 0.4f, 0.2f};
        constexpr int n = int(sizeof levels / sizeof levels[0]);
        for (size_t i = 0; i < rows.size(); ++i)
            store.setFloat(rows[i], levels[(tick + int(i)) % n]);
        ++tick;
    }

    // The meters back at rest and drawn so, for the benchmarks that follow.
    void silence(sDemoWindow& w, int scale) {
        for (const int32_t row : rows)
            w.store->setFloat(row, 0.0f);
        w.plug().idle();
        w.paintRequested(scale);
    }
};

void BM_DemoWindowMeters(benchmark::State& state) {
    const int scale = int(state.range(0));
    sDemoWindow* w = settledWindow(state, scale);
    if (!w)
        return;
    sMeterFeed feed(*w);
    int64_t pixels = 0, passes = 0, area = 0;
    double idleSeconds = 0, drawSeconds = 0;
    const double t0 = threadSeconds();
    for (auto _ : state) {
        feed.publish(*w->store);
        const double i0 = threadSeconds();
        w->plug().idle();
        const double d0 = threadSeconds();
        const sGuiRect box = w->paintRequested(scale);
        drawSeconds += threadSeconds() - d0;
        idleSeconds += d0 - i0;
        area += int64_t(box.w) * box.h;
        pixels += w->regionPixels();
        passes += int64_t(w->regions.size());
    }
    const double total = threadSeconds() - t0;
    feed.silence(*w, scale);

    const double n = reportAgainstMemcpy(state, *w, scale, total);
    state.counters["meters"] = double(feed.rows.size() / 2);
    state.counters["idle_us"] = idleSeconds / n * 1e6;
    state.counters["draw_us"] = drawSeconds / n * 1e6;
    state.counters["passes"] = double(passes) / n;
    state.counters["region_px"] = double(pixels) / n;
    state.counters["box_px"] = double(area) / n;
    if (passes == 0)
        state.SkipWithError("the meters asked for no repaint");
}
BENCHMARK(BM_DemoWindowMeters)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// The idle tick with the meters moving every tick, nothing drawn: the repaints it asks for
// are dropped as an editor that is not shown would leave them.
void BM_DemoWindowIdleTickMetersRunning(benchmark::State& state) {
    sDemoWindow* w = settledWindow(state, 1);
    if (!w)
        return;
    sMeterFeed feed(*w);
    const double t0 = threadSeconds();
    for (auto _ : state) {
        feed.publish(*w->store);
        w->plug().idle();
        w->host.fRects.clear();
    }
    const double total = threadSeconds() - t0;
    feed.silence(*w, 1);

    reportAgainstMemcpy(state, *w, 1, total);
    state.counters["meters"] = double(feed.rows.size() / 2);
}
BENCHMARK(BM_DemoWindowIdleTickMetersRunning)->Unit(benchmark::kMicrosecond);

}  // namespace
