// After prepare, none of these blocks allocates: each runs 1000 batches in its usual settings,
// with notes, row changes and triggers, while the global allocator counts. This program
// replaces the global allocation functions with counting ones.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AERawSample.h"
#include "AESampleManager.h"
#include "CountingAllocator.h"
#include "graph/GraphTestSupport.h"
#include "sampler/SamplerTestFakes.h"

using namespace GraphTest;

namespace {

// At this length the player's longest run between restarts, 150 batches of 64 frames or 9600
// frames, stays well inside the registered tone.
constexpr int kDataFrames = 48000;

// Two channels of a decaying tone, for the blocks that take samples in memory.
struct sSampleData {
    std::vector<float> left, right;
    sSampleData() : left(kDataFrames), right(kDataFrames)
    {
        for (int i = 0; i < kDataFrames; ++i) {
            // The decay constant is 12000 frames, so the amplitude falls from 0.5 to about 0.009
            // (0.5 * e^-4) at the last frame. The two sines differ in frequency, which keeps left
            // and right distinct.
            const float decay = std::exp(-static_cast<float>(i) / 12000.0f);
            left[size_t(i)] = 0.5f * decay * std::sin(0.05f * static_cast<float>(i));
            right[size_t(i)] = 0.5f * decay * std::sin(0.031f * static_cast<float>(i));
        }
    }
};

class cBlocksAllocation;

struct sCase {
    const char* name;
    // Builds the block "B" (and anything around it) and connects it to "outAudio".
    std::function<void(cBlocksAllocation&)> build;
    // Called before batch n.
    std::function<void(cBlocksAllocation&, int n, int32_t tick)> batch;
};

// The build and batch functions of a case are plain lambdas outside this class, so everything they
// touch has to be public. That is also why the inherited helpers are republished with using
// declarations.
class cBlocksAllocation : public cGraphFixture, public ::testing::WithParamInterface<sCase> {
public:
    void SetUp() override
    {
        cGraphFixture::SetUp();
        // These are copies, so the registered sample and fData do not share storage. The blocks
        // fed by setList() read fData itself.
        auto l = std::make_shared<std::vector<float>>(fData.left);
        auto r = std::make_shared<std::vector<float>>(fData.right);
        fManager->registerSample("Tone", std::make_unique<cAERawSample>(44100.0f, l, r));
        fGlobals->setSampleManager(fManager);
        fGlobals->addStack(990101, 0, 0.05f, 4 * kDataFrames);
        fSource = addTest<cTestSource>("Src");
        fMidi = addTest<cTestMidiSource>("Midi");
        // This happens before counting starts. The cases below send lists of one or two events at
        // a time, far fewer than 64.
        fMidi->reserve(64);
    }
    void TearDown() override
    {
        // fRoot belongs to the base class and would otherwise be destroyed after the members of
        // this class, fGlobals and fManager among them. Resetting it here lets go of the graph
        // while they still exist.
        fRoot.reset();  // the blocks hold samples of the globals
    }

    // The block is always named "B", which is the name the connect() calls of the cases rely on.
    // The prefix decides which store rows it uses, so it must match the rows the case has set. The
    // globals have to be in the construct data before create() runs.
    std::shared_ptr<Block::iBlock> block(const std::string& type, const std::string& conf, const std::string& prefix)
    {
        cConstructData d = data("B", type, conf, prefix);
        d.fGlobals = fGlobals;
        auto b = fFactory->create(d);
        fRootC->addBlock("B", b);
        return b;
    }
    using cGraphFixture::addTest;
    using cGraphFixture::connect;
    using cGraphFixture::makeRoot;

