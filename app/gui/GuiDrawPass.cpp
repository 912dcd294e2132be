// The draw pass: the window decides its resolution, runs the script's draw() per rectangle to
// redraw (or once for all), paints the main background and the script's draw spec into its
// bitmap, adds the debug overlays and hands the editor the regions to copy.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "Alert.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"
#include "PelmorGUIUtils.h"
#include "UserResourceLoaders.h"
#include "VqException.h"

namespace {

// Above this the draw spec is taken as broken rather than allocated.
constexpr int64_t kMaxSpecFloats = int64_t(1) << 24;

// A side the script wrote into "PlugWidth"/"PlugHeight", in drawing range: not a number or
// below 0 is 0, beyond any surface is cut there.
int32_t plugSide(float v) {
    constexpr float kMaxSide = float(1 << 24);
    // The negated test also catches NaN, for which a comparison is false. Both bounds are checked
    // before the cast because converting an out-of-range float to int32_t is undefined; 640.9
    // becomes 640.
    if (!(v > 0.0f))
        return 0;
    return v >= kMaxSide ? int32_t(kMaxSide) : static_cast<int32_t>(v);
}

std::string fixedText(double v) {
    char buf[64];
    // Six decimals, independent of the locale. A number too long for the 64 characters, such as
    // 1e60, makes to_chars report an error and reads "inf".
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("inf");
}

}  // namespace

// ---- What the draw spec reads of the window ----

namespace {

// Lends the window's resources to the draw spec by reference, so an instance must not outlive its
// window; drawPasses builds one on the stack for each rectangle it paints.
class cWindowSpecResources final : public iDrawSpecResources {
public:
    explicit cWindowSpecResources(cLuaGGUIWindow& window) : fWindow(window) {}
    bool isRetina() const override { return fWindow.isRetina(); }
    std::shared_ptr<cPelmorGUIBitmap> getBitmapEntry(int32_t entry) override {
        return load<cPelmorGUIBitmap>(fWindow.getBitmaps(), entry);
    }
    int32_t getFontCount() const override { return static_cast<int32_t>(fWindow.getFonts().size()); }
    std::shared_ptr<cPelmorGUIFont> getFontEntry(int32_t entry) override {
        return load<cPelmorGUIFont>(fWindow.getFonts(), entry);
    }
    const sdFont* getDefaultFont() const override { return fWindow.getDefaultFontFor(fWindow.isRetina()); }
    Model::iStore* getStore() const override { return fWindow.getStore().get(); }

private:
    template <class T>
    static std::shared_ptr<T> load(const std::vector<std::shared_ptr<iSharedUserResource>>& list, int32_t entry) {
        // An index the script made up, or an empty slot, gives null here instead of an
        // out-of-range access.
        if (entry < 0 || static_cast<size_t>(entry) >= list.size() || !list[size_t(entry)])
            return nullptr;
        // The lists hold resources by their shared base type, so an entry of a different kind also
        // comes back as null.
        return std::dynamic_pointer_cast<T>(list[size_t(entry)]->getResource(false));
    }
    cLuaGGUIWindow& fWindow;
};

}  // namespace

// ---- The surface ----

void cLuaGGUIWindow::prepareSurface(bool retina, bool force) {
    // setSize() only records the wanted size; it takes effect here, at the next draw. An unchanged
    // size and resolution keep the existing bitmap and its pixels.
    if (retina == fRetina && fSurfaceWidth == fRequestedWidth && fSurfaceHeight == fRequestedHeight &&
        !force && fSurface.image)
        return;
    fRetina = retina;
    fSurfaceWidth = std::max(fRequestedWidth, 0);
    fSurfaceHeight = std::max(fRequestedHeight, 0);
    // fSurfaceWidth and fSurfaceHeight stay in logical units and only the bitmap is scaled: a 500
    // x 300 window at high resolution gets 1000 x 600 pixels.
    const int32_t f = retina ? 2 : 1;
    // A size beyond what an image may hold leaves no surface: nothing is drawn. The pixel
    // size is formed wide, so a huge side cannot wrap to a small or empty one.
    const int64_t pixelWidth = int64_t(fSurfaceWidth) * f, pixelHeight = int64_t(fSurfaceHeight) * f;
    if (pixelWidth > INT32_MAX || pixelHeight > INT32_MAX ||
        !fSurface.create(int32_t(pixelWidth), int32_t(pixelHeight), 0)) {
        // With the sides at 0 they no longer match a non-zero request, so the next draw tries to
        // create the surface again.
        fSurfaceWidth = fSurfaceHeight = 0;
        fSurface.release();
    }
    fSurface.setScale(float(f));
    // Rectangles collected for the old bitmap mean nothing on the new one. An empty list makes
    // drawPasses redraw the whole window.
    fRedrawRects.clear();
    fHostRepaintRects.assign(1, sGuiRect{0, 0, fSurfaceWidth, fSurfaceHeight});
}

