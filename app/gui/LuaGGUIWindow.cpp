// The window: construction (rows, GUI Lua state, default fonts, init scripts and
// "GUIBoot.lua"), closing and destruction, the flush loop that completes every script event,
// the idle tick, opening, the rows it listens to, and repaint requests.
#include "LuaGGUIWindow.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <stdexcept>

#include "Alert.h"
#include "BlockInterfaces.h"
#include "FileWaits.h"
#include "GuardedReads.h"
#include "GuiTraceRing.h"
#include "LogUtils.h"
#include "PelmorAudio.h"
#include "PelmorInstance.h"
#include "VqException.h"

// ---- Timed measurements ----

namespace {

// The measurements' clock: a constant, so elapsed times are always 0.
int64_t measurementClock() { return 1; }

}  // namespace

// Only the outermost of nested scopes takes the start time: the first raises depth to 1 and sets
// start, one inside it raises depth to 2 and leaves start alone.
cTimedMeasurementScope::cTimedMeasurementScope(cTimedMeasurement& m) : fMeasurement(m) {
    if (m.enabled && ++m.depth == 1)
        m.start = measurementClock();
}

cTimedMeasurementScope::~cTimedMeasurementScope() { timedMeasurementEnd(fMeasurement); }

// Records one measurement when the outermost scope ends: depth 2 drops to 1 and returns, depth 1
// drops to 0 and updates count, total and max. A depth already at 0 stays there, so an end without
// a counted start cannot make it negative.
void timedMeasurementEnd(cTimedMeasurement& m) {
    if (!m.enabled || m.depth <= 0)
        return;
    if (--m.depth > 0)
        return;
    m.count += 1;
    const int64_t elapsed = measurementClock() - m.start;
    m.start = 0;
    m.total += elapsed;
    if (elapsed > m.max)
        m.max = elapsed;
}

void handleGUIScriptError(const std::string& text) {
    // Stopping the application is only for the cloud-sync companion program; inside a host
    // it would stop the host's own message loop, so it is never asked for here.
    alert(text);
}

// ---- Reporting what a handler caught ----

std::string guiFilesNotAnsweringText(const std::string& cause) {
    return "Some of Pelmor's files did not answer in time (a network share or disk that hangs?), so the window "
           "could not be fully built.\nWhat the other files hold is loaded. Close and open Pelmor again once "
           "the files answer.\n\n" +
           cause;
}

// Once exit has begun, whatever stopped the script (the exit signal, passed through it as an
// error text, or an error that followed it) is told to no one.
void reportCaught(const char* what, const std::string& detail) {
    if (filewaits::exiting()) {
        std::string label(what);
        while (!label.empty() && label.back() == ' ')
            label.pop_back();
        // The bare throw raises the exception being handled once more, to sort it by type. This
        // function must therefore be called from inside a catch block: with no exception in
        // flight, a bare throw terminates the process.
        try {
            throw;
        } catch (const std::exception& e) {
            tracePrintf("cLuaGGUIWindow %s: stopped, the process exits (%s%s)", label.c_str(), detail.c_str(),
                        e.what());
        } catch (...) {
            tracePrintf("cLuaGGUIWindow %s: stopped, the process exits", label.c_str());
        }
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc& e) {
        handleGUIScriptError(getFatalErrorText(true) + "cLuaGGUIWindow " + what +
                             " caught exception: " + detail + e.what());
    } catch (const std::exception& e) {
        const std::string cause = std::string("cLuaGGUIWindow ") + what + " caught exception: " + detail + e.what();
        // A stall is recognised by its text, not by its type, so one that arrives as some other
        // std::exception still gets the message about files that do not answer.
        if (isGuardedReadStallText(e.what()))
            handleGUIScriptError(guiFilesNotAnsweringText(cause));
        else
            handleGUIScriptError(getFatalErrorText(false) + cause);
    } catch (...) {
        // No exception text follows here, so the two separator characters that end a non-empty
        // detail are cut off: the init loop passes the file name plus two spaces.
        alert(getFatalErrorText(false) + "cLuaGGUIWindow " + what + " caught unknown exception" +
              (detail.empty() ? std::string() : ": " + detail.substr(0, detail.size() - 2)));
    }
}

