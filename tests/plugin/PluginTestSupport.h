/*
 * Runs a JuceWrapFilter over a fake product so that a test can see what arrives behind the filter.
 * The fixture's make hands the filter a factory that captures the test's log; the product made by
 * it takes its channel counts, names and latency from that log and records its calls there. A test
 * therefore sets the configuration fields before make, sets the play head and MIDI, calls process,
 * and then reads the log. Filter and product refer to the log and play head without owning them,
 * so both must outlive the filter.
 */
#pragma once
// A recording product behind the filter, a scriptable play head and helpers that write raw
// host MIDI (the framework's MIDI buffer refuses messages that start with a data byte).
#include <gtest/gtest.h>

#include "TraceLines.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Alert.h"
#include "LogUtils.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"

namespace plugintest {

struct sTransportCall {
    float tempo;
    int numerator;
    int denominator;
    bool playing;
    double ppq;
    bool jumped;
};

// What the product saw; shared with the test, which outlives the product.
struct sProductLog {
    // configuration
    int numIn = 2;
    int numOut = 4;
    int latencyAt44100 = 128;
    std::vector<std::string> inNames = {"In", "In"};
    std::vector<std::string> outNames = {"Out", "Out", "Aux", "Aux"};
    bool hasEditor = false;
    float idleRate = 30.0f;
    float fillValue = 1.0f;  // what process writes into the outputs

    // calls
    std::vector<std::string> calls;  // not written by process (no allocation there)
    std::vector<sTransportCall> transports;
    int processCalls = 0;
    // -1 tells "process was never called" apart from a call with zero channels.
    int lastFrames = 0, lastNumIn = -1, lastNumOut = -1;
    int eventCount = 0;
    // Each process call overwrites this from the start, so just the first eventCount entries
    // belong to the last block.
    std::array<PlugWrap::cMidiEvent, 8100> events{};
    std::map<int, float> params;
    std::vector<std::pair<int, float>> setParams;
    PlugWrap::tStateMap state;
    std::vector<PlugWrap::tStateMap> appliedStates;
    std::string refusedKey;  // checkState refuses a state that holds it
    // Atomic, so a test may poll it while idle runs on another thread.
    std::atomic<int> idleCalls{0};
    PlugWrap::iHost* host = nullptr;

    // Room for 256 entries up front, so that updateTransport does not reallocate until a test goes
    // past that many calls.
    sProductLog() { transports.reserve(256); }
};

class cFakeProduct : public PlugWrap::iPlug {
public:
    explicit cFakeProduct(sProductLog& log) : fLog(log) {}

    bool hasEditor() override { return fLog.hasEditor; }
    // There is no GUI even when the log sets hasEditor; a caller must cope with null.
    PlugWrap::iGUI* createGUI(PlugWrap::iHostGUI*) override { return nullptr; }
    std::string getName() override { return "Fake Product"; }
    int getWidth() override { return 400; }
    int getHeight() override { return 300; }
    float getZoom() override { return 1.0f; }
    float getIdleRate() override { return fLog.idleRate; }
    int getParamCount() override { return 3; }
    const char* getParamName(int index) override {
        static const char* names[] = {"Volume", "Pan", "Mode"};
        return index >= 0 && index < 3 ? names[index] : "";
    }
    float getParamDefault(int index) override { return 0.25f * static_cast<float>(index + 1); }
    int getParamNumSteps(int index) override { return index == 2 ? 4 : PlugWrap::kContinuousParamSteps; }
    int getNumInChannels() override { return fLog.numIn; }
    int getNumOutChannels() override { return fLog.numOut; }
    // Names are separate from the channel counts: a channel beyond the name list, or a negative
    // index, gets an empty name.
    std::string getInChannelName(int c) override {
        return c >= 0 && c < static_cast<int>(fLog.inNames.size()) ? fLog.inNames[static_cast<size_t>(c)] : "";
    }
    std::string getOutChannelName(int c) override {
        return c >= 0 && c < static_cast<int>(fLog.outNames.size()) ? fLog.outNames[static_cast<size_t>(c)] : "";
    }
    int getLatencySamples(float sampleRate) override {
        // Scales the latency to the sample rate and rounds to the nearest frame: 128 at 44100
        // becomes 139.32 at 48000, plus 0.5 and truncated gives 139.
        return static_cast<int>(fLog.latencyAt44100 * static_cast<double>(sampleRate) / 44100.0 + 0.5);
    }
    // Reads the log, not getParamDefault: an index never set is inserted as 0, so parameter 0
    // starts at 0 rather than 0.25.
    float getParam(int index) override { return fLog.params[index]; }
    std::string getParamAsText(int index, float value) override {
        char text[64];
        // The index is part of the text, so a test can see which parameter was asked: index 1 at
        // 0.5 gives "1:0.50".
        std::snprintf(text, sizeof(text), "%d:%.2f", index, static_cast<double>(value));
        return text;
    }
    void setParam(int index, float value) override {
        fLog.params[index] = value;
        fLog.setParams.emplace_back(index, value);
    }
    void prepare(int numIn, int numOut, float sampleRate, int maxFrames) override {
        // One string per call, for example "prepare 2 4 48000 512"; the rate loses its fraction.
        fLog.calls.push_back("prepare " + std::to_string(numIn) + " " + std::to_string(numOut) + " " +
                             std::to_string(static_cast<int>(sampleRate)) + " " + std::to_string(maxFrames));
    }
    void updateTransport(float tempo, int num, int den, bool playing, double ppq, bool jumped) override {
        fLog.transports.push_back({tempo, num, den, playing, ppq, jumped});
    }
    void stopTransport() override { fLog.calls.push_back("stopTransport"); }
    void process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                 const PlugWrap::cMidiEvent* events) override {
        ++fLog.processCalls;
        fLog.lastFrames = numFrames;
        fLog.lastNumIn = numIn;
        fLog.lastNumOut = numOut;
        fLog.eventCount = eventCount;
        // The copy is sized by eventCount alone, which must stay within the log's 8100 entries.
        std::memcpy(fLog.events.data(), events, sizeof(PlugWrap::cMidiEvent) * static_cast<size_t>(eventCount));
        for (int c = 0; c < numOut; ++c)
            for (int i = 0; i < numFrames; ++i)
                channels[c][i] = fLog.fillValue;
    }
    void getState(PlugWrap::tStateMap& state) override { state = fLog.state; }
    // Records the state without applying it: getState still answers with what the test put into
    // the log.
    void setState(const PlugWrap::tStateMap& state) override { fLog.appliedStates.push_back(state); }
    bool checkState(const PlugWrap::tStateMap& state, std::string& error) override {
        // Cleared first, so an accepted state leaves no error text from an earlier refusal.
        error.clear();
        if (fLog.refusedKey.empty() || state.count(fLog.refusedKey) == 0)
            return true;
        error = "refused: " + fLog.refusedKey;
        return false;
    }
    void idle() override { fLog.idleCalls.fetch_add(1); }

private:
    sProductLog& fLog;
};

