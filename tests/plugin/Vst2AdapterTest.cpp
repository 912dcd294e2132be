// The VST2 adapter over a small recording processor, driven through the effect record as a
// host drives it: what reaches the processor (blocks, MIDI at its frames, the transport, the
// bypass) and what reaches the host (automation, gestures, latency, pins, chunks).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <limits>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlugWrap/JUCE/Vst2Adapter.h"

namespace {

struct sBlock {
    int frames = 0;
    bool bypassed = false;
    std::vector<std::pair<int, std::vector<uint8_t>>> midi;
    bool hasPosition = false;
    int64_t samples = 0;
    double ppq = 0.0, bpm = 0.0;
    bool playing = false;
};

// Four outputs, three parameters; each output sample is the channel number plus the frame's
// place in the host's stream, so slices and channel order show in the output.
class cRecordingProcessor : public juce::AudioProcessor {
public:
    cRecordingProcessor() : juce::AudioProcessor(BusesProperties().withOutput("Out", juce::AudioChannelSet::discreteChannels(4)))
    {
        setLatencySamples(10);
    }
    const juce::String getName() const override { return "Recorder"; }
    void prepareToPlay(double rate, int block) override
    {
        prepared.push_back({rate, block});
        setLatencySamples(latencyOnPrepare);
    }
    void releaseResources() override { ++releases; }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override { record(buffer, midi, false); }
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        record(buffer, midi, true);
    }
    double getTailLengthSeconds() const override { return 0.5; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    int getNumParameters() override { return 3; }
    float getParameter(int i) override { return values[static_cast<size_t>(i)]; }
    void setParameter(int i, float v) override { values[static_cast<size_t>(i)] = v; }
    const juce::String getParameterName(int i) override
    {
        return i == 2 ? juce::String("A parameter name well beyond thirty-two characters") : "Param " + juce::String(i);
    }
    const juce::String getParameterText(int i) override { return juce::String(values[static_cast<size_t>(i)] * 100.0f, 1); }
    juce::String getParameterLabel(int) const override { return "%"; }
    const juce::String getOutputChannelName(int c) const override { return "Out " + juce::String(c + 1); }
    bool isOutputChannelStereoPair(int c) const override { return c < 2; }
    void getStateInformation(juce::MemoryBlock& data) override { data.append(state.data(), state.size()); }
    void setStateInformation(const void* data, int size) override
    {
        restored.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
    }

    std::vector<std::pair<double, int>> prepared;
    int releases = 0;
    int latencyOnPrepare = 10;
    float values[3] = {0.25f, 0.5f, 0.75f};
    std::string state = "PELM-like state";
    std::string restored;
    std::vector<sBlock> blocks;
    int64_t streamFrame = 0;

private:
    void record(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed)
    {
        sBlock b;
        b.frames = buffer.getNumSamples();
        b.bypassed = bypassed;
        for (const juce::MidiMessageMetadata m : midi)
            b.midi.push_back({m.samplePosition, std::vector<uint8_t>(m.data, m.data + m.numBytes)});
        if (juce::AudioPlayHead* head = getPlayHead())
            if (auto position = head->getPosition()) {
                b.hasPosition = true;
                b.samples = position->getTimeInSamples().orFallback(-1);
                b.ppq = position->getPpqPosition().orFallback(-1.0);
                b.bpm = position->getBpm().orFallback(-1.0);
                b.playing = position->getIsPlaying();
            }
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (int i = 0; i < b.frames; ++i)
                buffer.setSample(c, i, static_cast<float>(c + 1) * 100000.0f + static_cast<float>(streamFrame + i));
        streamFrame += b.frames;
        blocks.push_back(b);
    }
};

struct sHost {
    std::vector<std::pair<int32_t, int32_t>> calls;  // opcode, index
    std::vector<std::thread::id> threads;             // of each call
    std::vector<float> automated;
    VstTimeInfo time{};
    bool answerTime = true;
    // A host whose callback, off its editor thread, needs a lock that its editor thread holds.
    std::timed_mutex* editorLock = nullptr;
    std::thread::id editorThread;
    int gaveUp = 0;
    std::string product;  // answered to opcode 33
};
sHost* gHost = nullptr;

intptr_t hostCallback(VstEffectRecord*, int32_t opcode, int32_t index, intptr_t, void* ptr, float opt)
{
    if (!gHost)
        return 0;
    if (gHost->editorLock && opcode != 1 && opcode != 7 && std::this_thread::get_id() != gHost->editorThread) {
        if (gHost->editorLock->try_lock_for(std::chrono::seconds(10)))
            gHost->editorLock->unlock();
        else
            ++gHost->gaveUp;
    }
    gHost->calls.push_back({opcode, index});
    gHost->threads.push_back(std::this_thread::get_id());
    if (opcode == 0)
        gHost->automated.push_back(opt);
    if (opcode == 1)
        return 2400;
    if (opcode == 7)
        return gHost->answerTime ? reinterpret_cast<intptr_t>(&gHost->time) : 0;
    if (opcode == 33 && ptr && !gHost->product.empty()) {
        std::strncpy(static_cast<char*>(ptr), gHost->product.c_str(), 63);
        return 1;
    }
    return 0;
}

std::vector<uint8_t> noteOn(uint8_t note) { return {0x90, note, 100}; }

// A block's events as the host lays them out: owned events and a list with room for them.
struct sEvents {
    std::vector<VstMidiEvent> midi;
    std::vector<uint8_t> listBytes;
    VstEventList* list(int32_t count = -1)
    {
        listBytes.assign(offsetof(VstEventList, events) + sizeof(VstEvent*) * (midi.size() + 1), 0);
        auto* l = reinterpret_cast<VstEventList*>(listBytes.data());
        l->count = count >= 0 ? count : static_cast<int32_t>(midi.size());
        VstEvent** entries = l->events;  // room for all of them was allocated above
        for (size_t i = 0; i < midi.size(); ++i)
            entries[i] = reinterpret_cast<VstEvent*>(&midi[i]);
        return l;
    }
    void add(int frame, std::vector<uint8_t> bytes, int32_t type = kVstEventMidi)
    {
        VstMidiEvent e{};
        e.type = type;
        e.byteSize = sizeof(VstMidiEvent);
        e.deltaFrames = frame;
        for (size_t i = 0; i < bytes.size() && i < 4; ++i)
            e.midiData[i] = bytes[i];
        midi.push_back(e);
    }
};

class Vst2AdapterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        gHost = &host;
        auto owned = std::make_unique<cRecordingProcessor>();
        processor = owned.get();
        effect = new Vst2Adapter(&hostCallback, std::move(owned));
        record = effect->getEffectRecord();
        host.time.sampleRate = 48000.0;
        host.time.tempo = 120.0;
        host.time.timeSigNumerator = 4;
        host.time.timeSigDenominator = 4;
        host.time.flags = kVstTimePlaying | kVstTimePpqValid | kVstTimeTempoValid | kVstTimeSigValid;
    }
    void TearDown() override
    {
        if (record)
            dispatch(1);
        gHost = nullptr;
    }
    intptr_t dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void* pointer = nullptr, float opt = 0)
    {
        return record->dispatch(record, opcode, index, value, pointer, opt);
    }
    void start(int block = 64)
    {
        dispatch(10, 0, 0, nullptr, 48000.0f);
        dispatch(11, 0, block);
        dispatch(12, 0, 1);
    }
    std::vector<std::vector<float>> process(int frames, int channels = 4)
    {
        std::vector<std::vector<float>> out(static_cast<size_t>(channels), std::vector<float>(static_cast<size_t>(frames), -1.0f));
        std::vector<float*> pointers;
        for (auto& c : out)
            pointers.push_back(c.data());
        record->processReplacing(record, nullptr, pointers.data(), frames);
        return out;
    }
    // Runs f on the processor's message thread and waits for it.
    static void onMessageThread(std::function<void()> f)
    {
        juce::MessageManager::getInstance()->callFunctionOnMessageThread(
            [](void* p) -> void* {
                (*static_cast<std::function<void()>*>(p))();
                return nullptr;
            },
            &f);
    }
    // The gesture and value calls, and the change notices, as the host got them.
    std::vector<std::pair<int32_t, int32_t>> hostNotices() const
    {
        std::vector<std::pair<int32_t, int32_t>> out;
        for (const auto& c : host.calls)
            if (c.first == 0 || c.first == 13 || c.first == 15 || c.first == 42 || c.first == 43 || c.first == 44)
                out.push_back(c);
        return out;
    }
    int count(int32_t opcode) const
    {
        int n = 0;
        for (const auto& c : host.calls)
            n += c.first == opcode;
        return n;
    }

    sHost host;
    cRecordingProcessor* processor = nullptr;
    Vst2Adapter* effect = nullptr;
    VstEffectRecord* record = nullptr;
};

