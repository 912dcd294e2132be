/*
 * Presents a PlugWrap product to a JUCE host as an audio processor, and presents that host to the
 * product through PlugWrap::iHost. Host calls go through the proxy, with a neutral answer where
 * there is none. prepareToPlay must run first for audio: it sizes the delay lines that
 * processBlock feeds and processBlockBypassed plays, so the dry signal keeps the reported latency.
 * Before rendering, processBlock turns the play head into transport updates and the MIDI buffer
 * into product events. Registered idle ticks drive the proxy and let an open window follow its
 * size.
 */
#include "JuceWrapFilter.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "AEWavSample.h"
#include "Alert.h"
#include "IdleHandler.h"
#include "JuceWrapEditor.h"
#include "LogUtils.h"
#include "platform/PlugWrap/StateBlob.h"

namespace {

// A verbose-only scope titled "JuceWrapFilter::<name>".
#define FILTER_TRACE_SCOPE(name)                  \
    cTraceScope traceScope(::isTraceEnabled());   \
    traceScope.enter("JuceWrapFilter::%s", name)

// At 120 bpm this is about 7.8 ms, or 375 frames at 48 kHz. It absorbs the rounding between the
// position predicted for a buffer and the one the host reports, so that steady playback is not
// taken for a jump.
constexpr double kMaxTransportStep = 1.0 / 64.0;  // beats a playing host may drift per buffer

}  // namespace

// ---- transport cache ----

bool sTransportCache::sameAs(const sTransportCache& o) const {
    // Comparison is exact, without a tolerance: this only filters out repeated positions, as from
    // a stopped host, while the judgement of what counts as a jump belongs to updateTransport.
    // timeInSeconds and ppqPositionOfLastBarStart are left out on purpose.
    return bpm == o.bpm && timeSigNumerator == o.timeSigNumerator && timeSigDenominator == o.timeSigDenominator &&
           timeInSamples == o.timeInSamples && editOriginTime == o.editOriginTime && ppqPosition == o.ppqPosition &&
           frameRate == o.frameRate && isPlaying == o.isPlaying && isRecording == o.isRecording &&
           ppqLoopStart == o.ppqLoopStart && ppqLoopEnd == o.ppqLoopEnd && isLooping == o.isLooping;
}

sTransportCache sTransportCache::fromPosition(const juce::AudioPlayHead::PositionInfo& position) {
    // What the host leaves out takes the values of a reset cache.
    sTransportCache c;
    c.bpm = position.getBpm().orFallback(120.0);
    // Numerator and denominator arrive together or not at all, so a host without a time signature
    // leaves both at the cache's defaults. The loop points below work the same way.
    if (const auto sig = position.getTimeSignature()) {
        c.timeSigNumerator = sig->numerator;
        c.timeSigDenominator = sig->denominator;
    }
    c.timeInSamples = position.getTimeInSamples().orFallback(0);
    c.timeInSeconds = position.getTimeInSeconds().orFallback(0.0);
    c.editOriginTime = position.getEditOriginTime().orFallback(0.0);
    c.ppqPosition = position.getPpqPosition().orFallback(0.0);
    c.ppqPositionOfLastBarStart = position.getPpqPositionOfLastBarStart().orFallback(0.0);
    if (const auto rate = position.getFrameRate())
        c.frameRate = static_cast<int>(rate->getType());
    c.isPlaying = position.getIsPlaying();
    c.isRecording = position.getIsRecording();
    if (const auto loop = position.getLoopPoints()) {
        c.ppqLoopStart = loop->ppqStart;
        c.ppqLoopEnd = loop->ppqEnd;
    }
    c.isLooping = position.getIsLooping();
    return c;
}

// ---- MIDI ----

