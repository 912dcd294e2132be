#pragma once
// The scripted window of one instance: the GUI Lua state that runs "GUIBoot.lua", the
// window's model rows, its input events, the completion of every script event, the idle
// tick, repaint requests and the table of procs through which the script reaches the program.
// It exists from the instance boot on; an editor attaches to it (openWindow) and detaches
// again (closeWindow). Everything runs on the message thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BeatsDatabase.h"
#include "GuiCloud.h"
#include "GuiHandOver.h"
#include "GuiMidiRecorder.h"
#include "GuiPictureWarmer.h"
#include "GuiWebBrowser.h"
#include "DrawImage.h"
#include "DrawSpec.h"
#include "DrawText.h"
#include "GGUI.h"
#include "LuaWithModel.h"
#include "MidiFilterMapBlock.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "SharedProcs.h"
#include "platform/audio/Transient/TransientAnalysis.h"
#include "platform/PlugWrap/PlugWrap.h"

class iPelmorInstance;
namespace Block {
class iBlock;
class cDriveManager;
}  // namespace Block

// How often and how long a region of code runs. The clock is a constant, so only the count
// moves (the histories that show the times stay at 0).
struct cTimedMeasurement {
    int32_t depth = 0;
    bool enabled = false;
    int32_t count = 0;
    int64_t start = 0;
    int64_t total = 0;
    int64_t max = 0;

    void switchTo(bool on) {
        enabled = on;
        depth = 0;
        start = 0;
    }
};

// Opens a measurement while it lives (closed also when an exception leaves the scope).
class cTimedMeasurementScope {
public:
    explicit cTimedMeasurementScope(cTimedMeasurement& m);
    ~cTimedMeasurementScope();
    cTimedMeasurementScope(const cTimedMeasurementScope&) = delete;
    cTimedMeasurementScope& operator=(const cTimedMeasurementScope&) = delete;

private:
    cTimedMeasurement& fMeasurement;
};
void timedMeasurementEnd(cTimedMeasurement& m);

// The GUI script error handler: shows the text (and, in the cloud-sync companion program
// only, would stop it; inside a plug-in nothing is stopped).
void handleGUIScriptError(const std::string& text);
// What the window says when a script or proc stopped because a file did not answer (cause names
// it): the install is whole, the files are only out of reach (a share or disk that hangs).
std::string guiFilesNotAnsweringText(const std::string& cause);
// Reports the exception being handled (from a catch block) as the window's error: "<fatal
// text>cLuaGGUIWindow <what> caught exception: <detail><its text>", a file that did not answer
// as such, and once exit has begun only a plain line in the log.
void reportCaught(const char* what, const std::string& detail);

struct sGuiRect {
    int32_t x = 0, y = 0, w = 0, h = 0;
};

class cLuaGGUIWindow : public PlugWrap::iGUI, public cLuaWithModelSharedProc, public Model::iObserver {
public:
    using tProcHandler =
        std::function<void(const Diluculum::LuaValueList& params, Diluculum::LuaValueList& results)>;

    cLuaGGUIWindow(iPelmorInstance* instance, std::shared_ptr<Model::iStore> store,
                   std::shared_ptr<Model::iObserverHandle> blockHandle1,
                   std::shared_ptr<Model::iObserverHandle> blockHandle2,
                   std::shared_ptr<Block::cDriveManager> driveList);
    ~cLuaGGUIWindow() override;
    cLuaGGUIWindow(const cLuaGGUIWindow&) = delete;
    cLuaGGUIWindow& operator=(const cLuaGGUIWindow&) = delete;

    // ---- PlugWrap::iGUI: input events ----
    void mouseMove(float x, float y) override;
    bool mouseDown(float x, float y, int button) override;
    bool mouseUp(float x, float y, int button) override;
    bool mouseWheelMove(float x, float y, float dx, float dy, bool reversed) override;
    bool keyPressed(const char* keyName) override;
    // One draw pass over the host's rectangle (logical units); appends the regions of the
    // bitmap that changed. Nothing leaves it: failures are reported.
    void draw(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& rects,
              float physicalPixelScale, bool& highResolution) override;
    void filesDropped(float x, float y, const std::vector<WideString>& files) override;
    void textEditorChanged(const WideString& text, bool finished) override;
    void setSize(int width, int height) override;

