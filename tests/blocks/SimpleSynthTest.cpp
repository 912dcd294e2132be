// The simple synth: built by the factory from its key, driven by MIDI in a small
// graph, checked against voices computed here (three sine partials, a one-pole
// attack and release, the 127-voice cap, the voice-count row).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "SimpleSynthBlock.h"
#include "blocks/UtilityBlocksTestSupport.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

// One voice as the test expects it: started (and maybe released) at batch starts.
struct cRefVoice {
    int note;
    // Frame indices count from the first rendered frame of the test. A negative offFrame means the
    // key is still held.
    int64_t onFrame;
    int64_t offFrame = -1;

    // Cycles per frame, by equal temperament around note 69. Note 69 at 44000 gives 440 / 44000 =
    // 0.01, a period of 100 frames.
    double step(double rate) const { return std::pow(2.0, (note - 69) / 12.0) * 440.0 / rate; }
    // Closed form of the envelope, so any frame can be checked without running the ones before it.
    // The amplitude moves before the frame is output: the first frame already has 0.2 x 0.007 =
    // 0.0014, hence the + 1 in the exponents.
    double amp(int64_t n) const
    {
        // Every frame moves the amplitude 0.7 % of the way to its target (0.2 held, 0 released).
        const double keep = 1.0 - static_cast<double>(0.007f);
        if (n < onFrame)
            return 0.0;
        if (offFrame < 0 || n < offFrame)
            return 0.2 * (1.0 - std::pow(keep, static_cast<double>(n - onFrame + 1)));
        // Level reached on the last held frame, so there is no + 1 here. A release in the same
        // frame as the start gives keep to the power 0, a held level of 0 and a silent voice.
        const double held = 0.2 * (1.0 - std::pow(keep, static_cast<double>(offFrame - onFrame)));
        return held * std::pow(keep, static_cast<double>(n - offFrame + 1));
    }
    double sample(int64_t n, double rate) const
    {
        if (n < onFrame)
            return 0.0;
        // The phase also advances before output, so the first frame sits one step into the cycle
        // rather than at zero.
        double phase = static_cast<double>(n - onFrame + 1) * step(rate);
        phase -= std::floor(phase);
        const double w = 2.0 * M_PI * phase;
        return (std::sin(w) + std::sin(2.0 * w) + 0.5 * std::sin(4.0 * w)) * 0.333 * amp(n);
    }
};

// Collects every rendered sample of both channels, plus one level and one voice count per batch.
// Sample indices equal absolute frames only while a test renders from batch 0 without gaps, which
// expectVoices relies on.
class Synth : public cGraphFixture {
protected:
    void build(float rate, const std::string& prefix = "Syn_")
    {
        fMidi = addTest<cTestMidiSource>("Midi");
        fMidi->reserve(512);
        fSynth = add("S", "cSimpleSynth", "", prefix);
        connect("Midi.outMidi", "S.inMidi");
        connect("S.out", "outAudio");
        prepare(rate);
        fRate = rate;
        fVoicesRow = fStore->find(prefix + "NumVoices");
    }
    // Batch numbers become ticks here. Events for a batch must be sent before it is rendered, and
    // the count is read after the run, so it already includes voices started or dropped in that
    // batch.
    void render(int first, int count)
    {
        for (int b = first; b < first + count; ++b) {
            cAudioBatchBuffer& out = run(b * kBatchFrames);
            for (int c = 0; c < 2; ++c)
                UtilityTest::appendBatch(out, c, fSamples[c]);
            fLevels.push_back(out.fLevel);
            fCounts.push_back(fStore->getFloat(fVoicesRow));
        }
    }
    void send(int batch, const std::vector<cMidiEvent>& events) { fMidi->send(events, batch * kBatchFrames); }
    // Every rendered frame against the sum of the reference voices.
    void expectVoices(const std::vector<cRefVoice>& voices, double tolerance)
    {
        // An ASSERT in this helper leaves only the helper, at the first bad frame; the calling
        // test goes on. The channels are compared exactly because both must carry the same signal.
        for (size_t n = 0; n < fSamples[0].size(); ++n) {
            double expected = 0.0;
            for (const cRefVoice& v : voices)
                expected += v.sample(static_cast<int64_t>(n), fRate);
            ASSERT_NEAR(fSamples[0][n], expected, tolerance) << "frame " << n;
            ASSERT_EQ(fSamples[1][n], fSamples[0][n]) << "frame " << n;
        }
    }

