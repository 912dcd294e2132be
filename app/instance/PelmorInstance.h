#pragma once
// The product behind one plug-in object: the instance's store, its boot script state, its
// audio engine and its scripted GUI object. The constructor boots it from the app domain
// ("Params.csv", "Boot.lua", the engine's "AudioBoot.lua", the GUI's "GUIBoot.lua"); a boot
// that fails shows one alert and leaves an instance that answers every call safely and hands the
// host's state back as it was given. A boot read that does not answer (a share that hangs) ends
// after the stall limit (GuardedReads.h) and fails the boot that way.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "LuaWithModel.h"
#include "Model.h"
#include "platform/PlugWrap/PlugWrap.h"

class iAudioEngine;
class iGGUI;
class iPelmorGlobals;
namespace Block {
class iBlockFactory;
class cDriveManager;
}  // namespace Block

// The instance as the GUI object and its scripts see it.
class iPelmorInstance {
public:
    virtual void* getHostObject() = 0;
    virtual void beginEditAutomationParam(int32_t row) = 0;
    virtual void setEditAutomationParam(int32_t row, float value) = 0;
    virtual void endEditAutomationParam(int32_t row) = 0;
    virtual void pushAutomationToHost() = 0;
    virtual std::string getWrapperType() = 0;
    virtual std::shared_ptr<Block::iBlockFactory> getBlockFactory() = 0;

protected:
    ~iPelmorInstance() = default;
};

// How one host-exposed parameter's value is shown to the host.
struct cHostExposedParamTextStyle {
    // true: the display text comes from the style keyword; false: from the meta data.
    bool fUseTextStyle = true;
    std::string fTextStyle;
    Model::cMetaData fMeta;
};

// Broadcast messages between the instances of the process (message thread only). Every live
// instance's callback gets every message; each appends it to the command-line queue.
class cPelmorBroadcastCallback {
public:
    cPelmorBroadcastCallback();
    ~cPelmorBroadcastCallback();
    cPelmorBroadcastCallback(const cPelmorBroadcastCallback&) = delete;
    cPelmorBroadcastCallback& operator=(const cPelmorBroadcastCallback&) = delete;
    void actionListenerCallback(const std::string& message);
};

// Sends a message to every registered broadcast callback of the process.
void pelmorBroadcastMessage(const std::string& message);
// The process-wide first-in first-out list of texts that the GUI window takes one per idle
// tick. Message thread only: it has no lock.
std::deque<std::string>& getCommandLineQueue();
// Frees the broadcast listeners and the command-line queue; at unload, with no instance left.
void releaseBroadcastState();