    // Makes the bitmap fit the requested size and resolution (force: remake it anyway).
    virtual void prepareSurface(bool retina, bool force);

    // ---- Flush, idle, open and close ----
    // Delivers the pending model changes to the script and the window; how many.
    virtual int32_t flush();
    virtual void idle();
    // A script error in the script's openWindow is reported; the window is open all the same.
    virtual void openWindow(void* value, PlugWrap::iHostGUI* hostGUI);
    virtual void closeWindow();
    void pollKeyStates();
    // The instance is going away while an editor still holds the window: the procs that
    // reach the instance do nothing from now on.
    void detachInstance() { fInstance = nullptr; }

    // ---- Script events ----
    // Takes the process-wide named mutex for the script until the end of the current event.
    void holdMutex(const std::string& name) { fHeldMutexes[name] = fGlobals->lockMutex(name); }
    void finishLuaEvent();
    void requestRepaint(int32_t x, int32_t y, int32_t w, int32_t h);
    void flushRepaints();

    // ---- Procs ----
    // Never throws: failures are reported and the call returns what was appended so far.
    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override;
    bool hasWindowProc(const std::string& name) const { return fProcs.count(name) != 0; }

    void objectChanged(int32_t row, int32_t userId) override;

    // ---- For tests and the later drawing code ----
    const std::shared_ptr<iLuaWithModel>& getLua() const { return fLua; }
    const std::shared_ptr<Model::iStore>& getStore() const { return fStore; }
    bool isGUIBootDone() const { return fGUIBootDone; }
    bool isOpen() const { return fHostGUI != nullptr; }
    const std::vector<sGuiRect>& getPendingRepaints() const { return fHostRepaintRects; }
    const std::vector<sGuiRect>& getRedrawRects() const { return fRedrawRects; }
    // The logical size of the drawing surface (0 x 0 until the first draw pass).
    void setSurfaceSizeForTesting(int32_t w, int32_t h) {
        fSurfaceWidth = w;
        fSurfaceHeight = h;
    }
    int32_t getRequestedWidth() const { return fRequestedWidth; }
    int32_t getRequestedHeight() const { return fRequestedHeight; }
    const cTimedMeasurement& getMouseMeasurement() const { return fMouseMeasurement; }
    const cTimedMeasurement& getDrawMeasurement() const { return fDrawMeasurement; }
    int32_t getMainBackgroundBitmap() const { return fMainBackgroundBitmap; }
    cGuiMidiRecorder& getRecorder() { return *fRecorder; }
    const std::vector<std::shared_ptr<iSharedUserResource>>& getBitmaps() const { return fBitmaps; }
    const std::vector<std::shared_ptr<iSharedUserResource>>& getFonts() const { return fFonts; }
    // True once the pictures and fonts the boot loaded are decoded (or the warm-up gave up),
    // waiting at most the given time.
    bool waitForPictureWarmUp(int32_t milliseconds) const { return fPictureWarmer.waitUntilDone(milliseconds); }
    const std::vector<std::shared_ptr<cWebBrowserData>>& getWebBrowsers() const { return fWebBrowsers; }
    void setRetinaForTesting(bool retina) { fRetina = retina; }
    bool isRetina() const { return fRetina; }
    const sdBitmap& getSurface() const { return fSurface; }
    const sdFont* getDefaultFontFor(bool retina) const { return retina ? fFont2x : fFont1x; }
    cBeatsDB& getBeatsDB() { return *fBeatsDB; }
    const std::vector<std::shared_ptr<cMidiFilterMapWithModel>>& getMidiFilterMaps() const { return fMidiFilterMaps; }