namespace {

// The byte count of the cache limit row (units of 2^30 bytes), formed in single precision
// and kept inside int32.
int32_t cacheLimitBytes(float units) {
    // The default 0.2 gives 214748368 bytes. The test below is written as a negation so that NaN
    // ends at 0 along with zero and negative values. A row value of 2.0 gives exactly 2^31, one
    // more than int32 holds, and becomes INT32_MAX; converting it directly would be undefined.
    const float bytes = units * 1024.0f * 1024.0f * 1024.0f;
    if (!(bytes > 0.0f))
        return 0;
    if (bytes >= 2147483648.0f)
        return INT32_MAX;
    return static_cast<int32_t>(bytes);
}

}  // namespace

// Turns whatever the body throws into a report and the result false. Nothing is rolled back: what
// the body did before the throw stays done.
bool cLuaGGUIWindow::guarded(const char* what, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (...) {
        reportCaught(what, std::string());
        return false;
    }
}

// ---- Construction ----

cLuaGGUIWindow::cLuaGGUIWindow(iPelmorInstance* instance, std::shared_ptr<Model::iStore> store,
                               std::shared_ptr<Model::iObserverHandle> blockHandle1,
                               std::shared_ptr<Model::iObserverHandle> blockHandle2,
                               std::shared_ptr<Block::cDriveManager> driveList)
    : fInstance(instance), fStore(std::move(store)), fBlockHandle2(std::move(blockHandle2)),
      fBlockHandle1(std::move(blockHandle1)), fDriveList(std::move(driveList)) {
    // As the exception stops here, the constructor itself succeeds: the window exists with
    // whatever was set up before the failure, and its destructor will run. Later methods therefore
    // test members such as fLua and fModelHandle before using them.
    guarded("cLuaGGUIWindow()", [this] { construct(); });
}

