// The demo app through the plug-in processor as a host without a JUCE loop drives it: our
// own message thread gives the idle ticks (which swap the kit in), the test thread is the
// host's audio thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "CountingAllocator.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "ScanForResources.h"
#include "globals/GlobalsTestSupport.h"
#include "platform/PlugWrap/JUCE/JuceWrapFilter.h"
#include "platform/PlugWrap/JUCE/Vst2Adapter.h"
#include "plugin-demo/DemoApp.h"

namespace {

// Each test gets its processors from make(), which creates one, attaches the shared play head,
// prepares it and leaves it with the fixture until TearDown. Where sound or allocation matters,
// waitForKit() has to succeed before any block is rendered. render() then feeds blocks, moves the
// play head on after each one and returns the loudest level per channel. Alerts raised along the
// way collect in fAlerts, and every test ends by expecting none.
constexpr double kRate = 48000.0;
// At 48000 Hz a block lasts 10 ms, so 50 blocks make half a second.
constexpr int kBlock = 480;

// The index is the host's output channel. A stereo pair takes two entries with the same name,
// which puts Kick at 2 and Snare at 3.
const std::vector<std::string> kChannelNames = {"Mix",   "Mix",   "Kick",   "Snare",    "HiHat",    "Tom 1",
                                                "Tom 2", "Tom 3", "Tom 4",  "Crash",    "Ride",     "Extra",
                                                "Overhead", "Overhead", "Room", "Room", "Bus", "Bus"};

class cAlerts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override {
        texts.push_back(text);
        return true;
    }
    std::vector<std::string> texts;
};

class cPlayHead : public juce::AudioPlayHead {
public:
    juce::Optional<PositionInfo> getPosition() const override {
        PositionInfo p;
        p.setIsPlaying(true);
        p.setBpm(120.0);
        p.setTimeSignature(TimeSignature{4, 4});
        p.setTimeInSamples(samples);
        // 120 beats per minute are 2 quarter notes a second, hence the factor: 24000 samples give
        // position 1.0. A change to the tempo above needs a new factor here.
        p.setPpqPosition(static_cast<double>(samples) / kRate * 2.0);
        return p;
    }
    int64_t samples = 0;
};

class FilterDemoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(std::string(PELMOR_DEMO_APP_DIR) + "/Params.csv"))
            GTEST_SKIP() << "demo content not installed";
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
        demoapp::useDemoAppDomains(fFolders);
    }
    void TearDown() override {
        // The filters go first, while the alert handler and the domain overrides they ran with are
        // still in place; the reference to the globals is released last.
        fFilters.clear();
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }

    // The returned reference survives later make() calls: when the vector grows, it moves the
    // owning pointers and not the filters.
    JuceWrapFilter& make() {
        juce::AudioProcessor* made = createPluginFilter();
        EXPECT_NE(made, nullptr);
        fFilters.emplace_back(static_cast<JuceWrapFilter*>(made));
        JuceWrapFilter& filter = *fFilters.back();
        filter.setPlayHead(&fPlayHead);
        filter.prepareToPlay(kRate, kBlock);
        return filter;
    }

    static bool waitForKit(JuceWrapFilter& filter) { return demoapp::waitForKit(filter); }

    // Renders `blocks` host buffers with a note-on at the start of the first; per channel peaks.
    std::vector<float> render(JuceWrapFilter& filter, int blocks, uint8_t note) {
        std::vector<float> peaks(18, 0.0f);
        juce::AudioBuffer<float> buffer(18, kBlock);
        for (int b = 0; b < blocks; ++b) {
            juce::MidiBuffer midi;
            // Only the first block carries the note; the later ones give it time to get through
            // the latency and ring.
            if (b == 0)
                midi.addEvent(juce::MidiMessage::noteOn(1, note, static_cast<juce::uint8>(110)), 0);
            // Clearing keeps samples of the previous block from being measured as this block's
            // peak.
            buffer.clear();
            filter.processBlock(buffer, midi);
            fPlayHead.samples += kBlock;
            for (int c = 0; c < 18; ++c)
                peaks[static_cast<size_t>(c)] = std::max(peaks[static_cast<size_t>(c)], buffer.getMagnitude(c, 0, kBlock));
        }
        return peaks;
    }

    globalstest::cGlobalsFolders fFolders;
    cAlerts fAlerts;
    cPlayHead fPlayHead;
    std::vector<std::unique_ptr<JuceWrapFilter>> fFilters;
};

}  // namespace

