#include "RebootProxy.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "ScanForResources.h"

namespace {

// Counts a forwarded call for as long as it runs. The count is raised before the current
// plug is read (both sequentially consistent), so a count of 0 seen after a swap means that
// every call that could have read the replaced plug has returned.
class cCallScope {
public:
    explicit cCallScope(std::atomic<int32_t>& count) : fCount(count) { fCount.fetch_add(1); }
    ~cCallScope() { fCount.fetch_sub(1); }
    cCallScope(const cCallScope&) = delete;
    cCallScope& operator=(const cCallScope&) = delete;

private:
    std::atomic<int32_t>& fCount;
};

// How long the message thread waits for a call to leave a previous instance before it puts
// a reboot off to the next idle tick.
constexpr auto kPreviousInstanceWait = std::chrono::milliseconds(100);

}  // namespace

cPlugWrapRebootProxy::cPlugWrapRebootProxy(PlugWrap::iHost* wrapperHost, tInstanceFactory factory)
    : fWrapperHost(wrapperHost),
      fFactory(factory ? std::move(factory) : tInstanceFactory(&cPelmorInstance::createInstance)) {
    fCurrentInstance.reset(fFactory(this));
    if (!fCurrentInstance)
        throw std::runtime_error("cPlugWrapRebootProxy: the instance factory made no instance");
    fCurrentPlug.store(fCurrentInstance.get());
}

cPlugWrapRebootProxy::~cPlugWrapRebootProxy() {
    // The editor normally deletes its GUI proxy first. One that outlives us must neither call
    // back nor reach a GUI of an instance that is about to go.
    if (fGUIProxy != nullptr) {
        fGUIProxy->setCallbacks(nullptr);
        fGUIProxy->setGUI(nullptr);
        fGUIProxy = nullptr;
    }
    fPreviousGUI.reset();
    fPreviousInstance.reset();
    fCurrentPlug.store(nullptr);
    fCurrentInstance.reset();
}

// ---- PlugWrap::iPlug: forwarding ----

bool cPlugWrapRebootProxy::hasEditor() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->hasEditor();
}

PlugWrap::iGUI* cPlugWrapRebootProxy::createGUI(PlugWrap::iHostGUI* host) {
    cCallScope call(fActiveCalls);
    fHostGUI = host;
    std::shared_ptr<PlugWrap::iGUI> gui(fCurrentPlug.load()->createGUI(host));
    auto* proxy = new cGUIProxy(this);
    proxy->setGUI(std::move(gui));
    // An older proxy still alive would keep a GUI that no reboot moves any more.
    if (fGUIProxy != nullptr) {
        fGUIProxy->setCallbacks(nullptr);
        fGUIProxy->setGUI(nullptr);
    }
    fGUIProxy = proxy;
    return proxy;
}

std::string cPlugWrapRebootProxy::getName() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getName();
}

int cPlugWrapRebootProxy::getWidth() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getWidth();
}

int cPlugWrapRebootProxy::getHeight() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getHeight();
}

float cPlugWrapRebootProxy::getZoom() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getZoom();
}

float cPlugWrapRebootProxy::getIdleRate() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getIdleRate();
}

int cPlugWrapRebootProxy::getParamCount() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParamCount();
}

const char* cPlugWrapRebootProxy::getParamName(int index) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParamName(index);
}

float cPlugWrapRebootProxy::getParamDefault(int index) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParamDefault(index);
}

int cPlugWrapRebootProxy::getParamNumSteps(int index) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParamNumSteps(index);
}

int cPlugWrapRebootProxy::getNumInChannels() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getNumInChannels();
}

int cPlugWrapRebootProxy::getNumOutChannels() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getNumOutChannels();
}

std::string cPlugWrapRebootProxy::getInChannelName(int channel) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getInChannelName(channel);
}

std::string cPlugWrapRebootProxy::getOutChannelName(int channel) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getOutChannelName(channel);
}

int cPlugWrapRebootProxy::getLatencySamples(float sampleRate) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getLatencySamples(sampleRate);
}

float cPlugWrapRebootProxy::getParam(int index) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParam(index);
}

std::string cPlugWrapRebootProxy::getParamAsText(int index, float value) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParamAsText(index, value);
}

void cPlugWrapRebootProxy::setParam(int index, float value) {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->setParam(index, value);
}

void cPlugWrapRebootProxy::prepare(int numIn, int numOut, float sampleRate, int maxFramesPerCall) {
    cCallScope call(fActiveCalls);
    fKeptInputs = numIn;
    fKeptOutputs = numOut;
    fKeptSampleRate = sampleRate;
    fKeptBlockSize = maxFramesPerCall;
    fPrepared = true;
    fCurrentPlug.load()->prepare(numIn, numOut, sampleRate, maxFramesPerCall);
}

void cPlugWrapRebootProxy::updateTransport(float tempo, int timeSigNumerator, int timeSigDenominator,
                                           bool playing, double ppqPosition, bool jumped) {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->updateTransport(tempo, timeSigNumerator, timeSigDenominator, playing, ppqPosition,
                                         jumped);
}

void cPlugWrapRebootProxy::stopTransport() {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->stopTransport();
}

void cPlugWrapRebootProxy::process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                                   const PlugWrap::cMidiEvent* events) {
    cCallScope call(fProcessesInFlight);
    fCurrentPlug.load()->process(numFrames, channels, numIn, numOut, eventCount, events);
    fProcessCalls.fetch_add(1);
}

void cPlugWrapRebootProxy::getState(PlugWrap::tStateMap& state) {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->getState(state);
}