// Builds in order of need: the handles before the views and listeners that use them, the rows
// before the Lua state, the state before the init scripts and "GUIBoot.lua". A throw outside the
// two script try blocks skips the rest of the build.
void cLuaGGUIWindow::construct() {
    registerProcs();
    setModelStore(fStore);
    // fModelHandle carries the window's own listeners and is flushed in every flush() pass and by
    // the idle tick. fFeedbackHandle is handed to the Lua state, and the idle tick flushes it
    // while "FlushIdleObserverEnable" is not 0.
    fModelHandle = fStore->createObserverHandle(this, false);
    fFeedbackHandle = fStore->createObserverHandle(this, false);
    fGlobals = getPelmorGlobals();
    fVerboseShown = isTraceEnabled();
    // No display scale is known before an editor shows the window; the draw pass decides.
    fRetina = false;

    // Three float views are bound with a handle: "UseStandardRGBColorSpace",
    // "ResourceCacheMaxUsage" and "big_debug". The idle tick asks the first two whether they are
    // stale; the others are bound without one.
    auto floatView = [this](Model::cFloatWrap& view, const char* name, float value,
                            const std::shared_ptr<Model::iObserverHandle>& handle = nullptr) {
        view.bind(fStore, Model::findOrCreateFloat(fStore, name, value), handle);
    };
    auto textView = [this](Model::cStringWrap& view, const char* name) {
        view.bind(fStore, Model::findOrCreateString(fStore, name, ""));
    };
    floatView(fRetinaOverride, "PelmorRetinaOverride", -1.0f);
    floatView(fDrawPerf, "PelmorDrawPerf", 0.0f);
    const bool standardColors =
        fGlobals->resourceExists("user", "Settings/standard_colorspace.txt", false);
    floatView(fStandardColorSpace, "UseStandardRGBColorSpace", standardColors ? 1.0f : 0.0f,
              fModelHandle);
    fCloudDomains["Shared Presets"] = cCloudDomain();
    Model::findOrCreateString(fStore, "SharedPresetsList", "");
    floatView(fZoom, "PelmorZoom", 1.0f);
    floatView(fMouseX, "MouseX", 0.0f);
    floatView(fMouseY, "MouseY", 0.0f);
    floatView(fMouseButtons[0], "MouseDown", 0.0f);
    floatView(fMouseButtons[1], "RMouseDown", 0.0f);
    floatView(fMouseButtons[2], "MMouseDown", 0.0f);
    floatView(fMousePosChange, "MousePosChange", 0.0f);
    floatView(fMouseWheelX, "MouseWheelX", 0.0f);
    floatView(fMouseWheelY, "MouseWheelY", 0.0f);
    floatView(fMouseWheelReverse, "MouseWheelReverse", 1.0f);
    floatView(fShiftKeyDown, "ShiftKeyDown", 0.0f);
    floatView(fControlKeyDown, "ControlKeyDown", 0.0f);
    floatView(fEscapeKeyDown, "EscapeKeyDown", 0.0f);
    floatView(fAltKeyDown, "AltKeyDown", 0.0f);
    floatView(fCmdWinKeyDown, "CmdWinKeyDown", 0.0f);
    floatView(fGuiWindowIsOpen, "GuiWindowIsOpen", 0.0f);
    floatView(fUpKeyDown, "UpKeyDown", 0.0f);
    floatView(fDownKeyDown, "DownKeyDown", 0.0f);
    floatView(fLeftKeyDown, "LeftKeyDown", 0.0f);
    floatView(fRightKeyDown, "RightKeyDown", 0.0f);
    textView(fKeyPressed, "KeyPressed");
    floatView(fIdleFps, "PelmorIdleFps", 0.0f);
    floatView(fVerboseTrace, "verboseTrace", 0.0f);
    floatView(fDebugRenderArea, "DebugRenderArea", 0.0f);
    floatView(fNumDrawingPasses, "NumDrawingPasses", 20.0f);
    floatView(fForceDoOneLuaPass, "ForceDoOneLuaPass", 0.0f);
    floatView(fResourceCacheMaxUsage, "ResourceCacheMaxUsage", 0.2f, fFeedbackHandle);
    fGlobals->setResourceCacheMaxUsage(cacheLimitBytes(fResourceCacheMaxUsage.getValue()));
    floatView(fResourceCacheUsage, "ResourceCacheUsage", 0.0f);
    floatView(fBigDebug, "big_debug", 0.0f, fFeedbackHandle);
    Model::findOrCreateFloat(fStore, "BigDebugMinWidth", 1400.0f);
    Model::findOrCreateFloat(fStore, "BigDebugMinHeight", 800.0f);
    Model::findOrCreateFloat(fStore, "BigDebugExtraWidth", 400.0f);
    Model::findOrCreateFloat(fStore, "BigDebugExtraHeight", 200.0f);
    textView(fMainBackground, "MainBackground");
    // The 2 is the userId that objectChanged switches on to load the background. The listener on
    // "MeasurePerformance" below uses 3 in the same way, so these numbers and the cases there must
    // change together.
    fStore->addListener(fModelHandle, fMainBackground.getRow(), 2, this, false);
    floatView(fIdleTimerTick, "IdleTimerTick", 0.0f);
    textView(fTextEditorText, "TextEditorText");
    floatView(fTextEditorIsEditing, "TextEditorIsEditing", 0.0f);

    if (fInstance) {
        if (std::shared_ptr<Block::iBlockFactory> factory = fInstance->getBlockFactory()) {
            Block::cConstructData data;
            data.fStore = fStore;
            fBuildRoot = createRootContainer(factory, data);
        }
    }

    fFlushIdleObserverEnableRow = Model::findOrCreateFloat(fStore, "FlushIdleObserverEnable", 1.0f);
    fMeasurePerformanceRow = Model::findOrCreateFloat(fStore, "MeasurePerformance", 0.0f);
    fStore->addListener(fModelHandle, fMeasurePerformanceRow, 3, this, false);
    fDrawTimeHistory.init(fStore, "MeasuredDrawTimeHistory", 128, 0.0f, false);
    fMouseTimeHistory.init(fStore, "MeasuredMouseTimeHistory", 128, 0.0f, false);
    fProcessTimeHistory.init(fStore, "MeasuredProcessTimeHistory", 128, 0.0f, false);

    fRecorder = std::make_unique<cGuiMidiRecorder>(fStore);
    fCommandLineRow = Model::findOrCreateString(fStore, "CommandLine", "");
    for (const char* name : {"TotalBytesDownloaded", "CurrentDownloadSpeed", "CurrentDownloadState"})
        Model::findOrCreateFloat(fStore, name, 0.0f);
    for (const char* name : {"CurrentDownloadFile", "CurrentDownloadHash"})
        Model::findOrCreateString(fStore, name, "");
    for (const char* name : {"CurrentBytesDownloaded", "CurrentBytesToDownload"})
        Model::findOrCreateFloat(fStore, name, 0.0f);
    fBeatsDB = std::make_unique<cBeatsDB>(true);

    // Made after the rows above, so the scripts run below find them in the store. Until this point
    // fLua is empty and runChunk does nothing.
    fLua = createLuaWithModelConnection(fStore, fGlobals, this, fFeedbackHandle, true);
    setLuaState(fLua);

    const int32_t fontRow = Model::findOrCreateString(fStore, "DefaultFont", "gen_font9");
    std::string fontName;
    fStore->getString(fontRow, fontName);
    loadDefaultFonts(fontName);
    fModelCache = Model::createCache(fStore, fModelHandle, true);

    // Each file has its own try block: a failing one is reported with its name, and the files
    // after it and "GUIBoot.lua" still run. A later script can thus meet a state that an earlier
    // one left half prepared.
    for (const std::string& file : fGlobals->getLuaInitFiles()) {
        try {
            std::string text;
            fGlobals->getTextResource("app", file, true, text);
            fLua->doString(text, fGlobals->getFullPath("app", file, true));
        } catch (...) {
            reportCaught("init", file + "  ");
        }
    }
    if (fGlobals->resourceExists("app", "GUIBoot.lua", true)) {
        try {
            std::string text;
            fGlobals->getTextResource("app", "GUIBoot.lua", true, text);
            fLua->doString(text, fGlobals->getFullPath("app", "GUIBoot.lua", true));
            // Reached only when the script was read and ran to its end without throwing.
            fGUIBootDone = true;
        } catch (...) {
            reportCaught("GUIBoot.lua init", std::string());
        }
    } else {
        alert("No GUIBoot found!\nIf downloaded, make sure the zip was extracted correctly.\n"
              "Otherwise check your installation.");
    }

    floatView(fPlugWidth, "PlugWidth", 0.0f);
    floatView(fPlugHeight, "PlugHeight", 0.0f);
    if (fMainBackground.getValue()[0] == 0)
        fMainBackground.setValue("gen_back.tga");
    // Loads the background now instead of waiting for a flush to call the listener. The row is not
    // used for userId 2, so -1 will do. This has to come before warmPictures, which reads
    // fMainBackgroundBitmap to put the background first.
    objectChanged(-1, 2);
    warmPictures();
}

