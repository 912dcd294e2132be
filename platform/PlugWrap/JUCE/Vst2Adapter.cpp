#include "Vst2Adapter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "HostCallGate.h"
#include "JuceWrapFilter.h"
#include "LogUtils.h"
#include "UnplayedNotes.h"
#include "app/resources/ProductConstants.h"

namespace {

void copyText(const juce::String& from, char* to, int maxChars)
{
    if (!to)
        return;
    // Whole UTF-8 characters only, and always a terminating zero.
    from.substring(0, maxChars).copyToUTF8(to, static_cast<size_t>(maxChars) + 1);
}

// The product's texts, cut to the host's buffer in bytes (no character split).
bool copyProductText(const std::string& from, char* to)
{
    if (!to)
        return false;
    juce::String text = juce::String::fromUTF8(from.c_str());
    while (text.getNumBytesAsUTF8() > static_cast<size_t>(Vst2Adapter::kProductTextBytes - 1))
        text = text.dropLastCharacters(1);
    text.copyToUTF8(to, static_cast<size_t>(Vst2Adapter::kProductTextBytes));
    return true;
}

// The record's functions, each a host call counted in (see HostCallGate): refused once the
// process exits.
intptr_t gatedDispatch(VstEffectRecord* record, int32_t opcode, int32_t index, intptr_t value, void* pointer,
                       float opt)
{
    const HostCallGate::cCall call;
    return call ? AudioEffect::dispatchCallback(record, opcode, index, value, pointer, opt) : 0;
}

template <class Sample>
void silence(VstEffectRecord* record, Sample** outputs, int32_t frames)
{
    if (!record || !outputs || frames <= 0)
        return;
    for (int32_t c = 0; c < record->numOutputs; ++c)
        if (outputs[c])
            std::fill(outputs[c], outputs[c] + frames, Sample(0));
}

// A block that came back from the host's callback after exit stopped waiting ends silent.
void gatedProcessReplacing(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames)
{
    const HostCallGate::cCall call;
    if (call)
        AudioEffect::processReplacingCallback(record, inputs, outputs, frames);
    if (!call || hostcalls::closed())
        silence(record, outputs, frames);
}

void gatedProcessDoubleReplacing(VstEffectRecord* record, double** inputs, double** outputs, int32_t frames)
{
    const HostCallGate::cCall call;
    if (call)
        AudioEffect::processDoubleReplacingCallback(record, inputs, outputs, frames);
    if (!call || hostcalls::closed())
        silence(record, outputs, frames);
}

void gatedProcessAccumulating(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames)
{
    const HostCallGate::cCall call;
    if (call)
        AudioEffect::processCallback(record, inputs, outputs, frames);
}

void gatedSetParameter(VstEffectRecord* record, int32_t index, float value)
{
    const HostCallGate::cCall call;
    if (call)
        AudioEffect::setParameterCallback(record, index, value);
}

float gatedGetParameter(VstEffectRecord* record, int32_t index)
{
    const HostCallGate::cCall call;
    return call ? AudioEffect::getParameterCallback(record, index) : 0.0f;
}

}  // namespace

Vst2Adapter::Vst2Adapter(VstHostCallback host, std::unique_ptr<juce::AudioProcessor> processor)
    : AudioEffectX(host, processor ? std::max(0, processor->getNumPrograms()) : 0,
                   processor ? std::max(0, processor->getNumParameters()) : 0),
      fProcessor(std::move(processor))
{
    setUniqueID(kUniqueId);
    fRecord.version = kVersion;
    fRecord.dispatch = &gatedDispatch;
    fRecord.processReplacing = &gatedProcessReplacing;
    fRecord.processDoubleReplacing = &gatedProcessDoubleReplacing;
    fRecord.processAccumulating = &gatedProcessAccumulating;
    fRecord.setParameter = &gatedSetParameter;
    fRecord.getParameter = &gatedGetParameter;
    setNumInputs(std::max(0, fProcessor->getTotalNumInputChannels()));
    setNumOutputs(std::max(0, fProcessor->getTotalNumOutputChannels()));
    setReplacingFlag(true);
    setChunkFlag(true);
    setFlag100(fProcessor->acceptsMidi());  // an instrument
    setFlag200(!(fProcessor->getTailLengthSeconds() > 0.0));
    setInitialDelay(std::max(0, fProcessor->getLatencySamples()));
    setRecordFlag(kVstFlagHasEditor, fProcessor->hasEditor());
    fEditor = new Vst2Editor(*fProcessor, [this](int width, int height) { hostCall(15, width, height); });
    fPendingMidi.ensureSize(static_cast<size_t>(kMaxEvents) * 16);
    fSliceMidi.ensureSize(static_cast<size_t>(kMaxEvents) * 16);
    fProcessor->setPlayHead(this);
    fGesturesOnAudioThread = hostWantsGesturesOnAudioThread();
    fProcessor->addListener(this);
}

