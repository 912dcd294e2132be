// The filter's own work around the product: bypass delay lines, unfilled outputs, the
// state blob, forwarding, channel pairs, the wrapper type and the factory's failures.
#include "PluginTestSupport.h"
#include "platform/PlugWrap/StateBlob.h"

using namespace plugintest;

namespace {

// Input channel c at absolute frame n.
float inputSample(int c, int n) { return static_cast<float>((c + 1) * 10000 + n); }

// Builds a block that continues one long signal: first is the absolute frame of its first sample.
// Only the first numIn channels carry input and the others are zero, so anything found there later
// was written by the filter. Channel 1 of a block starting at frame 200 begins with 20200. Such
// whole numbers are exact in a float, which allows comparing with plain equality.
juce::AudioBuffer<float> inputBlock(int channels, int numIn, int first, int frames) {
    juce::AudioBuffer<float> buffer(channels, frames);
    buffer.clear();
    for (int c = 0; c < numIn; ++c)
        for (int i = 0; i < frames; ++i)
            buffer.setSample(c, i, inputSample(c, first + i));
    return buffer;
}

// A processor subclass only to reach the framework's wrapper-type switch.
struct sWrapperTypeSwitch : juce::AudioProcessor {
    using juce::AudioProcessor::setTypeOfNextNewPlugin;
};

}  // namespace

// Takes the filter from construction through prepare to release and checks what it reports to the
// host at each stage, against the values of the fake product.
TEST_F(FilterTest, ConfiguredWithTheProductsChannelsAndLatency) {
    make(false);
    EXPECT_EQ(fFilter->getTotalNumInputChannels(), 2);
    EXPECT_EQ(fFilter->getTotalNumOutputChannels(), 4);
    EXPECT_EQ(fFilter->getLatencySamples(), 128);
    fFilter->prepareToPlay(88200.0, 256);
    // Preparing takes the latency from the product again: 128 frames before, 256 at 88200 Hz. A
    // value read before prepare can be out of date.
    EXPECT_EQ(fFilter->getLatencySamples(), 256);
    ASSERT_FALSE(fLog.calls.empty());
    EXPECT_EQ(fLog.calls.back(), "prepare 2 4 88200 256");
    EXPECT_EQ(fFilter->getTailLengthSeconds(), 30.0);
    EXPECT_TRUE(fFilter->acceptsMidi());
    EXPECT_TRUE(fFilter->producesMidi());
    fFilter->releaseResources();
    // Releasing the resources is passed on to the product as a transport stop, and that is the
    // last call it sees.
    EXPECT_EQ(fLog.calls.back(), "stopTransport");
}

// With 2 inputs, 4 outputs and a latency of 128 frames, every output carries input
// (channel mod 2) delayed by exactly 128 frames, across buffers of odd sizes.
TEST_F(FilterTest, BypassDelaysEachInputByTheLatencyOverTheOutputs) {
    make(false).prepareToPlay(44100.0, 512);
    int frame = 0;
    std::vector<std::vector<float>> out(4);
    // The sizes add up to 528 frames. The first delayed sample is due at frame 128, which is index
    // 28 of the second buffer, so the delay has to carry over a buffer boundary. The single-frame
    // buffer checks the smallest step.
    for (int frames : {100, 37, 300, 1, 90}) {
        // Channels 2 and 3 enter as zeros, so the input found on them afterwards must have come
        // out of the delay lines.
        juce::AudioBuffer<float> buffer = inputBlock(4, 2, frame, frames);
        juce::MidiBuffer midi;
        fFilter->processBlockBypassed(buffer, midi);
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < frames; ++i)
                out[static_cast<size_t>(c)].push_back(buffer.getSample(c, i));
        // Keeps the input continuous from one buffer to the next. Without it every buffer would
        // restart at frame 0 and the delayed values would not line up.
        frame += frames;
    }
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        for (int n = 0; n < frame; ++n) {
            // The first 128 frames are silence from the empty delay lines. After that output 3 at
            // frame 130, for example, must hold input 1 at frame 2, which is 20002.
            const float expected = n < 128 ? 0.0f : inputSample(c % 2, n - 128);
            ASSERT_EQ(out[static_cast<size_t>(c)][static_cast<size_t>(n)], expected) << "frame " << n;
        }
    }
    // Bypass is the filter's own work: the product is not asked to process during it.
    EXPECT_EQ(fLog.processCalls, 0);
}

