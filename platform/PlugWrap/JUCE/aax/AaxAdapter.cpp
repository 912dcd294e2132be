/*
 * Presents a juce::AudioProcessor to an AAX host: parameters, state chunks, transport, audio
 * blocks and the editor window. Host calls enter through overridden AAX methods, which take a
 * HostCallGate::cCall first and back out when it is refused; the processor's notices go the other
 * way through the listener callbacks. Audio arrives at PelmorAAX_NativeProcess, which finds each
 * instance by the pointer that InitializeDataField stored and calls its process. fState keeps a
 * rebuild of the channels and a running block apart without the audio side ever waiting. The GUI
 * object borrows the processor and shows it in a Vst2Editor.
 */
#include "AaxAdapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "LogUtils.h"
#include "UnplayedNotes.h"
#include "libsrc/aax/AAX_Assert.h"
#include "libsrc/aax/AAX_CString.h"
#include "libsrc/aax/AAX_CreateProcs.h"
#include "libsrc/aax/AAX_Description.h"
#include "libsrc/aax/AAX_HostWrappers.h"
#include "libsrc/aax/interfaces/AAX_CBinaryDisplayDelegate.h"
#include "libsrc/aax/interfaces/AAX_CBinaryTaperDelegate.h"
#include "libsrc/aax/interfaces/AAX_CLinearTaperDelegate.h"
#include "libsrc/aax/interfaces/AAX_CNumberDisplayDelegate.h"
#include "libsrc/aax/interfaces/AAX_CPacketHandler.h"
#include "platform/PlugWrap/JUCE/HostCallGate.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"
#include "libsrc/aax/interfaces/AAX_CParameter.h"
#include "platform/PlugWrap/JUCE/Vst2Adapter.h"

// ---- effect parameters ----

namespace {
constexpr int32_t kTypeDiscrete = 0;
constexpr int32_t kTypeContinuous = 1;
// The last step count registered as discrete: 1000 steps are discrete, 1001 are continuous.
constexpr uint32_t kMaxDiscreteSteps = 1000;
constexpr int kMaxNameChars = 31;
constexpr int kShortNameChars = 4;

// A name as the host shows it: at most chars whole characters.
std::string hostName(const juce::String& name, int chars)
{
    // The limit counts characters, not bytes: four accented letters can take eight bytes of UTF-8.
    return name.substring(0, chars).toStdString();
}
}  // namespace

// fFilter is a second view of the processor that fProcessor owns, null when that is some other
// kind of AudioProcessor; each use of it checks for this. The cast reads fProcessor, which
// therefore has to be initialised first.
AaxProcessor::AaxProcessor(std::unique_ptr<juce::AudioProcessor> processor)
    : fProcessor(std::move(processor)), fFilter(dynamic_cast<JuceWrapFilter*>(fProcessor.get()))
{
    // Reserved here so that process need not allocate. A three-byte message takes 9 bytes in a
    // juce::MidiBuffer (position, length and data), so 16 per event leaves room.
    fMidi.ensureSize(static_cast<size_t>(kMaxEvents) * 16);
    fProcessor->setPlayHead(this);
}

AaxProcessor::~AaxProcessor()
{
    // Once the process exits, what the instance owns is left to its end: the statics it uses
    // may be gone.
    const HostCallGate::cCall call;
    if (!call) {
        (void)fProcessor.release();
        return;
    }
    // The processor holds this object as its listener and play head, so both links are cut before
    // it is told to release its resources and destroyed.
    fProcessor->removeListener(this);
    fProcessor->setPlayHead(nullptr);
    if (fProcessorPrepared)
        fProcessor->releaseResources();
    fProcessor.reset();
}

// Returns a new instance, or null when the process is exiting, the runtime is refused or the
// processor cannot be made. Exceptions are traced and end here, so none of them reaches the host's
// factory call.
AaxProcessor* AaxProcessor::create()
{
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
        // The AudioProcessor constructor picks up its wrapper type from this setting, so it has to
        // be made before createPluginFilter runs.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_AAX);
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
        auto* effect = new AaxProcessor(std::move(processor));
        HostCallGate::holdExitForCalls(HostCallGate::eStage::kInstanceMade);
        return effect;
    } catch (const std::exception& e) {
        VEMORA_TRACE("AAX create: %s", e.what());
    } catch (...) {
        VEMORA_TRACE("AAX create: unknown exception");
    }
    return nullptr;
}