    // Rows are created on demand, so a case can set them before its block exists. The batch
    // functions call this while allocations are counted, and the name becomes a std::string there.
    // Their names have at most 15 characters, which the common standard libraries keep inside the
    // string object; a longer name could allocate and fail the test.
    void set(const std::string& row, float value) { fStore->setFloat(fStore->findOrCreate(row, Model::kFloatRow), value); }
    void setText(const std::string& row, const char* text)
    {
        fStore->setData(fStore->findOrCreate(row, Model::kObjectRow), text, -1);
    }
    float get(const std::string& row) { return fStore->getFloat(fStore->find(row)); }
    void setList(const std::string& row, bool stereo)
    {
        // The list holds begin and end pointers, one pair per channel: two pointers for mono, four
        // for stereo. They point into fData, whose vectors must not be resized while a block uses
        // them.
        std::vector<const float*> list = {fData.left.data(), fData.left.data() + kDataFrames};
        if (stereo) {
            list.push_back(fData.right.data());
            list.push_back(fData.right.data() + kDataFrames);
        }
        fStore->setData(fStore->findOrCreate(row, Model::kObjectRow), list.data(),
                        static_cast<int32_t>(list.size() * sizeof(const float*)));
    }
    // The event lists are made before the counting starts (static in the callers).
    void notes(int n, int32_t tick, int every, const std::vector<cMidiEvent>& on, const std::vector<cMidiEvent>& off)
    {
        // With every = 40 the "on" list goes out at batches 0, 40, 80 and the "off" list at 20,
        // 60, 100. An even value puts the release exactly halfway.
        if (n % every == 0)
            fMidi->send(on, tick);
        else if (n % every == every / 2)
            fMidi->send(off, tick);
    }