Vst2Adapter::~Vst2Adapter()
{
    // The window goes first, on the message thread, while the processor is still whole.
    delete fEditor;
    fEditor = nullptr;
    fProcessor->removeListener(this);
    fProcessor->setPlayHead(nullptr);
    if (fPrepared)
        fProcessor->releaseResources();
    fProcessor.reset();
}

VstEffectRecord* Vst2Adapter::create(VstHostCallback host)
{
    // A host that answers no version is not one to run in.
    if (!host)
        return nullptr;
    {
        const hostcalls::cOutInHost out;
        if (host(nullptr, 1, 0, 0, nullptr, 0.0f) == 0)
            return nullptr;
    }
    const HostCallGate::cCall call;
    if (!call)
        return nullptr;
    HostCallGate::holdExitForCalls(HostCallGate::eStage::kEntry);
    try {
        // The runtime is up before the processor exists and goes after it.
        cJuceRuntimeRef runtime;
        if (!runtime.held())
            return nullptr;
        HostCallGate::holdExitForCalls(HostCallGate::eStage::kRuntimeUp);
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_VST);
        std::unique_ptr<juce::AudioProcessor> processor(createPluginFilter());
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        if (!processor)
            return nullptr;
        // Exit began while the instance opened (which then stopped at its next stage): it is
        // left to the process's end, as an instance a quitting host still holds.
        if (HostCallGate::exiting()) {
            (void)processor.release();
            return nullptr;
        }
        auto* effect = new Vst2Adapter(host, std::move(processor));
        HostCallGate::holdExitForCalls(HostCallGate::eStage::kInstanceMade);
        return effect->getEffectRecord();
    } catch (const std::exception& e) {
        VEMORA_TRACE("VST2 entry: %s", e.what());
    } catch (...) {
        VEMORA_TRACE("VST2 entry: unknown exception");
    }
    return nullptr;
}

namespace {

// The editor opcodes (size, open, close, idle, keys, knob mode): their caller drives the editor.
bool isEditorOpcode(int32_t opcode)
{
    return (opcode >= 13 && opcode <= 15) || opcode == 19 || (opcode >= 59 && opcode <= 61);
}

// A gesture whose begin was dropped loses its end too: true (and the begin forgotten) for the
// end of one.
bool takeEndOfDroppedBegin(std::vector<int32_t>& droppedBegins, int32_t index)
{
    const auto dropped = std::find(droppedBegins.begin(), droppedBegins.end(), index);
    if (dropped == droppedBegins.end())
        return false;
    droppedBegins.erase(dropped);
    return true;
}

}  // namespace

intptr_t Vst2Adapter::dispatcher(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt)
{
    const std::thread::id self = std::this_thread::get_id();
    if (isEditorOpcode(opcode))
        fEditorThread.store(self);
    // Events come on the audio thread even from a host that drives everything from one.
    const bool deliver = opcode != 25 && self == fEditorThread.load();
    if (opcode == 1) {
        if (deliver)
            deliverHostCalls();  // the ends of gestures still waiting
        return AudioEffectX::dispatcher(opcode, index, value, pointer, opt);
    }
    const intptr_t result = AudioEffectX::dispatcher(opcode, index, value, pointer, opt);
    if (deliver)
        deliverHostCalls();
    return result;
}

// ---- host calls ----