// Prepares the processor for the host's formats, then mirrors its parameters into the AAX registry
// and starts listening to it. A problem met while opening is only traced to the host; the set-up
// goes on and the instance still loads.
int32_t AaxProcessor::InitializeEffect()
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    if (fFilter && fFilter->getProxy()) {
        const std::string problem = fFilter->getProxy()->getOpenProblem();
        if (!problem.empty())
            AAX_HostTrace(kAAX_TracePriorityHigh, "%s%s", kOpenProblemMark, problem.c_str());
    }
    float rate = 0.0f;
    double sampleRate = fSampleRate;
    // The controller's rate counts only when it is finite and lies from 1000 to 1000000 Hz;
    // otherwise the rate held so far stays.
    if (AAX_VController* controller = Controller())
        if (controller->GetSampleRate(&rate) == AAX_SUCCESS && std::isfinite(rate) && rate >= 1000.0f && rate <= 1.0e6f)
            sampleRate = rate;
    prepareProcessing(sampleRate);
    // A host that initialises the instance again may hand over a new controller.
    reportLatency();

    // A switch for the host: two steps, discrete.
    auto bypass = std::make_unique<AAX_CParameter<bool>>(
        kAAX_MasterBypassID, AAX_CString("Master Bypass"), false, AAX_CBinaryTaperDelegate<bool>(),
        AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true);
    bypass->SetNumberOfSteps(2);
    bypass->SetType(kTypeDiscrete);
    fRegistry.AddParameter(std::move(bypass));
    // Its value travels to the process procedure through the bypass port.
    fPacketDispatcher.RegisterPacket(
        kAAX_MasterBypassID, PelmorAAX::kFieldBypassPort,
        AAX_CPacketHandler<AAX_CPacketDispatcher>(&fPacketDispatcher, &AAX_CPacketDispatcher::UpdateBoolOrNumberPacket));
    const int count = std::max(0, fProcessor->getNumParameters());
    for (int i = 0; i < count; ++i) {
        // The decimal index is the AAX identifier, so processor parameter 12 is registered as
        // "12". hostParameter and processorIndex depend on this form to get from one side to the
        // other.
        const std::string id = std::to_string(i);
        const float fallback = fProcessor->getParameterDefaultValue(i);
        const float initial = std::isfinite(fallback) ? std::clamp(fallback, 0.0f, 1.0f) : 0.0f;
        const juce::String name = fProcessor->getParameterName(i);
        auto parameter = std::make_unique<AAX_CParameter<float>>(
            id.c_str(), AAX_CString(hostName(name, kMaxNameChars).c_str()), initial,
            AAX_CLinearTaperDelegate<float>(0.0f, 1.0f), AAX_CNumberDisplayDelegate<float, 3>(),
            fProcessor->isParameterAutomatable(i));
        parameter->AddShortenedName(AAX_CString(hostName(name, kShortNameChars).c_str()));
        // Switches and choices step as the product steps them; only fine controls are continuous.
        const int steps = fProcessor->getParameterNumSteps(i);
        // A count of zero or less falls back on the framework's default. A three-way choice gives
        // 3 and is registered as discrete.
        const uint32_t hostSteps = static_cast<uint32_t>(steps > 0 ? steps : juce::AudioProcessor::getDefaultNumParameterSteps());
        parameter->SetNumberOfSteps(hostSteps);
        parameter->SetType(hostSteps > kMaxDiscreteSteps ? kTypeContinuous : kTypeDiscrete);
        AAX_IParameter* added = fRegistry.AddParameter(std::move(parameter));
        // The parameter was built with its default, but the processor may already stand elsewhere,
        // so the current value is copied in. A NaN or infinite value leaves the default in place.
        const float current = fProcessor->getParameter(i);
        if (added && std::isfinite(current))
            added->UpdateNormalizedValue(std::clamp(current, 0.0f, 1.0f));
    }
    // Added once the whole registry is filled, so that a notice from the processor finds its
    // parameter.
    fProcessor->addListener(this);
    return AAX_SUCCESS;
}

int32_t AaxProcessor::Uninitialize()
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    // The parameters and the host's delegate go now: no edit may reach them afterwards.
    fProcessor->removeListener(this);
    return AAX_CEffectParameters::Uninitialize();
}

// Finds the AAX parameter of a processor index, or null for a negative index. Sixteen bytes hold
// any 32-bit number with its sign and the final zero.
AAX_IParameter* AaxProcessor::hostParameter(int index) const
{
    char identifier[16];
    std::snprintf(identifier, sizeof identifier, "%d", index);
    return index >= 0 ? FindParameter(identifier) : nullptr;
}