TEST_F(Vst2AdapterTest, TheRecordShowsTheProcessor)
{
    EXPECT_EQ(record->magic, kVstRecordMagic);
    EXPECT_EQ(record->numInputs, 0);
    EXPECT_EQ(record->numOutputs, 4);
    EXPECT_EQ(record->numParameters, 3);
    EXPECT_EQ(record->uniqueId, 0x78547132);  // "xTq2"
    EXPECT_EQ(record->version, 219);
    EXPECT_EQ(dispatch(49), 219);
    EXPECT_EQ(record->flags & (kVstFlagReplacing | kVstFlagChunks | kVstFlag100),
              kVstFlagReplacing | kVstFlagChunks | kVstFlag100);
    EXPECT_EQ(record->flags & (kVstFlagHasEditor | kVstFlag200), 0);  // no editor; a tail
    EXPECT_EQ(record->initialDelay, 10);
    // The product's texts, whatever the processor calls itself.
    char name[80] = {};
    EXPECT_EQ(dispatch(45, 0, 0, name), 1);
    EXPECT_STREQ(name, "Brontal 2");
    EXPECT_EQ(dispatch(48, 0, 0, name), 1);
    EXPECT_STREQ(name, "Brontal 2");
    EXPECT_EQ(dispatch(47, 0, 0, name), 1);
    EXPECT_STREQ(name, "Vemora Audio");
    EXPECT_EQ(dispatch(45), 0);
    EXPECT_EQ(dispatch(35), 2);  // an instrument
    EXPECT_EQ(dispatch(51, 0, 0, const_cast<char*>("receiveVstMidiEvent")), 1);
    EXPECT_EQ(dispatch(51, 0, 0, const_cast<char*>("bypass")), 1);
    EXPECT_EQ(dispatch(51, 0, 0, const_cast<char*>("offline")), 0);
    EXPECT_EQ(dispatch(51), 0);
    dispatch(10, 0, 0, nullptr, 48000.0f);
    EXPECT_EQ(dispatch(52), 24000);  // tail in frames
    VstEditorRect* rect = nullptr;
    EXPECT_EQ(dispatch(13, 0, 0, &rect), 1);
    ASSERT_NE(rect, nullptr);
    EXPECT_EQ(dispatch(13), 0);
}

