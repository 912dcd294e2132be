#pragma once
// The VST2 face of the plug-in: an effect on the VST2 base classes that owns the framework
// processor made by createPluginFilter and maps the host's opcodes, process calls and time
// info onto it, and the processor's parameter, gesture and latency notices back onto the
// host's callback.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "JuceRuntime.h"
#include "libsrc/vst2/AudioEffect.h"
#include "libsrc/vst2/VstHostTypes.h"

// Host calls that the plug-in's own message thread causes (gestures and values from the window,
// size requests, change notices). Hosts take them only on the thread that drives the editor, so
// they wait here, in order, until that thread's next editor opcode. Bounded: when full, a new
// value of a parameter replaces its last waiting one, and a gesture that does not fit is
// dropped whole (its begin and its end).
class Vst2HostCallQueue {
public:
    static constexpr size_t kMaxCalls = 16384;
    struct sCall {
        int32_t opcode = 0;
        int32_t index = 0;
        intptr_t value = 0;
        float opt = 0.0f;
    };

    void push(const sCall& call);
    // Moves the waiting calls to the end of calls.
    void take(std::vector<sCall>& calls);
    size_t size();

private:
    std::mutex fMutex;
    std::vector<sCall> fCalls;
    std::vector<int32_t> fDroppedBegins;
};

// Gesture and value calls that the message thread causes, for a host that takes them only on
// its audio thread. One writer (the message thread), one reader (the process call), no lock.
// Bounded: room for the end of every gesture let in is kept; a value or a begin that does not
// fit is dropped (a begin with its end).
class Vst2GestureRing {
public:
    static constexpr size_t kCapacity = 4096;
    using sCall = Vst2HostCallQueue::sCall;

    void push(const sCall& call);  // the writer only
    // The reader only: f for each waiting call, in order.
    template <class F>
    void drain(F&& f)
    {
        const size_t written = fWritten.load(std::memory_order_acquire);
        size_t read = fRead.load(std::memory_order_relaxed);
        for (; read != written; ++read)
            f(fCalls[read % kCapacity]);
        fRead.store(read, std::memory_order_release);
    }
    size_t size() const { return fWritten.load() - fRead.load(); }

private:
    void write(const sCall& call);

    std::array<sCall, kCapacity> fCalls{};
    std::atomic<size_t> fWritten{0}, fRead{0};
    size_t fOpen = 0;                     // the writer's: begins let in, not yet ended
    std::vector<int32_t> fDroppedBegins;  // the writer's
};

// The editor object behind opcodes 13 (size), 14 (open in the host's window), 15 (close) and
// 19 (idle): the processor's editor lives on the message thread, inside the host's window.
class Vst2Editor : public AudioEffectEditor {
public:
    // onResized: the editor's new size in pixels, on the message thread.
    explicit Vst2Editor(juce::AudioProcessor& processor, std::function<void(int, int)> onResized = nullptr);
    ~Vst2Editor() override;  // closes

    bool getRect(void** rect) override;
    bool open(void* parentWindow) override;
    void close() override;
    // Our message thread paints and ticks by itself; the adapter hands the host its calls.
    void idle() override {}

    bool isOpen();

    // How long the host's thread waits for the message thread to take up an editor call before
    // it answers without it (milliseconds; below 0 restores the default).
    static void setMessageThreadWaitForTesting(int milliseconds);

private:
    class cSizeWatch;
    void closeOnMessageThread();

    juce::AudioProcessor& fProcessor;
    std::function<void(int, int)> fOnResized;
    std::unique_ptr<cSizeWatch> fSizeWatch;
    std::unique_ptr<juce::AudioProcessorEditor> fEditor;  // touched on the message thread only
    VstEditorRect fRect{};
};

class Vst2Adapter : public AudioEffectX, private juce::AudioProcessorListener, private juce::AudioPlayHead {
public:
    static constexpr int32_t kUniqueId = 0x78547132;  // "xTq2"
    static constexpr int32_t kVersion = 219;
    static constexpr int kMaxEvents = 8000;
    static constexpr int kMaxBlock = 65536;
    // A chunk larger than this is refused as damaged rather than read.
    static constexpr intptr_t kMaxChunkBytes = intptr_t(256) << 20;
    // Text limits (characters, a zero after them): hosts give at least this much room.
    static constexpr int kNameChars = 32;
    static constexpr int kProductTextBytes = 64;  // the zero included
    static constexpr int kTextChars = 24;
    // The host's process level while it renders offline.
    static constexpr intptr_t kOfflineProcessLevel = 4;
    // Our own hosts' vendor-specific question (opcode 50, this index, value: the size of the
    // text buffer at the pointer): why the instance did not open. The answer is 1 with the
    // reason written, cut to fit, or 0 for an instance that opened.
    static constexpr int32_t kOpenProblemQuery = 0x50656C6F;  // "Pelo"