void AaxProcessor::audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value)
{
    AAX_IParameter* parameter = hostParameter(index);
    if (!parameter || !std::isfinite(value))
        return;
    const double normalized = std::clamp(static_cast<double>(value), 0.0, 1.0);
    // The host's own update lands here too, with the value it already holds.
    if (parameter->GetNormalizedValue() != normalized)
        parameter->SetNormalizedValue(normalized);
}

// The details are not looked at: whatever changed, the current latency is sent again.
void AaxProcessor::audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&)
{
    reportLatency();
}

// Touch here and Release in the end notice bracket one edit for the host's automation, so every
// begin needs its end.
void AaxProcessor::audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index)
{
    if (AAX_IParameter* parameter = hostParameter(index))
        parameter->Touch();
}

void AaxProcessor::audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index)
{
    if (AAX_IParameter* parameter = hostParameter(index))
        parameter->Release();
}

// Does nothing while there is no controller; a negative latency is sent as 0.
void AaxProcessor::reportLatency()
{
    if (AAX_VController* controller = Controller())
        controller->SetSignalLatency(std::max(0, fProcessor->getLatencySamples()));
}

// Fits the processor and the buffers to the host's stem formats and the given rate; returns true
// only when it rebuilt them. fState goes from kReady or kUnprepared to kRebuilding, then to
// kReady, or to kUnprepared if a step throws. The fields written in between are the ones process
// reads, so they may change only while kRebuilding is held.
bool AaxProcessor::prepareProcessing(double sampleRate)
{
    int32_t inputFormat = PelmorAAX::kStemFormatNone;
    int32_t outputFormat = PelmorAAX::kStemFormatNone;
    if (AAX_VController* controller = Controller()) {
        if (controller->GetInputStemFormat(&inputFormat) != AAX_SUCCESS)
            inputFormat = PelmorAAX::kStemFormatNone;
        if (controller->GetOutputStemFormat(&outputFormat) != AAX_SUCCESS)
            outputFormat = PelmorAAX::kStemFormatNone;
    }
    const PelmorAAX::sPlayLayout layout = PelmorAAX::PlayLayoutFromStemFormats(inputFormat, outputFormat);
    if (fState.load() == kReady && layout.inputs == fInputs && layout.outputs == fOutputs && sampleRate == fSampleRate)
        return false;  // the host set up what is already there
    // The processing side finishes its block and then leaves the rebuild alone: its blocks come
    // out silent until the new channels are in place. Only this (host) thread ever waits.
    for (;;) {
        // A running block holds kProcessing, so the exchange succeeds only between blocks. The
        // weak form may also fail without cause, and the loop simply tries again.
        int state = fState.load();
        if ((state == kReady || state == kUnprepared) && fState.compare_exchange_weak(state, kRebuilding))
            break;
        std::this_thread::yield();
    }
    // During the rebuild process clears only the outputs that both layouts have: going from 2 to 6
    // or from 6 to 2, it clears 2. That stays inside the host's output array whichever layout the
    // block was made for.
    fSilentOutputs.store(std::min(fOutputs, layout.outputs));
    bool ready = false;
    // Sets the final state on every way out, exceptions included. It refers to ready rather than
    // copying it, so it sees true only if the last step was reached.
    struct sHandBack {
        AaxProcessor& self;
        const bool& ready;
        ~sHandBack() { self.fState.store(ready ? kReady : kUnprepared); }
    } handBack{*this, ready};
    if (fProcessorPrepared) {
        // Cleared before the call and set again only after prepareToPlay, so that a throw in
        // between cannot lead to a second releaseResources for one preparation.
        fProcessorPrepared = false;
        fProcessor->releaseResources();
    }
    fSampleRate = sampleRate;
    fInputs = layout.inputs;
    fOutputs = layout.outputs;
    fProcessor->setPlayConfigDetails(fInputs, fOutputs, fSampleRate, kBlockSize);
    fProcessor->prepareToPlay(fSampleRate, kBlockSize);
    fProcessorPrepared = true;
    // The processor works in place, so one set of channels serves both directions: a mono input
    // with a stereo output needs max(1, 2) = 2.
    const size_t channels = static_cast<size_t>(std::max(fInputs, fOutputs));
    fScratch.assign(channels, std::vector<float>(static_cast<size_t>(kBlockSize), 0.0f));
    fChannelPointers.assign(channels, nullptr);
    fMidi.clear();
    fSilentOutputs.store(fOutputs);
    ready = true;
    return true;
}