TEST_F(Vst2AdapterTest, OutputPinsCarryTheProcessorsChannelNames)
{
    struct sCase {
        int32_t index;
        bool answered;
        const char* label;
        int32_t flags;
    };
    const sCase cases[] = {{0, true, "Out 1", kVstPinActive | kVstPinStereo}, {3, true, "Out 4", kVstPinActive},
                           {4, false, "", 0}, {-1, false, "", 0}, {INT_MAX, false, "", 0}};
    for (const sCase& c : cases) {
        VstPinProperties pin{};
        EXPECT_EQ(dispatch(34, c.index, 0, &pin), c.answered ? 1 : 0) << c.index;
        EXPECT_STREQ(pin.label, c.label) << c.index;
        EXPECT_EQ(pin.flags, c.flags) << c.index;
    }
    VstPinProperties pin{};
    EXPECT_EQ(dispatch(33, 0, 0, &pin), 0);  // no inputs
    EXPECT_EQ(dispatch(34, 0, 0, nullptr), 0);
}

TEST_F(Vst2AdapterTest, OnlyTheFullOutputSetOrTheStereoMixIsAcceptedWithoutInputs)
{
    struct sLayout {
        VstChannelLayout head;
        VstChannelEntry entries[18];
    };
    auto ask = [this](int32_t inputs, int32_t outputs) {
        sLayout in{}, out{};
        in.head.channelCount = inputs;
        out.head.channelCount = outputs;
        return dispatch(42, 0, reinterpret_cast<intptr_t>(&in.head), &out.head);
    };
    const struct {
        int32_t inputs, outputs;
        intptr_t accepted;
        int32_t outputsAfter;
    } cases[] = {{0, 2, 1, 2}, {0, 4, 0, 2}, {2, 2, 0, 2}, {0, -1, 0, 2}, {0, 18, 1, 18}, {0, 18, 1, 18}, {0, 0, 0, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.inputs) + " in, " + std::to_string(c.outputs) + " out");
        EXPECT_EQ(ask(c.inputs, c.outputs), c.accepted);
        EXPECT_EQ(record->numOutputs, c.outputsAfter);
        EXPECT_EQ(processor->getTotalNumOutputChannels(), c.outputsAfter);
    }
    EXPECT_EQ(dispatch(42), 0);
    // Running, the buffers are fixed: a change waits for a suspend.
    start(64);
    EXPECT_EQ(ask(0, 2), 0);
    EXPECT_EQ(ask(0, 18), 1);
    dispatch(12, 0, 0);
    EXPECT_EQ(ask(0, 2), 1);
    start(64);
    const auto out = process(64, 2);
    EXPECT_EQ(out[1][0], 200000.0f);
}

