#pragma once
// The plug-in's iPlug for its whole life: forwards every call to the current instance and,
// at the idle tick after a script asked for it, replaces the instance (or only its GUI)
// under the running audio thread. The audio thread fades the replaced instance out and the new
// one in over a few milliseconds; the replaced instance lives until the fade is over and a
// process call after it has returned.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GUIProxy.h"
#include "platform/PlugWrap/PlugWrap.h"

class cPlugWrapRebootProxy : public PlugWrap::iPlug,
                             public PlugWrap::iHost,
                             public iGUIProxyCallbacks {
public:
    // Makes instances; the default is cPelmorInstance::createInstance. Tests inject others.
    using tInstanceFactory = std::function<PlugWrap::iPlug*(PlugWrap::iHost*)>;

    // wrapperHost may be null (no host: getWrapperType answers "cPlugWrapRebootProxy").
    explicit cPlugWrapRebootProxy(PlugWrap::iHost* wrapperHost, tInstanceFactory factory = nullptr);
    ~cPlugWrapRebootProxy() override;
    cPlugWrapRebootProxy(const cPlugWrapRebootProxy&) = delete;
    cPlugWrapRebootProxy& operator=(const cPlugWrapRebootProxy&) = delete;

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
    std::string getOpenProblem() override;
    void idle() override;

    virtual void reboot();
    virtual void runPendingReboot();

    // PlugWrap::iHost, as the instances see it
    bool beginEditParam(int index) override;
    void setEditParam(int index, float value) override;
    void endEditParam(int index) override;
    std::string getWrapperType() override;
    std::string getHostName() override;
    std::string getCommandLine() override;
    void requestReboot(int mode) override;
    void* getHostObject() override;

    // iGUIProxyCallbacks
    void guiProxyDestroyed() override;

    // Inspection (tools and tests).
    PlugWrap::iPlug* getCurrentPlug() const { return fCurrentPlug.load(std::memory_order_acquire); }
    bool hasPreviousInstance() const { return fPreviousInstance != nullptr; }
    bool hasPreviousGUI() const { return fPreviousGUI != nullptr; }
    bool isRebootPending() const { return fRebootPending.load(); }

private:
    std::atomic<PlugWrap::iPlug*> fCurrentPlug{nullptr};
    std::shared_ptr<PlugWrap::iPlug> fCurrentInstance;
    std::shared_ptr<PlugWrap::iPlug> fPreviousInstance;
    std::shared_ptr<PlugWrap::iGUI> fPreviousGUI;
    std::atomic<int32_t> fProcessCalls{0};
    PlugWrap::iHost* fWrapperHost = nullptr;
    cGUIProxy* fGUIProxy = nullptr;
    PlugWrap::iHostGUI* fHostGUI = nullptr;
    // Set from whichever thread writes "reboot", read by the message thread.
    std::atomic<bool> fRebootPending{false};
    std::atomic<int32_t> fRebootMode{1};
    int32_t fKeptInputs = 0;
    int32_t fKeptOutputs = 0;
    float fKeptSampleRate = 44100.0f;
    int32_t fKeptBlockSize = 64;
    bool fPrepared = false;
    tInstanceFactory fFactory;
    // Forwarded calls other than process that are running now, and process calls running
    // now: a previous instance is released only when no call can still be inside it.
    std::atomic<int32_t> fActiveCalls{0};
    std::atomic<int32_t> fProcessesInFlight{0};

    // The fade across a swap. The message thread sets the length and the frames done before it
    // publishes the instance to fade out; from then on only the audio thread moves them and
    // ends the fade. The buffers are made by prepare, which the host never runs during process.
    std::atomic<PlugWrap::iPlug*> fFadingPlug{nullptr};
    std::atomic<int32_t> fFadeLength{0};
    std::atomic<int32_t> fFadeDone{0};
    std::vector<float> fFadeBuffer;
    std::vector<float*> fFadeChannels;
    int32_t fFadeBlock = 0;

    bool isPreviousInstanceUnused() const;
    void dropFade();
    void processWithFade(PlugWrap::iPlug* plug, PlugWrap::iPlug* fading, int numFrames, float** channels, int numIn,
                         int numOut, int eventCount, const PlugWrap::cMidiEvent* events);
};