// Runs one host block: each slice is copied into the scratch channels, processed there and copied
// to the outputs. The host's input buffers are only read.
void AaxProcessor::process(const sAaxProcessContext& context)
{
    const int frames = context.bufferLength ? *context.bufferLength : 0;
    float* const* outputs = context.audioOut;
    if (frames <= 0 || !outputs)
        return;
    // Never waits: while the channels are (re)built the block is silent.
    int state = kReady;
    // The strong exchange does not fail without cause, so a ready instance is never silenced by
    // chance.
    if (!fState.compare_exchange_strong(state, kProcessing)) {
        const int silent = fSilentOutputs.load();
        for (int c = 0; c < silent; ++c)
            if (outputs[c])
                std::fill(outputs[c], outputs[c] + frames, 0.0f);
        return;
    }
    // Hands the state back on return and on an exception alike; without it prepareProcessing would
    // wait forever in its loop.
    struct sDone {
        std::atomic<int>& state;
        ~sDone() { state.store(kReady); }
    } done{fState};
    const bool bypassed = context.bypass && *context.bypass != 0;
    const uint32_t packetCount = context.midi && context.midi->packets ? context.midi->count : 0u;
    const int channels = static_cast<int>(fScratch.size());
    // More frames than prepared: slices of the prepared size, each with its own events.
    for (int start = 0; start < frames; start += kBlockSize) {
        // For 2 * kBlockSize + 10 frames the slices start at 0, kBlockSize and 2 * kBlockSize, and
        // the last one holds 10 frames.
        const int n = std::min(kBlockSize, frames - start);
        for (int c = 0; c < channels; ++c) {
            float* channel = fScratch[static_cast<size_t>(c)].data();
            fChannelPointers[static_cast<size_t>(c)] = channel;
            // Channels beyond the inputs, and inputs the host leaves null, are filled with zeros;
            // otherwise the reused scratch would feed the previous slice's output back in.
            const float* in = (c < fInputs && context.audioIn && context.audioIn[c]) ? context.audioIn[c] + start : nullptr;
            if (in)
                std::memcpy(channel, in, sizeof(float) * static_cast<size_t>(n));
            else
                std::fill(channel, channel + n, 0.0f);
        }
        // The buffer holds room for kMaxEvents: more are dropped rather than allocated.
        fMidi.clear();
        int taken = 0;
        for (uint32_t i = 0; i < packetCount && taken < kMaxEvents; ++i) {
            const sAaxMidiPacket& packet = context.midi->packets[i];
            if (packet.length == 0 || packet.length > sizeof packet.data)
                continue;
            // A timestamp past the block moves to its last frame: with 512 frames, 600 becomes
            // 511. The limit before the cast keeps a huge unsigned value from turning negative and
            // landing on frame 0.
            const int at = std::clamp(static_cast<int>(std::min<uint32_t>(packet.timestamp, 0x7FFFFFFF)), 0, frames - 1);
            // Every slice scans the whole packet list for its own range, so the packets need not
            // be sorted by time. The position passed on counts from the start of the slice.
            if (at >= start && at < start + n) {
                fMidi.addEvent(packet.data, static_cast<int>(packet.length), at - start);
                ++taken;
            }
        }
        fBuffer.setDataToReferTo(fChannelPointers.data(), channels, n);
        // Read by getPosition, which the processor may call during this slice; later slices then
        // see a later time.
        fSliceOffset = start;
        if (bypassed)
            fProcessor->processBlockBypassed(fBuffer, fMidi);
        else
            fProcessor->processBlock(fBuffer, fMidi);
        for (int c = 0; c < fOutputs && c < channels; ++c)
            if (outputs[c])
                std::memcpy(outputs[c] + start, fChannelPointers[static_cast<size_t>(c)], sizeof(float) * static_cast<size_t>(n));
    }
    fSliceOffset = 0;
    fMidi.clear();
    // Back from the host's transport after exit stopped waiting: the block ends silent.
    if (hostcalls::closed())
        for (int c = 0; c < fOutputs && c < channels; ++c)
            if (outputs[c])
                std::fill(outputs[c], outputs[c] + frames, 0.0f);
}