// The delay lines are fed while processing too, so a switch to bypass is seamless; a buffer
// channel beyond the outputs is cleared.
TEST_F(FilterTest, ProcessingFeedsTheDelayLinesAndBypassClearsExtraChannels) {
    make(false).prepareToPlay(44100.0, 512);
    juce::AudioBuffer<float> first = inputBlock(4, 2, 0, 200);
    juce::MidiBuffer midi;
    fFilter->processBlock(first, midi);
    // This block starts at frame 200, so with 128 frames of latency its 100 frames must show input
    // frames 72 to 171. All of them lie in the first block, which went through normal processing,
    // so they are there only if processing fed the delay lines.
    juce::AudioBuffer<float> second = inputBlock(5, 2, 200, 100);
    // Channel 4 is beyond the four outputs. A value other than zero makes the clearing visible.
    second.setSample(4, 0, 7.0f);
    fFilter->processBlockBypassed(second, midi);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(second.getSample(1, i), inputSample(1, 200 + i - 128));
        EXPECT_EQ(second.getSample(2, i), inputSample(0, 200 + i - 128));
        EXPECT_EQ(second.getSample(4, i), 0.0f);
    }
}

TEST_F(FilterTest, BypassWithoutInputsIsSilent) {
    // Has to be set before the filter is made, since the filter takes its channel counts from the
    // product.
    fLog.numIn = 0;
    make(false).prepareToPlay(44100.0, 512);
    juce::AudioBuffer<float> buffer(4, 64);
    // Taking input channel modulo the number of inputs has no meaning with 0 inputs. The buffer is
    // filled with 0.5 so that samples merely left in place would fail the silence check.
    for (int c = 0; c < 4; ++c)
        for (int i = 0; i < 64; ++i)
            buffer.setSample(c, i, 0.5f);
    juce::MidiBuffer midi;
    fFilter->processBlockBypassed(buffer, midi);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(buffer.getMagnitude(c, 0, 64), 0.0f);
}

// The product fills the outputs it is given; the rest of the buffer is cleared.
TEST_F(FilterTest, UnfilledChannelsAreCleared) {
    // A host buffer width with the channel counts the product should be given for it.
    struct sCase {
        int bufferChannels;
        int expectedOutputs;
        int expectedInputs;
    };
    make();
    // The product has 4 outputs and 2 inputs, and each count is limited by the width of the
    // buffer. With 6 channels it gets 4 and 2 and channels 4 and 5 are cleared; with 3 it gets 3
    // and 2; with 1 it gets 1 and 1.
    for (const sCase& c : {sCase{6, 4, 2}, sCase{4, 4, 2}, sCase{3, 3, 2}, sCase{1, 1, 1}}) {
        SCOPED_TRACE(c.bufferChannels);
        juce::AudioBuffer<float> buffer(c.bufferChannels, 32);
        for (int ch = 0; ch < c.bufferChannels; ++ch)
            for (int i = 0; i < 32; ++i)
                buffer.setSample(ch, i, 5.0f);
        juce::MidiBuffer midi;
        fFilter->processBlock(buffer, midi);
        EXPECT_EQ(fLog.lastNumOut, c.expectedOutputs);
        EXPECT_EQ(fLog.lastNumIn, c.expectedInputs);
        EXPECT_EQ(fLog.lastFrames, 32);
        for (int ch = 0; ch < c.bufferChannels; ++ch) {
            const float expected = ch < c.expectedOutputs ? 1.0f : 0.0f;
            // The first and last frame are both checked, so filling or clearing only part of the
            // block is noticed.
            EXPECT_EQ(buffer.getSample(ch, 0), expected) << ch;
            EXPECT_EQ(buffer.getSample(ch, 31), expected) << ch;
        }
    }
}

TEST_F(FilterTest, SavedStateIsTheBlobOfTheProductsMap) {
    make();
    juce::MemoryBlock empty;
    // With no state to save, the blob is the bare magic, without a pair count.
    fFilter->getStateInformation(empty);
    EXPECT_EQ(empty.toString().toStdString(), "PELM");
    EXPECT_EQ(empty.getSize(), 4u);

    // Given as b before a, but the blob lists a first, so the bytes do not depend on the order of
    // insertion.
    fLog.state = {{"b", "2"}, {"a", "0.5"}};
    juce::MemoryBlock block;
    fFilter->getStateInformation(block);
    // The magic is followed by the pair count under its own key and then by each key and value,
    // all ended by a zero byte. The length 23 is explicit because the text holds zero bytes. The
    // literals are split since a digit right after \0 would be read as part of the same octal
    // escape.
    const std::string expected("PELM#pairs\0" "2\0a\0" "0.5\0b\0" "2\0", 23);
    EXPECT_EQ(std::string(static_cast<const char*>(block.getData()), block.getSize()), expected);
}