void Vst2HostCallQueue::push(const sCall& call)
{
    std::lock_guard<std::mutex> lock(fMutex);
    const bool full = fCalls.size() >= kMaxCalls;
    switch (call.opcode) {
    case 0:
        if (full) {
            for (auto it = fCalls.rbegin(); it != fCalls.rend(); ++it)
                if (it->opcode == 0 && it->index == call.index) {
                    it->opt = call.opt;
                    return;
                }
            return;
        }
        break;
    case 43:
        if (full) {
            if (fDroppedBegins.size() < kMaxCalls)
                fDroppedBegins.push_back(call.index);
            return;
        }
        break;
    case 44:
        // An end always fits: its begin waits here or reached the host already.
        if (takeEndOfDroppedBegin(fDroppedBegins, call.index))
            return;
        break;
    case 15:
        // Only the latest size counts.
        for (sCall& c : fCalls)
            if (c.opcode == 15) {
                c.index = call.index;
                c.value = call.value;
                return;
            }
        break;
    default:
        // A notice waiting already covers this one.
        for (const sCall& c : fCalls)
            if (c.opcode == call.opcode && c.index == call.index && c.value == call.value)
                return;
        break;
    }
    fCalls.push_back(call);
}

void Vst2HostCallQueue::take(std::vector<sCall>& calls)
{
    std::lock_guard<std::mutex> lock(fMutex);
    calls.insert(calls.end(), fCalls.begin(), fCalls.end());
    fCalls.clear();
}

size_t Vst2HostCallQueue::size()
{
    std::lock_guard<std::mutex> lock(fMutex);
    return fCalls.size();
}

void Vst2GestureRing::write(const sCall& call)
{
    const size_t at = fWritten.load(std::memory_order_relaxed);
    fCalls[at % kCapacity] = call;
    fWritten.store(at + 1, std::memory_order_release);
}

void Vst2GestureRing::push(const sCall& call)
{
    const size_t room = kCapacity - (fWritten.load(std::memory_order_relaxed) - fRead.load(std::memory_order_acquire));
    switch (call.opcode) {
    case 43:
        if (room >= fOpen + 2) {
            write(call);
            ++fOpen;
        } else {
            fDroppedBegins.push_back(call.index);
        }
        return;
    case 44:
        if (takeEndOfDroppedBegin(fDroppedBegins, call.index))
            return;
        if (room > 0)
            write(call);
        if (fOpen > 0)
            --fOpen;
        return;
    default:
        if (room > fOpen)
            write(call);
        return;
    }
}

bool Vst2Adapter::hostWantsGesturesOnAudioThread()
{
    // Ardour (7.3) starts a touch with a per-thread tempo map: the thread it drives our editor
    // from has none (it crashes there), its process threads have one (time info needs it).
    char product[256] = {};
    callHost(33, 0, 0, product, 0.0f);
    product[sizeof(product) - 1] = 0;
    return std::strncmp(product, "Ardour", 6) == 0;
}

void Vst2Adapter::hostCall(int32_t opcode, int32_t index, intptr_t value, float opt)
{
    if (!JuceRuntime::isOwnMessageThread())
        callHost(opcode, index, value, nullptr, opt);
    else if (fGesturesOnAudioThread && (opcode == 0 || opcode == 43 || opcode == 44))
        fGestures.push({opcode, index, value, opt});
    else
        fHostCalls.push({opcode, index, value, opt});
}

void Vst2Adapter::deliverHostCalls()
{
    // A host that calls us back from a delivered call gets the rest from the outer delivery,
    // in order.
    if (fDelivering.exchange(true))
        return;
    fHostCalls.take(fDelivery);
    for (const Vst2HostCallQueue::sCall& c : fDelivery)
        callHost(c.opcode, c.index, c.value, nullptr, c.opt);
    fDelivery.clear();
    fDelivering.store(false);
}

// ---- editor ----

namespace {

constexpr int kDefaultMessageThreadWaitMs = 5000;
std::atomic<int> gMessageThreadWaitMs{kDefaultMessageThreadWaitMs};

// A call handed to the message thread. The host's thread waits for it to finish once it has
// started, but only so long for it to start: a message thread held up (a script that does not
// return, a loop stopped at exit) does not hold the host. A call given up on never runs.
class cMessageCall : public juce::MessageManager::MessageBase {
public:
    explicit cMessageCall(std::function<void()> function) : fFunction(std::move(function)) {}

