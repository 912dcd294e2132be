#pragma once
// The one audio processor per plug-in instance that the host adapters create: it adapts
// the framework's processor callbacks to the product (the reboot proxy over the instance),
// offers the product its host, and takes the process-wide idle ticks.
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "JuceRuntime.h"
#include "app/instance/RebootProxy.h"
#include "platform/PlugWrap/PlugWrap.h"
#include "platform/audio/EffectBlocks/DelayLine.h"

// The host play head's position as the filter compares it from buffer to buffer.
struct sTransportCache {
    double bpm = 120.0;
    int timeSigNumerator = 4;
    int timeSigDenominator = 4;
    int64_t timeInSamples = 0;
    double timeInSeconds = 0.0;
    double editOriginTime = 0.0;
    double ppqPosition = 0.0;
    double ppqPositionOfLastBarStart = 0.0;
    int frameRate = 0;  // juce::AudioPlayHead::FrameRateType's base rate; 0 none
    bool isPlaying = false;
    bool isRecording = false;
    double ppqLoopStart = 0.0;
    double ppqLoopEnd = 0.0;
    bool isLooping = false;

    // Every field but time in seconds and the last bar start (those are copied first).
    bool sameAs(const sTransportCache& o) const;
    static sTransportCache fromPosition(const juce::AudioPlayHead::PositionInfo& position);
};

// Host MIDI to product events: running status, system messages skipped, note-on with
// velocity 0 as note-off, times clamped into the buffer, data bytes masked to 7 bits. Returns
// the number of events stored (at most capacity).
int convertHostMidi(const juce::MidiBuffer& midi, int numFrames, uint8_t& runningStatus,
                    PlugWrap::cMidiEvent* events, int capacity);

class JuceWrapEditorComponent;

class JuceWrapFilter : public juce::AudioProcessor,
                       public juce::ChangeBroadcaster,
                       public PlugWrap::iHost,
                       public iIdler {
public:
    static constexpr int kMaxMidiEvents = 8000;

    // factory makes the product's instances (default: the real instance); tests inject others.
    explicit JuceWrapFilter(cPlugWrapRebootProxy::tInstanceFactory factory = nullptr);
    ~JuceWrapFilter() override;

    // juce::AudioProcessor
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    const juce::String getInputChannelName(int channelIndex) const override;
    const juce::String getOutputChannelName(int channelIndex) const override;
    bool isInputChannelStereoPair(int index) const override;
    bool isOutputChannelStereoPair(int index) const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumParameters() override;
    const juce::String getParameterName(int parameterIndex) override;
    using juce::AudioProcessor::getParameterName;
    // The product's own C string ("unnamed" without a product).
    const char* getParameterNameC(int parameterIndex);
    float getParameter(int parameterIndex) override;
    juce::String getParameterTextByValue(int parameterIndex, float value);
    const juce::String getParameterText(int parameterIndex) override;
    using juce::AudioProcessor::getParameterText;
    int getParameterNumSteps(int parameterIndex) override;
    float getParameterDefaultValue(int parameterIndex) override;
    void setParameter(int parameterIndex, float newValue) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    // Whether setStateInformation takes the blob; error says why not (a damaged blob, or a
    // value the product refuses). The adapters tell the host of a refusal.
    bool acceptsState(const void* data, size_t size, std::string& error);
    // No programs. The framework's callers that want at least one (its own plug-in wrappers)
    // hold the count to 1 themselves; the rest below answer for any index.
    int getNumPrograms() override { return 0; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // PlugWrap::iHost
    bool beginEditParam(int index) override;
    void setEditParam(int index, float value) override;
    void endEditParam(int index) override;
    std::string getWrapperType() override;
    std::string getHostName() override;
    std::string getCommandLine() override;
    void requestReboot(int mode) override;
    void* getHostObject() override;

    // iIdler
    void idle() override;

    // Inspection (host adapters and tests).
    cPlugWrapRebootProxy* getProxy() const { return proxy.get(); }
    double getSampleRate() const { return sampleRate; }
    const sTransportCache& getTransportCache() const { return transportCache; }
    uint8_t getRunningStatus() const { return runningStatus; }
    JuceWrapEditorComponent* getCurrentEditor() const { return currentEditor; }
    // The editor going away forgets itself here.
    void editorDeleted(JuceWrapEditorComponent* editor);

private:
    bool isStereoPair(int index, bool input) const;
    void updateTransport(int numFrames);

    cJuceRuntimeRef runtime;  // first in, last out
    sTransportCache transportCache;
    std::unique_ptr<cPlugWrapRebootProxy> proxy;
    PlugWrap::cMidiEvent midiEvents[kMaxMidiEvents];
    double sampleRate = 44100.0;
    uint8_t runningStatus = 0;
    std::vector<cFixedDelayLineBase<float>> inputDelayLines;
    bool registered = false;
    JuceWrapEditorComponent* currentEditor = nullptr;

    JUCE_DECLARE_NON_COPYABLE(JuceWrapFilter)
};

// createPluginFilter with the instance factory given: null after an alert when the filter
// cannot be made.
juce::AudioProcessor* createJuceWrapFilter(cPlugWrapRebootProxy::tInstanceFactory factory);