TEST_F(FilterTest, StateBlobRules) {
    struct sCase {
        const char* name;
        // Built with an explicit length, as a zero byte would otherwise end the string early.
        std::string bytes;
        bool applied;
        PlugWrap::tStateMap map;
        // The trace line expected on a refusal; null for the cases that are applied, where it is
        // not read.
        const char* trace;
    };
    // The cases follow the checks: at least 6 bytes, then the magic, then an even number of zero
    // bytes, then nothing after the last zero. The last case shows why the even count is not
    // enough: it has 4 zero bytes, but zz has no end.
    const std::vector<sCase> cases = {
        {"5 bytes", std::string("PELMa", 5), false, {}, "setStateInformation Failed, to small"},
        {"another magic", std::string("PELX\0\0", 6), false, {}, "setStateInformation Failed, not magic PELM"},
        {"odd count", std::string("PELMa\0" "1\0b\0", 10), false, {},
         "setStateInformation Failed, odd ending, count = 3, missing value: b"},
        {"two zero bytes: one empty pair", std::string("PELM\0\0", 6), true, {{"", ""}}, nullptr},
        {"repeated key takes the later value", std::string("PELMk\0" "1\0k\0" "2\0", 12), true, {{"k", "2"}},
         nullptr},
        // A blob cut short inside a key: none of it is applied.
        {"cut inside a key", std::string("PELMk\0" "1\0k\0" "2\0zz", 14), false, {},
         "setStateInformation Failed, odd ending, count = 4, unterminated key: zz"},
    };
    make();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // One filter and one log serve all the cases, so what an earlier case applied must go
        // first.
        fLog.appliedStates.clear();
        // Made before the call so that it catches the lines the call writes, and made anew for
        // each case so that an earlier refusal cannot satisfy the check.
        cTraceLines trace(true);
        fFilter->setStateInformation(c.bytes.data(), static_cast<int>(c.bytes.size()));
        if (c.applied) {
            ASSERT_EQ(fLog.appliedStates.size(), 1u);
            EXPECT_EQ(fLog.appliedStates[0], c.map);
        } else {
            EXPECT_TRUE(fLog.appliedStates.empty());
            EXPECT_TRUE(trace.contains(c.trace));
        }
    }
    // Nonsense sizes from a host are refused too.
    fLog.appliedStates.clear();
    fFilter->setStateInformation(nullptr, 100);
    // The same six bytes are accepted above with their true size, so here the negative size alone
    // is the reason for the refusal.
    fFilter->setStateInformation("PELM\0\0", -6);
    EXPECT_TRUE(fLog.appliedStates.empty());
}

// A blob that reads but holds a value the product refuses: the host is told (acceptsState),
// and nothing of it is applied.
TEST_F(FilterTest, AStateTheProductRefusesIsNotApplied) {
    make();
    fLog.refusedKey = "Volume";
    // Only Volume holds a bad value. Pan is fine on its own, as the second blob shows, so this
    // checks that a state is taken whole or not at all.
    const std::vector<uint8_t> refused = PlugWrap::makeStateBlob({{"Volume", "xx"}, {"Pan", "0.5"}});
    const std::vector<uint8_t> taken = PlugWrap::makeStateBlob({{"Pan", "0.5"}});
    std::string error;
    // Asks without applying anything, and gives the caller the product's own reason.
    EXPECT_FALSE(fFilter->acceptsState(refused.data(), refused.size(), error));
    EXPECT_EQ(error, "refused: Volume");
    cTraceLines trace(true);
    fFilter->setStateInformation(refused.data(), static_cast<int>(refused.size()));
    EXPECT_TRUE(fLog.appliedStates.empty());
    EXPECT_TRUE(trace.contains("refused: Volume"));
    // A damaged blob is refused with the blob's reason.
    EXPECT_FALSE(fFilter->acceptsState(refused.data(), refused.size() - 1, error));
    // A search for the last match at position 0 serves as a test for the beginning of the text.
    // Dropping one byte removes the zero that ends the last value, and the damage is reported
    // instead of the product's complaint about Volume.
    EXPECT_EQ(error.rfind("setStateInformation Failed, odd ending", 0), 0u) << error;
    EXPECT_TRUE(fFilter->acceptsState(taken.data(), taken.size(), error)) << error;
    // A refusal leaves no trace in the filter: a good state is still taken afterwards.
    fFilter->setStateInformation(taken.data(), static_cast<int>(taken.size()));
    ASSERT_EQ(fLog.appliedStates.size(), 1u);
    EXPECT_EQ(fLog.appliedStates[0], (PlugWrap::tStateMap{{"Pan", "0.5"}}));
}