int convertHostMidi(const juce::MidiBuffer& midi, int numFrames, uint8_t& runningStatus,
                    PlugWrap::cMidiEvent* events, int capacity) {
    // Returns the number of events written, never more than capacity; messages left when the array
    // is full are dropped. runningStatus belongs to the caller, so a status can carry over from
    // one block to the next.
    int count = 0;
    // Event times are held within 0 to numFrames - 1, so an event the host stamps at or past the
    // block's end still plays in this block: in 512 frames, position 600 becomes 511.
    const int lastFrame = std::max(0, numFrames - 1);
    for (const juce::MidiMessageMetadata message : midi) {
        if (count >= capacity)
            break;
        if (message.numBytes <= 0 || message.data == nullptr)
            continue;
        const uint8_t* bytes = message.data;
        int next = 0;
        const uint8_t first = bytes[0];
        if (first >= 0xF0) {
            // System messages are not passed on; real-time bytes keep the running status.
            if (first < 0xF8)
                runningStatus = 0;
            continue;
        }
        // A message that opens with a byte below 0x80 has no status of its own and takes the
        // remembered one, with its data starting at byte 0. After 90 3C 64, the bytes 3E 64 give
        // status 0x90, data1 0x3E and data2 0x64. A status byte that comes alone is remembered but
        // makes no event.
        if (first >= 0x80) {
            runningStatus = first;
            next = 1;
            if (message.numBytes < 2)
                continue;
        }
        PlugWrap::cMidiEvent& e = events[count++];
        e.time = std::min(std::max(message.samplePosition, 0), lastFrame);
        e.status = runningStatus;
        // Data bytes are 7 bits: a stray high bit would index past the product's note tables.
        e.data1 = static_cast<uint8_t>(bytes[next] & 0x7F);
        // Messages with a single data byte, such as program change, get 0 here.
        e.data2 = next + 1 < message.numBytes ? static_cast<uint8_t>(bytes[next + 1] & 0x7F) : 0;
        e.spare = 0;
        // MIDI lets a note-on with velocity 0 mean note-off. Rewriting it here, with the channel
        // kept, spares the product the special case: 91 3C 00 becomes 81 3C 00.
        if ((e.status & 0xF0) == 0x90 && e.data2 == 0)
            e.status = static_cast<uint8_t>(0x80 | (e.status & 0x0F));
    }
    return count;
}

// ---- construction ----

JuceWrapFilter::JuceWrapFilter(cPlugWrapRebootProxy::tInstanceFactory factory)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)) {
    cTraceScope scope(true);
    scope.enter("JuceWrapFilter::JuceWrapFilter");
    // The runtime's math functions here have no FMA switch to turn off.
    proxy = std::make_unique<cPlugWrapRebootProxy>(this, std::move(factory));
    // Until a host adapter configures it, the processor has the product's channels.
    setPlayConfigDetails(std::max(0, proxy->getNumInChannels()), std::max(0, proxy->getNumOutChannels()), sampleRate,
                         512);
    // A first latency for hosts that ask before prepareToPlay; it is worked out again there for
    // the real sample rate. Negative answers count as 0.
    setLatencySamples(std::max(0, proxy->getLatencySamples(static_cast<float>(sampleRate))));
    // The rate is in ticks per second and the idler takes milliseconds, so 25 becomes 40 ms. A
    // rate of 0 or less passes 0 instead of dividing by it.
    const float rate = proxy->getIdleRate();
    registerIdler(this, rate > 0.0f ? 1000.0 / rate : 0.0);
    registered = true;
}

JuceWrapFilter::~JuceWrapFilter() {
    cTraceScope scope(true);
    scope.enter("JuceWrapFilter::~JuceWrapFilter");
    // Unregistering comes before the proxy goes, so that no idle tick is delivered to a filter
    // already being taken apart.
    if (registered)
        unregisterIdler(this);
    proxy.reset();
    inputDelayLines.clear();
}

juce::AudioProcessor* createJuceWrapFilter(cPlugWrapRebootProxy::tInstanceFactory factory) {
    // No exception may leave through the host's factory call. Whatever the constructor throws
    // becomes an alert and a null processor. bad_alloc is caught first because it derives from
    // std::exception, and it selects the other form of the error text.
    try {
        return new JuceWrapFilter(std::move(factory));
    } catch (const std::bad_alloc& e) {
        alert(getFatalErrorText(true) + "createPluginFilter exception: " + e.what());
    } catch (const std::exception& e) {
        alert(getFatalErrorText(false) + "createPluginFilter exception: " + e.what());
    } catch (...) {
        alert(getFatalErrorText(false) + "createPluginFilterunknown exception");
    }
    return nullptr;
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return createJuceWrapFilter(nullptr); }

