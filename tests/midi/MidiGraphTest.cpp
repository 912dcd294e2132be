// Host MIDI through the engine's MIDI input and tool blocks into a consumer,
// with the graph built from type keys as the engine and scripts build it.
#include <gtest/gtest.h>

#include "Container.h"
#include "MidiBlockTypes.h"
#include "MidiTestSupport.h"

using namespace MidiTest;

namespace {

// Each TEST_P runs twice, once on the container as connected and once after optimise(), and
// expects the same events and feedback rows from both forms.
class MidiGraph : public cMidiFixture, public ::testing::WithParamInterface<bool> {
protected:
    // The engine's pair ("MidiIn" -> "MidiInNoteOnNoteOff"), a script's second
    // MIDI source merged into the tool's input, and a consumer.
    void buildEngineGraph(bool optimise, bool withSecondSource = true)
    {
        addMidiIn();
        // The second name is the prefix of the tool's store rows, so the tests read its feedback
        // under "MidiInNoteOnNoteOff_". The "hasKeyFeedback" setting is what gives the tool a row
        // per key and channel.
        fTool = addTool("MidiInNoteOnNoteOff", "MidiInNoteOnNoteOff_", "hasKeyFeedback");
        fCapture = addTest<cMidiCapture>("Synth");
        connect("MidiIn.outMidi", "MidiInNoteOnNoteOff.inMidi");
        if (withSecondSource) {
            fSecond = addTest<GraphTest::cTestMidiSource>("Seq");
            connect("Seq.outMidi", "MidiInNoteOnNoteOff.inMidi");
        }
        connect("MidiInNoteOnNoteOff.outMidi", "Synth.inMidi");
        connect("Synth.out", "outAudio");
        // This runs once every connection is made and before prepare(), so the optimised variant
        // is prepared and run in its final form.
        if (optimise)
            dynamic_cast<Block::cContainer*>(fRoot.get())->optimise();
        prepare();
    }

    // These pointers don't own their blocks; they are usable only as long as the graph built here
    // keeps the blocks alive.
    Block::cMidiToolBlock* fTool = nullptr;
    GraphTest::cTestMidiSource* fSecond = nullptr;
    cMidiCapture* fCapture = nullptr;
};

}  // namespace

TEST(MidiBlockTypes, OnlyTheToolHasAKey)
{
    Block::cBlockFactory factory;
    Block::registerMidiBlockTypes(factory);
    EXPECT_TRUE(factory.hasBlockType("cMidiTool"));
    EXPECT_FALSE(factory.hasBlockType("cMidiIn"));
    EXPECT_TRUE(Block::createBlockFactory()->create([] {
        Block::cConstructData d;
        d.fPath = "Root/T";
        d.fType = "cMidiTool";
        d.fStore = Model::createStore(256);
        return d;
    }()) != nullptr);
}

TEST_P(MidiGraph, HostEventsReachTheConsumerInTheirBatch)
{
    buildEngineGraph(GetParam());
    // An empty host batch sends no wake, so this one pull comes from the connection starting out
    // active. The consumer clears that flag when it pulls, and from then on only a wake brings
    // another pull.
    hostBatch(0, {});
    EXPECT_EQ(fCapture->fPulls, 1) << "the first pull of a fresh connection";

    // Status 0x99 is a note-on with zero-based channel 9, hence row "036c09" for key 36. The
    // note-off at time 40 falls in the same batch, so the row has gone back to 0 by the time it is
    // read.
    hostBatch(64, {midiEvent(3, 0x99, 36, 100), midiEvent(40, 0x89, 36, 0)});
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{3, 0x99, 36, 100}, {40, 0x89, 36, 0}}));
    EXPECT_EQ(row("MidiInNoteOnNoteOff_KeyFeedback036c09"), 0.0f);

    // No host events: no wake, nobody is pulled.
    const int pulls = fCapture->fPulls;
    hostBatch(128, {});
    hostBatch(192, {});
    EXPECT_EQ(fCapture->fPulls, pulls);

    hostBatch(256, {midiEvent(0, 0x90, 38, 77)});
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{0, 0x90, 38, 77}}));
    EXPECT_EQ(row("MidiInNoteOnNoteOff_KeyFeedback038c00"), 77.0f);
}