TEST_F(FilterTest, ParametersAreForwarded) {
    make();
    EXPECT_EQ(fFilter->getNumParameters(), 3);
    EXPECT_EQ(fFilter->getParameterName(1), juce::String("Pan"));
    EXPECT_STREQ(fFilter->getParameterNameC(2), "Mode");
    EXPECT_EQ(fFilter->getParameterNumSteps(0), PlugWrap::kContinuousParamSteps);
    EXPECT_EQ(fFilter->getParameterNumSteps(2), 4);
    EXPECT_FLOAT_EQ(fFilter->getParameterDefaultValue(1), 0.5f);
    fFilter->setParameter(1, 0.75f);
    // Read back through the filter, so the value has made the way to the product and back.
    EXPECT_FLOAT_EQ(fFilter->getParameter(1), 0.75f);
    EXPECT_EQ(fFilter->getParameterText(1), juce::String("1:0.75"));
    // The text is for the value passed in, not the current one, so nothing has to be set first.
    EXPECT_EQ(fFilter->getParameterTextByValue(2, 0.5f), juce::String("2:0.50"));
    EXPECT_EQ(fFilter->getName(), juce::String("Fake Product"));
}

// A gesture from the product reaches the host's listener as begin, change, end, and the
// value is applied to the product on the way.
TEST_F(FilterTest, EditGesturesReachTheHost) {
    // Records the host's side of a gesture as text, so that kind, order, index and value can be
    // compared in one go.
    struct sListener : juce::AudioProcessorListener {
        void audioProcessorParameterChanged(juce::AudioProcessor*, int index, float value) override {
            calls.push_back("changed " + std::to_string(index) + " " + std::to_string(value));
        }
        void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails&) override {}
        void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor*, int index) override {
            calls.push_back("begin " + std::to_string(index));
        }
        void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor*, int index) override {
            calls.push_back("end " + std::to_string(index));
        }
        std::vector<std::string> calls;
    } listener;
    make();
    fFilter->addListener(&listener);
    ASSERT_NE(fLog.host, nullptr);  // the proxy's host side, which forwards to the filter
    EXPECT_TRUE(fLog.host->beginEditParam(2));
    fLog.host->setEditParam(2, 0.25f);
    fLog.host->endEditParam(2);
    // The listener is a local and the filter belongs to the fixture, so it has to be taken out
    // before the filter could call a listener that is gone.
    fFilter->removeListener(&listener);
    // Six decimals come from std::to_string, which turns 0.25 into 0.250000.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"begin 2", "changed 2 0.250000", "end 2"}));
    ASSERT_FALSE(fLog.setParams.empty());
    EXPECT_EQ(fLog.setParams.back(), std::make_pair(2, 0.25f));
    // The filter is itself the host object, so the pointer must be the same one after the cast to
    // the interface.
    EXPECT_EQ(fFilter->getHostObject(), static_cast<PlugWrap::iHost*>(fFilter.get()));
}

TEST_F(FilterTest, StereoPairs) {
    struct sCase {
        std::vector<std::string> names;
        std::vector<bool> pairs;
    };
    // Beyond two channels, equal names pair up only when they are direct neighbours. In A B A B
    // channels 0 and 2 share a name but are apart, so neither is a pair; in the second case Kick
    // stands alone between two pairs.
    const std::vector<sCase> cases = {
        {{"L", "R"}, {true, true}},  // exactly two channels: a pair whatever the names
        {{"Mix", "Mix", "Kick", "Room", "Room"}, {true, true, false, true, true}},
        {{"A", "B", "A", "B"}, {false, false, false, false}},
        {{"x", "X", "x"}, {false, false, false}},  // compared byte for byte
    };
    for (const sCase& c : cases) {
        // Names and counts have to be in place before the filter is made. Inputs and outputs get
        // the same ones, so one list of results serves both.
        fLog.numOut = static_cast<int>(c.names.size());
        fLog.outNames = c.names;
        fLog.numIn = static_cast<int>(c.names.size());
        fLog.inNames = c.names;
        make();
        for (size_t i = 0; i < c.names.size(); ++i) {
            // Puts case and channel into one number: channel 3 of the five-channel case shows as
            // 503.
            SCOPED_TRACE(c.names.size() * 100 + i);
            EXPECT_EQ(fFilter->isOutputChannelStereoPair(static_cast<int>(i)), c.pairs[i]);
            EXPECT_EQ(fFilter->isInputChannelStereoPair(static_cast<int>(i)), c.pairs[i]);
        }
        EXPECT_EQ(fFilter->getOutputChannelName(1), juce::String(c.names[1]));
        // The filter goes before the next round changes the product data it was made from.
        fFilter.reset();
    }
}