// ---- forwarding ----

const juce::String JuceWrapFilter::getName() const {
    FILTER_TRACE_SCOPE("getName");
    return proxy ? juce::String::fromUTF8(proxy->getName().c_str()) : juce::String();
}

const juce::String JuceWrapFilter::getInputChannelName(int channelIndex) const {
    FILTER_TRACE_SCOPE("getInputChannelName");
    return proxy ? juce::String::fromUTF8(proxy->getInChannelName(channelIndex).c_str()) : juce::String("unnamed");
}

const juce::String JuceWrapFilter::getOutputChannelName(int channelIndex) const {
    FILTER_TRACE_SCOPE("getOutputChannelName");
    return proxy ? juce::String::fromUTF8(proxy->getOutChannelName(channelIndex).c_str()) : juce::String("unnamed");
}

bool JuceWrapFilter::isStereoPair(int index, bool input) const {
    if (!proxy)
        return false;
    const int productChannels = input ? proxy->getNumInChannels() : proxy->getNumOutChannels();
    // A product with exactly two channels is one pair, whatever the index and the names.
    if (productChannels == 2)
        return true;
    const int channels = input ? getTotalNumInputChannels() : getTotalNumOutputChannels();
    if (index < 0 || index >= channels)
        return false;
    auto name = [&](int c) { return input ? proxy->getInChannelName(c) : proxy->getOutChannelName(c); };
    const std::string own = name(index);
    // With other channel counts a pair shows in the names: a channel belongs to one when its left
    // or right neighbour has the same name. For A, A, B, C the first two indices give true and the
    // last two false. The bounds tests keep the neighbour lookups inside the channel range.
    return (index > 0 && name(index - 1) == own) || (index + 1 < channels && name(index + 1) == own);
}

bool JuceWrapFilter::isInputChannelStereoPair(int index) const {
    FILTER_TRACE_SCOPE("isInputChannelStereoPair");
    return isStereoPair(index, true);
}

bool JuceWrapFilter::isOutputChannelStereoPair(int index) const {
    FILTER_TRACE_SCOPE("isOutputChannelStereoPair");
    return isStereoPair(index, false);
}

double JuceWrapFilter::getTailLengthSeconds() const { return 30.0; }

bool JuceWrapFilter::acceptsMidi() const {
    FILTER_TRACE_SCOPE("acceptsMidi");
    return true;
}

bool JuceWrapFilter::producesMidi() const {
    FILTER_TRACE_SCOPE("producesMidi");
    return true;
}

juce::AudioProcessorEditor* JuceWrapFilter::createEditor() {
    cTraceScope scope(true);
    scope.enter("JuceWrapFilter::createEditor");
    if (!proxy || !proxy->hasEditor())
        return nullptr;
    // The pointer is kept for idle() only and does not own the editor: in JUCE the caller of
    // createEditor deletes it. editorDeleted must therefore be called before the editor is gone,
    // or idle() would use a dead window.
    currentEditor = new JuceWrapEditorComponent(*this);
    return currentEditor;
}

void JuceWrapFilter::editorDeleted(JuceWrapEditorComponent* editor) {
    // Only the current editor clears the pointer, so a late report about an older window leaves a
    // newer one in place.
    if (currentEditor == editor)
        currentEditor = nullptr;
}

bool JuceWrapFilter::hasEditor() const {
    FILTER_TRACE_SCOPE("hasEditor");
    return proxy ? proxy->hasEditor() : false;
}

int JuceWrapFilter::getNumParameters() {
    FILTER_TRACE_SCOPE("getNumParameters");
    return proxy ? proxy->getParamCount() : 0;
}

const juce::String JuceWrapFilter::getParameterName(int parameterIndex) {
    FILTER_TRACE_SCOPE("getParameterName");
    return juce::String::fromUTF8(getParameterNameC(parameterIndex));
}

const char* JuceWrapFilter::getParameterNameC(int parameterIndex) {
    FILTER_TRACE_SCOPE("getParameterNameC");
    if (!proxy)
        return "unnamed";
    const char* name = proxy->getParamName(parameterIndex);
    return name ? name : "";
}