    // Set by build(), so a test that wires its own graph must not call send().
    cTestMidiSource* fMidi = nullptr;
    std::shared_ptr<Block::iBlock> fSynth;
    int32_t fVoicesRow = -1;
    float fRate = 44100.0f;
    std::vector<float> fSamples[2];
    std::vector<float> fLevels;
    std::vector<float> fCounts;
};

TEST_F(Synth, ANoteSoundsItsThreePartialsAfterAOnePoleAttack)
{
    const float rates[] = {44000.0f, 44100.0f};
    for (float rate : rates) {
        // One test body runs several graphs, so the recordings, graph, store and both observer
        // handles are renewed by hand. Without the clearing, frame 0 of the second rate would be
        // compared with leftovers of the first.
        fSamples[0].clear(), fSamples[1].clear(), fLevels.clear(), fCounts.clear();
        fRoot.reset();
        fStore = Model::createStore(4096);
        fListener = fStore->createObserverHandle(nullptr, false);
        fParams = fStore->createObserverHandle(nullptr, false);
        makeRoot("in,0,out,2");
        build(rate);
        // The first argument of 17 does not delay the voice: the reference starts at frame 0, the
        // start of the batch.
        send(0, {midiEvent(17, 0x90, 69, 100)});
        render(0, 100);
        expectVoices({{69, 0}}, 1.5e-3);
        EXPECT_EQ(fCounts.back(), 1.0f);
        // Settled: the peak of the three-partial sum at level 0.2 x 0.333 (about 0.122).
        double shapePeak = 0.0;
        // The three partials do not peak at the same phase, so the maximum of their sum is
        // searched over one cycle instead of adding the amplitudes.
        for (int i = 0; i < 100000; ++i) {
            const double w = 2.0 * M_PI * i / 100000.0;
            shapePeak = std::max(shapePeak, std::sin(w) + std::sin(2.0 * w) + 0.5 * std::sin(4.0 * w));
        }
        float peak = 0.0f;
        // After 3200 frames the attack is within 0.993^3200, about 2e-10, of its target, so the
        // remaining peak belongs to the settled tone.
        for (size_t n = 3200; n < fSamples[0].size(); ++n)
            peak = std::max(peak, std::fabs(fSamples[0][n]));
        EXPECT_NEAR(peak, shapePeak * 0.2 * 0.333, 2e-3) << rate;
        EXPECT_NEAR(peak, 0.122, 1e-3) << rate;
    }
    // At 44 kHz the note's 440 Hz repeats every 100 frames: the partials fall on exact bins.
    struct Partial {
        double hz;
        double amplitude;
    };
    // Expected amplitudes are 0.2 x 0.333 = 0.0666, and half of that for the fourth harmonic. The
    // third, fifth and eighth must be absent, which would expose distortion or a wrong multiple.
    const Partial partials[] = {{440.0, 0.0666}, {880.0, 0.0666}, {1760.0, 0.0333}, {1320.0, 0.0}, {2200.0, 0.0},
                                {3520.0, 0.0}};
    fSamples[0].clear(), fSamples[1].clear();
    fRoot.reset();
    fStore = Model::createStore(4096);
    fListener = fStore->createObserverHandle(nullptr, false);
    fParams = fStore->createObserverHandle(nullptr, false);
    makeRoot("in,0,out,2");
    build(44000.0f);
    // Velocity 1 must give the same amplitudes as velocity 100 above: velocity does not scale the
    // voice.
    send(0, {midiEvent(0, 0x90, 69, 1)});
    render(0, 100);
    for (const Partial& p : partials)
        EXPECT_NEAR(std::abs(UtilityTest::sineComponent(fSamples[0], 3200, 3200, p.hz, 44000.0)), p.amplitude, 2e-4)
            << p.hz;
}