    // Takes the processor (non-null).
    Vst2Adapter(VstHostCallback host, std::unique_ptr<juce::AudioProcessor> processor);
    ~Vst2Adapter() override;

    // Made for the host's entry point: null when the host or the processor is missing.
    static VstEffectRecord* create(VstHostCallback host);

    intptr_t dispatcher(int32_t opcode, int32_t index, intptr_t value, void* pointer, float opt) override;

    void setSampleRate(float rate) override;
    void setBlockSize(int32_t frames) override;
    void resume() override;
    void suspend() override;
    void processReplacing(float** inputs, float** outputs, int32_t frames) override;
    int32_t processEvents(void* events) override;

    void setParameter(int32_t index, float value) override;
    float getParameter(int32_t index) override;
    void getParameterLabel(int32_t index, char* label) override;
    void getParameterDisplay(int32_t index, char* text) override;
    void getParameterName(int32_t index, char* text) override;
    bool canParameterBeAutomated(int32_t index) override;

    int32_t getChunk(void** data, bool isPreset) override;
    int32_t setChunk(void* data, intptr_t byteSize, bool isPreset) override;

    bool getInputProperties(int32_t index, void* properties) override;
    bool setChannelLayouts(VstChannelLayout* inputs, VstChannelLayout* outputs) override;
    bool getOutputProperties(int32_t index, void* properties) override;
    bool onOpcode44(bool bypass) override;
    bool getEffectName(char* text) override;
    bool getMakerName(char* text) override;
    bool getProductName(char* text) override;
    int32_t getVendorVersion() override { return kVersion; }
    int32_t canDo(const char* text) override;
    int32_t getTailSize() override;
    // Our own hosts' questions: why the instance did not open (kOpenProblemQuery), and the notes
    // that reached no kit piece (Block::kUnplayedNotesQuery).
    intptr_t onOpcode50(int32_t index, intptr_t value, void* pointer, float opt) override;

    juce::AudioProcessor& getProcessor() { return *fProcessor; }
    Vst2Editor* getVst2Editor() { return static_cast<Vst2Editor*>(fEditor); }
    bool isBypassed() const { return fBypassed; }

private:
    // juce::AudioProcessorListener
    void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override;
    // juce::AudioPlayHead: the host's time info at the slice being processed.
    juce::Optional<PositionInfo> getPosition() const override;

    bool validParameter(int32_t index) const;
    void syncLatency();
    // On our own message thread the call waits for the host's editor thread (gestures and
    // values for Ardour's audio thread); elsewhere (the audio thread, the host's threads) it
    // goes at once.
    void hostCall(int32_t opcode, int32_t index = 0, intptr_t value = 0, float opt = 0.0f);
    // On the host's editor thread: the waiting calls, in order.
    void deliverHostCalls();
    // True for a host that crashes when given gestures on its editor thread.
    bool hostWantsGesturesOnAudioThread();

    cJuceRuntimeRef fRuntime;  // first in, last out
    std::unique_ptr<juce::AudioProcessor> fProcessor;
    bool fPrepared = false;
    bool fBypassed = false;
    int fMaxFrames = 0;
    int64_t fSliceOffset = 0;  // frames into the host's block of the slice being processed
    juce::MidiBuffer fPendingMidi;
    juce::MidiBuffer fSliceMidi;
    int fPendingCount = 0;
    std::vector<std::vector<float>> fScratch;
    std::vector<float*> fChannelPointers;  // the current slice's channels
    juce::AudioBuffer<float> fBuffer;
    juce::MemoryBlock fChunk;
    Vst2HostCallQueue fHostCalls;
    std::vector<Vst2HostCallQueue::sCall> fDelivery;  // used while delivering only
    std::atomic<bool> fDelivering{false};
    std::atomic<std::thread::id> fEditorThread{};  // the last to call an editor opcode
    bool fGesturesOnAudioThread = false;           // fixed at construction
    Vst2GestureRing fGestures;                     // used when fGesturesOnAudioThread
};