TEST_F(FilterTest, WrapperTypeNames) {
    using T = juce::AudioProcessor::WrapperType;
    // The last entry stands for a type without a name of its own: the filter answers with a fixed
    // text and does not fail.
    const std::vector<std::pair<T, std::string>> cases = {
        {juce::AudioProcessor::wrapperType_Undefined, "Undefined"},
        {juce::AudioProcessor::wrapperType_VST, "VST"},
        {juce::AudioProcessor::wrapperType_AudioUnit, "AU"},
        {juce::AudioProcessor::wrapperType_AAX, "AAX"},
        {juce::AudioProcessor::wrapperType_Standalone, "Standalone"},
        {juce::AudioProcessor::wrapperType_VST3, "Error no getWrapperType!"},
    };
    for (const auto& c : cases) {
        // Has to come before the filter is made, because the framework's processor picks up the
        // type in its constructor.
        sWrapperTypeSwitch::setTypeOfNextNewPlugin(c.first);
        make(false);
        EXPECT_EQ(fFilter->getWrapperType(), c.second);
        EXPECT_EQ(fFilter->getCommandLine(), "");
        fFilter.reset();
    }
    // The type stays set until it is changed, so it is put back for the filters made after this.
    sWrapperTypeSwitch::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    make(false);
    // The name depends on the process running the test, so it is only required not to be empty.
    EXPECT_FALSE(fFilter->getHostName().empty());
}

TEST_F(FilterTest, CreateFailuresAlertAndGiveNull) {
    // What the product factory throws and the alert it must lead to. The flag picks which fatal
    // error text comes before the tail.
    struct sCase {
        const char* name;
        std::function<void()> thrower;
        std::string expectedTail;
        bool outOfMemory;
    };
    const std::vector<sCase> cases = {
        {"out of memory", [] { throw std::bad_alloc(); }, "createPluginFilter exception: std::bad_alloc", true},
        {"runtime error", [] { throw std::runtime_error("no content"); }, "createPluginFilter exception: no content",
         false},
        {"unknown", [] { throw 42; }, "createPluginFilterunknown exception", false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with fresh alert state, so its single alert does not depend on the
        // cases before.
        resetAlertStateForTesting();
        cAlertRecorder alerts;
        setAlertHandler(&alerts);
        auto thrower = c.thrower;
        juce::AudioProcessor* made = createJuceWrapFilter([thrower](PlugWrap::iHost*) -> PlugWrap::iPlug* {
            thrower();
            return nullptr;
        });
        // The handler is a pointer to a local recorder. It is taken out before the checks, since a
        // failed ASSERT returns at once and would leave it dangling.
        setAlertHandler(nullptr);
        // No exception leaves the create function: the host gets null, and the user gets exactly
        // one alert.
        EXPECT_EQ(made, nullptr);
        ASSERT_EQ(alerts.fTexts.size(), 1u);
        EXPECT_EQ(alerts.fTexts[0], getFatalErrorText(c.outOfMemory) + c.expectedTail);
    }
    // A factory that makes nothing is a failure too, not a filter without a product.
    cAlertRecorder alerts;
    setAlertHandler(&alerts);
    EXPECT_EQ(createJuceWrapFilter([](PlugWrap::iHost*) -> PlugWrap::iPlug* { return nullptr; }), nullptr);
    setAlertHandler(nullptr);
    EXPECT_EQ(alerts.fTexts.size(), 1u);
    EXPECT_EQ(JuceRuntime::getReferenceCount(), 0);  // nothing of a failed filter stays

    // The counterpart to the failures: a working factory gives a real filter, even after all of
    // them. The caller owns the result.
    std::unique_ptr<juce::AudioProcessor> ok(createJuceWrapFilter(fakeFactory(fLog)));
    ASSERT_NE(dynamic_cast<JuceWrapFilter*>(ok.get()), nullptr);
}