// Tells the processor where the host's transport stands for the slice being processed. What the
// transport refuses, or answers with an impossible tempo or meter, is left unset, so the processor
// has to check each item. Without a transport the whole answer is empty.
juce::Optional<juce::AudioPlayHead::PositionInfo> AaxProcessor::getPosition() const
{
    const AAX_VTransport* transport = Transport();
    if (!transport)
        return {};
    constexpr double kTicksPerQuarter = 960000.0;
    PositionInfo position;
    bool playing = false;
    // The call writes playing before the right side of the && reads it, and a failed query counts
    // as stopped.
    playing = transport->IsPlaying(&playing) == AAX_SUCCESS && playing;
    position.setIsPlaying(playing);
    // A stopped transport stands still: its own position, not moved on by the slice. A host
    // without one, or one that refuses it, gives the sample position.
    const double offset = playing ? static_cast<double>(fSliceOffset) : 0.0;
    int64_t samples = 0;
    if ((!playing && transport->GetStoppedPosition(&samples) == AAX_SUCCESS) ||
        transport->GetSamplePosition(&samples) == AAX_SUCCESS) {
        // With the transport playing at 96000 and a slice 1024 frames into the block, the
        // processor is told 97024 samples.
        position.setTimeInSamples(samples + static_cast<int64_t>(offset));
        position.setTimeInSeconds((static_cast<double>(samples) + offset) / fSampleRate);
    }
    double bpm = 0.0;
    const bool tempoValid = transport->GetTempo(&bpm) == AAX_SUCCESS && std::isfinite(bpm) && bpm > 0.0 && bpm < 1.0e4;
    if (tempoValid)
        position.setBpm(bpm);
    int32_t numerator = 0, denominator = 0;
    if (transport->GetMeter(&numerator, &denominator) == AAX_SUCCESS && numerator > 0 && denominator > 0)
        position.setTimeSignature(juce::AudioPlayHead::TimeSignature{numerator, denominator});
    int64_t ticks = 0;
    if (transport->GetTickPosition(&ticks) == AAX_SUCCESS) {
        double ppq = static_cast<double>(ticks) / kTicksPerQuarter;
        // The slice's frames are turned into quarter notes: 24000 frames at 48000 Hz and 120 bpm
        // add 0.5 * 120 / 60 = 1. Without a valid tempo this cannot be worked out, and the slice
        // gets the block's own position.
        if (tempoValid)
            ppq += offset / fSampleRate * bpm / 60.0;
        position.setPpqPosition(ppq);
    }
    bool looping = false;
    int64_t loopStart = 0, loopEnd = 0;
    if (transport->GetLoop(&looping, &loopStart, &loopEnd) == AAX_SUCCESS) {
        position.setIsLooping(looping);
        // Loop ends arrive in ticks and go out in quarter notes: 3840000 ticks are 4 quarters.
        position.setLoopPoints(juce::AudioPlayHead::LoopPoints{static_cast<double>(loopStart) / kTicksPerQuarter,
                                                               static_cast<double>(loopEnd) / kTicksPerQuarter});
    }
    return position;
}

// Maps an AAX identifier to the processor's index, or to -1, on which callers turn to the base
// class. The first-character test rejects the spaces and signs that strtol would accept. The
// registry lookup rejects other spellings: "007" parses as 7, but the parameter is registered as
// "7".
int AaxProcessor::processorIndex(const char* identifier) const
{
    if (!identifier || *identifier < '0' || *identifier > '9')
        return -1;
    char* end = nullptr;
    const long index = std::strtol(identifier, &end, 10);
    if (*end != '\0' || index < 0 || index >= fProcessor->getNumParameters() || !FindParameter(identifier))
        return -1;
    return static_cast<int>(index);
}

int32_t AaxProcessor::ReceiveNotification(int32_t type, const void* data, uint32_t size)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    // Our own host's question for the notes that reached no kit piece.
    if (type == Block::kUnplayedNotesQuery) {
        // The data is const but carries a pointer to the asker's text buffer, and the answer is
        // written through it. The size has to match exactly before the structure is read.
        if (!data || size != sizeof(Block::sUnplayedNotesReply))
            return AAX_ERROR_UNIMPLEMENTED;
        const auto* reply = static_cast<const Block::sUnplayedNotesReply*>(data);
        return Block::writeUnplayedNotes(reply->text, reply->size) ? AAX_SUCCESS : AAX_ERROR_UNIMPLEMENTED;
    }
    // The host renders offline (or no longer): the processor may then wait for its samples.
    if (type == kNotificationFlagOn || type == kNotificationFlagOff) {
        fHostFlag.store(type == kNotificationFlagOn);
        fProcessor->setNonRealtime(type == kNotificationFlagOn);
    }
    // The offline flags go on to the base as well; the notes question is answered above and does
    // not.
    return AAX_CEffectParameters::ReceiveNotification(type, data, size);
}