TEST_F(Vst2AdapterTest, ParametersAndTheirTextsRoundTripWithinTheirLimits)
{
    record->setParameter(record, 1, 0.125f);
    EXPECT_EQ(record->getParameter(record, 1), 0.125f);
    EXPECT_EQ(processor->values[1], 0.125f);
    // Outside the list, or not a number: nothing changes, reads are 0.
    record->setParameter(record, 3, 0.9f);
    record->setParameter(record, -1, 0.9f);
    record->setParameter(record, 0, std::numeric_limits<float>::quiet_NaN());
    EXPECT_EQ(processor->values[0], 0.25f);
    EXPECT_EQ(record->getParameter(record, 3), 0.0f);
    EXPECT_EQ(record->getParameter(record, INT_MIN), 0.0f);

    struct sCase {
        int32_t opcode, index;
        std::string text;
        size_t room;  // the bytes the adapter may write
    };
    const sCase cases[] = {
        {8, 0, "Param 0", 33},
        {8, 2, "A parameter name well beyond thirty-two characters", 33},
        {7, 1, "12.5", 25},
        {6, 1, "%", 25},
        {8, 3, "", 33},
        {7, -1, "", 25},
        {6, INT_MAX, "", 25},
    };
    for (const sCase& c : cases) {
        char text[128];
        std::memset(text, 'x', sizeof(text));
        dispatch(c.opcode, c.index, 0, text);
        EXPECT_EQ(std::string(text), c.text.substr(0, c.room - 1)) << c.opcode << " " << c.index;
        EXPECT_EQ(text[c.room], 'x') << "wrote past its limit: " << c.opcode << " " << c.index;
        dispatch(c.opcode, c.index, 0, nullptr);  // no buffer: nothing written, no crash
    }
    EXPECT_EQ(dispatch(26, 1), 1);
    EXPECT_EQ(dispatch(26, 5), 0);
}

TEST_F(Vst2AdapterTest, GesturesAndChangesFromTheProcessorReachTheHostInOrder)
{
    processor->beginParameterChangeGesture(2);
    processor->setParameterNotifyingHost(2, 0.5f);
    processor->endParameterChangeGesture(2);
    std::vector<std::pair<int32_t, int32_t>> automation;
    for (const auto& c : host.calls)
        if (c.first == 0 || c.first == 43 || c.first == 44)
            automation.push_back(c);
    const std::vector<std::pair<int32_t, int32_t>> expected = {{43, 2}, {0, 2}, {44, 2}};
    EXPECT_EQ(automation, expected);
    ASSERT_EQ(host.automated.size(), 1u);
    EXPECT_EQ(host.automated[0], 0.5f);
    EXPECT_EQ(processor->values[2], 0.5f);
}