TEST_F(Synth, ANoteOffFadesTheVoiceUntilItIsDropped)
{
    build(44100.0f);
    send(0, {midiEvent(0, 0x90, 60, 90)});
    render(0, 40);
    send(40, {midiEvent(5, 0x80, 60, 0)});
    render(40, 30);
    // The note-off carries 5, yet the release is expected from the first frame of batch 40.
    cRefVoice voice{60, 0, 40 * kBatchFrames};
    expectVoices({voice}, 1.5e-3);
    // The first released frame whose amplitude falls under 0.00001 adds nothing and ends the voice.
    int64_t gone = voice.offFrame;
    // From 0.2 the amplitude falls below 0.00001 once 0.993^k is under 1 / 20000, at k = 1410. The
    // first frame already counts as one step, so that is 1409 frames after the release.
    while (voice.amp(gone) >= 0.00001)
        ++gone;
    EXPECT_NEAR(static_cast<double>(gone - voice.offFrame), 1409.0, 2.0) << "about 32 ms";
    int64_t lastSounding = -1;
    for (size_t n = 0; n < fSamples[0].size(); ++n)
        if (fSamples[0][n] != 0.0f)
            lastSounding = static_cast<int64_t>(n);
    EXPECT_NEAR(static_cast<double>(lastSounding), static_cast<double>(gone - 1), 2.0);
    // The batch in which the voice is dropped still has level 1 and writes the count 0.
    const size_t goneBatch = static_cast<size_t>((lastSounding + 1) / kBatchFrames);
    for (size_t b = 0; b < fCounts.size(); ++b) {
        EXPECT_EQ(fCounts[b], b < goneBatch ? 1.0f : 0.0f) << "batch " << b;
        if (b > goneBatch) {
            EXPECT_EQ(fLevels[b], 0.0f) << "batch " << b;
        }
    }
}

TEST_F(Synth, NoteOnAndOffInOneBatchLeaveNothing)
{
    build(44100.0f);
    // Both events act before the batch is rendered, so the voice is released at amplitude 0 and
    // its first frame is already under the ending threshold.
    send(0, {midiEvent(0, 0x90, 64, 100), midiEvent(30, 0x80, 64, 0)});
    render(0, 3);
    for (float s : fSamples[0])
        EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(fCounts[0], 0.0f);
    EXPECT_EQ(fLevels[2], 0.0f);
}

TEST_F(Synth, TheSameNoteTwiceSoundsTwoVoicesInPhaseAndOneNoteOffReleasesBoth)
{
    build(44100.0f);
    send(0, {midiEvent(0, 0x90, 57, 100), midiEvent(10, 0x90, 57, 20)});
    render(0, 20);
    EXPECT_EQ(fCounts.back(), 2.0f);
    send(20, {midiEvent(0, 0x80, 57, 0)});
    render(20, 30);
    cRefVoice voice{57, 0, 20 * kBatchFrames};
    // Two identical references stand for doubled output. The tolerance is twice that of the single
    // voice because the errors add up.
    expectVoices({voice, voice}, 3e-3);
    EXPECT_EQ(fCounts.back(), 0.0f);
}

// The voice that ends mid-batch hands its slot to the last one, which still sounds
// every frame of that batch.
TEST_F(Synth, ADroppedVoiceMakesRoomWithoutAGapInTheOthers)
{
    build(44100.0f);
    send(0, {midiEvent(0, 0x90, 48, 100)});
    render(0, 1);
    // Starting one batch later gives these voices a different phase and envelope from note 48.
    // Note 48 came first and ends first, so the last voice has to move into its slot; skipping or
    // repeating that voice for the batch would show in the sum.
    send(1, {midiEvent(0, 0x90, 67, 100), midiEvent(0, 0x90, 74, 100)});
    render(1, 19);
    send(20, {midiEvent(0, 0x80, 48, 0)});
    render(20, 40);
    expectVoices({{48, 0, 20 * kBatchFrames}, {67, kBatchFrames}, {74, kBatchFrames}}, 3e-3);
    EXPECT_EQ(fCounts.back(), 2.0f);
}