    // The cloud service: the domain's file list (after an upload of one file when asked), and
    // the local copy of a file with its stamp file.
    void updateCloudDomain(const std::string& domain, bool upload, const std::string& fileName,
                           const std::string& data);
    void storeCloudFile(const std::string& domain, const std::string& fileName, const std::string& data);
    const std::map<std::string, cCloudDomain>& getCloudDomains() const { return fCloudDomains; }
    void setIdleCountForTesting(int32_t count) { fIdleCount = count; }

    // Writes the variants of the record's group, as a Lua table text, into the row
    // prefix + "ListVariants_Entries". Throws for an index outside the database.
    void writeBeatVariantsList(const std::string& prefix, int32_t recordIndex);

private:
    void construct();
    void registerProcs();
    void registerSmallProcs();
    void registerResourceProcs();
    void registerBrowserProcs();
    void registerStateProcs();
    void registerBeatsProcs();
    void registerMidiFileProcs();
    void registerMidiEventProcs();
    void registerGraphProcs();
    void registerSampleProcs();
    void registerSystemProcs();
    void registerCloudProcs();
    void registerAutomationProcs();
    // The audio side took what a hand-over row published (user id 1 roots, 0 sample data).
    void acknowledgeHandOver(int32_t row, int32_t userId);
    // The filter map of a script's index, its pending parameter changes delivered; throws
    // "<proc>() Bad parameters!" for an index that names no map.
    cMidiFilterMapWithModel& flushedFilterMap(int32_t index, const char* proc);
    cWebBrowserData& browserAt(int32_t index, const char* proc);
    // Makes the record's control when the window is open and it has none, and loads its url;
    // false when no control shows it (closed, or the host makes none).
    bool showBrowser(cWebBrowserData& browser);
    void traceNoWebBrowser();
    // The first of "<name>.png", ".jpg", ".tga" (with "_2x" before the extension for retina)
    // that the domain holds; a name's own three-letter extension is dropped first.
    bool findBitmapFile(const std::string& domain, std::string name, bool flat, std::string& path,
                        bool retina);
    // The index of the pair of the bitmap spec's normal and double-resolution resources, added
    // when new; -1 when no file was found.
    int32_t loadBitmap(const std::string& domain, const std::string& spec, bool flat);
    // The entry to use for an index of the script (retina resolved); throws for a bad index.
    std::shared_ptr<iSharedUserResource> resourceEntry(
        const std::vector<std::shared_ptr<iSharedUserResource>>& list, int32_t index,
        const char* what) const;
    // Each proc counts as running while it runs (see fRunningProcs).
    void addProc(const std::string& name, tProcHandler handler);
    void guiFlush();
    void loadDefaultFonts(const std::string& name);
    // Starts loading the pictures and fonts the boot asked for on a thread of their own.
    void warmPictures();
    // Idle steps: the trace-line mirror and the MIDI recording.
    void idleTraceAndRecording();
    // Runs a chunk of the GUI Lua state, dropping its results; without a state nothing runs.
    void runChunk(const std::string& chunk);
    // The handler frame of events: reports what the body raises with the handler's name.
    bool guarded(const char* what, const std::function<void()>& body);
    void mouseEvent(const char* what, const std::function<void()>& writeRows);

    // The draw pass.
    void drawPasses(int x, int y, int w, int h, std::vector<PlugWrap::cPixelRect>& regions);
    void setClipGlobals(const sGuiRect& r);
    // The script's GUIPrimitives into the interpreter's buffer; the count.
    int32_t readDrawSpec();
    void drawMainBackground();
    void drawOverlays();


    PlugWrap::iHostGUI* fHostGUI = nullptr;
    iPelmorInstance* fInstance = nullptr;
    bool fRetina = false;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<iLuaWithModel> fLua;