class cPelmorInstance : public iPelmorInstance,
                        public PlugWrap::iPlug,
                        public Model::iObserver,
                        public iHardCodedLuaListener {
public:
    // The caller owns the result and deletes it through the iPlug destructor.
    static PlugWrap::iPlug* createInstance(PlugWrap::iHost* host);

    // Boots; never throws (a failed boot shows an alert and leaves a partial instance).
    explicit cPelmorInstance(PlugWrap::iHost* host);
    ~cPelmorInstance() override;
    cPelmorInstance(const cPelmorInstance&) = delete;
    cPelmorInstance& operator=(const cPelmorInstance&) = delete;

    // iPelmorInstance
    void* getHostObject() override;
    void beginEditAutomationParam(int32_t row) override;
    void setEditAutomationParam(int32_t row, float value) override;
    void endEditAutomationParam(int32_t row) override;
    void pushAutomationToHost() override;
    std::string getWrapperType() override;
    std::shared_ptr<Block::iBlockFactory> getBlockFactory() override;

    // PlugWrap::iPlug
    bool hasEditor() override;
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI* host) override;
    std::string getName() override;
    int getWidth() override;
    int getHeight() override;
    float getZoom() override;
    float getIdleRate() override;
    int getParamCount() override;
    const char* getParamName(int index) override;
    float getParamDefault(int index) override;
    int getParamNumSteps(int index) override;
    int getNumInChannels() override;
    int getNumOutChannels() override;
    std::string getInChannelName(int channel) override;
    std::string getOutChannelName(int channel) override;
    int getLatencySamples(float sampleRate) override;
    float getParam(int index) override;
    std::string getParamAsText(int index, float value) override;
    void setParam(int index, float value) override;
    void prepare(int numIn, int numOut, float sampleRate, int maxFramesPerCall) override;
    void updateTransport(float tempo, int timeSigNumerator, int timeSigDenominator, bool playing,
                         double ppqPosition, bool jumped) override;
    void stopTransport() override;
    void process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                 const PlugWrap::cMidiEvent* events) override;
    void getState(PlugWrap::tStateMap& state) override;
    void setState(const PlugWrap::tStateMap& state) override;
    bool checkState(const PlugWrap::tStateMap& state, std::string& error) override;
    std::string getOpenProblem() override { return fOpenProblem; }
    void idle() override;

    // Model::iObserver: user ids -100 to -103 are the instance's own listeners, 0 and up the
    // host-exposed parameters.
    void objectChanged(int32_t row, int32_t userId) override;

    // iHardCodedLuaListener: the boot script's cpp:proc.
    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override;

    // Appends the row of rowName to "Set_" + setName (made as an empty text row when missing)
    // unless it is a member already.
    static void addToParameterSet(Model::iStore& store, const std::string& setName,
                                  const std::string& rowName);
    // The rows of a parameter set as texts ("%.9g" for floats), and back. setPlugState
    // applies only a compatible product's state and raises "SetStateCounter"; a float that is
    // not finite leaves its row to the default, and host parameters and rows with a ".meta"
    // text are held to 0..1. setPlugState is true when it applied the state.
    static void getPlugState(Model::iStore& store, PlugWrap::tStateMap& state,
                             const std::string& setName);
    static bool setPlugState(Model::iStore& store, const PlugWrap::tStateMap& state,
                             const std::string& setName);
    // False, with the reason, for a compatible state that setPlugState refuses whole: a float
    // row's text that is no number. setPlugState then changes nothing.
    static bool checkPlugState(Model::iStore& store, const PlugWrap::tStateMap& state,
                               const std::string& setName, std::string& error);

    // A float row that setPlugState holds to 0..1: a host parameter or a row with a ".meta" text.
    static bool holdsNormalisedValue(Model::iStore& store, int32_t row);
    // A normalised value held to 0..1 (values inside are kept bit for bit; NaN gives 0): what
    // a host parameter may hold and what the host may read back.
    static float clampNormalised(float value) {
        if (value >= 0.0f && value <= 1.0f)
            return value;
        return value > 1.0f ? 1.0f : 0.0f;
    }

    // Applies the text of "model_trace_monitor" to the store's monitor; with save, also
    // writes it to the user settings so that the next boot restores it.
    void restartModelTraceMonitor(bool save);

    // Inspection (tools and tests). Null or empty where the boot did not get that far.
    const std::shared_ptr<Model::iStore>& getStore() const { return fStore; }
    iAudioEngine* getEngine() const { return fEngine.get(); }
    iGGUI* getGUI() const { return fGUI.get(); }
    const std::shared_ptr<iLuaWithModel>& getLuaConnection() const { return fLuaConnection; }
    const std::vector<float>& getAutomationMirror() const { return fAutomationMirror; }
    const std::vector<int32_t>& getHostExposedRows() const { return fHostExposedParamIdToModelId; }
    // True when the boot ran to its end.
    bool isBooted() const { return fBooted; }
    // Process calls whose engine threw (the text went to the message thread's alert).
    int64_t getProcessErrorCount() const { return fProcessErrorCount; }
    // How long an offline block waits for its kit before it plays without it (default 60 s).
    void setKitWaitLimit(std::chrono::milliseconds limit) { fKitWaitLimit = limit; }