// Hosts get and set parameters on the audio thread: no trace scope (it writes the log).
float JuceWrapFilter::getParameter(int parameterIndex) {
    return proxy ? proxy->getParam(parameterIndex) : 0.0f;
}

juce::String JuceWrapFilter::getParameterTextByValue(int parameterIndex, float value) {
    FILTER_TRACE_SCOPE("getParameterTextByValue");
    return proxy ? juce::String::fromUTF8(proxy->getParamAsText(parameterIndex, value).c_str()) : juce::String();
}

const juce::String JuceWrapFilter::getParameterText(int parameterIndex) {
    return getParameterTextByValue(parameterIndex, getParameter(parameterIndex));
}

int JuceWrapFilter::getParameterNumSteps(int parameterIndex) {
    FILTER_TRACE_SCOPE("getParameterNumSteps");
    return proxy ? proxy->getParamNumSteps(parameterIndex) : PlugWrap::kContinuousParamSteps;
}

float JuceWrapFilter::getParameterDefaultValue(int parameterIndex) {
    FILTER_TRACE_SCOPE("getParameterDefaultValue");
    return proxy ? proxy->getParamDefault(parameterIndex) : 0.0f;
}

void JuceWrapFilter::setParameter(int parameterIndex, float newValue) {
    if (proxy)
        proxy->setParam(parameterIndex, newValue);
}

void JuceWrapFilter::releaseResources() {
    FILTER_TRACE_SCOPE("releaseResources");
    // The delay lines stay allocated; the next prepareToPlay sizes them again.
    if (proxy)
        proxy->stopTransport();
}

// ---- audio ----

void JuceWrapFilter::prepareToPlay(double newSampleRate, int maximumExpectedSamplesPerBlock) {
    cTraceScope scope(true);
    scope.enter("JuceWrapFilter::prepareToPlay");
    if (!proxy)
        return;
    // Stored first because updateTransport uses it to predict the position at the next buffer.
    sampleRate = newSampleRate;
    const int numIn = std::max(0, getTotalNumInputChannels());
    proxy->prepare(numIn, getTotalNumOutputChannels(), static_cast<float>(sampleRate), maximumExpectedSamplesPerBlock);
    const int latency = std::max(0, proxy->getLatencySamples(static_cast<float>(sampleRate)));
    setLatencySamples(latency);
    // One line per input, as long as the latency just reported, so bypassed audio comes out as
    // late as the host expects from the processed signal. Sizing happens here to keep it out of
    // the audio callbacks.
    inputDelayLines.resize(static_cast<size_t>(numIn));
    for (cFixedDelayLineBase<float>& line : inputDelayLines) {
        line.setCapacity(latency);
        line.setLength(latency);
    }
    // A status remembered from before the restart must not be applied to the first data bytes of
    // the new stream.
    runningStatus = 0;
}

// Tells the product about the transport only when something changed. While the host plays, the
// cache holds the position expected at the next buffer rather than the last one reported, and the
// jump test relies on that.
void JuceWrapFilter::updateTransport(int numFrames) {
    juce::AudioPlayHead* head = getPlayHead();
    const juce::Optional<juce::AudioPlayHead::PositionInfo> position =
        head ? head->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    // Without a position the cache is reset and the product is not called. If the host later
    // reports that it is playing, the cache says stopped, so that update counts as a jump.
    if (!position) {
        transportCache = sTransportCache();
        return;
    }
    const sTransportCache now = sTransportCache::fromPosition(*position);
    // A change of only these two never counts.
    transportCache.timeInSeconds = now.timeInSeconds;
    transportCache.ppqPositionOfLastBarStart = now.ppqPositionOfLastBarStart;
    if (now.sameAs(transportCache))
        return;
    // While playing, a jump is the start of playback or a position off the prediction by more than
    // the tolerance, as when a loop wraps. While stopped, any movement counts, since nothing
    // should move.
    bool jumped;
    if (now.isPlaying)
        jumped = !transportCache.isPlaying || std::fabs(now.ppqPosition - transportCache.ppqPosition) > kMaxTransportStep;
    else
        jumped = now.ppqPosition != transportCache.ppqPosition;
    proxy->updateTransport(static_cast<float>(now.bpm), now.timeSigNumerator, now.timeSigDenominator, now.isPlaying,
                           now.ppqPosition, jumped);
    transportCache = now;
    // Moves the cached position on by this buffer's length in beats: 512 frames at 48 kHz and 120
    // bpm are 512 / 48000 * 120 / 60, about 0.0213. Because that exceeds the tolerance, a host
    // that reports the same position again while playing is seen as jumping.
    if (now.isPlaying && sampleRate > 0.0)
        transportCache.ppqPosition += numFrames / sampleRate * now.bpm / 60.0;
}