// ---- Lua access ----

void cLuaGGUIWindow::setClipGlobals(const sGuiRect& r) {
    lua_State* L = fLua->getLuaState()->getState();
    // The second corner is exclusive and summed in 64 bits so that it cannot overflow: {10, 20,
    // 100, 50} gives clipX1 10, clipY1 20, clipX2 110 and clipY2 70.
    const std::pair<const char*, int64_t> globals[] = {
        {"clipX1", r.x}, {"clipY1", r.y}, {"clipX2", int64_t(r.x) + r.w}, {"clipY2", int64_t(r.y) + r.h}};
    for (const auto& g : globals) {
        lua_pushnumber(L, static_cast<lua_Number>(g.second));
        lua_setglobal(L, g.first);
    }
}

// Copies the script's GUIPrimitives table into fSpec's float buffer and returns how many floats
// belong to the spec. Each exit, throwing or not, first puts the Lua stack back to its height on
// entry, since an unbalanced stack would grow from draw to draw.
int32_t cLuaGGUIWindow::readDrawSpec() {
    lua_State* L = fLua->getLuaState()->getState();
    const int top = lua_gettop(L);
    lua_getglobal(L, "GUIPrimitivesN");
    const bool isNumber = lua_type(L, -1) == LUA_TNUMBER;
    const double count = isNumber ? lua_tonumber(L, -1) : 0.0;
    lua_settop(L, top);
    if (!isNumber)
        VEMORA_THROW(std::runtime_error("draw() missing GUIPrimitivesN!"));
    lua_getglobal(L, "GUIPrimitives");
    if (lua_type(L, -1) != LUA_TTABLE) {
        lua_settop(L, top);
        VEMORA_THROW(std::runtime_error("draw() missing GUIPrimitives!"));
    }
    // A count that is not finite, negative, beyond the table or absurdly large is the
    // script's error, not an allocation.
    const int64_t tableLength = static_cast<int64_t>(lua_objlen(L, -1));
    // The finite test comes first because NaN would pass both comparisons. The upper limit also
    // keeps the cast below within int32_t; a fractional count such as 12.7 is cut to 12.
    if (!std::isfinite(count) || count < 0 || count > double(std::min(tableLength, kMaxSpecFloats))) {
        lua_settop(L, top);
        VEMORA_THROW(std::runtime_error("draw() missing GUIPrimitivesN! (" + fixedText(count) + ")"));
    }
    const int32_t n = static_cast<int32_t>(count);
    std::vector<float>& buffer = fSpec.getFloatBuffer();
    // The buffer is 20 floats longer than the spec, so the returned n, not the buffer's size,
    // tells where the spec ends.
    buffer.resize(size_t(n) + 20);
    for (int32_t k = 0; k < n; ++k) {
        lua_rawgeti(L, -1, k + 1);
        // A value of another type, a numeric string included, becomes 0 rather than being skipped,
        // so that the floats after it keep their positions.
        buffer[size_t(k)] = lua_type(L, -1) == LUA_TNUMBER ? static_cast<float>(lua_tonumber(L, -1)) : 0.0f;
        lua_pop(L, 1);
    }
    lua_settop(L, top);
    return n;
}

// ---- The pass ----

void cLuaGGUIWindow::draw(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& regions,
                          float displayScale, bool& highResolution) {
    cTraceScope scope(isTraceEnabled());
    scope.enter("draw: %d %d %d %d", x, y, w, h);
    cTimedMeasurementScope measure(fDrawMeasurement);

    const float override = fRetinaOverride.getValue();
    // An override of -1 decides by scale: zoom 1 on a display scale of 2 gives 2 and so high
    // resolution, while exactly 1 does not. An override of 1 forces high resolution and other
    // values force normal.
    const bool retina = override == -1.0f ? fZoom.getValue() * displayScale > 1.0f : override == 1.0f;
    // Done before the alert check, so that highResolution is set from the current surface even
    // when nothing gets drawn.
    prepareSurface(retina, false);
    highResolution = fRetina;
    if (fDrawMeasurement.enabled) {
        fDrawTimeHistory.push(0.0f);
        fDrawMeasurement.total = fDrawMeasurement.max = 0;
        fDrawMeasurement.count = 0;
    }
    // The pending redraw rectangles are left in place here, so a draw after the alert can still
    // serve them.
    if (isAlertShowing())
        return;
    guarded("draw", [&] { drawPasses(x, y, w, h, regions); });
}