// Hosts take the calls that the window causes only on the thread that drives the editor: made
// on the plug-in's own message thread, they wait for that thread's next editor opcode.
TEST_F(Vst2AdapterTest, CallsMadeOnTheMessageThreadReachTheHostAtItsNextEditorOpcodeInOrder)
{
    ASSERT_TRUE(JuceRuntime::runsOwnMessageThread());
    start();
    host.calls.clear();
    host.threads.clear();
    onMessageThread([this] {
        processor->beginParameterChangeGesture(1);
        processor->setParameterNotifyingHost(1, 0.25f);
        processor->setParameterNotifyingHost(1, 0.5f);
        processor->endParameterChangeGesture(1);
        processor->setLatencySamples(77);
    });
    EXPECT_TRUE(hostNotices().empty()) << "a call reached the host from the plug-in's message thread";
    EXPECT_EQ(processor->values[1], 0.5f);
    EXPECT_EQ(record->initialDelay, 77);
    dispatch(19);  // the host's editor idle
    const std::vector<std::pair<int32_t, int32_t>> expected = {{43, 1}, {0, 1}, {0, 1}, {44, 1}, {13, 0}, {42, 0}};
    EXPECT_EQ(hostNotices(), expected);
    EXPECT_EQ(host.automated, (std::vector<float>{0.25f, 0.5f}));
    for (std::thread::id id : host.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    host.calls.clear();
    dispatch(19);
    EXPECT_TRUE(hostNotices().empty());
}

// Ardour takes gestures on its audio thread only (on the thread that drives our editor it
// crashes): there the window's gestures and values come with the next process call, in order,
// while its other calls still wait for the editor thread.
TEST_F(Vst2AdapterTest, ForArdourTheWindowsGesturesComeWithTheNextProcessCallOnItsAudioThread)
{
    ASSERT_TRUE(JuceRuntime::runsOwnMessageThread());
    host.product = "Ardour";
    auto owned = std::make_unique<cRecordingProcessor>();
    cRecordingProcessor* ardoursProcessor = owned.get();
    VstEffectRecord* r = (new Vst2Adapter(&hostCallback, std::move(owned)))->getEffectRecord();
    auto call = [r](int32_t opcode, intptr_t value = 0, float opt = 0.0f) {
        return r->dispatch(r, opcode, 0, value, nullptr, opt);
    };
    call(10, 0, 48000.0f);
    call(11, 64);
    call(12, 1);
    host.calls.clear();
    host.threads.clear();
    onMessageThread([ardoursProcessor] {
        ardoursProcessor->beginParameterChangeGesture(1);
        ardoursProcessor->setParameterNotifyingHost(1, 0.25f);
        ardoursProcessor->setParameterNotifyingHost(1, 0.5f);
        ardoursProcessor->endParameterChangeGesture(1);
        ardoursProcessor->setLatencySamples(77);
    });
    EXPECT_TRUE(hostNotices().empty()) << "a call reached the host from the plug-in's message thread";
    call(19);  // the host's editor idle
    EXPECT_EQ(hostNotices(), (std::vector<std::pair<int32_t, int32_t>>{{13, 0}, {42, 0}}));
    host.calls.clear();
    host.threads.clear();
    std::thread::id audioThread;
    std::thread audio([&] {
        audioThread = std::this_thread::get_id();
        std::vector<std::vector<float>> out(4, std::vector<float>(64, 0.0f));
        std::vector<float*> pointers;
        for (auto& c : out)
            pointers.push_back(c.data());
        r->processReplacing(r, nullptr, pointers.data(), 64);
    });
    audio.join();
    EXPECT_EQ(hostNotices(), (std::vector<std::pair<int32_t, int32_t>>{{43, 1}, {0, 1}, {0, 1}, {44, 1}}));
    EXPECT_EQ(host.automated, (std::vector<float>{0.25f, 0.5f}));
    for (std::thread::id id : host.threads)
        EXPECT_EQ(id, audioThread);
    host.calls.clear();
    call(19);
    EXPECT_TRUE(hostNotices().empty());
    call(1);
}

// Ardour's audio thread may stop for long: the gestures waiting for it stay bounded, and every
// gesture let in keeps room for its end.
TEST(Vst2GestureRingTest, StaysBoundedAndKeepsGesturePairsWhenFull)
{
    using sCall = Vst2GestureRing::sCall;
    auto ring = std::make_unique<Vst2GestureRing>();
    ring->push({43, 5, 0, 0.0f});
    for (size_t i = 0; i < Vst2GestureRing::kCapacity * 2; ++i)
        ring->push({0, 5, 0, 0.5f});
    EXPECT_EQ(ring->size(), Vst2GestureRing::kCapacity - 1);  // room for the end of 5
    ring->push({43, 7, 0, 0.0f});  // does not fit: dropped with its value and its end
    ring->push({0, 7, 0, 0.5f});
    ring->push({44, 7, 0, 0.0f});
    ring->push({44, 5, 0, 0.0f});
    EXPECT_EQ(ring->size(), Vst2GestureRing::kCapacity);
    std::vector<sCall> calls;
    ring->drain([&calls](const sCall& c) { calls.push_back(c); });
    EXPECT_EQ(ring->size(), 0u);
    ASSERT_EQ(calls.size(), Vst2GestureRing::kCapacity);
    EXPECT_EQ(calls.front().opcode, 43);
    EXPECT_EQ(calls.back().opcode, 44);
    for (const sCall& c : calls)
        EXPECT_EQ(c.index, 5);
    // Drained, it takes calls again, past the end of its storage.
    for (int round = 0; round < 3; ++round) {
        ring->push({43, 2, 0, 0.0f});
        ring->push({0, 2, 0, 0.25f});
        ring->push({44, 2, 0, 0.0f});
        calls.clear();
        ring->drain([&calls](const sCall& c) { calls.push_back(c); });
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].opcode, 43);
        EXPECT_EQ(calls[1].opt, 0.25f);
        EXPECT_EQ(calls[2].opcode, 44);
    }
}

// The host's editor thread holds a lock of its own while it calls an editor opcode, and its
// callback needs that lock when called from any other thread: a gesture on the message thread
// must not leave both waiting for each other.
TEST_F(Vst2AdapterTest, TheHostsEditorThreadNeverWaitsForAMessageThreadThatWaitsForTheHost)
{
    std::timed_mutex editorLock;
    host.editorThread = std::this_thread::get_id();
    host.calls.clear();
    std::lock_guard<std::timed_mutex> held(editorLock);
    host.editorLock = &editorLock;
    juce::MessageManager::callAsync([this] {
        processor->beginParameterChangeGesture(0);
        processor->endParameterChangeGesture(0);
    });
    VstEditorRect* rect = nullptr;
    dispatch(13, 0, 0, &rect);  // waits for the message thread
    host.editorLock = nullptr;
    EXPECT_EQ(host.gaveUp, 0) << "the message thread waited for the host's lock while the host waited for it";
    EXPECT_EQ(hostNotices(), (std::vector<std::pair<int32_t, int32_t>>{{43, 0}, {44, 0}}));
}