    Model::cFloatWrap fDrawPerf, fRetinaOverride, fStandardColorSpace, fBigDebug,
        fResourceCacheUsage, fResourceCacheMaxUsage, fZoom, fMouseX, fMouseY;
    Model::cFloatWrap fMouseButtons[3];
    Model::cFloatWrap fMousePosChange, fMouseWheelX, fMouseWheelY, fMouseWheelReverse,
        fShiftKeyDown, fControlKeyDown, fEscapeKeyDown, fAltKeyDown, fCmdWinKeyDown,
        fGuiWindowIsOpen, fUpKeyDown, fDownKeyDown, fLeftKeyDown, fRightKeyDown;
    Model::cStringWrap fKeyPressed;
    Model::cFloatWrap fIdleFps, fVerboseTrace, fDebugRenderArea;
    Model::cStringWrap fMainBackground;
    int32_t fMainBackgroundBitmap = -1;
    Model::cStringWrap fTextEditorText;
    Model::cFloatWrap fTextEditorIsEditing;
    std::shared_ptr<Block::iBlock> fBuildRoot;
    std::map<int32_t, cHandOverEntry<Block::iBlock>> fRootHandOvers;
    std::map<int32_t, cHandOverEntry<tSampleHolder>> fSampleHandOvers;
    std::vector<cSampleSlot> fSampleSlots;
    cTransientAnalysis fTransientAnalysis;
    std::map<std::string, cCloudDomain> fCloudDomains;
    std::unique_ptr<cGuiMidiRecorder> fRecorder;
    // Pairs: the normal-resolution entry at an even index, its double-resolution one after it.
    std::vector<std::shared_ptr<iSharedUserResource>> fBitmaps;
    std::vector<std::shared_ptr<iSharedUserResource>> fFonts;
    std::vector<std::shared_ptr<cWebBrowserData>> fWebBrowsers;
    bool fNoWebBrowserTraced = false;
    int32_t fCommandLineRow = -1;
    std::unique_ptr<cBeatsDB> fBeatsDB;
    // Note-mapping filters made by the script; only ever appended.
    std::vector<std::shared_ptr<cMidiFilterMapWithModel>> fMidiFilterMaps;
    bool fGUIBootDone = false;
    sdBitmap fSurface;
    int32_t fSurfaceWidth = 0, fSurfaceHeight = 0;
    int32_t fRequestedWidth = 0, fRequestedHeight = 0;
    sdFont* fFont2x = nullptr;
    sdFont* fFont1x = nullptr;
    std::shared_ptr<Model::iObserverHandle> fModelHandle;
    std::shared_ptr<Model::iObserverHandle> fFeedbackHandle;
    std::vector<sGuiRect> fHostRepaintRects;
    std::vector<sGuiRect> fRedrawRects;
    Model::cFloatWrap fForceDoOneLuaPass, fNumDrawingPasses;
    Model::cFloatWrap fPlugWidth, fPlugHeight;
    int32_t fIdleCount = 0;
    Model::cFloatWrap fIdleTimerTick;
    uint32_t fTraceSeq = 0;
    int32_t fFlushIdleObserverEnableRow = -1;
    int32_t fMeasurePerformanceRow = -1;
    cTimedMeasurement fDrawMeasurement;
    Model::cModelHistory fDrawTimeHistory;
    cTimedMeasurement fMouseMeasurement;
    Model::cModelHistory fMouseTimeHistory;
    Model::cModelHistory fProcessTimeHistory;
    std::shared_ptr<Model::iObserverHandle> fBlockHandle2, fBlockHandle1;
    std::shared_ptr<Block::cDriveManager> fDriveList;
    std::map<std::string, std::shared_ptr<BryThreads::MutexLock>> fHeldMutexes;
    // Procs now running. One that waits for the user (a folder dialog) pumps the message loop,
    // which may call back into the window: the idle tick then leaves the script alone, and the
    // named mutexes stay held until the outer event ends.
    int32_t fRunningProcs = 0;
    std::shared_ptr<Model::iCache> fModelCache;
    std::map<std::string, tProcHandler> fProcs;
    cDrawSpecInterpreter fSpec;
    bool fVerboseShown = false;
    // Its thread keeps copies of the entries it loads; the destructor stops it first.
    cGuiPictureWarmer fPictureWarmer;
    // Debug tints and the per-pass marks of the drawing test mode; never the global rand().
    cSpecRandom fDebugRandom{1};
};