    sSampleData fData;
    std::shared_ptr<scAESampleManager> fManager = createSampleManager();
    std::shared_ptr<SamplerTest::cFakeGlobals> fGlobals = std::make_shared<SamplerTest::cFakeGlobals>();
    // These two do not own their blocks. A case that makes a new root has to assign them again, as
    // Crossover does.
    cTestSource* fSource = nullptr;
    cTestMidiSource* fMidi = nullptr;
};

// In each case the rows are set first, then the block is made, then the connections, so the block
// finds its settings when it is constructed.
const sCase kCases[] = {
    {"Noise",
     [](cBlocksAllocation& t) {
         t.set("N_Enable", 1);
         t.set("N_NoiseLevel", 0.75f);
         t.set("N_GateLevel", 0.45f);
         t.set("N_DecayTime", 0.6f);
         t.set("N_MidiTrigger", 1);
         t.block("cNoise", "", "N_");
         t.connect("Src.out", "B.in");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         // The level flips between 0 and 0.5 at each multiple of 90, so the block meets both
         // sounding and silent input as well as the changes between them.
         if (n % 90 == 0)
             t.fSource->sound(t.fSource->fLevel == 0.0f ? 0.5f : 0.0f, tick);
         // This hits batches 150, 450 and 750. Writing n gives the row a different value each
         // time, so it is a real change.
         if (n % 300 == 150)
             t.set("FX_ResetCounter", static_cast<float>(n));
     }},
    {"NoiseFX",
     [](cBlocksAllocation& t) {
         t.set("N_Enable", 1);
         t.set("N_NoiseLevel", 0.9f);
         t.set("N_Tone", 0.6f);
         t.set("HostIsPlaying", 1);
         t.block("cNoiseFX", "wsize,64", "N_");
         t.connect("Src.out", "B.in");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         if (n % 90 == 0)
             t.fSource->sound(t.fSource->fLevel == 0.0f ? 0.5f : 0.0f, tick);
     }},
    {"Crossover",
     [](cBlocksAllocation& t) {
         t.set("X_Enable", 1);
         t.set("X_Freq", 0.5f);
         t.set("X_Steepness", 0.5f);
         // This case needs a second output, so it replaces the root made in SetUp(). The sources
         // belonged to the old root and are made again, otherwise fSource would not be the block
         // feeding "B". The rows set above live in the store and are not affected.
         t.makeRoot("in,0,out,2,outHi,2");
         t.fSource = t.addTest<cTestSource>("Src");
         t.fMidi = t.addTest<cTestMidiSource>("Midi");
         t.block("cCrossover", "", "X_");
         t.connect("Src.out", "B.in");
         t.connect("B.lo", "outAudio");
         t.connect("B.hi", "outHi");
     },
     [](cBlocksAllocation& t, int n, int32_t) {
         // Steepness alternates: 0.5 at batch 0, 1.0 at 100, 0.5 at 200.
         if (n % 100 == 0)
             t.set("X_Steepness", n % 200 ? 1.0f : 0.5f);
         // The frequency alternates between 0.2 (batches 0 and 500) and 0.45 (batches 250 and
         // 750).
         if (n % 250 == 0)
             t.set("X_Freq", 0.2f + 0.001f * static_cast<float>(n % 500));
     }},
    {"ClickFix",
     [](cBlocksAllocation& t) {
         t.block("cClickFix", "", "");
         t.connect("Src.out", "B.in");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t) {
         if (n % 70 == 0)
             t.set("GlobalClickFix", static_cast<float>(n));
     }},
    {"PeakMeasure",
     [](cBlocksAllocation& t) {
         t.set("GuiWindowIsOpen", 1);
         t.block("cPeakMeasure", "chaverage", "Out1_");
         t.connect("Src.out", "B.in");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         if (n % 120 == 0)
             t.fSource->sound(t.fSource->fLevel == 0.0f ? 0.8f : 0.0f, tick);
     }},
    {"SimpleSynth",
     [](cBlocksAllocation& t) {
         t.block("cSimpleSynth", "", "Syn_");
         t.connect("Midi.outMidi", "B.inMidi");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         // Static lists are built on the first call and reused by later batches. In MIDI 0x90 is a
         // note on and 0x80 a note off.
         static const std::vector<cMidiEvent> on{midiEvent(3, 0x90, 60, 100), midiEvent(9, 0x90, 64, 100)};
         static const std::vector<cMidiEvent> off{midiEvent(5, 0x80, 60, 0), midiEvent(30, 0x80, 64, 0)};
         t.notes(n, tick, 40, on, off);
     }},
    {"GranularSampler",
     [](cBlocksAllocation& t) {
         t.setList("G_SampleSourcePtr", true);
         t.set("G_PlayMode", 6);
         t.set("G_GrainLength", 1);
         t.set("G_PlayPos", 0.5f);
         t.block("cGranularSampler", "", "G_");
         t.connect("Midi.outMidi", "B.inMidi");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         // This list is not const because the value of its controller event (0xB0, controller 1)
         // is rewritten in place for each batch, which needs no new memory. The notes at batches
         // 0, 60, 120 and 180 carry the values 0, 60, 120 and 52.
         static std::vector<cMidiEvent> on{midiEvent(0, 0x90, 60, 100), midiEvent(4, 0xB0, 1, 0)};
         static const std::vector<cMidiEvent> off{midiEvent(2, 0x80, 60, 0)};
         on[1].data2 = static_cast<uint8_t>(n % 128);  // the position controller moves
         t.notes(n, tick, 60, on, off);
         // The note sent at batch 480 is released at 510, so the mode changes while a note is
         // held.
         if (n == 500)
             t.set("G_PlayMode", 7);
     }},
    {"BasicSampler",
     [](cBlocksAllocation& t) {
         t.set("BS_NumSlots", 2);
         t.set("BS_NumVoices", 8);
         t.set("BS_Slot1_NoteNumber", 36);
         t.set("BS_Slot1_PlayMode", 2);
         t.set("BS_Slot1_Rate", 0.75f);
         t.set("BS_Slot1_GateOnNoteOff", 1);
         t.set("BS_Slot1_AmpEnvAttack", 0.2f);
         t.set("BS_Slot1_AmpEnvDecay", 0.8f);
         t.set("BS_Slot2_NoteNumber", 38);
         t.set("BS_Slot2_MidiDelay", 0.001f);
         // One slot gets stereo data and the other mono. The notes below, 36 and 38, are the
         // slots' note numbers.
         t.setList("BS_Slot1_SampleSourcePtr", true);
         t.setList("BS_Slot2_SampleSourcePtr", false);
         t.block("cBasicSampler", "", "BS_");
         t.connect("Midi.outMidi", "B.inMidi");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         static const std::vector<cMidiEvent> on{midiEvent(3, 0x90, 36, 100), midiEvent(20, 0x90, 38, 90)};
         static const std::vector<cMidiEvent> off{midiEvent(5, 0x80, 36, 0), midiEvent(40, 0x80, 38, 0)};
         t.notes(n, tick, 50, on, off);
     }},
    {"Looper",
     [](cBlocksAllocation& t) {
         t.setList("LP_SampleSourcePtr", true);
         t.block("cLooper", "", "LP_");
         t.connect("Midi.outMidi", "B.inMidi");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         // One note at the first batch and no release: the looper runs on by itself for the
         // remaining batches.
         static const std::vector<cMidiEvent> wake{midiEvent(0, 0x90, 60, 100)};
         if (n == 0)
             t.fMidi->send(wake, tick);
     }},
    {"AudioPlayer",
     [](cBlocksAllocation& t) {
         // The name must match the sample registered in SetUp().
         t.setText("P_File", "Tone");
         t.set("P_Loop", 1);
         t.block("cAudioPlayer", "", "P_");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t) {
         if (n % 200 == 0)
             t.set("P_Play", 1);
         else if (n % 200 == 150)
             t.set("P_Play", 0);
     }},
    {"AudioRecorder",
     [](cBlocksAllocation& t) {
         t.block("cAudioRecorder", "", "Rec_");
         t.connect("Src.out", "B.in");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t tick) {
         // Takes run from batch 0 to 200, 300 to 500 and so on. The input flips every 75 batches,
         // so a take contains both sound and silence.
         if (n % 300 == 0)
             t.set("Rec_Recording", 1);
         else if (n % 300 == 200)
             t.set("Rec_Recording", 0);
         if (n % 75 == 0)
             t.fSource->sound(t.fSource->fLevel == 0.0f ? 0.5f : 0.0f, tick);
     }},
    {"AudioRecorderAndPlayback",
     [](cBlocksAllocation& t) {
         t.block("cAudioRecorderAndPlayback", "size,1000,delay,10,enablewaveexport,1,audiovizconf,100,1000", "RP_");
         t.connect("Src.out", "B.in");
         t.connect("B.out", "outAudio");
     },
     [](cBlocksAllocation& t, int n, int32_t) {
         if (n % 250 == 100)
             t.set("RP_PlayTrig", static_cast<float>(n));
         // Batch 600 also fires the play trigger above (600 % 250 is 100), so a play and a clear
         // arrive in the same batch.
         if (n == 600)
             t.set("RP_ClearRecTrig", 1);
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of sCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const sCase& c, std::ostream* os) { *os << c.name; }

TEST_P(cBlocksAllocation, RunningBatchesAllocatesNothing)
{
    // Building and preparing may allocate freely; counting begins later, with
    // allocationsOverBatches().
    GetParam().build(*this);
    prepare(48000.0f);
    long sounding = 0;
    auto batch = [&](int n) {
        const int32_t tick = n * Block::kBatchFrames;
        GetParam().batch(*this, n, tick);
        const cAudioBatchBuffer& out = run(tick);
        sounding += out.fLevel != 0.0f;
        // Samples are examined when the level is not 0. A failing ASSERT leaves just this lambda,
        // so later batches still run. Its message is put together on failure alone, so a passing
        // check adds no allocation to the count.
        for (int c = 0; c < 2 && out.fLevel != 0.0f; ++c)
            for (int i = 0; i < Block::kBatchFrames; ++i)
                ASSERT_TRUE(std::isfinite(out.fChannels[c][i])) << "batch " << n;
    };
    EXPECT_EQ(testalloc::allocationsOverBatches(1000, batch), 0);
    // A block that stays silent could pass the allocation check without doing its work, so more
    // than 100 batches must have had a level other than 0.
    EXPECT_GT(sounding, 100) << "the block did sound";
}

// GoogleTest requires these names to be unique and made of letters and digits, which a new entry
// in kCases has to respect.
INSTANTIATE_TEST_SUITE_P(Blocks, cBlocksAllocation, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<sCase>& i) { return std::string(i.param.name); });

}  // namespace