    void messageCallback() override
    {
        int expected = kWaiting;
        if (!fState.compare_exchange_strong(expected, kRunning))
            return;
        fFunction();
        fState.store(kDone);
        fDone.signal();
    }

    // False when it did not start in time (it never will then).
    bool wait()
    {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (fState.load() == kDone)
                return true;
            const auto waited = std::chrono::steady_clock::now() - start;
            if (fState.load() == kWaiting && waited >= std::chrono::milliseconds(gMessageThreadWaitMs.load())) {
                int expected = kWaiting;
                if (fState.compare_exchange_strong(expected, kGivenUp))
                    return false;
            }
            fDone.wait(10.0);
        }
    }

    void giveUp()
    {
        int expected = kWaiting;
        fState.compare_exchange_strong(expected, kGivenUp);
    }

private:
    enum { kWaiting, kRunning, kDone, kGivenUp };
    std::function<void()> fFunction;
    std::atomic<int> fState{kWaiting};
    juce::WaitableEvent fDone;
};

// Runs f on the message thread and waits for it (at once when already there). False when the
// message thread did not take it up in time: f did not run and never will.
bool onMessageThread(std::function<void()> f)
{
    juce::MessageManager* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr || manager->isThisTheMessageThread()) {
        f();
        return true;
    }
    juce::MessageManager::MessageBase::Ptr call = new cMessageCall(std::move(f));
    auto* waiting = static_cast<cMessageCall*>(call.get());
    // A host closing instances after the process began to exit: no loop takes the call up.
    if (JuceRuntime::ownLoopStoppedAtExit() || !call->post()) {
        waiting->giveUp();
        return false;
    }
    if (waiting->wait())
        return true;
    VEMORA_TRACE("Vst2Editor: the message thread did not take up an editor call in time");
    return false;
}

}  // namespace

void Vst2Editor::setMessageThreadWaitForTesting(int milliseconds)
{
    gMessageThreadWaitMs.store(milliseconds < 0 ? kDefaultMessageThreadWaitMs : milliseconds);
}

// Tells the host of every new size of the editor (a script that zooms, a new window size).
class Vst2Editor::cSizeWatch : public juce::ComponentListener {
public:
    explicit cSizeWatch(Vst2Editor& owner) : fOwner(owner) {}
    void componentMovedOrResized(juce::Component& component, bool, bool wasResized) override
    {
        if (wasResized && fOwner.fOnResized)
            fOwner.fOnResized(component.getWidth(), component.getHeight());
    }

private:
    Vst2Editor& fOwner;
};

Vst2Editor::Vst2Editor(juce::AudioProcessor& processor, std::function<void(int, int)> onResized)
    : fProcessor(processor), fOnResized(std::move(onResized)), fSizeWatch(std::make_unique<cSizeWatch>(*this))
{
}

Vst2Editor::~Vst2Editor()
{
    close();
    // Not closed (the message thread never took the call up): a window left to the process
    // rather than one destroyed off its thread.
    if (fEditor)
        (void)fEditor.release();
}

bool Vst2Editor::getRect(void** rect)
{
    if (!rect)
        return false;
    int width = 0, height = 0;
    const bool answered = onMessageThread([&] {
        if (fEditor) {
            width = fEditor->getWidth();
            height = fEditor->getHeight();
        } else if (auto* filter = dynamic_cast<JuceWrapFilter*>(&fProcessor)) {
            // Not open yet: the size it will open at.
            if (cPlugWrapRebootProxy* proxy = filter->getProxy()) {
                const float zoom = proxy->getZoom();
                const float z = zoom > 0.0f && zoom <= 8.0f ? zoom : 1.0f;
                width = static_cast<int>(static_cast<float>(std::clamp(proxy->getWidth(), 0, 16384)) * z);
                height = static_cast<int>(static_cast<float>(std::clamp(proxy->getHeight(), 0, 16384)) * z);
            }
        }
    });
    // Without an answer the last size stands.
    if (answered) {
        fRect = VstEditorRect{};
        fRect.right = static_cast<int16_t>(std::clamp(width, 0, 32767));
        fRect.bottom = static_cast<int16_t>(std::clamp(height, 0, 32767));
    }
    *reinterpret_cast<VstEditorRect**>(rect) = &fRect;
    return true;
}