void JuceWrapFilter::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) {
    // No trace scope here: even verbose tracing writes no file on the audio thread.
    if (!proxy)
        return;
    juce::ScopedNoDenormals noDenormals;
    const int numFrames = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    if (numFrames <= 0)
        return;

    updateTransport(numFrames);
    const int eventCount = convertHostMidi(midi, numFrames, runningStatus, midiEvents, kMaxMidiEvents);

    const int usedOutputs = std::min(getTotalNumOutputChannels(), numChannels);
    const int numIn = std::min(getTotalNumInputChannels(), numChannels);
    float* const* channels = buffer.getArrayOfWritePointers();
    // The lines are fed during normal playback too, so a switch to bypass continues with recent
    // input. This has to precede process(), because inputs and outputs share the buffer's channels
    // and rendering overwrites the dry samples. The count is capped at the lines prepareToPlay
    // made.
    const int lines = std::min(numIn, static_cast<int>(inputDelayLines.size()));
    for (int c = 0; c < lines; ++c) {
        cFixedDelayLineBase<float>& line = inputDelayLines[static_cast<size_t>(c)];
        const float* in = channels[c];
        for (int i = 0; i < numFrames; ++i) {
            line.write(in[i]);
            line.advance();
        }
    }

    // Offline, a sample whose data is not in memory yet is read now instead of playing silence,
    // and no block plays before the kit is in: the idle ticks that swap it in run on the
    // message thread, so a call made there never waits for them.
    cSampleReadWaitScope waitForSamples(isNonRealtime());
    cKitWaitScope waitForKit(isNonRealtime() && !juce::MessageManager::existsAndIsCurrentThread());
    proxy->process(numFrames, const_cast<float**>(channels), numIn, usedOutputs, eventCount, midiEvents);

    // Channels beyond the outputs still hold the host's input, which would otherwise be left in
    // the buffer as sound.
    for (int c = usedOutputs; c < numChannels; ++c)
        buffer.clear(c, 0, numFrames);
}

void JuceWrapFilter::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) {
    // The product is not called here and the transport cache stands still. When processing resumes
    // during playback, the position is normally far from the cached prediction, so the product is
    // told of a jump.
    const int numFrames = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    const int numOut = getTotalNumOutputChannels();
    // Lines exist from the first prepareToPlay on.
    const int numIn = std::min({getTotalNumInputChannels(), numChannels, static_cast<int>(inputDelayLines.size())});
    float* const* channels = buffer.getArrayOfWritePointers();
    if (numIn <= 0) {
        buffer.clear();
        return;
    }
    for (int i = 0; i < numFrames; ++i) {
        // From the last channel down: an output fed by an input line reads that line's oldest
        // sample before the input channel itself moves the line on.
        for (int c = numChannels - 1; c >= 0; --c) {
            const float incoming = channels[c][i];
            float out = 0.0f;
            if (c < numOut)
                out = inputDelayLines[static_cast<size_t>(c % numIn)].read();
            if (c < numIn) {
                cFixedDelayLineBase<float>& line = inputDelayLines[static_cast<size_t>(c)];
                line.write(incoming);
                line.advance();
            }
            channels[c][i] = out;
        }
    }
}

// ---- state ----