// A held note 60, then one event: how many voices remain after the release time.
TEST_F(Synth, EveryChannelCountsAndOnlyNoteMessagesAct)
{
    struct Case {
        uint8_t status, data1, data2;
        float voices;
    };
    // Covered in turn: note-ons on other channels, note-offs across channels, note-ons with
    // velocity 0 acting as note-offs, a note-off for a silent key, and other message types. Most
    // of the latter carry 60 as data, so only the status byte can tell them apart.
    const Case cases[] = {
        {0x9F, 60, 1, 2.0f},   {0x93, 61, 127, 2.0f}, {0x80, 60, 0, 0.0f},  {0x8A, 60, 127, 0.0f},
        {0x90, 60, 0, 0.0f},   {0x9C, 60, 0, 0.0f},   {0x80, 61, 64, 1.0f}, {0xB0, 60, 100, 1.0f},
        {0xE0, 60, 100, 1.0f}, {0xA0, 60, 100, 1.0f}, {0xD0, 60, 0, 1.0f},  {0xC0, 60, 0, 1.0f},
    };
    for (const Case& k : cases) {
        fRoot.reset();
        fStore = Model::createStore(4096);
        fListener = fStore->createObserverHandle(nullptr, false);
        fParams = fStore->createObserverHandle(nullptr, false);
        makeRoot("in,0,out,2");
        fCounts.clear();
        build(44100.0f);
        send(0, {midiEvent(0, 0x90, 60, 100)});
        render(0, 10);
        send(10, {midiEvent(3, k.status, k.data1, k.data2)});
        // Long enough for a released voice to fade out and be dropped, so the final count
        // separates held from released.
        render(10, 40);
        EXPECT_EQ(fCounts.back(), k.voices) << std::hex << int(k.status) << " " << std::dec << int(k.data1);
    }
}

TEST_F(Synth, AtMost127VoicesSound)
{
    build(48000.0f, "");
    std::vector<cMidiEvent> on, off;
    // 130 note-ons over 128 note numbers: 0 to 127, then 0 and 1 again. Three of them exceed the
    // cap.
    for (int i = 0; i < 130; ++i)
        on.push_back(midiEvent(0, 0x90, static_cast<uint8_t>(i % 128), 100));
    for (int i = 0; i < 128; ++i)
        off.push_back(midiEvent(0, 0x80, static_cast<uint8_t>(i), 0));
    send(0, on);
    render(0, 10);
    EXPECT_EQ(fStore->getFloat(fStore->find("NumVoices")), 127.0f);
    EXPECT_EQ(dynamic_cast<Block::cSimpleSynthBlock*>(fSynth.get())->getVoiceCount(), 127);
    send(10, {midiEvent(0, 0x90, 5, 100)});
    render(10, 2);
    EXPECT_EQ(fCounts.back(), 127.0f) << "a note-on beyond the cap is dropped";
    send(12, off);
    render(12, 40);
    EXPECT_EQ(fCounts.back(), 0.0f);
    EXPECT_EQ(fLevels.back(), 0.0f);
    EXPECT_TRUE(UtilityTest::allFinite(fSamples[0]));
    float peak = 0.0f;
    for (float s : fSamples[0])
        peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.1f);
    // 0.125 lies just above the 0.122 peak of one voice, so 127 voices can never add up to more
    // than this bound.
    EXPECT_LT(peak, 127 * 0.125f);
}