bool Vst2Editor::open(void* parentWindow)
{
    if (!parentWindow)
        return false;
    bool opened = false;
    onMessageThread([&] {
        // With no screen to show it on there is nothing to attach to.
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            return;
        try {
            // A second open replaces the first window: the host holds one editor.
            closeOnMessageThread();
            fEditor.reset(fProcessor.createEditorIfNeeded());
            if (!fEditor)
                return;
            fEditor->setTopLeftPosition(0, 0);
            fEditor->addComponentListener(fSizeWatch.get());
            fEditor->addToDesktop(0, parentWindow);
            fEditor->setVisible(true);
            opened = fEditor->getPeer() != nullptr;
            if (!opened)
                closeOnMessageThread();
        } catch (const std::exception& e) {
            VEMORA_TRACE("Vst2Editor::open: %s", e.what());
            closeOnMessageThread();
        } catch (...) {
            VEMORA_TRACE("Vst2Editor::open: unknown exception");
            closeOnMessageThread();
        }
    });
    return opened;
}

void Vst2Editor::close()
{
    onMessageThread([this] { closeOnMessageThread(); });
}

void Vst2Editor::closeOnMessageThread()
{
    if (!fEditor)
        return;
    fEditor->removeComponentListener(fSizeWatch.get());
    fEditor->setVisible(false);
    fEditor->removeFromDesktop();
    fEditor.reset();
}

bool Vst2Editor::isOpen()
{
    bool open = false;
    onMessageThread([&] { open = fEditor != nullptr; });
    return open;
}

// ---- audio ----

void Vst2Adapter::setSampleRate(float rate)
{
    if (std::isfinite(rate) && rate >= 1000.0f && rate <= 1.0e6f)
        AudioEffectX::setSampleRate(rate);
}

void Vst2Adapter::setBlockSize(int32_t frames)
{
    if (frames >= 1 && frames <= kMaxBlock)
        AudioEffectX::setBlockSize(frames);
}

void Vst2Adapter::resume()
{
    const double rate = fSampleRate;
    const int block = std::clamp(static_cast<int>(fBlockSize), 1, kMaxBlock);
    fPrepared = false;
    fProcessor->setRateAndBufferSizeDetails(rate, block);
    fProcessor->prepareToPlay(rate, block);
    const size_t channels = static_cast<size_t>(std::max(fRecord.numInputs, fRecord.numOutputs));
    fScratch.assign(channels, std::vector<float>(static_cast<size_t>(block), 0.0f));
    fChannelPointers.assign(channels, nullptr);
    fMaxFrames = block;
    fPendingMidi.clear();
    fPendingCount = 0;
    syncLatency();
    fPrepared = true;
    AudioEffectX::resume();
}

void Vst2Adapter::suspend()
{
    if (!fPrepared)
        return;
    fPrepared = false;
    fProcessor->releaseResources();
}

int32_t Vst2Adapter::processEvents(void* events)
{
    const auto* list = static_cast<const VstEventList*>(events);
    if (!list || list->count <= 0)
        return 1;
    // Room for the events the processor takes in one block; more are dropped (no allocation
    // on the audio thread).
    const int count = std::min<int>(list->count, kMaxEvents);
    // The host allocates the list with room for `count` entries beyond the declared two.
    const VstEvent* const* entries = list->events;
    for (int i = 0; i < count && fPendingCount < kMaxEvents; ++i) {
        const VstEvent* event = entries[i];
        if (!event || event->type != kVstEventMidi)
            continue;  // system-exclusive and other kinds are not played
        const auto* midi = reinterpret_cast<const VstMidiEvent*>(event);
        const uint8_t status = midi->midiData[0];
        int bytes = 3;
        if (status >= 0x80) {
            const uint8_t kind = status & 0xF0;
            if (kind == 0xC0 || kind == 0xD0)
                bytes = 2;
            else if (kind == 0xF0)
                bytes = (status == 0xF1 || status == 0xF3) ? 2 : (status == 0xF2 ? 3 : 1);
        }
        // The offset is kept as given: it is clamped into the block when the block comes.
        const int frame = static_cast<int>(std::clamp<int32_t>(midi->deltaFrames, -1, kMaxBlock + 1));
        fPendingMidi.addEvent(midi->midiData, bytes, frame);
        ++fPendingCount;
    }
    return 1;
}

