#include "RebootProxy.h"

#include <algorithm>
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

// Long enough that a ringing note does not click when its instance goes, short enough that
// nobody hears two kits at once.
constexpr double kFadeSeconds = 0.015;
// Bigger host buffers than this many samples over all channels get no fade buffers.
constexpr int64_t kMaxFadeSamples = int64_t(1) << 22;

int32_t fadeFrames(float sampleRate) {
    const double frames = static_cast<double>(sampleRate) * kFadeSeconds;
    if (!(frames >= 1.0))
        return 1;
    return static_cast<int32_t>(std::min(frames, 65536.0));
}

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
    fFadingPlug.store(nullptr);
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
    cAudioThreadLogMute noLog;
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParam(index);
}

std::string cPlugWrapRebootProxy::getParamAsText(int index, float value) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getParamAsText(index, value);
}

void cPlugWrapRebootProxy::setParam(int index, float value) {
    // Hosts automate, and read parameters back, on the audio thread.
    cAudioThreadLogMute noLog;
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
    // The instance fading out was prepared for the old buffers.
    dropFade();
    const int64_t channels = std::max(numIn, numOut);
    if (channels > 0 && maxFramesPerCall > 0 && channels * maxFramesPerCall <= kMaxFadeSamples) {
        fFadeBuffer.assign(static_cast<size_t>(channels * maxFramesPerCall), 0.0f);
        fFadeChannels.resize(static_cast<size_t>(channels));
        for (int64_t c = 0; c < channels; ++c)
            fFadeChannels[static_cast<size_t>(c)] = fFadeBuffer.data() + c * maxFramesPerCall;
        fFadeBlock = maxFramesPerCall;
    } else {
        fFadeBuffer.clear();
        fFadeChannels.clear();
        fFadeBlock = 0;
    }
    fCurrentPlug.load()->prepare(numIn, numOut, sampleRate, maxFramesPerCall);
}

void cPlugWrapRebootProxy::updateTransport(float tempo, int timeSigNumerator, int timeSigDenominator,
                                           bool playing, double ppqPosition, bool jumped) {
    cAudioThreadLogMute noLog;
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
    cAudioThreadLogMute noLog;
    cCallScope call(fProcessesInFlight);
    PlugWrap::iPlug* plug = fCurrentPlug.load();
    // Read after the current plug: a call that sees a new instance also sees its fade.
    PlugWrap::iPlug* fading = fFadingPlug.load();
    if (fading == nullptr) {
        plug->process(numFrames, channels, numIn, numOut, eventCount, events);
        // Only calls that kept off the previous instance count towards releasing it.
        fProcessCalls.fetch_add(1);
    } else if (fading == plug) {
        // Read just before the swap: the fade begins with the next call.
        plug->process(numFrames, channels, numIn, numOut, eventCount, events);
    } else {
        processWithFade(plug, fading, numFrames, channels, numIn, numOut, eventCount, events);
    }
}

// Audio thread: the previous instance renders into the fade buffers from a copy of the input,
// the current one in place, and the output ramps from the one to the other.
void cPlugWrapRebootProxy::processWithFade(PlugWrap::iPlug* plug, PlugWrap::iPlug* fading, int numFrames,
                                           float** channels, int numIn, int numOut, int eventCount,
                                           const PlugWrap::cMidiEvent* events) {
    const int channelCount = std::max(numIn, numOut);
    if (numFrames <= 0 || channels == nullptr) {
        plug->process(numFrames, channels, numIn, numOut, eventCount, events);
        return;
    }
    if (numFrames > fFadeBlock || channelCount > static_cast<int>(fFadeChannels.size())) {
        // More than prepare made room for: the fade ends here.
        plug->process(numFrames, channels, numIn, numOut, eventCount, events);
        fFadingPlug.compare_exchange_strong(fading, nullptr);
        return;
    }
    for (int c = 0; c < channelCount; ++c)
        std::copy_n(channels[c], numFrames, fFadeChannels[static_cast<size_t>(c)]);
    // No new notes for the old instance: it only rings out.
    fading->process(numFrames, fFadeChannels.data(), numIn, numOut, 0, nullptr);
    plug->process(numFrames, channels, numIn, numOut, eventCount, events);

    const int32_t length = fFadeLength.load(std::memory_order_relaxed);
    const int32_t done = fFadeDone.load(std::memory_order_relaxed);
    const int ramp = std::max(0, std::min(numFrames, length - done));
    for (int c = 0; c < numOut; ++c) {
        float* out = channels[c];
        const float* old = fFadeChannels[static_cast<size_t>(c)];
        for (int i = 0; i < ramp; ++i) {
            const float in = static_cast<float>(done + i + 1) / static_cast<float>(length);
            out[i] = out[i] * in + old[i] * (1.0f - in);
        }
    }
    fFadeDone.store(done + numFrames, std::memory_order_relaxed);
    // The old instance's last call has returned: from here on nothing reaches it.
    if (done + numFrames >= length)
        fFadingPlug.compare_exchange_strong(fading, nullptr);
}

void cPlugWrapRebootProxy::getState(PlugWrap::tStateMap& state) {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->getState(state);
}

void cPlugWrapRebootProxy::setState(const PlugWrap::tStateMap& state) {
    cCallScope call(fActiveCalls);
    fCurrentPlug.load()->setState(state);
}

bool cPlugWrapRebootProxy::checkState(const PlugWrap::tStateMap& state, std::string& error) {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->checkState(state, error);
}

std::string cPlugWrapRebootProxy::getOpenProblem() {
    cCallScope call(fActiveCalls);
    return fCurrentPlug.load()->getOpenProblem();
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
    if (fActiveCalls.load() != 0 || fFadingPlug.load() != nullptr)
        return false;
    // A process call that returned since the last swap started after it, and the host does
    // not overlap process calls: any call still running is on the current instance.
    return fProcessCalls.load() > 0 || fProcessesInFlight.load() == 0;
}

// Ends a fade before the audio thread has finished it. Calls that begin afterwards keep off the
// previous instance; the count starts again so that one of them must return before it goes.
void cPlugWrapRebootProxy::dropFade() {
    if (fFadingPlug.exchange(nullptr) != nullptr)
        fProcessCalls.exchange(0);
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
        // A host that stopped calling process never finishes a fade.
        if (!ready && fProcessesInFlight.load() == 0) {
            dropFade();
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
        if (fPrepared && fFadeBlock > 0) {
            fFadeLength.store(fadeFrames(fKeptSampleRate));
            fFadeDone.store(0);
            fFadingPlug.store(fPreviousInstance.get());
        }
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
