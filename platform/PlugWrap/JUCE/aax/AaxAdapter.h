#pragma once
// The AAX face of the plug-in: the effect-parameters object owns the framework processor made
// by createPluginFilter, exposes its parameters and state to the host and renders it from the
// native process procedure; the GUI object shows the processor's editor in the host's window.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "libsrc/aax/AAX_CEffectGUI.h"
#include "libsrc/aax/AAX_CEffectParameters.h"
#include "platform/PlugWrap/JUCE/JuceRuntime.h"

class JuceWrapFilter;
class Vst2Editor;

// What the host's process call hands us per instance: one pointer per described field, in
// field order (audio in, audio out, buffer length, bypass port, MIDI node, private data).
struct sAaxMidiPacket {
    uint32_t timestamp;  // frames into the buffer
    uint32_t length;     // bytes used of data
    uint8_t data[4];
    uint32_t immediate;
};
struct sAaxMidiNode {
    uint32_t count;
    const sAaxMidiPacket* packets;
};
struct sAaxProcessContext {
    const float* const* audioIn;
    float* const* audioOut;
    const int32_t* bufferLength;
    const int32_t* bypass;
    const sAaxMidiNode* midi;
    void* const* privateData;  // the block InitializeDataField filled with the processor's address
};

class AaxProcessor final : public AAX_CEffectParameters,
                           private juce::AudioProcessorListener,
                           private juce::AudioPlayHead {
public:
    static constexpr int kBlockSize = 1024;
    static constexpr int kMaxEvents = 8000;
    static constexpr uint32_t kFieldChannelSetUp = 6;
    // A state chunk larger than this is refused as damaged rather than read.
    static constexpr int32_t kMaxStateBytes = int32_t(256) << 20;
    // The host's notifications that set and clear offline processing (the processor's
    // non-real-time flag).
    static constexpr int32_t kNotificationFlagOn = 0x41586F66;
    static constexpr int32_t kNotificationFlagOff = 0x41586F78;
    // Starts the host trace that says why the instance did not open (its app missing), which
    // a host that renders in batch stops on rather than play the instance's silence.
    static constexpr const char* kOpenProblemMark = "The instance did not open: ";

    // Takes the processor (non-null).
    explicit AaxProcessor(std::unique_ptr<juce::AudioProcessor> processor);
    ~AaxProcessor() override;

    // Made for the create procedure: null when the processor cannot be made.
    static AaxProcessor* create();

    int32_t InitializeEffect() override;
    int32_t Uninitialize() override;
    int32_t ReceiveNotification(int32_t type, const void* data, uint32_t size) override;
    int32_t GetParameterName(const char* identifier, AAX_IString* name) const override;
    int32_t GetParameterStringFromValue(const char* identifier, double value, AAX_IString* text,
                                        int32_t maxLength) const override;
    int32_t GetParameterNormalizedValue(const char* identifier, double* value) const override;
    int32_t SetParameterNormalizedValue(const char* identifier, double value) override;
    int32_t UpdateParameterNormalizedValue(const char* identifier, double value, int32_t source) override;
    int32_t InitializeDataField(uint32_t field, void* data, uint32_t size) override;
    int32_t GetNumberOfChunks(int32_t* count) const override;
    int32_t GetChunkIDFromIndex(int32_t index, AAX_CTypeID* chunkID) const override;
    int32_t GetChunkSize(AAX_CTypeID chunkID, uint32_t* size) override;
    int32_t GetChunk(AAX_CTypeID chunkID, AAX_PlugInChunk* chunk) override;
    int32_t SetChunk(AAX_CTypeID chunkID, const AAX_PlugInChunk* chunk) override;

    // Reads the host's stem formats and prepares the processor for them at sampleRate; false
    // (and nothing done) when that is what it is prepared for. May run while another thread
    // processes.
    bool prepareProcessing(double sampleRate);
    // The audio thread's work for one instance of the host's process call.
    void process(const sAaxProcessContext& context);

    juce::AudioProcessor& getProcessor() { return *fProcessor; }
    int getNumInputs() const { return fInputs; }
    int getNumOutputs() const { return fOutputs; }
    double getSampleRate() const { return fSampleRate; }
    bool getHostFlag() const { return fHostFlag.load(); }

private:
    // juce::AudioProcessorListener: the product's own edits go to the host.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;
    // juce::AudioPlayHead: the host's transport at the slice being processed.
    juce::Optional<PositionInfo> getPosition() const override;

    // The processor's latency to the host's controller.
    void reportLatency();
    // The processor's parameter index for a host identifier (its decimal index), or -1.
    int processorIndex(const char* identifier) const;
    // The host's parameter for a processor index, or null.
    AAX_IParameter* hostParameter(int index) const;

    cJuceRuntimeRef fRuntime;  // first in, last out
    std::unique_ptr<juce::AudioProcessor> fProcessor;
    JuceWrapFilter* fFilter = nullptr;  // the same processor when it is ours: its value texts
    // Who has the channels: the processing side takes them only from kReady and never waits;
    // a rebuild takes them from kReady or kUnprepared, waiting out a block in progress.
    enum { kUnprepared, kReady, kProcessing, kRebuilding };
    std::atomic<int> fState{kUnprepared};
    std::atomic<int> fSilentOutputs{0};  // outputs a block skipped during a rebuild clears
    bool fProcessorPrepared = false;     // owned by whoever holds kRebuilding
    std::atomic<bool> fHostFlag{false};
    double fSampleRate = 48000.0;
    int fInputs = 0;
    int fOutputs = 0;
    int64_t fSliceOffset = 0;  // frames into the host's buffer of the slice being processed
    std::vector<std::vector<float>> fScratch;
    std::vector<float*> fChannelPointers;
    juce::AudioBuffer<float> fBuffer;
    juce::MidiBuffer fMidi;
    // The state blob as its size was reported.
    AAX_CChunkCapture fStateCapture{kAAX_StateChunkID};
};

class AaxEditorGUI final : public AAX_CEffectGUI {
public:
    AaxEditorGUI();
    ~AaxEditorGUI() override;

    int32_t Uninitialize() override;
    int32_t GetViewSize(AAX_Point* size) const override;
    void CreateViewContents() override;
    void CreateViewContainer() override;
    void DeleteViewContainer() override;

    AaxProcessor* getProcessor() const { return fProcessor; }

private:
    cJuceRuntimeRef fRuntime;
    AaxProcessor* fProcessor = nullptr;  // the instance's; lives while the host holds us
    std::unique_ptr<Vst2Editor> fEditor;
};