void Vst2Adapter::processReplacing(float** inputs, float** outputs, int32_t frames)
{
    if (fGesturesOnAudioThread)
        fGestures.drain([this](const Vst2GestureRing::sCall& c) { callHost(c.opcode, c.index, c.value, nullptr, c.opt); });
    if (frames <= 0 || !outputs)
        return;
    const int numIn = fRecord.numInputs;
    const int numOut = fRecord.numOutputs;
    if (!fPrepared || fMaxFrames <= 0) {
        for (int c = 0; c < numOut; ++c)
            if (outputs[c])
                std::fill(outputs[c], outputs[c] + frames, 0.0f);
        fPendingMidi.clear();
        fPendingCount = 0;
        return;
    }
    // A host that renders to a file says so: sample data is then waited for, never dropped.
    fProcessor->setNonRealtime(getCurrentProcessLevel() == kOfflineProcessLevel);
    const int channels = static_cast<int>(fScratch.size());
    // Without inputs the processor can write straight into the host's outputs when every one
    // is there; otherwise it works in our own channels and they are copied out.
    bool direct = numIn == 0 && channels == numOut;
    for (int c = 0; c < numOut && direct; ++c)
        direct = outputs[c] != nullptr;
    // More frames than announced: slices of the announced size, each with its own events.
    for (int start = 0; start < frames; start += fMaxFrames) {
        const int n = std::min(fMaxFrames, frames - start);
        for (int c = 0; c < channels; ++c) {
            float* channel = direct ? outputs[c] + start : fScratch[static_cast<size_t>(c)].data();
            fChannelPointers[static_cast<size_t>(c)] = channel;
            const float* in = (c < numIn && inputs && inputs[c]) ? inputs[c] + start : nullptr;
            if (in)
                std::memmove(channel, in, sizeof(float) * static_cast<size_t>(n));
            else
                std::fill(channel, channel + n, 0.0f);
        }
        fSliceMidi.clear();
        for (const juce::MidiMessageMetadata event : fPendingMidi) {
            const int at = std::clamp(event.samplePosition, 0, frames - 1);
            if (at >= start && at < start + n)
                fSliceMidi.addEvent(event.data, event.numBytes, at - start);
        }
        fBuffer.setDataToReferTo(fChannelPointers.data(), channels, n);
        fSliceOffset = start;
        if (fBypassed)
            fProcessor->processBlockBypassed(fBuffer, fSliceMidi);
        else
            fProcessor->processBlock(fBuffer, fSliceMidi);
        if (!direct)
            for (int c = 0; c < numOut && c < channels; ++c)
                if (outputs[c])
                    std::memcpy(outputs[c] + start, fChannelPointers[static_cast<size_t>(c)],
                                sizeof(float) * static_cast<size_t>(n));
    }
    fSliceOffset = 0;
    fPendingMidi.clear();
    fPendingCount = 0;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> Vst2Adapter::getPosition() const
{
    const int32_t wanted = kVstTimePpqValid | kVstTimeTempoValid | kVstTimeBarsValid | kVstTimeCyclePosValid |
                           kVstTimeSigValid | kVstTimeNanosValid;
    const auto* info = reinterpret_cast<const VstTimeInfo*>(
        const_cast<Vst2Adapter*>(this)->getTimeInfo(wanted));
    if (!info)
        return {};
    PositionInfo position;
    const double rate = info->sampleRate > 0.0 ? info->sampleRate : static_cast<double>(fSampleRate);
    const double samples = info->samplePos + static_cast<double>(fSliceOffset);
    position.setTimeInSamples(static_cast<int64_t>(samples));
    position.setTimeInSeconds(rate > 0.0 ? samples / rate : 0.0);
    const bool tempoValid = (info->flags & kVstTimeTempoValid) && info->tempo > 0.0;
    if (tempoValid)
        position.setBpm(info->tempo);
    if ((info->flags & kVstTimeSigValid) && info->timeSigNumerator > 0 && info->timeSigDenominator > 0)
        position.setTimeSignature(juce::AudioPlayHead::TimeSignature{info->timeSigNumerator, info->timeSigDenominator});
    if (info->flags & kVstTimePpqValid) {
        double ppq = info->ppqPos;
        if (fSliceOffset > 0 && tempoValid && rate > 0.0)
            ppq += static_cast<double>(fSliceOffset) / rate * info->tempo / 60.0;
        position.setPpqPosition(ppq);
    }
    if (info->flags & kVstTimeBarsValid)
        position.setPpqPositionOfLastBarStart(info->barStartPos);
    if (info->flags & kVstTimeCyclePosValid)
        position.setLoopPoints(juce::AudioPlayHead::LoopPoints{info->cycleStartPos, info->cycleEndPos});
    if (info->flags & kVstTimeNanosValid)
        position.setHostTimeNs(static_cast<uint64_t>(std::max(0.0, info->nanoSeconds)));
    position.setIsPlaying((info->flags & kVstTimePlaying) != 0);
    position.setIsRecording((info->flags & kVstTimeRecording) != 0);
    position.setIsLooping((info->flags & kVstTimeCycleActive) != 0);
    return position;
}

int32_t Vst2Adapter::getTailSize()
{
    const double seconds = fProcessor->getTailLengthSeconds();
    if (!(seconds > 0.0))
        return 0;
    return static_cast<int32_t>(std::min(1.0e9, seconds * fSampleRate));
}

// ---- parameters ----

bool Vst2Adapter::validParameter(int32_t index) const
{
    return index >= 0 && index < fNumParameters;
}

void Vst2Adapter::setParameter(int32_t index, float value)
{
    if (validParameter(index) && std::isfinite(value))
        fProcessor->setParameter(index, std::clamp(value, 0.0f, 1.0f));
}

float Vst2Adapter::getParameter(int32_t index)
{
    return validParameter(index) ? fProcessor->getParameter(index) : 0.0f;
}

void Vst2Adapter::getParameterLabel(int32_t index, char* label)
{
    copyText(validParameter(index) ? fProcessor->getParameterLabel(index) : juce::String(), label, kTextChars);
}

void Vst2Adapter::getParameterDisplay(int32_t index, char* text)
{
    copyText(validParameter(index) ? fProcessor->getParameterText(index) : juce::String(), text, kTextChars);
}

void Vst2Adapter::getParameterName(int32_t index, char* text)
{
    copyText(validParameter(index) ? fProcessor->getParameterName(index) : juce::String(), text, kNameChars);
}

bool Vst2Adapter::canParameterBeAutomated(int32_t index)
{
    return validParameter(index) && fProcessor->isParameterAutomatable(index);
}

void Vst2Adapter::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value)
{
    // The processor holds the value already: only the host hears of it.
    if (validParameter(index))
        hostCall(0, index, 0, value);
}