void cLuaGGUIWindow::warmPictures() {
    // The background first, as every pass draws it, then the pairs in the script's order:
    // a window usually opens long after the boot, by when they are decoded.
    std::vector<std::shared_ptr<iSharedUserResource>> entries;
    const auto add = [&entries](const std::shared_ptr<iSharedUserResource>& entry) {
        // Skips empty entries and ones already listed. The background pair, added first, is met
        // again in the walk over fBitmaps and keeps its place at the front.
        if (entry && std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(entry);
    };
    // The background takes two neighbouring entries, so both must exist: index 4 needs at least 6
    // entries. An index of -1, for a background that did not load, fails the first test before the
    // cast to size_t.
    if (fMainBackgroundBitmap >= 0 && size_t(fMainBackgroundBitmap) + 1 < fBitmaps.size()) {
        add(fBitmaps[size_t(fMainBackgroundBitmap)]);
        add(fBitmaps[size_t(fMainBackgroundBitmap) + 1]);
    }
    for (const auto& entry : fBitmaps)
        add(entry);
    for (const auto& entry : fFonts)
        add(entry);
    // Half the cache at most: the warm-up never makes the cache purge what draws use.
    const int64_t budget = cacheLimitBytes(fResourceCacheMaxUsage.getValue()) / 2;
    // The check holds its own shared pointer and a copied budget, not the window, so it can be
    // called without touching window members. With the default limit of 0.2 the budget is
    // 214748368 / 2 = 107374184 bytes.
    std::shared_ptr<iPelmorGlobals> globals = fGlobals;
    fPictureWarmer.start(std::move(entries), [globals, budget] {
        return globals->getResourceCacheUsage() < budget;
    });
}

void cLuaGGUIWindow::loadDefaultFonts(const std::string& name) {
    for (const bool retina : {false, true}) {
        // A reference to the member pointer, so that the loader and the built-in fallback both
        // fill fFont1x in the first round and fFont2x in the second. The destructor frees both.
        sdFont*& target = retina ? fFont2x : fFont1x;
        bool loaded = false;
        std::string path;
        if (findBitmapFile("app", name, true, path, retina)) {
            std::vector<uint8_t> bytes;
            fGlobals->getRawResource("app", path, true, bytes);
            // The resource comes with one extra 0 byte.
            const size_t size = bytes.empty() ? 0 : bytes.size() - 1;
            // The size is 0 for an empty resource, where size() - 1 would wrap round to a huge
            // number; 1001 bytes read give a size of 1000. A false result leads to the built-in
            // font below.
            loaded = loadFontFromMemory(target, size, bytes.data(), sdKeepSpacing, retina ? 2.0f : 1.0f);
        }
        // A missing or unusable atlas: the built-in font keeps text readable, at its logical
        // size on a double-resolution surface too.
        if (!loaded)
            sdFontCreateBuiltInAtScale(target, retina ? 2 : 1);
    }
}

// ---- Closing and destruction ----

void cLuaGGUIWindow::closeWindow() {
    // Cleared before the script's closeWindow runs: from here on flushRepaints returns at once and
    // showBrowser makes no control, even if that script asks for one.
    fHostGUI = nullptr;
    fGuiWindowIsOpen.setValue(0.0f);
    // The editor is going away: a script error here is reported and goes no further.
    guarded("closeWindow", [this] { runChunk("if closeWindow then closeWindow() end"); });
    // The records stay, so the next opening makes the controls again.
    for (const std::shared_ptr<cWebBrowserData>& browser : fWebBrowsers)
        browser->browser.reset();
    // With the size at 0, requestRepaint drops a request that starts at 0 or beyond, as there is
    // no surface left to draw on.
    fSurface.release();
    fSurfaceWidth = 0;
    fSurfaceHeight = 0;
}

cLuaGGUIWindow::~cLuaGGUIWindow() {
    // Stopped before anything is torn down, because the warmer was given the window's pictures and
    // fonts to work through.
    fPictureWarmer.stop();
    // closeApp needs the Lua state and the procs, so it runs before they are cleared. It does not
    // pass through finishLuaEvent; mutexes it took are let go by the clear of fHeldMutexes below.
    guarded("~cLuaGGUIWindow", [this] { runChunk("if closeApp then closeApp() end"); });
    fSampleHandOvers.clear();
    fHeldMutexes.clear();
    fWebBrowsers.clear();
    fProcs.clear();
    fModelCache.reset();
    fSurface.release();
    sdFontFree(fFont1x);
    sdFontFree(fFont2x);
    fBuildRoot.reset();
    // The views and handles go before the Lua state, which closes last.
    fMainBackground.unbind();
    fKeyPressed.unbind();
    fTextEditorText.unbind();
    setLuaState(nullptr);
    fLua.reset();
}

// Does nothing without a Lua state, which is the case when construct() failed before making one. A
// script error passes to the caller, so opening, closing, destruction and the idle tick call this
// inside guarded.
void cLuaGGUIWindow::runChunk(const std::string& chunk) {
    if (fLua)
        fLua->doString(chunk, "");
}

// ---- The flush loop and the completion of script events ----

void cLuaGGUIWindow::guiFlush() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("GUIFlush");
    // Ends when a round delivers no notification and laterExecute answers 0. A round that
    // delivered something goes straight to the next one, so the script's deferred work waits until
    // the notifications have run dry, and what it changes is flushed in turn.
    for (int32_t passes = 0;;) {
        if (flush() == 0) {
            if (!fLua)
                break;
            // A script without laterExecute, or one that returns nothing, has no work left.
            const Diluculum::LuaValueList results =
                fLua->doString("return laterExecute and laterExecute() or 0", "");
            // NaN is tested for separately because it does not compare equal to 0 and would
            // otherwise keep the loop going.
            const double r = results.empty() ? 0.0 : results[0].asNumber();
            if (r == 0.0 || std::isnan(r))
                break;
        }
        // Two listeners that keep changing each other's rows would never settle. After 200 rounds
        // that found work the loop gives up with a trace line and returns normally, so the event
        // still completes.
        if (++passes >= 200) {
            tracePrintf("flush loop detected!!!");
            break;
        }
    }
}