// Asks the processor for the name at each call instead of using the one stored by
// InitializeEffect, so a name that changes later is shown.
int32_t AaxProcessor::GetParameterName(const char* identifier, AAX_IString* name) const
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    const int index = processorIndex(identifier);
    if (index < 0 || !name)
        return AAX_CEffectParameters::GetParameterName(identifier, name);
    name->Set(hostName(fProcessor->getParameterName(index), kMaxNameChars).c_str());
    return AAX_SUCCESS;
}

// The text is made for the value passed in, which need not be the parameter's current one. Without
// fFilter, or for a value outside 0 to 1, the base class does the formatting. A maxLength of zero
// or less means no cut.
int32_t AaxProcessor::GetParameterStringFromValue(const char* identifier, double value, AAX_IString* text,
                                                  int32_t maxLength) const
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    const int index = processorIndex(identifier);
    if (index < 0 || !fFilter || !text || !std::isfinite(value) || value < 0.0 || value > 1.0)
        return AAX_CEffectParameters::GetParameterStringFromValue(identifier, value, text, maxLength);
    return AAX_GuardedHostCall("AaxProcessor::GetParameterStringFromValue", [&]() -> int32_t {
        juce::String shown = fFilter->getParameterTextByValue(index, static_cast<float>(value));
        if (maxLength > 0)
            shown = shown.substring(0, maxLength);  // whole characters
        text->Set(shown.toRawUTF8());
        return AAX_SUCCESS;
    });
}

// Answers with the processor's own value, not the one in the AAX registry; a NaN or infinite value
// is given as 0.
int32_t AaxProcessor::GetParameterNormalizedValue(const char* identifier, double* value) const
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    const int index = processorIndex(identifier);
    if (index < 0 || !value)
        return AAX_CEffectParameters::GetParameterNormalizedValue(identifier, value);
    const float current = fProcessor->getParameter(index);
    *value = std::isfinite(current) ? std::clamp(static_cast<double>(current), 0.0, 1.0) : 0.0;
    return AAX_SUCCESS;
}

// The base class goes first, and the processor follows only if the base accepted the value and it
// lies from 0 to 1. The base's result is returned in either case.
int32_t AaxProcessor::SetParameterNormalizedValue(const char* identifier, double value)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    const int32_t result = AAX_CEffectParameters::SetParameterNormalizedValue(identifier, value);
    const int index = processorIndex(identifier);
    if (result == AAX_SUCCESS && index >= 0 && std::isfinite(value) && value >= 0.0 && value <= 1.0)
        fProcessor->setParameter(index, static_cast<float>(value));
    return result;
}

// Works as SetParameterNormalizedValue does; the source matters to the base class alone and is not
// passed to the processor.
int32_t AaxProcessor::UpdateParameterNormalizedValue(const char* identifier, double value, int32_t source)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    const int32_t result = AAX_CEffectParameters::UpdateParameterNormalizedValue(identifier, value, source);
    const int index = processorIndex(identifier);
    if (result == AAX_SUCCESS && index >= 0 && std::isfinite(value) && value >= 0.0 && value <= 1.0)
        fProcessor->setParameter(index, static_cast<float>(value));
    return result;
}

int32_t AaxProcessor::InitializeDataField(uint32_t field, void* data, uint32_t size)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    if (field == PelmorAAX::kFieldPrivateData) {
        if (!data)
            return AAX_ERROR_NULL_ARGUMENT;
        if (size < sizeof(AaxProcessor*))
            return AAX_ERROR_ARGUMENT_BUFFER_OVERFLOW;
        AaxProcessor* self = this;
        // The field receives the address of this instance, which PelmorAAX_NativeProcess reads
        // back through context->privateData. memcpy works whatever the alignment of the host's
        // memory.
        std::memcpy(data, &self, sizeof self);
        return AAX_SUCCESS;
    }
    if (field == kFieldChannelSetUp) {
        if (size > 0 && !data)
            return AAX_ERROR_NULL_ARGUMENT;
        return AAX_GuardedHostCall("AaxProcessor::InitializeDataField", [&]() -> int32_t {
            if (prepareProcessing(fSampleRate))
                reportLatency();
            const int32_t one = 1;
            // Writes 1 into each whole 32-bit slot: a size of 10 holds two slots, and the last two
            // bytes are left as they are.
            for (uint32_t i = 0; i < size / sizeof one; ++i)
                std::memcpy(static_cast<uint8_t*>(data) + i * sizeof one, &one, sizeof one);
            return AAX_SUCCESS;
        });
    }
    return AAX_CEffectParameters::InitializeDataField(field, data, size);
}