// The waiting calls stay bounded while no editor opcode comes: when full, a value replaces the
// parameter's last waiting one, and a gesture that does not fit is dropped with its end.
TEST(Vst2HostCallQueueTest, StaysBoundedAndKeepsGesturePairsWhenFull)
{
    using sCall = Vst2HostCallQueue::sCall;
    Vst2HostCallQueue queue;
    queue.push({43, 5, 0, 0.0f});
    for (size_t i = 1; i < Vst2HostCallQueue::kMaxCalls; ++i)
        queue.push({0, 5, 0, 0.001f * static_cast<float>(i % 1000)});
    ASSERT_EQ(queue.size(), Vst2HostCallQueue::kMaxCalls);
    queue.push({0, 5, 0, 0.75f});  // replaces the last value of 5
    queue.push({0, 6, 0, 0.5f});   // no value of 6 waits: dropped
    queue.push({43, 7, 0, 0.0f});  // a gesture that does not fit: begin, value and end dropped
    queue.push({0, 7, 0, 0.5f});
    queue.push({44, 7, 0, 0.0f});
    queue.push({44, 5, 0, 0.0f});  // the end of a waiting gesture always fits
    EXPECT_EQ(queue.size(), Vst2HostCallQueue::kMaxCalls + 1);
    std::vector<sCall> calls;
    queue.take(calls);
    EXPECT_EQ(queue.size(), 0u);
    ASSERT_EQ(calls.size(), Vst2HostCallQueue::kMaxCalls + 1);
    EXPECT_EQ(calls.front().opcode, 43);
    EXPECT_EQ(calls[calls.size() - 2].opcode, 0);
    EXPECT_EQ(calls[calls.size() - 2].opt, 0.75f);
    EXPECT_EQ(calls.back().opcode, 44);
    EXPECT_EQ(calls.back().index, 5);
    for (const sCall& c : calls)
        EXPECT_TRUE(c.index == 5) << c.opcode << " " << c.index;

    // Size requests: the latest only; notices: one waiting of each.
    for (const sCall& c : std::vector<sCall>{{15, 100, 50, 0}, {13, 0, 0, 0}, {15, 200, 80, 0}, {13, 0, 0, 0}, {42, 0, 0, 0}})
        queue.push(c);
    calls.clear();
    queue.take(calls);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].opcode, 15);
    EXPECT_EQ(calls[0].index, 200);
    EXPECT_EQ(calls[0].value, 80);
    EXPECT_EQ(calls[1].opcode, 13);
    EXPECT_EQ(calls[2].opcode, 42);
}