void cPlugWrapRebootProxy::setState(const PlugWrap::tStateMap& state) {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->setState(state);
}

void cPlugWrapRebootProxy::idle() {
    {
        cCallScope call(fActiveCalls);
        fCurrentPlug.load()->idle();
    }
    runPendingReboot();
}

// ---- Reboot ----

bool cPlugWrapRebootProxy::isPreviousInstanceUnused() const {
    if (fActiveCalls.load() != 0)
        return false;
    // A process call that returned since the last swap started after it, and the host does
    // not overlap process calls: any call still running is on the current instance.
    return fProcessCalls.load() > 0 || fProcessesInFlight.load() == 0;
}

void cPlugWrapRebootProxy::runPendingReboot() {
    if (fRebootPending.load()) {
        // A new instance replaces the previous one, which a call that entered before the last
        // swap may still be using: give it a moment, else try again at the next idle tick.
        bool ready = fRebootMode.load() == 2 || !fPreviousInstance || isPreviousInstanceUnused();
        for (auto until = std::chrono::steady_clock::now() + kPreviousInstanceWait;
             !ready && std::chrono::steady_clock::now() < until;) {
            std::this_thread::yield();
            ready = isPreviousInstanceUnused();
        }
        if (!ready) {
            VEMORA_TRACE("cPlugWrapRebootProxy: reboot put off, the previous instance is still in use");
            return;
        }
        fRebootPending.store(false);
        reboot();
    }
    if (fProcessCalls.load() > 0 && isPreviousInstanceUnused()) {
        fPreviousGUI.reset();
        fPreviousInstance.reset();
    }
}

void cPlugWrapRebootProxy::reboot() {
    const int32_t mode = fRebootMode.load();
    cTraceScope scope(isTraceEnabled());
    scope.enter("cPlugWrapRebootProxy::reboot (%d)", static_cast<int>(mode));
    PlugWrap::iPlug* current = fCurrentPlug.load();
    const bool editorHoldsGUI = fGUIProxy != nullptr && fGUIProxy->isGUIValid();
    int width = 0;
    int height = 0;

    if (mode == 2) {
        if (editorHoldsGUI) {
            std::shared_ptr<PlugWrap::iGUI> gui(current->createGUI(fHostGUI));
            width = current->getWidth();
            height = current->getHeight();
            fPreviousGUI = fGUIProxy->getGUI();
            fGUIProxy->setGUI(gui);
            if (gui)
                gui->setSize(width, height);
        }
    } else {
        PlugWrap::tStateMap state;
        if (mode != 1 && mode != 5)
            current->getState(state);
        if (mode == 4) {
            releasePelmorGlobalsReference();
            clearScanCache();
        }
        std::shared_ptr<PlugWrap::iPlug> next(fFactory(this));
        if (!next)
            throw std::runtime_error("cPlugWrapRebootProxy::reboot: the instance factory made no instance");
        if (fPrepared)
            next->prepare(fKeptInputs, fKeptOutputs, fKeptSampleRate, fKeptBlockSize);
        if (!state.empty())
            next->setState(state);
        // Declared after next: when anything below throws, the GUI goes before its instance.
        std::shared_ptr<PlugWrap::iGUI> gui;
        if (editorHoldsGUI) {
            gui.reset(next->createGUI(fHostGUI));
            width = next->getWidth();
            height = next->getHeight();
            if (gui)
                gui->setSize(width, height);
        }

        // Nothing below throws: the new instance is installed whole or not at all.
        if (editorHoldsGUI) {
            fPreviousGUI = fGUIProxy->getGUI();
            fGUIProxy->setGUI(std::move(gui));
        } else {
            // A GUI left from an earlier reboot may belong to the instance released next.
            fPreviousGUI.reset();
        }
        fPreviousInstance = std::move(fCurrentInstance);
        fCurrentInstance = std::move(next);
        fCurrentPlug.exchange(fCurrentInstance.get());
    }
    fProcessCalls.exchange(0);
    if (editorHoldsGUI && fHostGUI != nullptr)
        fHostGUI->repaint(0, 0, width, height);
}

// ---- PlugWrap::iHost, as the instances see it ----

bool cPlugWrapRebootProxy::beginEditParam(int index) {
    return fWrapperHost != nullptr ? fWrapperHost->beginEditParam(index) : false;
}

void cPlugWrapRebootProxy::setEditParam(int index, float value) {
    if (fWrapperHost != nullptr)
        fWrapperHost->setEditParam(index, value);
}

void cPlugWrapRebootProxy::endEditParam(int index) {
    if (fWrapperHost != nullptr)
        fWrapperHost->endEditParam(index);
}

std::string cPlugWrapRebootProxy::getWrapperType() {
    return fWrapperHost != nullptr ? fWrapperHost->getWrapperType() : std::string("cPlugWrapRebootProxy");
}

std::string cPlugWrapRebootProxy::getHostName() {
    return fWrapperHost != nullptr ? fWrapperHost->getHostName() : std::string("Unknown");
}

std::string cPlugWrapRebootProxy::getCommandLine() {
    return fWrapperHost != nullptr ? fWrapperHost->getCommandLine() : std::string();
}

// Only remembered: the reboot runs at the next idle tick on the message thread.
void cPlugWrapRebootProxy::requestReboot(int mode) {
    fRebootMode.store(mode);
    fRebootPending.store(true);
}

void* cPlugWrapRebootProxy::getHostObject() {
    return fWrapperHost != nullptr ? fWrapperHost->getHostObject() : nullptr;
}

void cPlugWrapRebootProxy::guiProxyDestroyed() { fGUIProxy = nullptr; }