// Rectangles are in logical units up to addRegion and the direct pixel writes, which multiply by
// s. An exception skips the clearing at the end, so the redraw list then survives.
void cLuaGGUIWindow::drawPasses(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& regions) {
    const int32_t s = fRetina ? 2 : 1;
    const int32_t W = fSurfaceWidth, H = fSurfaceHeight;
    if (!fSurface.getPixels())
        return;

    if (x == 0 && y == 0 && w == W && h == H)
        fRedrawRects.clear();
    // The union of the rectangles to redraw; a request outside it makes the whole window one.
    auto unionOfRedraws = [this] {
        // Needs a non-empty list: with no rectangle these starting extremes would reach the
        // subtraction below. Both callers make sure of that first.
        int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
        for (const sGuiRect& r : fRedrawRects) {
            left = std::min<int64_t>(left, r.x);
            top = std::min<int64_t>(top, r.y);
            right = std::max<int64_t>(right, int64_t(r.x) + r.w);
            bottom = std::max<int64_t>(bottom, int64_t(r.y) + r.h);
        }
        return sGuiRect{int32_t(left), int32_t(top), int32_t(right - left), int32_t(bottom - top)};
    };
    if (!fRedrawRects.empty()) {
        const sGuiRect pending = unionOfRedraws();
        // With {10, 10, 50, 50} pending, a request for {0, 0, 20, 20} starts left of the union, so
        // the list is dropped and the whole window is drawn.
        if (x < pending.x || y < pending.y || int64_t(x) + w > int64_t(pending.x) + pending.w ||
            int64_t(y) + h > int64_t(pending.y) + pending.h)
            fRedrawRects.clear();
    }
    if (fRedrawRects.empty())
        fRedrawRects.push_back({0, 0, W, H});
    // Taken after the list is final: single-pass mode draws what is actually redrawn.
    const sGuiRect u = unionOfRedraws();

    const bool singlePass = fForceDoOneLuaPass.getValue() == 1.0f;
    // A copy, so the loops below stay valid if fRedrawRects changes while the script runs. In
    // single-pass mode, {0, 0, 10, 10} and {90, 0, 10, 10} become one pass over {0, 0, 100, 10}.
    std::vector<sGuiRect> passes = singlePass ? std::vector<sGuiRect>{u} : fRedrawRects;
    VEMORA_TRACE("passes: %d", static_cast<int>(passes.size()));
    // Selects how much of the pass is done: 1 draws but reports no regions, 2 skips the script and
    // changes one pixel per rectangle, 3 draws nothing, and other values do the full work.
    const float perf = fDrawPerf.getValue();

    auto addRegion = [&](const sGuiRect& r) {
        PlugWrap::cPixelRect region;
        region.x = r.x * s;
        region.y = r.y * s;
        region.w = r.w * s;
        region.h = r.h * s;
        // The stride is in bytes, at four per pixel, while the offset below counts pixels. The
        // region points into fSurface itself, so it holds only until the surface is created anew.
        region.stride = fSurface.getWidth() * 4;
        region.pixels = reinterpret_cast<uint8_t*>(fSurface.getPixels() +
                                                   size_t(region.y) * size_t(fSurface.getWidth()) + size_t(region.x));
        regions.push_back(region);
    };
    auto checkPass = [&](const sGuiRect& r) {
        if (r.w <= 0 || r.h <= 0)
            return false;
        // The pixel loops below write through raw pointers without clipping, so a rectangle
        // reaching outside the surface has to stop the draw here.
        if (r.x < 0 || r.y < 0 || int64_t(r.x) + r.w > W || int64_t(r.y) + r.h > H)
            VEMORA_THROW(std::runtime_error("draw() BAD CLIP COORDS!"));
        return true;
    };

    if (perf == 2.0f) {
        for (const sGuiRect& r : passes) {
            if (!checkPass(r))
                continue;
            const uint32_t colour = 0xFF000000u | uint32_t(fDebugRandom.next() & 0xFF) |
                                    uint32_t(fDebugRandom.next() & 0xFF) << 8 |
                                    uint32_t(fDebugRandom.next() & 0xFF) << 16;
            fSurface.getPixels()[size_t(r.y * s) * size_t(fSurface.getWidth()) + size_t(r.x * s)] = colour;
            addRegion(r);
        }
    } else if (perf != 3.0f) {
        for (const sGuiRect& r : passes) {
            if (!checkPass(r))
                continue;
            // Must precede the script call, as draw() can learn the area to redraw from these
            // globals.
            setClipGlobals(r);
            if (fGUIBootDone) {
                try {
                    // The first run also ends the startup profiling. A script without a draw
                    // function is not an error at this point.
                    fLua->doString("if profilingStartup then luaProfileEnable(false); profilingStartup = false end; "
                                   "return draw and draw()",
                                   "");
                } catch (const std::exception& e) {
                    alert(std::string("cLuaGGUIWindow lua draw exception: ") + e.what());
                    // Clearing the flag keeps a failing draw() from running, and raising its
                    // alert, again in later passes and draws.
                    fGUIBootDone = false;
                } catch (...) {
                    alert("cLuaGGUIWindow lua draw exception: UNKNOWN");
                    fGUIBootDone = false;
                }
            }
            if (fGUIBootDone) {
                // Outside the try block: a malformed spec leaves drawPasses as an exception and
                // does not clear fGUIBootDone.
                const int32_t n = readDrawSpec();
                // In single-pass mode the script ran once for the union, but its spec is painted
                // only into the rectangles that were asked for, once for each.
                const std::vector<sGuiRect> targets = singlePass ? fRedrawRects : std::vector<sGuiRect>{r};
                for (const sGuiRect& q : targets) {
                    fSurface.setClip(sdRect{q.x, q.y, q.w, q.h});
                    // Painted after the clip is set and before the spec, which goes on top of it.
                    drawMainBackground();
                    cWindowSpecResources resources(*this);
                    fSpec.draw(n, fSpec.getFloatBuffer().data(), fSurface, resources);
                }
            }
            drawOverlays();
            // The pass's pixels reach the host opaque.
            for (int32_t py = r.y * s; py < (r.y + r.h) * s; ++py) {
                uint32_t* row = fSurface.getPixels() + size_t(py) * size_t(fSurface.getWidth());
                for (int32_t px = r.x * s; px < (r.x + r.w) * s; ++px)
                    row[px] |= 0xFF000000u;
            }
            if (perf != 1.0f)
                addRegion(r);
        }
    }
    fRedrawRects.clear();
    // Advances once per draw, however many passes it had.
    fGlobals->nextResourceAccessTick();
}