void Vst2Adapter::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index)
{
    if (validParameter(index))
        hostCall(43, index);
}

void Vst2Adapter::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index)
{
    if (validParameter(index))
        hostCall(44, index);
}

void Vst2Adapter::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&)
{
    // Whatever changed, the host re-reads the delay, the i/o and the display.
    syncLatency();
    hostCall(13);
    hostCall(42);
}

void Vst2Adapter::syncLatency()
{
    setInitialDelay(std::max(0, fProcessor->getLatencySamples()));
}

// ---- state ----

int32_t Vst2Adapter::getChunk(void** data, bool)
{
    if (!data)
        return 0;
    fChunk.reset();
    fProcessor->getStateInformation(fChunk);
    if (fChunk.getSize() == 0 || fChunk.getSize() > static_cast<size_t>(kMaxChunkBytes)) {
        *data = nullptr;
        return 0;
    }
    *data = fChunk.getData();
    return static_cast<int32_t>(fChunk.getSize());
}

int32_t Vst2Adapter::setChunk(void* data, intptr_t byteSize, bool)
{
    if (!data || byteSize <= 0 || byteSize > kMaxChunkBytes)
        return 0;
    // Our processor only traces a blob it cannot read and keeps its state: the host must hear
    // of the refusal (a project that did not load), so the blob is checked here first.
    if (auto* filter = dynamic_cast<JuceWrapFilter*>(fProcessor.get())) {
        std::string error;
        if (!filter->acceptsState(data, static_cast<size_t>(byteSize), error)) {
            VEMORA_TRACE("VST2 state chunk refused: %s", error.c_str());
            return 0;
        }
    }
    fProcessor->setStateInformation(data, static_cast<int>(byteSize));
    return 1;
}