// Wraps the handler so that fRunningProcs tells how many procs are on the call stack; a proc that
// calls another through a script makes it 2. Adding a name again replaces the earlier handler.
void cLuaGGUIWindow::addProc(const std::string& name, tProcHandler handler) {
    fProcs[name] = [this, handler = std::move(handler)](const Diluculum::LuaValueList& params,
                                                        Diluculum::LuaValueList& results) {
        struct sRunning {
            int32_t& count;
            explicit sRunning(int32_t& c) : count(c) { ++count; }
            // Lowers the count when the handler throws, too. A count left above 0 would make every
            // later idle tick return early and finishLuaEvent keep its mutexes.
            ~sRunning() { --count; }
        } running(fRunningProcs);
        handler(params, results);
    };
}

void cLuaGGUIWindow::finishLuaEvent() {
    // The script's named mutexes and its repaint requests are let go on every way out, a
    // failing flush included: a mutex kept would block every other instance for good. An
    // event nested in a running proc keeps the mutexes: they belong to the outer event.
    struct sCompletion {
        cLuaGGUIWindow& window;
        ~sCompletion() {
            if (window.fRunningProcs > 0) {
                window.flushRepaints();
                return;
            }
            if (!window.fHeldMutexes.empty() && isTraceEnabled())
                tracePrintf("cLuaGGUIWindow unlocking global locks %d (%s ...)",
                            static_cast<int>(window.fHeldMutexes.size()),
                            window.fHeldMutexes.begin()->first.c_str());
            // Let go before the repaint requests reach the host, so that no call into the host is
            // made while other instances wait for these mutexes.
            window.fHeldMutexes.clear();
            window.flushRepaints();
        }
    } completion{*this};
    guiFlush();
}