TEST_P(MidiGraph, TwoSourcesAreMergedInTimeOrder)
{
    buildEngineGraph(GetParam());
    hostBatch(0, {});
    // The tick given to send() has to match the host batch that follows, so that both sources
    // deliver in the same pull. Times 2 and 30 then interleave with the host's 1, 20 and 63.
    fSecond->send({midiEvent(2, 0x91, 50, 10), midiEvent(30, 0x91, 51, 10)}, 64);
    hostBatch(64, {midiEvent(1, 0x90, 36, 100), midiEvent(20, 0xB0, 1, 5), midiEvent(63, 0x80, 36, 0)});
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{1, 0x90, 36, 100},
                                                          {2, 0x91, 50, 10},
                                                          {20, 0xB0, 1, 5},
                                                          {30, 0x91, 51, 10},
                                                          {63, 0x80, 36, 0}}));
    // Only the second source woke: the host array is not handed out again.
    fSecond->send({midiEvent(5, 0x91, 52, 10)}, 128);
    hostBatch(128, {});
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{5, 0x91, 52, 10}}));
}

TEST_P(MidiGraph, HighHostDataBytesAreMaskedWhereTheyEnter)
{
    // The engine's own pair: optimised, no port between them masks.
    buildEngineGraph(GetParam(), false);
    hostBatch(0, {});
    // Masking keeps the low seven bits: 0xA4 becomes 0x24 (key 36), 0xFF becomes 127 and 0x80
    // becomes 0. The last velocity, 0x90, becomes 16, which is not zero, so that event remains a
    // note-on and sets the row of key 0.
    hostBatch(64, {midiEvent(0, 0x90, 0xA4, 0xFF), midiEvent(1, 0xB0, 0xFF, 0x80), midiEvent(2, 0x90, 0x80, 0x90)});
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{0, 0x90, 0x24, 0x7F}, {1, 0xB0, 0x7F, 0}, {2, 0x90, 0, 0x10}}));
    EXPECT_EQ(row("MidiInNoteOnNoteOff_KeyFeedback036c00"), 127.0f);
    EXPECT_EQ(row("MidiInNoteOnNoteOff_KeyFeedback000c00"), 16.0f);
    EXPECT_TRUE(fTool->isNoteDown(0, 36));
}

INSTANTIATE_TEST_SUITE_P(Midi, MidiGraph, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Optimised" : "AsBuilt"; });

namespace {
class MidiIn : public cMidiFixture {};
}  // namespace

TEST_F(MidiIn, HandsOutTheEngineArrayForAnyTick)
{
    Block::iBlock* in = addMidiIn();
    EXPECT_EQ(in->getName(), "MidiIn");
    EXPECT_EQ(in->getType(), "cMidiIn");
    auto pm = in->getPortManager();
    EXPECT_EQ(pm->getPortIndexes(), std::vector<int32_t>{Block::kFirstOutputPort});
    EXPECT_EQ(pm->getPortName(Block::kFirstOutputPort, false), "outMidi");
    EXPECT_EQ(pm->getChannelCount(Block::kFirstOutputPort), 0);

    Block::cMidiBatch b;
    b.fTick = 640;
    // The count starts at a stale 7 to show that the block overwrites it when the host array is
    // empty.
    b.fCount = 7;
    in->processMidi(Block::kFirstOutputPort, b);
    EXPECT_EQ(b.fCount, 0);
    EXPECT_EQ(b.fEvents, nullptr);

    fHost = {midiEvent(5, 0x90, 1, 2), midiEvent(6, 0x80, 0x81, 0xC0)};
    // A repeated and a negative tick show that the tick doesn't matter and that reading does not
    // use up the events.
    for (int32_t tick : {0, 640, 640, -64}) {
        Block::cMidiBatch m;
        m.fTick = tick;
        in->processMidi(Block::kFirstOutputPort, m);
        EXPECT_EQ(m.fCount, 2);
        // The same pointer means nothing is copied: the masking checked next happens inside fHost
        // itself, and later rounds mask bytes that already have seven bits.
        EXPECT_EQ(m.fEvents, fHost.data());
        EXPECT_EQ(tuplesOf(m.fEvents, m.fCount), (std::vector<tEventTuple>{{5, 0x90, 1, 2}, {6, 0x80, 1, 0x40}}))
            << "data bytes leave the input with seven bits";
    }
    // Nothing downstream: a wake goes nowhere.
    in->wake(0, 64);

    // A block without an array gives nothing.
    auto none = Block::createMidiInBlock(data("Other", "cMidiIn"), nullptr);
    Block::cMidiBatch m;
    none->processMidi(Block::kFirstOutputPort, m);
    EXPECT_EQ(m.fCount, 0);
}