// A message thread that is busy for long (a script that never returns) does not hold the host's
// editor thread for as long: an editor opcode gives up waiting and answers without it.
TEST_F(Vst2AdapterTest, AnEditorOpcodeGivesUpWaitingForABusyMessageThread)
{
    Vst2Editor::setMessageThreadWaitForTesting(200);
    std::timed_mutex busy;
    busy.lock();
    juce::MessageManager::callAsync([&busy] {
        if (busy.try_lock_for(std::chrono::seconds(20)))
            busy.unlock();
    });
    const auto before = std::chrono::steady_clock::now();
    VstEditorRect* rect = nullptr;
    EXPECT_EQ(dispatch(13, 0, 0, &rect), 1);
    EXPECT_EQ(dispatch(14, 0, 0, reinterpret_cast<void*>(uintptr_t(0x1234))), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    busy.unlock();
    onMessageThread([] {});  // the busy call has let go of the lock
    Vst2Editor::setMessageThreadWaitForTesting(-1);
    EXPECT_LT(seconds, 10.0);
}

TEST_F(Vst2AdapterTest, ALatencyChangeIsAnnouncedToTheHost)
{
    processor->latencyOnPrepare = 300;
    start();
    EXPECT_EQ(record->initialDelay, 300);
    EXPECT_EQ(count(13), 1);
    EXPECT_EQ(count(42), 1);
    processor->setLatencySamples(300);  // no change: no notice
    EXPECT_EQ(count(13), 1);
    host.calls.clear();
    processor->setLatencySamples(12);
    EXPECT_EQ(record->initialDelay, 12);
    // The delay is in the record before the host is told, then the display follows.
    EXPECT_EQ(host.calls, (std::vector<std::pair<int32_t, int32_t>>{{13, 0}, {42, 0}}));
    // Other changes are announced alike.
    processor->updateHostDisplay(juce::AudioProcessor::ChangeDetails().withParameterInfoChanged(true));
    EXPECT_EQ(count(13), 2);
    EXPECT_EQ(count(42), 2);
}

TEST_F(Vst2AdapterTest, ResumePreparesAtTheHostsRateAndBlockAndAsksForMidi)
{
    start(256);
    ASSERT_EQ(processor->prepared.size(), 1u);
    EXPECT_EQ(processor->prepared[0].first, 48000.0);
    EXPECT_EQ(processor->prepared[0].second, 256);
    EXPECT_EQ(count(6), 1);  // wants MIDI
    dispatch(12, 0, 0);
    EXPECT_EQ(processor->releases, 1);
    dispatch(12, 0, 0);  // suspended twice: released once
    EXPECT_EQ(processor->releases, 1);
    // Nonsense from the host keeps the last good values.
    dispatch(10, 0, 0, nullptr, std::numeric_limits<float>::infinity());
    dispatch(10, 0, 0, nullptr, -1.0f);
    dispatch(11, 0, -5);
    dispatch(11, 0, intptr_t(1) << 40);
    dispatch(12, 0, 1);
    ASSERT_EQ(processor->prepared.size(), 2u);
    EXPECT_EQ(processor->prepared[1].first, 48000.0);
    EXPECT_EQ(processor->prepared[1].second, 256);
}

TEST_F(Vst2AdapterTest, EventsReachTheProcessorAtTheirFramesClampedIntoTheBlock)
{
    start(64);
    sEvents events;
    events.add(5, noteOn(36));
    events.add(0, {0xC0, 7});                                 // two-byte message
    events.add(-20, noteOn(37));                              // before the block: frame 0
    events.add(1000, noteOn(38));                             // after it: its last frame
    events.add(3, {0xF0, 0x7E, 0x7F}, kVstEventSysex);        // not played
    EXPECT_EQ(dispatch(25, 0, 0, events.list()), 1);
    process(64);
    ASSERT_EQ(processor->blocks.size(), 1u);
    const auto& midi = processor->blocks[0].midi;
    ASSERT_EQ(midi.size(), 4u);
    std::vector<std::pair<int, std::vector<uint8_t>>> expected = {
        {0, {0xC0, 7}}, {0, noteOn(37)}, {5, noteOn(36)}, {63, noteOn(38)}};
    std::sort(expected.begin(), expected.end());
    auto got = midi;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // The next block starts without them.
    process(64);
    EXPECT_TRUE(processor->blocks[1].midi.empty());
}

TEST_F(Vst2AdapterTest, BadEventListsAreSafe)
{
    start(64);
    sEvents none;
    EXPECT_EQ(dispatch(25, 0, 0, nullptr), 1);
    EXPECT_EQ(dispatch(25, 0, 0, none.list(-1)), 1);
    EXPECT_EQ(dispatch(25, 0, 0, none.list(INT_MIN)), 1);
    // A huge count over a list of null pointers: read only as far as one block's events go.
    std::vector<uint8_t> bytes(offsetof(VstEventList, events) + sizeof(VstEvent*) * Vst2Adapter::kMaxEvents, 0);
    auto* huge = reinterpret_cast<VstEventList*>(bytes.data());
    huge->count = INT_MAX;
    EXPECT_EQ(dispatch(25, 0, 0, huge), 1);
    // More events than a block takes: the rest are dropped.
    sEvents many;
    for (int i = 0; i < Vst2Adapter::kMaxEvents + 50; ++i)
        many.add(i % 64, noteOn(static_cast<uint8_t>(i % 128)));
    dispatch(25, 0, 0, many.list());
    process(64);
    EXPECT_EQ(processor->blocks.back().midi.size(), static_cast<size_t>(Vst2Adapter::kMaxEvents));
}

TEST_F(Vst2AdapterTest, MoreFramesThanAnnouncedAreProcessedInSlicesWithTheirEventsAndTime)
{
    start(64);
    host.time.samplePos = 4800.0;
    host.time.ppqPos = 0.2;  // 4800 frames at 120 bpm, 48 kHz
    sEvents events;
    events.add(10, noteOn(40));
    events.add(130, noteOn(41));
    dispatch(25, 0, 0, events.list());
    const auto out = process(150);
    ASSERT_EQ(processor->blocks.size(), 3u);
    const int expectedFrames[] = {64, 64, 22};
    for (int b = 0; b < 3; ++b) {
        const sBlock& block = processor->blocks[static_cast<size_t>(b)];
        EXPECT_EQ(block.frames, expectedFrames[b]);
        ASSERT_TRUE(block.hasPosition);
        EXPECT_EQ(block.samples, 4800 + 64 * b);
        EXPECT_NEAR(block.ppq, 0.2 + 64.0 * b / 48000.0 * 2.0, 1e-12);
        EXPECT_EQ(block.bpm, 120.0);
        EXPECT_TRUE(block.playing);
    }
    ASSERT_EQ(processor->blocks[0].midi.size(), 1u);
    EXPECT_EQ(processor->blocks[0].midi[0].first, 10);
    EXPECT_TRUE(processor->blocks[1].midi.empty());
    ASSERT_EQ(processor->blocks[2].midi.size(), 1u);
    EXPECT_EQ(processor->blocks[2].midi[0].first, 2);
    // Every output frame written once, in order, on its own channel.
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 150; ++i)
            ASSERT_EQ(out[static_cast<size_t>(c)][static_cast<size_t>(i)], static_cast<float>(c + 1) * 100000.0f + i)
                << c << " " << i;
}