void JuceWrapFilter::getStateInformation(juce::MemoryBlock& destData) {
    FILTER_TRACE_SCOPE("getStateInformation");
    if (!proxy)
        return;
    PlugWrap::tStateMap state;
    proxy->getState(state);
    const std::vector<uint8_t> blob = PlugWrap::makeStateBlob(state);
    // Appended, not assigned: anything the block already holds stays in front of the blob.
    destData.append(blob.data(), blob.size());
}

void JuceWrapFilter::setStateInformation(const void* data, int sizeInBytes) {
    FILTER_TRACE_SCOPE("setStateInformation");
    if (!proxy)
        return;
    PlugWrap::tStateMap state;
    std::string error;
    const size_t size = sizeInBytes > 0 ? static_cast<size_t>(sizeInBytes) : 0;
    // The blob must parse and the product must accept the result before setState is called, so a
    // rejected state is never applied. The host gets no error back; the reason goes to the trace.
    if (!PlugWrap::parseStateBlob(static_cast<const uint8_t*>(data), size, state, error) ||
        !proxy->checkState(state, error)) {
        VEMORA_TRACE("%s", error.c_str());
        return;
    }
    proxy->setState(state);
}

bool JuceWrapFilter::acceptsState(const void* data, size_t size, std::string& error) {
    // Runs the same two tests as setStateInformation without applying anything, and hands the
    // reason back in error. Without a proxy, parsing alone decides.
    PlugWrap::tStateMap state;
    if (!PlugWrap::parseStateBlob(static_cast<const uint8_t*>(data), size, state, error))
        return false;
    return !proxy || proxy->checkState(state, error);
}

// ---- PlugWrap::iHost ----

bool JuceWrapFilter::beginEditParam(int index) {
    FILTER_TRACE_SCOPE("beginEditParam");
    // Opens a gesture that endEditParam must close for the same index; hosts use the pair to group
    // the changes between into one edit.
    if (proxy)
        beginParameterChangeGesture(index);
    return true;
}

void JuceWrapFilter::setEditParam(int index, float value) {
    FILTER_TRACE_SCOPE("setEditParam");
    // Unlike setParameter, which only passes a value to the product, this also informs the host,
    // so that edits made in the product's window can be recorded as automation.
    if (proxy)
        setParameterNotifyingHost(index, value);
}

void JuceWrapFilter::endEditParam(int index) {
    FILTER_TRACE_SCOPE("endEditParam");
    if (proxy)
        endParameterChangeGesture(index);
}

std::string JuceWrapFilter::getWrapperType() {
    FILTER_TRACE_SCOPE("getWrapperType");
    switch (wrapperType) {
        case wrapperType_Undefined:
            return "Undefined";
        case wrapperType_VST:
            return "VST";
        case wrapperType_AudioUnit:
            return "AU";
        case wrapperType_AAX:
            return "AAX";
        case wrapperType_Standalone:
            return "Standalone";
        default:
            return "Error no getWrapperType!";
    }
}

std::string JuceWrapFilter::getHostName() {
    FILTER_TRACE_SCOPE("getHostName");
    return juce::PluginHostType().getHostDescription();
}

std::string JuceWrapFilter::getCommandLine() {
    FILTER_TRACE_SCOPE("getCommandLine");
    // Inside a plug-in host the process and its command line belong to the host, so only the
    // standalone program reports one.
    if (wrapperType == wrapperType_Standalone)
        return juce::JUCEApplicationBase::getCommandLineParameters().toStdString();
    return std::string();
}

void JuceWrapFilter::requestReboot(int) {
    // The proxy's own host side handles reboots.
    FILTER_TRACE_SCOPE("requestReboot");
}

void* JuceWrapFilter::getHostObject() {
    FILTER_TRACE_SCOPE("getHostObject");
    // The cast matters: a void pointer carries no type, and the iHost part may lie at another
    // address than the filter itself. The receiver must cast back to PlugWrap::iHost and nothing
    // else.
    return static_cast<PlugWrap::iHost*>(this);
}

// ---- iIdler ----

void JuceWrapFilter::idle() {
    // The proxy goes first, so that a size or zoom changed during its tick reaches the window in
    // the same tick.
    if (proxy)
        proxy->idle();
    // A script may have changed its size or zoom: the window follows (and asks its host).
    if (currentEditor)
        currentEditor->updateSize();
}