void cLuaGGUIWindow::drawMainBackground() {
    if (fMainBackgroundBitmap == -1)
        return;
    const int32_t entry = getPotentialRetinaResource(fMainBackgroundBitmap, fRetina);
    // The high-resolution lookup may give a different index than the one set, so the range is
    // checked on its result.
    if (entry < 0 || static_cast<size_t>(entry) >= fBitmaps.size())
        return;
    cUseCachedResourceInScope<cPelmorGUIBitmap> background(fBitmaps[size_t(entry)], false);
    if (!background.loaded || !background.loaded->image.getPixels())
        return;
    const sdBitmap& image = background.loaded->image;
    const int32_t pw = plugSide(fPlugWidth.getValue());
    const int32_t ph = plugSide(fPlugHeight.getValue());
    const int32_t W = fSurfaceWidth, H = fSurfaceHeight;
    // An image of exactly the plug size is drawn unscaled at the origin and the rest of the window
    // filled. For 800 x 600 in a 1000 x 700 window that is a right strip {800, 0, 200, 700} and a
    // bottom strip {0, 600, 800, 100}, which do not overlap.
    if (image.getLogicalWidth() == pw && image.getLogicalHeight() == ph) {
        fSurface.drawBitmap(image, 0, 0, 0, 255, sdNeutralColor);
        if (pw < W)
            fSurface.clearRect(sdRect{pw, 0, W - pw, H}, 0x222222u);
        if (ph < H)
            fSurface.clearRect(sdRect{0, ph, std::min(pw, W), H - ph}, 0x222222u);
    } else {
        // Any other image size is stretched over the whole window.
        fSurface.blit(image, sdRect{0, 0, W, H}, sdRect{0, 0, image.getLogicalWidth(), image.getLogicalHeight()},
                      0, 255, sdNeutralColor);
    }
}