TEST_F(Vst2AdapterTest, WithoutTimeInfoTheProcessorSeesNoPosition)
{
    start(64);
    host.answerTime = false;
    process(64);
    ASSERT_EQ(processor->blocks.size(), 1u);
    EXPECT_FALSE(processor->blocks[0].hasPosition);
}

TEST_F(Vst2AdapterTest, BadProcessCallsAreSafe)
{
    // Before resume: silence, and the processor is not called.
    auto out = process(32);
    EXPECT_TRUE(processor->blocks.empty());
    EXPECT_EQ(out[0][0], 0.0f);
    start(64);
    struct sCase {
        const char* what;
        int frames;
        bool nullOutputs;
        bool nullChannel;
        size_t blocks;  // processor calls
    };
    const sCase cases[] = {{"zero frames", 0, false, false, 0},
                           {"negative frames", -5, false, false, 0},
                           {"null outputs", 64, true, false, 0},
                           {"a null output channel", 64, false, true, 1},
                           {"many times the block", 64 * 40 + 1, false, false, 41}};
    for (const sCase& c : cases) {
        processor->blocks.clear();
        std::vector<std::vector<float>> buffers(4, std::vector<float>(static_cast<size_t>(std::max(1, c.frames))));
        std::vector<float*> pointers;
        for (auto& b : buffers)
            pointers.push_back(b.data());
        if (c.nullChannel)
            pointers[1] = nullptr;
        std::vector<float*> inputs = {nullptr, nullptr};
        const int64_t first = processor->streamFrame;
        record->processReplacing(record, inputs.data(), c.nullOutputs ? nullptr : pointers.data(), c.frames);
        EXPECT_EQ(processor->blocks.size(), c.blocks) << c.what;
        // The channels that are there get their own samples, through our channels or directly.
        if (c.blocks > 0) {
            for (int ch : {0, 2, 3})
                for (int i = 0; i < c.frames; i += 7) {
                    ASSERT_EQ(buffers[static_cast<size_t>(ch)][static_cast<size_t>(i)],
                              static_cast<float>(ch + 1) * 100000.0f + static_cast<float>(first + i))
                        << c.what << " channel " << ch << " frame " << i;
                }
        }
    }
}

TEST_F(Vst2AdapterTest, BypassRunsTheProcessorsBypassedPath)
{
    start(64);
    EXPECT_EQ(dispatch(44, 0, 1), 1);
    process(64);
    EXPECT_EQ(dispatch(44, 0, 0), 1);
    process(64);
    ASSERT_EQ(processor->blocks.size(), 2u);
    EXPECT_TRUE(processor->blocks[0].bypassed);
    EXPECT_FALSE(processor->blocks[1].bypassed);
}

TEST_F(Vst2AdapterTest, TheChunkIsTheProcessorsStateAndBadSizesAreRefused)
{
    void* data = nullptr;
    const intptr_t size = dispatch(23, 0, 0, &data);
    ASSERT_EQ(size, static_cast<intptr_t>(processor->state.size()));
    EXPECT_EQ(std::string(static_cast<const char*>(data), static_cast<size_t>(size)), processor->state);
    EXPECT_EQ(dispatch(23, 0, 0, nullptr), 0);

    char bytes[16] = "restored bytes";
    struct sCase {
        void* data;
        intptr_t size;
        intptr_t answer;
    };
    const sCase cases[] = {{bytes, 0, 0},   {bytes, -1, 0}, {bytes, INTPTR_MIN, 0}, {bytes, intptr_t(1) << 40, 0},
                           {nullptr, 8, 0}, {bytes, 14, 1}};
    for (const sCase& c : cases) {
        processor->restored = "untouched";
        EXPECT_EQ(dispatch(24, 0, c.size, c.data), c.answer) << c.size;
        EXPECT_EQ(processor->restored, c.answer ? "restored bytes" : "untouched") << c.size;
    }
}

TEST_F(Vst2AdapterTest, OpcodesOutOfRangeAnswerZero)
{
    start(64);
    char text[256] = {};
    const int32_t opcodes[] = {-1, -1000, INT_MIN, 80, 81, 100, 200, 1000, INT_MAX};
    for (int32_t opcode : opcodes) {
        EXPECT_EQ(dispatch(opcode, 0, 0, nullptr), 0) << opcode;
        EXPECT_EQ(dispatch(opcode, -1, -1, text, -1.0f), 0) << opcode;
    }
}

TEST_F(Vst2AdapterTest, CloseDeletesTheEffectAndItsProcessor)
{
    start(64);
    EXPECT_EQ(dispatch(1), 1);
    record = nullptr;  // gone with the effect
    EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);
}

}  // namespace