TEST_F(FilterDemoTest, TheHostSeesTheDemoAppsChannelsAndPlaysItsKit) {
    JuceWrapFilter& filter = make();
    EXPECT_TRUE(fAlerts.texts.empty());
    EXPECT_EQ(filter.getTotalNumInputChannels(), 0);
    ASSERT_EQ(filter.getTotalNumOutputChannels(), 18);
    for (int c = 0; c < 18; ++c)
        EXPECT_EQ(filter.getOutputChannelName(c).toStdString(), kChannelNames[static_cast<size_t>(c)]) << c;
    EXPECT_TRUE(filter.isOutputChannelStereoPair(0));
    EXPECT_FALSE(filter.isOutputChannelStereoPair(2));
    EXPECT_FALSE(filter.getName().isEmpty());
    EXPECT_GT(filter.getNumParameters(), 0);

    ASSERT_TRUE(waitForKit(filter));
    // Rounds up past the latency: 1000 samples give 1000 / 480 + 1 = 3 blocks. The 40 blocks added
    // below leave 0.4 s for the drum itself.
    const int latencyBlocks = filter.getLatencySamples() / kBlock + 1;
    const std::vector<float> peaks = render(filter, latencyBlocks + 40, 38);  // a snare
    EXPECT_GT(peaks[0], 0.01f);
    EXPECT_GT(peaks[3], 0.01f);
    // Compared with exact zero, not a threshold, so the slightest snare signal on the kick channel
    // fails.
    EXPECT_EQ(peaks[2], 0.0f);  // no kick
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(FilterDemoTest, TheVst2RecordReportsNoProgramsAndProgramCallsAreHarmless) {
    JuceWrapFilter& filter = make();
    EXPECT_EQ(filter.getNumPrograms(), 0);
    EXPECT_EQ(filter.getCurrentProgram(), 0);
    EXPECT_TRUE(filter.getProgramName(0).isEmpty());
    filter.setCurrentProgram(0);
    auto host = [](VstEffectRecord*, int32_t, int32_t, intptr_t, void*, float) -> intptr_t { return 0; };
    std::unique_ptr<juce::AudioProcessor> owned(createPluginFilter());
    ASSERT_NE(owned, nullptr);
    Vst2Adapter* effect = new Vst2Adapter(host, std::move(owned));
    VstEffectRecord* record = effect->getEffectRecord();
    EXPECT_EQ(record->numPrograms, 0);
    // What a host may still send: set (any value, negative ones too), get and name a program.
    for (intptr_t program : {intptr_t{-1}, intptr_t{0}, intptr_t{1}})
        EXPECT_EQ(record->dispatch(record, 2, 0, program, nullptr, 0.0f), 0) << program;
    // Filled beforehand, so that an empty string afterwards proves the call wrote to the buffer.
    char name[64] = "unchanged";
    record->dispatch(record, 5, 0, 0, name, 0.0f);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(record->dispatch(record, 29, 0, 0, name, 0.0f), 0);  // the name of program 0
    EXPECT_GT(record->numParameters, 0);
    record->dispatch(record, 1, 0, 0, nullptr, 0.0f);  // close: the host lets go of the effect
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(FilterDemoTest, StateFromOneInstanceRestoresAnother) {
    JuceWrapFilter& a = make();
    int index = -1;
    for (int i = 0; i < a.getNumParameters() && index < 0; ++i)
        if (a.getParameterName(i) == "Snare Pan")
            index = i;
    ASSERT_GE(index, 0);
    a.setParameter(index, 0.2f);
    juce::MemoryBlock state;
    a.getStateInformation(state);
    // Also keeps the writes to bytes 0 and 1 further down inside the block.
    ASSERT_GT(state.getSize(), 4u);

    JuceWrapFilter& b = make();
    // The two must differ before the restore, or the equality after it would prove nothing.
    EXPECT_NE(b.getParameter(index), a.getParameter(index));
    b.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    EXPECT_FLOAT_EQ(b.getParameter(index), a.getParameter(index));
    const float restored = b.getParameter(index);
    // A damaged copy changes nothing.
    juce::MemoryBlock damaged(state);
    static_cast<char*>(damaged.getData())[0] = 'X';
    // Moves a away from the 0.2 that b now holds, so this second state carries a value b does not
    // have.
    a.setParameter(index, 0.9f);
    juce::MemoryBlock other;
    a.getStateInformation(other);
    static_cast<char*>(other.getData())[1] = 'X';
    b.setStateInformation(other.getData(), static_cast<int>(other.getSize()));
    b.setStateInformation(damaged.getData(), static_cast<int>(damaged.getSize()));
    EXPECT_FLOAT_EQ(b.getParameter(index), restored);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(FilterDemoTest, ProcessBlockDoesNotAllocateOnceTheKitIsIn) {
    JuceWrapFilter& filter = make();
    ASSERT_TRUE(waitForKit(filter));
    render(filter, 50, 36);  // warm-up: voices, relations
    testalloc::gAllocations = 0;
    // Narrows the count to the thread that calls processBlock, as the message thread keeps running
    // meanwhile.
    testalloc::gOnlyThread = std::this_thread::get_id();
    juce::AudioBuffer<float> buffer(18, kBlock);
    juce::MidiBuffer notes;
    // The notes are built before counting starts because adding events can allocate. Both offsets,
    // 10 and 200, lie within the 480 samples of a block.
    notes.addEvent(juce::MidiMessage::noteOn(1, 36, static_cast<juce::uint8>(100)), 10);
    notes.addEvent(juce::MidiMessage::noteOn(1, 42, static_cast<juce::uint8>(90)), 200);
    for (int b = 0; b < 100; ++b) {
        juce::MidiBuffer empty;
        testalloc::gCounting = true;
        // Blocks 0, 10, 20 and so on replay the notes, ten times in all. Both operands are lvalues
        // of one type, so the choice copies no buffer and adds no allocation of its own.
        filter.processBlock(buffer, b % 10 == 0 ? notes : empty);
        testalloc::gCounting = false;
        fPlayHead.samples += kBlock;
    }
    testalloc::gOnlyThread = std::thread::id();
    EXPECT_EQ(testalloc::gAllocations.load(), 0);
    EXPECT_TRUE(fAlerts.texts.empty());
}