int32_t AaxProcessor::GetNumberOfChunks(int32_t* count) const
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    const int32_t result = AAX_CEffectParameters::GetNumberOfChunks(count);
    // One more for the state chunk, which comes after those of the base: if the base has 1, the
    // answer is 2 and the state chunk is at index 1.
    if (result == AAX_SUCCESS)
        ++*count;
    return result;
}

int32_t AaxProcessor::GetChunkIDFromIndex(int32_t index, AAX_CTypeID* chunkID) const
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    int32_t baseCount = 0;
    // The base's own count is asked again, so this index stays in step with GetNumberOfChunks.
    AAX_CEffectParameters::GetNumberOfChunks(&baseCount);
    if (index != baseCount || !chunkID)
        return AAX_CEffectParameters::GetChunkIDFromIndex(index, chunkID);
    *chunkID = kAAX_StateChunkID;
    return AAX_SUCCESS;
}

int32_t AaxProcessor::GetChunkSize(AAX_CTypeID chunkID, uint32_t* size)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    if (chunkID != kAAX_StateChunkID)
        return AAX_CEffectParameters::GetChunkSize(chunkID, size);
    if (!size)
        return AAX_ERROR_NULL_ARGUMENT;
    return AAX_GuardedHostCall("AaxProcessor::GetChunkSize", [&]() -> int32_t {
        juce::MemoryBlock state;
        fProcessor->getStateInformation(state);
        // The host's buffer is sized from this answer; GetChunk copies exactly these bytes.
        if (state.getSize() > static_cast<size_t>(kMaxStateBytes) || !fStateCapture.Capture(state.getData(), state.getSize())) {
            // After a failure no capture is kept, so GetChunk cannot hand out one from an earlier
            // call.
            fStateCapture.Drop();
            return AAX_ERROR_INCORRECT_CHUNK_SIZE;
        }
        *size = static_cast<uint32_t>(fStateCapture.Size());
        return AAX_SUCCESS;
    });
}

// Hands out the state captured by the last GetChunkSize instead of asking the processor again,
// whose state may have changed size since. The host therefore has to ask for the size first.
int32_t AaxProcessor::GetChunk(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    if (chunkID != kAAX_StateChunkID)
        return AAX_CEffectParameters::GetChunk(chunkID, chunk);
    const int32_t result = fStateCapture.CopyTo(chunkID, chunk, fStateCapture.Size());
    if (result != AAX_SUCCESS)
        return result;
    chunk->fVersion = 1;
    std::memset(chunk->fName, 0, sizeof chunk->fName);
    // The cleared field and the limit of one byte less keep the name zero-terminated.
    std::strncpy(chunk->fName, "Pelmor State", sizeof chunk->fName - 1);
    return AAX_SUCCESS;
}

int32_t AaxProcessor::SetChunk(AAX_CTypeID chunkID, const AAX_PlugInChunk* chunk)
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    if (chunkID != kAAX_StateChunkID)
        return AAX_CEffectParameters::SetChunk(chunkID, chunk);
    if (!chunk)
        return AAX_ERROR_NULL_ARGUMENT;
    // The upper limit is the one GetChunkSize applies, so a state that could be saved is not
    // refused here for its size.
    if (chunk->fSize <= 0 || chunk->fSize > kMaxStateBytes)
        return AAX_ERROR_INCORRECT_CHUNK_SIZE;
    return AAX_GuardedHostCall("AaxProcessor::SetChunk", [&]() -> int32_t {
        // The product's restore only traces a blob it cannot read: the host must hear of it,
        // and the current state stays.
        if (fFilter) {
            std::string error;
            if (!fFilter->acceptsState(AAX_ChunkData(chunk), static_cast<size_t>(chunk->fSize), error)) {
                VEMORA_TRACE("AAX state chunk refused: %s", error.c_str());
                return AAX_ERROR_MALFORMED_CHUNK;
            }
        }
        fProcessor->setStateInformation(AAX_ChunkData(chunk), chunk->fSize);
        return AAX_SUCCESS;
    });
}

// ---- GUI ----

AaxEditorGUI::AaxEditorGUI() = default;

// With the gate closed the editor is given up without being destroyed, as the processor is in
// ~AaxProcessor.
AaxEditorGUI::~AaxEditorGUI()
{
    const HostCallGate::cCall call;
    if (!call) {
        (void)fEditor.release();
        return;
    }
    fEditor.reset();
}

int32_t AaxEditorGUI::Uninitialize()
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    // The base lets go of the instance: its processor may go before this object does.
    fEditor.reset();
    fProcessor = nullptr;
    return AAX_CEffectGUI::Uninitialize();
}