// ---- Flush, idle and opening ----

int32_t cLuaGGUIWindow::flush() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("flush");
    // Adds up what the script side and the window's own listeners delivered. guiFlush takes 0 as
    // settled, so work done here must be counted or the loop may end before its consequences are
    // flushed.
    int32_t n = 0;
    if (fLua)
        n += static_cast<int32_t>(fLua->sendNotifications(0.0f, true));
    if (fModelHandle)
        n += fStore->flushObserver(fModelHandle);
    return n;
}

void cLuaGGUIWindow::pollKeyStates() {
    const std::pair<int, Model::cFloatWrap*> keys[] = {
        {2, &fControlKeyDown}, {1, &fShiftKeyDown}, {3, &fEscapeKeyDown},
        {4, &fAltKeyDown},     {5, &fCmdWinKeyDown}, {6, &fUpKeyDown},
        {7, &fDownKeyDown},    {8, &fLeftKeyDown},   {9, &fRightKeyDown}};
    for (const auto& key : keys)
        key.second->setValue(isKeyDown(key.first) ? 1.0f : 0.0f);
}

// One tick: inputs and rows are updated first, then the observers are flushed, the script's idle
// function runs, and finishLuaEvent completes the event. A throw on the way is reported and skips
// the remaining steps of this tick only.
void cLuaGGUIWindow::idle() {
    cTraceScope scope(isTraceEnabled());
    scope.enter("cLuaGGUIWindow::idle");
    cTimedMeasurementScope measure(fMouseMeasurement);
    // A running proc that pumps the message loop (a dialog) is still inside a script event.
    if (isAlertShowing() || fRunningProcs > 0)
        return;
    guarded("idle", [this] {
        pollKeyStates();
        fIdleTimerTick.setValue(static_cast<float>(++fIdleCount));
        idleTraceAndRecording();

        // One line is taken per tick because the row holds a single text: the flushes below can
        // deliver it before the next tick overwrites it. Three queued lines need three ticks.
        std::deque<std::string>& lines = getCommandLineQueue();
        if (!lines.empty()) {
            VEMORA_TRACE("CommandLines: %d", static_cast<int>(lines.size()));
            // The empty text first, so that the same line twice still notifies.
            fStore->setData(fCommandLineRow, "", 1);
            fStore->setData(fCommandLineRow, lines.front().c_str(), -1);
            lines.pop_front();
        }
        if (fStore->getFloat(fFlushIdleObserverEnableRow) != 0.0f) {
            cTraceScope feedback(isTraceEnabled());
            feedback.enter("idle flush feedbacks");
            fStore->flushObserver(fFeedbackHandle);
        }
        fStore->flushObserver(fModelHandle);
        // The new limit is set before the purge, so that the purge can work against it. Doing this
        // on a change only spares the other ticks a purge.
        if (fResourceCacheMaxUsage.isStale()) {
            fGlobals->setResourceCacheMaxUsage(cacheLimitBytes(fResourceCacheMaxUsage.getValue()));
            fGlobals->purgeResources(0);
        }
        // The row has the same unit as the limit row, 2^30 bytes, so the two compare directly:
        // 536870912 bytes in use show as 0.5. It is updated only while "big_debug" is on.
        if (fBigDebug.getValue() != 0.0f)
            fResourceCacheUsage.setValue(static_cast<float>(fGlobals->getResourceCacheUsage()) *
                                         (1.0f / 1073741824.0f));
        runChunk("return idle and idle()");
        for (const auto& map : fMidiFilterMaps)
            map->flush();
        if (fStore->getFloat(fMeasurePerformanceRow) != 0.0f)
            requestRepaint(10, 5, 178, 30);
        if (fMouseMeasurement.enabled) {
            fMouseTimeHistory.push(0.0f);
            // This tick's own scope is still open here, so its end is counted after the reset:
            // when measuring was on at the start of the tick, count goes from 0 to 1 on leaving.
            fMouseMeasurement.total = fMouseMeasurement.max = 0;
            fMouseMeasurement.count = 0;
        }
        // A change of colour space affects the whole picture, so the pending rectangles are
        // replaced by one that covers the surface. finishLuaEvent below sends it to the host.
        if (fStandardColorSpace.isStale()) {
            fStandardColorSpace.getValue();
            fRedrawRects.clear();
            fHostRepaintRects.clear();
            fHostRepaintRects.push_back({0, 0, fSurfaceWidth, fSurfaceHeight});
        }
        // Comes last, so that what the script's idle function and the steps above changed or asked
        // to repaint is dealt with in this same tick.
        finishLuaEvent();
    });
}