TEST_F(Synth, WithoutVoicesTheBufferIsLeftAloneAndTheRowUnwritten)
{
    build(44100.0f);
    EXPECT_EQ(fStore->getFloat(fVoicesRow), 0.0f);
    // A marker value: had the idle block written its count, the 5 would have become 0.
    fStore->setFloat(fVoicesRow, 5.0f);
    cAudioBatchBuffer b(2);
    for (int c = 0; c < 2; ++c)
        std::fill(b.fChannels[c], b.fChannels[c] + kBatchFrames, 7.0f);
    b.fTick = 0;
    b.fLevel = 1.0f;
    // The block is called directly with a prefilled buffer, so anything it wrote or cleared would
    // show against the 7s. The level starts at 1 to prove that the block itself sets it to 0.
    fSynth->process(Block::kFirstOutputPort, b);
    EXPECT_EQ(b.fLevel, 0.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBatchFrames; ++i)
            ASSERT_EQ(b.fChannels[c][i], 7.0f);
    EXPECT_EQ(fStore->getFloat(fVoicesRow), 5.0f);
}

TEST_F(Synth, AnExistingVoiceRowIsKeptAndTheRowFollowsThePrefix)
{
    // The row exists with a value before the block is built, so building must adopt it without
    // resetting it. The first batch with voices then overwrites the 3.
    fStore->setFloat(fStore->findOrCreate("Lead_NumVoices", Model::kFloatRow), 3.0f);
    build(44100.0f, "Lead_");
    EXPECT_EQ(fStore->getFloat(fVoicesRow), 3.0f);
    send(0, {midiEvent(0, 0x90, 60, 100), midiEvent(0, 0x90, 64, 100)});
    render(0, 1);
    EXPECT_EQ(fStore->getFloat(fStore->find("Lead_NumVoices")), 2.0f);
}

TEST_F(Synth, AnUnconnectedMidiPortFailsEveryBatch)
{
    fSynth = add("S", "cSimpleSynth", "", "Syn_");
    connect("S.out", "outAudio");
    prepare(44100.0f);
    EXPECT_THROW(run(0), Block::cConnectException);
    // The second run shows that the error comes back with each batch and is not reported just
    // once.
    EXPECT_THROW(run(kBatchFrames), Block::cConnectException);
}

TEST_F(Synth, ARateChangeKeepsSoundingVoicesAndBadRatesFallBack)
{
    build(44000.0f);
    send(0, {midiEvent(0, 0x90, 69, 100)});
    render(0, 50);
    // The sounding voice keeps its step; a new note uses the new rate.
    fSynth->prepare(88000.0f);
    send(50, {midiEvent(0, 0x90, 81, 100)});
    render(50, 50);
    fRate = 44000.0f;
    const int64_t start = 50 * kBatchFrames;
    for (size_t n = static_cast<size_t>(start); n < fSamples[0].size(); ++n) {
        cRefVoice second{81, start};
        const double expected =
            cRefVoice{69, 0}.sample(static_cast<int64_t>(n), 44000.0) + second.sample(static_cast<int64_t>(n), 88000.0);
        ASSERT_NEAR(fSamples[0][n], expected, 2e-3) << n;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero, negative, vanishingly small, NaN and infinite rates would each give an unusable step
    // if divided by directly. The output must stay finite and the note must still sound.
    const float bad[] = {0.0f, -44100.0f, 1e-30f, nan, std::numeric_limits<float>::infinity()};
    int batch = 100;
    for (float rate : bad) {
        fSynth->prepare(rate);
        send(batch, {midiEvent(0, 0x90, 100, 100)});
        render(batch, 3);
        EXPECT_TRUE(UtilityTest::allFinite(fSamples[0])) << rate;
        EXPECT_EQ(fLevels.back(), 1.0f) << rate;
        // Notes 69 and 81 are still held from the first part, so the first pass has to release
        // them too for the count to reach 0. In later passes these two match nothing.
        send(batch + 3, {midiEvent(0, 0x80, 100, 0), midiEvent(0, 0x80, 69, 0), midiEvent(0, 0x80, 81, 0)});
        render(batch + 3, 40);
        // 3 sounding plus 40 release batches, which keeps the ticks consecutive from one rate to
        // the next.
        batch += 43;
        EXPECT_EQ(fCounts.back(), 0.0f) << rate;
        fSamples[0].clear();
        fSamples[1].clear();
    }
}

}  // namespace