// Needs the editor object from CreateViewContents, though not an open window. The size is the
// rectangle's extent: top 0 and bottom 600 give a vert of 600.
int32_t AaxEditorGUI::GetViewSize(AAX_Point* size) const
{
    const HostCallGate::cCall call;
    if (!call)
        return AAX_ERROR_UNIMPLEMENTED;
    if (!size)
        return AAX_ERROR_NULL_ARGUMENT;
    if (!fEditor)
        return AAX_ERROR_NULL_OBJECT;
    void* rect = nullptr;
    if (!fEditor->getRect(&rect) || !rect)
        return AAX_ERROR_NULL_OBJECT;
    const auto* editorRect = static_cast<const VstEditorRect*>(rect);
    size->vert = static_cast<float>(editorRect->bottom - editorRect->top);
    size->horz = static_cast<float>(editorRect->right - editorRect->left);
    return AAX_SUCCESS;
}

// Makes the editor object without a window, so that its size can be asked before there is a
// container. A second call keeps the existing editor, and an effect object of another class leaves
// none.
void AaxEditorGUI::CreateViewContents()
{
    const HostCallGate::cCall call;
    if (!call)
        return;
    if (fEditor)
        return;
    // The host hands out our own effect-parameters object for the same instance.
    fProcessor = dynamic_cast<AaxProcessor*>(EffectParameters());
    if (fProcessor)
        fEditor = std::make_unique<Vst2Editor>(fProcessor->getProcessor());
}

// Makes the contents itself if they are not there yet, so it does not depend on an earlier
// CreateViewContents. Only a native window container is opened; for any other type nothing is
// shown.
void AaxEditorGUI::CreateViewContainer()
{
    const HostCallGate::cCall call;
    if (!call)
        return;
    CreateViewContents();
    if (fEditor && ViewContainerType() == kAAX_ViewContainerNativeWindow && ViewContainerPointer())
        fEditor->open(ViewContainerPointer());
}

// Closes the window but keeps the editor object, so a later CreateViewContainer can open it again.
void AaxEditorGUI::DeleteViewContainer()
{
    const HostCallGate::cCall call;
    if (!call)
        return;
    if (fEditor)
        fEditor->close();
}

// ---- the procedures the description registers ----

// Objects go out with no reference: the host's first AddRef (or query) is the one it holds.
IACFUnknown* PelmorAAX_CreateEffectParameters()
{
    AaxProcessor* effect = AaxProcessor::create();
    if (!effect)
        return nullptr;
    return static_cast<AAX_IACFEffectParameters*>(effect);
}

IACFUnknown* PelmorAAX_CreateEffectGUI()
{
    const HostCallGate::cCall call;
    if (!call)
        return nullptr;
    try {
        return static_cast<AAX_IACFEffectGUI*>(new AaxEditorGUI);
    } catch (...) {
        return nullptr;
    }
}

// Processes a list of instance contexts, the end pointer being one past the last. One gate call
// covers the whole list.
void PelmorAAX_NativeProcess(void* const instancesBegin[], const void* instancesEnd)
{
    // Once the process exits the outputs are left as the host gave them.
    const HostCallGate::cCall call;
    if (!call || !instancesBegin)
        return;
    for (void* const* instance = instancesBegin; instance < instancesEnd; ++instance) {
        const auto* context = static_cast<const sAaxProcessContext*>(*instance);
        // An instance without its private data yet is skipped, and its outputs are not touched.
        if (!context || !context->privateData || !*context->privateData)
            continue;
        static_cast<AaxProcessor*>(*context->privateData)->process(*context);
    }
}

namespace {
std::mutex gGUISupportLock;
// A single runtime reference however often support is initialised, so one shutdown call drops it.
std::unique_ptr<cJuceRuntimeRef> gGUISupport;
}  // namespace

void PelmorAAX_InitialiseGUISupport()
{
    const HostCallGate::cCall call;
    if (!call)
        return;
    std::lock_guard<std::mutex> lock(gGUISupportLock);
    if (!gGUISupport)
        gGUISupport = std::make_unique<cJuceRuntimeRef>();
    // Refused: a later call tries again.
    if (!gGUISupport->held())
        gGUISupport.reset();
}

void PelmorAAX_ShutdownGUISupport()
{
    const HostCallGate::cCall call;
    if (!call)
        return;
    std::lock_guard<std::mutex> lock(gGUISupportLock);
    gGUISupport.reset();
}