void cLuaGGUIWindow::idleTraceAndRecording() {
    // fTraceSeq holds the count mirrored last, so without new lines this returns at once. Its
    // place before the flushes in idle lets listeners see the new rows in the same tick. A missing
    // row throws, which ends the tick before the recorder's turn.
    mirrorTraceRing(*fStore, fTraceSeq);
    fRecorder->tick();
}

void cLuaGGUIWindow::openWindow(void*, PlugWrap::iHostGUI* hostGUI) {
    // Set first, because showBrowser makes no control while there is no host.
    fHostGUI = hostGUI;
    // Failures are reported and the window stays open: the caller's proxy, whose end closes
    // the window, is then the only way out, so no editor is kept after it has gone.
    guarded("openWindow", [this] {
        // Makes the controls that closeWindow dropped, or that were never made because the window
        // was closed, and loads each stored address. A throw leaves the records after it without a
        // control, but the script's openWindow has its own guard and still runs.
        for (const std::shared_ptr<cWebBrowserData>& browser : fWebBrowsers)
            showBrowser(*browser);
    });
    // Set before the script's openWindow, which can thus read 1; closeWindow likewise writes 0
    // before its script runs.
    fGuiWindowIsOpen.setValue(1.0f);
    guarded("openWindow", [this] { runChunk("if openWindow then openWindow() end"); });
    flushRepaints();
}

void cLuaGGUIWindow::objectChanged(int32_t row, int32_t userId) {
    switch (userId) {
    case 0:
    case 1:
        acknowledgeHandOver(row, userId);
        break;
    case 2: {
        // A background that did not load draws nothing (-1).
        fMainBackgroundBitmap = -1;
        // Uses the same proc that scripts call, so the background lands in the bitmap list like
        // any other picture. The result is taken as an index only when it is a number.
        Diluculum::LuaValueList params = {Diluculum::LuaValue(0), Diluculum::LuaValue("app"),
                                          Diluculum::LuaValue(fMainBackground.getValue()),
                                          Diluculum::LuaValue(true)};
        Diluculum::LuaValueList results;
        proc("loadBitmap", params, results);
        if (!results.empty() && results[0].type() == LUA_TNUMBER)
            fMainBackgroundBitmap = static_cast<int32_t>(results[0].asInteger());
        break;
    }
    case 3: {
        // Both measurements follow the one row, so draw and mouse times are switched on and off
        // together.
        const bool on = fStore->getFloat(fMeasurePerformanceRow) != 0.0f;
        fDrawMeasurement.switchTo(on);
        fMouseMeasurement.switchTo(on);
        break;
    }
    default:
        break;
    }
}