inline cPlugWrapRebootProxy::tInstanceFactory fakeFactory(sProductLog& log) {
    return [&log](PlugWrap::iHost* host) -> PlugWrap::iPlug* {
        // Kept so that a test can call the host as the product would; a later product from the
        // same factory replaces it and goes on writing to the same log.
        log.host = host;
        return new cFakeProduct(log);
    };
}

// A play head whose position the test sets before each buffer (none: no position).
class cFakePlayHead : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override { return fPosition; }

    cFakePlayHead() { set(false, 0.0); }
    // Builds a fresh position each time, so fields not set here, such as the time in samples, stay
    // absent. A test that needs them, or no position at all, assigns fPosition itself.
    void set(bool playing, double ppq, double bpm = 120.0) {
        PositionInfo p;
        p.setIsPlaying(playing);
        p.setPpqPosition(ppq);
        p.setBpm(bpm);
        p.setTimeSignature(TimeSignature{4, 4});
        fPosition = p;
    }
    juce::Optional<PositionInfo> fPosition;
};

// Appends one host message with its bytes as given (any first byte, any length).
inline void addRaw(juce::MidiBuffer& midi, int position, std::vector<uint8_t> bytes) {
    // Follows the MidiBuffer storage layout: a 4-byte position, a 2-byte size, then the bytes, so
    // three bytes at frame 5 take nine. Nothing is sorted here, so messages must be added in
    // ascending position, and the length must fit 16 bits.
    const int32_t pos = position;
    const uint16_t size = static_cast<uint16_t>(bytes.size());
    uint8_t header[6];
    std::memcpy(header, &pos, 4);
    std::memcpy(header + 4, &size, 2);
    for (uint8_t b : header)
        midi.data.add(b);
    for (uint8_t b : bytes)
        midi.data.add(b);
}

class cAlertRecorder : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override {
        fTexts.push_back(text);
        return true;
    }
    std::vector<std::string> fTexts;
};

using ::cTraceLines;

// A filter over the recording product, prepared at 48 kHz for up to 512 frames.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { resetAlertStateForTesting(); }
    void TearDown() override {
        // The filter goes before the alert state is reset, so alerts raised while it is destroyed
        // do not carry over into the next test.
        fFilter.reset();
        resetAlertStateForTesting();
    }
    JuceWrapFilter& make(bool prepare = true) {
        // On a second call the new filter is built before the old one is destroyed, so both
        // briefly share the log.
        fFilter = std::make_unique<JuceWrapFilter>(fakeFactory(fLog));
        fFilter->setPlayHead(&fPlayHead);
        if (prepare)
            fFilter->prepareToPlay(48000.0, 512);
        return *fFilter;
    }
    // One processBlock of `frames` frames over as many channels as the processor has outputs.
    void process(int frames, juce::MidiBuffer midi = {}) {
        // At least one channel, even for a processor without outputs. The buffer is cleared and
        // then discarded, so results are read from the log.
        juce::AudioBuffer<float> buffer(std::max(1, fFilter->getTotalNumOutputChannels()), frames);
        buffer.clear();
        fFilter->processBlock(buffer, midi);
    }

    sProductLog fLog;
    cFakePlayHead fPlayHead;
    // Declared last and so destroyed first, ahead of the log and play head it points to.
    std::unique_ptr<JuceWrapFilter> fFilter;
};

}  // namespace plugintest