private:
    void doBoot(PlugWrap::iHost* host);
    void writeSystemKeys(PlugWrap::iHost* host);
    void readHostExposedParams();
    // Keeps the values of an applied state that name no member of "Set_State" (see
    // fStateRowsNotHeld).
    void keepStateRowsNotHeld(Model::iStore& store, const PlugWrap::tStateMap& state);
    // The parameter index of a model row, or -1.
    int32_t findParamIndex(int32_t row) const;
    // The index rule of getParam, getParamName and setParam: out of range reads 0.
    int32_t clampIndex(int index) const;
    void onHostExposedParamChanged(int32_t index);
    // Idle tick: refreshes the list of "...LoadingData" rows when the store has grown.
    void findKitLoadingRows();
    // Audio thread, offline: whether every sampler's kit is swapped in and loaded, and the wait
    // for it (bounded; traced when it runs out).
    bool isKitReady();
    void waitForKit();
    // Audio thread: whether the samplers and their request counts are the ones the last wait
    // gave up on; remembers them.
    bool isKitGivenUp() const;
    // The samplers' rows say their kits are in (no flush, no idle-tick count).
    bool kitRowsSayReady() const;
    void rememberKitGivenUp();
    std::string formatTextStyle(const std::string& style, float value) const;

    cPelmorBroadcastCallback fBroadcastListener;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    bool fApplyingHostAutomation = false;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<Model::iObserverHandle> fDirectHandle;
    std::shared_ptr<Model::iObserverHandle> fQueuedHandle;
    std::shared_ptr<iLuaWithModel> fLuaConnection;
    // Set only once the engine's init returned: every entry tests it, and an engine whose init
    // threw has null blocks.
    std::shared_ptr<iAudioEngine> fEngine;
    // An engine whose init threw: never used, yet kept until the instance goes, since what its
    // init registered in the store (listeners, blocks' rows) may point into it.
    std::shared_ptr<iAudioEngine> fUnfinishedEngine;
    std::unique_ptr<iGGUI> fGUI;
    std::vector<float> fAutomationMirror;
    std::vector<int32_t> fHostExposedParamIdToModelId;
    std::vector<std::string> fParamNames;
    std::vector<std::shared_ptr<cHostExposedParamTextStyle>> fParamTextStyles;
    std::vector<bool> fGestureFlags;
    // The last value each open gesture sent to the host (NaN: none yet). The window writes the
    // row, whose listener sends the value, and then reports the same value as the gesture's:
    // the host hears it once.
    std::vector<float> fGestureSent;
    int32_t fNestingDepth = 0;
    bool fMeasuring = false;
    int32_t fMeasuredCalls = 0;
    int64_t fCallStart = 0;
    int64_t fTotalTime = 0;
    int64_t fLongestTime = 0;
    int32_t fMeasurePerformanceRow = -1;
    Model::cModelHistory fProcessTimeHistory;
    int32_t fResetMeasurementsRow = -1;
    int32_t fStartTimedMeasurementsRow = -1;
    int32_t fTimeStampRow = -1;
    int32_t fSampleRateRow = -1;
    int32_t fBinaryTypeRow = -1;
    Model::cFloatWrap fBlockAutomation;
    Model::cFloatWrap fAlwaysPushAutomation;
    Model::cFloatWrap fZoom;
    PlugWrap::iHost* fHost = nullptr;

    // The two queued handles and the drive manager that blocks and the GUI share, kept so that
    // they outlive the engine and the GUI.
    std::shared_ptr<Model::iObserverHandle> fListenerHandle;
    std::shared_ptr<Model::iObserverHandle> fParameterHandle;
    std::shared_ptr<Block::cDriveManager> fDriveManager;
    bool fBooted = false;
    // What the alert of a boot that did not end said (written once, by the constructor).
    std::string fOpenProblem;
    // The last state the host gave an instance whose boot did not end: kept as given and handed
    // back by getState, so that a project saved meanwhile loses nothing of it.
    std::optional<PlugWrap::tStateMap> fUnbootedState;
    // The values of the last state applied that name no member of "Set_State" here (a block the
    // boot left out, a row this version does not know): kept as given and handed back by
    // getState, so that a project saved meanwhile keeps them; none when they pass a bound far
    // above what a block holds (a damaged state would ride along in every save). Hosts save
    // and restore on different threads.
    PlugWrap::tStateMap fStateRowsNotHeld;
    std::mutex fStateRowsNotHeldMutex;
    int64_t fProcessErrorCount = 0;
    // An offline render waits for the kit. The idle tick finds the samplers' "...LoadingData"
    // rows (and their request counts) whenever the store has grown and counts itself; the
    // audio thread reads both.
    static constexpr int32_t kMaxKitLoadingRows = 16;
    static constexpr int32_t kKitReadyIdleTicks = 3;
    struct sKitRows {
        std::atomic<int32_t> loading{-1};   // "...LoadingData"
        std::atomic<int32_t> requests{-1};  // "...KitRequests"
        std::atomic<int32_t> loaded{-1};    // "...LoadedRequests"
    };
    sKitRows fKitRows[kMaxKitLoadingRows];
    std::atomic<int32_t> fKitLoadingRowCount{0};
    std::atomic<int32_t> fIdleTicks{0};
    int32_t fKitRowsScannedAt = -1;  // the store's row count at the last search (idle tick)
    // Idle tick: since when a kit has been loading (none while the kit is in).
    std::optional<std::chrono::steady_clock::time_point> fKitLoadingSince;
    // Audio thread: the samplers and their request counts when the last wait ran out (count -1:
    // none did). A give-up holds for those requests only; any other kit waits again.
    int32_t fKitGaveUpCount = -1;
    int32_t fKitGaveUpRows[kMaxKitLoadingRows] = {};
    float fKitGaveUpRequests[kMaxKitLoadingRows] = {};
    std::chrono::milliseconds fKitWaitLimit{60000};
    // The fatal-error texts (other errors, out of memory), read at prepare so that process
    // can build its alert text without a lock or an allocation.
    std::string fProcessAlertPrefix[2];
};

// Reads a raw-data row of 8-byte entries (native pointers) into out.
void readModelPointerArray(Model::iStore& store, int32_t row, std::vector<uint64_t>& out);