// ---- Repaint requests ----

void cLuaGGUIWindow::requestRepaint(int32_t x, int32_t y, int32_t w, int32_t h) {
    // The sums are formed in 64 bits, as x + w can pass the int32 range. Right and bottom edges
    // are exclusive: a request that ends exactly at 0 or starts exactly at the surface's width
    // lies outside and is dropped.
    const int64_t W = fSurfaceWidth, H = fSurfaceHeight;
    const int64_t right = int64_t(x) + w, bottom = int64_t(y) + h;
    if (x >= W || right <= 0 || y >= H || bottom <= 0)
        return;
    // Clips to the surface. On 800 by 600, a request at (-10, 590) of 30 by 20 becomes (0, 590) of
    // 20 by 10. The outer max below keeps a negative width or height from giving a negative size.
    int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
    int64_t x1 = std::max(std::min(W, right), x0), y1 = std::max(std::min(H, bottom), y0);
    // Takes overlapping requests into one box: (0, 0, 10, 10) pending and (5, 5, 10, 10) new give
    // (0, 0, 15, 15). Boxes that merely touch stay apart. The grown box is tested against later
    // entries but not against those already passed, so the list can still hold overlaps.
    for (size_t i = 0; i < fHostRepaintRects.size();) {
        const sGuiRect& q = fHostRepaintRects[i];
        if (q.x < x1 && x0 < int64_t(q.x) + q.w && q.y < y1 && y0 < int64_t(q.y) + q.h) {
            // All four edges are read before the erase, which invalidates q. The index then stays
            // put, because the next entry has moved into its place.
            x0 = std::min<int64_t>(x0, q.x);
            y0 = std::min<int64_t>(y0, q.y);
            x1 = std::max<int64_t>(x1, int64_t(q.x) + q.w);
            y1 = std::max<int64_t>(y1, int64_t(q.y) + q.h);
            fHostRepaintRects.erase(fHostRepaintRects.begin() + static_cast<ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    fHostRepaintRects.push_back({int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)});
}

void cLuaGGUIWindow::flushRepaints() {
    // Without a host the requests stay in fHostRepaintRects and can still be sent by a later call.
    if (!fHostGUI)
        return;
    // fRedrawRects is not emptied in this method, so rectangles still in it from an earlier call
    // count towards the limit and are requested again.
    fRedrawRects.insert(fRedrawRects.end(), fHostRepaintRects.begin(), fHostRepaintRects.end());
    const float passes = fNumDrawingPasses.getValue();
    // With the default of 20, twenty rectangles stay separate and twenty-one become one bounding
    // box. The negated comparison also takes this branch for a NaN limit, and the test for empty
    // protects front() when the limit is NaN or negative.
    if (!(static_cast<float>(fRedrawRects.size()) <= passes) && !fRedrawRects.empty()) {
        sGuiRect all = fRedrawRects.front();
        // The far edges are tracked on their own, because all.x and all.y move during the loop and
        // the size can be formed only at the end: (0, 0, 10, 10) and (50, 20, 10, 10) give (0, 0,
        // 60, 30).
        int64_t x1 = int64_t(all.x) + all.w, y1 = int64_t(all.y) + all.h;
        for (const sGuiRect& r : fRedrawRects) {
            x1 = std::max<int64_t>(x1, int64_t(r.x) + r.w);
            y1 = std::max<int64_t>(y1, int64_t(r.y) + r.h);
            all.x = std::min(all.x, r.x);
            all.y = std::min(all.y, r.y);
        }
        all.w = int32_t(x1 - all.x);
        all.h = int32_t(y1 - all.y);
        fRedrawRects.assign(1, all);
    }
    // Cleared before the host is called, so a request that arrives during those calls is kept for
    // the next flush instead of being wiped.
    fHostRepaintRects.clear();
    for (const sGuiRect& r : fRedrawRects)
        fHostGUI->repaint(r.x, r.y, r.w, r.h);
}