// ---- pins, names, abilities ----

bool Vst2Adapter::getInputProperties(int32_t index, void* properties)
{
    if (!properties || index < 0 || index >= fRecord.numInputs)
        return false;
    auto* pin = static_cast<VstPinProperties*>(properties);
    std::memset(pin, 0, sizeof(*pin));
    copyText(fProcessor->getInputChannelName(index), pin->label, sizeof(pin->label) - 1);
    copyText(fProcessor->getInputChannelName(index), pin->shortLabel, sizeof(pin->shortLabel) - 1);
    pin->flags = kVstPinActive | (fProcessor->isInputChannelStereoPair(index) ? kVstPinStereo : 0);
    return true;
}

bool Vst2Adapter::getOutputProperties(int32_t index, void* properties)
{
    if (!properties || index < 0 || index >= fRecord.numOutputs)
        return false;
    auto* pin = static_cast<VstPinProperties*>(properties);
    std::memset(pin, 0, sizeof(*pin));
    copyText(fProcessor->getOutputChannelName(index), pin->label, sizeof(pin->label) - 1);
    copyText(fProcessor->getOutputChannelName(index), pin->shortLabel, sizeof(pin->shortLabel) - 1);
    pin->flags = kVstPinActive | (fProcessor->isOutputChannelStereoPair(index) ? kVstPinStereo : 0);
    return true;
}

bool Vst2Adapter::onOpcode44(bool bypass)
{
    fBypassed = bypass;
    return true;
}

bool Vst2Adapter::getEffectName(char* text)
{
    return copyProductText(getPluginName(), text);
}

bool Vst2Adapter::getMakerName(char* text)
{
    return copyProductText(getManufacturerName(), text);
}

bool Vst2Adapter::getProductName(char* text)
{
    return copyProductText(getPluginName(), text);
}

bool Vst2Adapter::setChannelLayouts(VstChannelLayout* inputs, VstChannelLayout* outputs)
{
    // No inputs, and the full set of outputs or the stereo mix alone.
    if (!inputs || !outputs || inputs->channelCount != 0)
        return false;
    const int32_t wanted = outputs->channelCount;
    if (wanted != 18 && wanted != 2)
        return false;
    if (wanted == fRecord.numOutputs)
        return true;
    // The buffers are sized at resume: a change waits for the host to suspend first.
    if (fPrepared)
        return false;
    fProcessor->setPlayConfigDetails(0, wanted, fSampleRate, static_cast<int>(fBlockSize));
    setNumOutputs(wanted);
    return true;
}

intptr_t Vst2Adapter::onOpcode50(int32_t index, intptr_t value, void* pointer, float opt)
{
    if (index == Block::kUnplayedNotesQuery && pointer && value > 0)
        return Block::writeUnplayedNotes(static_cast<char*>(pointer), static_cast<size_t>(value)) ? 1 : 0;
    auto* filter = dynamic_cast<JuceWrapFilter*>(fProcessor.get());
    if (index != kOpenProblemQuery || !pointer || value < 1 || !filter || !filter->getProxy())
        return AudioEffectX::onOpcode50(index, value, pointer, opt);
    const std::string problem = filter->getProxy()->getOpenProblem();
    if (problem.empty())
        return 0;
    const size_t n = std::min(problem.size(), static_cast<size_t>(value) - 1);
    std::memcpy(pointer, problem.data(), n);
    static_cast<char*>(pointer)[n] = 0;
    return 1;
}

int32_t Vst2Adapter::canDo(const char* text)
{
    if (!text)
        return 0;
    static const char* const kYes[] = {"receiveVstEvents", "receiveVstMidiEvent", "receiveVstTimeInfo", "bypass"};
    for (const char* yes : kYes)
        if (std::strncmp(text, yes, 64) == 0)
            return 1;
    return 0;
}