void cLuaGGUIWindow::drawOverlays() {
    const int32_t W = fSurfaceWidth, H = fSurfaceHeight;
    if (fDebugRenderArea.getValue() != 0.0f) {
        // A new random tint in each pass makes the redrawn area stand out from its surroundings;
        // the mask keeps each channel at 0x3F or less.
        const uint32_t tint = uint32_t(fDebugRandom.next() * 10000 + fDebugRandom.next()) & 0x3F3F3Fu;
        fSurface.fillRect(sdRect{0, 0, W, H}, tint, 2, 255);
    }
    const bool verbose = isTraceEnabled();
    if (verbose != fVerboseShown) {
        fVerboseShown = verbose;
        // The notice may lie outside the rectangles being drawn now, so switching tracing on or
        // off asks for the whole window once.
        requestRepaint(0, 0, W, H);
    }
    if (fVerboseShown)
        fSurface.drawTextAt("VERBOSE TRACING IS ON !    <#>    ", getDefaultFontFor(fRetina),
                            plugSide(fPlugWidth.getValue()) / 2, plugSide(fPlugHeight.getValue()) - 3, 0xFF0000,
                            sdTextCentre, 0, 5, 255);
    const float measure = fStore->getFloat(fMeasurePerformanceRow);
    // The store value is a bit mask: 1 shows the draw times, 2 the mouse times and 4 the process
    // times, so 5 shows the first and last. Clamping keeps the conversion to int defined.
    const int32_t m = std::isfinite(measure) ? static_cast<int32_t>(std::max(-1e6f, std::min(1e6f, measure))) : 0;
    if (m == 0)
        return;
    fSurface.clearRect(sdRect{10, 5, 178, 30}, 0xFF000000u);
    // Unlike the drawing calls around it, this one is given coordinates already multiplied by the
    // resolution factor.
    fSurface.drawPixelLine(11 * (fRetina ? 2 : 1), 34 * (fRetina ? 2 : 1), 139 * (fRetina ? 2 : 1),
                           34 * (fRetina ? 2 : 1), 0x333333, 0);
    Model::cModelHistory* histories[3] = {&fDrawTimeHistory, &fMouseTimeHistory, &fProcessTimeHistory};
    const uint32_t colours[3] = {0xFF0000, 0xFFBB00, 0x0088FF};
    float values[3][128] = {};
    // Starts just above 0 so that the divisions by max below stay defined when no time has been
    // recorded.
    float max = 1e-11f;
    for (int k = 0; k < 3; ++k) {
        if (!(m & (1 << k)))
            continue;
        const std::vector<int32_t>& rows = histories[k]->getValueRows();
        const int32_t count = int32_t(rows.size());
        if (count == 0)
            continue;
        // The index row is a store row like any other: anything a script wrote there is read
        // as a slot.
        const float index = fStore->getFloat(histories[k]->getIndexRow());
        // NaN fails the comparison and falls back to slot 0; the limit keeps the conversion in
        // range.
        const int64_t current = std::fabs(index) < 1e9f ? static_cast<int64_t>(index) : 0;
        for (int32_t j = 0; j < 128 && j < count; ++j) {
            // Reads the ring from its oldest slot: with 128 rows and current 5, j = 0 reads slot 6
            // and j = 127 reads slot 5. The second modulo lifts negative results, so -2 becomes
            // 126.
            const int64_t at = ((current + 1 + j) % count + count) % count;
            values[k][j] = fStore->getFloat(rows[size_t(at)]);
            // One maximum for all the curves shown, so that their heights can be compared.
            if (values[k][j] > max)
                max = values[k][j];
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (!(m & (1 << k)))
            continue;
        fSurface.beginThickPath(1.6f);
        for (int32_t j = 0; j < 128; ++j) {
            // Maps 0 to the base line at y 34 and the maximum to y 5, with x running from 11 to
            // 138.
            const float px = float(j + 11), py = 34.0f - values[k][j] * 29.0f / max;
            if (j == 0)
                fSurface.thickMoveTo(px, py);
            else
                fSurface.thickLineTo(px, py);
        }
        fSurface.fillThickPath(colours[k], 5, 255);
    }
    fSurface.drawTextAt(fixedText(max).c_str(), getDefaultFontFor(fRetina), 138, 20, 0xFFFFFF, 0, 0, 5, 255);
    // The reciprocal of the peak scaled by 1000: a maximum of 20 prints 20.000000 above and
    // 50.000000 here.
    fSurface.drawTextAt(fixedText(1000.0f / max).c_str(), getDefaultFontFor(fRetina), 138, 33, 0xFFFFFF, 0, 0, 5, 255);
}
