// After prepare, running MIDI batches allocates nothing. This file replaces
// the global allocation functions of the whole program with counting ones.
#include <gtest/gtest.h>


#include "MidiTestSupport.h"

#include "CountingAllocator.h"

using testalloc::gAllocations;
using testalloc::gCounting;

using namespace MidiTest;

namespace {

// optimise: bypass pass-through ports; merge: a second source joins the
// second tool's input (its port then gathers and sorts a dense batch).
struct cAllocationCase {
    bool optimise;
    bool merge;
};

// googletest prints the parameter through this operator in failure messages, so {true, true} reads
// "optimised, merged". It sits in the type's own namespace, where argument-dependent lookup finds
// it.
inline std::ostream& operator<<(std::ostream& os, const cAllocationCase& c)
{
    return os << (c.optimise ? "optimised" : "as built") << (c.merge ? ", merged" : ", busy");
}

class MidiAllocation : public cMidiFixture, public ::testing::WithParamInterface<cAllocationCase> {};

}  // namespace

// Graph, rows, changes and event lists are all built before counting begins. Ten warm-up batches
// then run uncounted, and the next thousand must leave the counter at zero.
TEST_P(MidiAllocation, RunningBatchesAllocatesNothing)
{
    addMidiIn();
    addTool("MidiInNoteOnNoteOff", "MidiInNoteOnNoteOff_", "hasFullFeedback");
    addTool("Tool", "T_", "hasKeyFeedback", true);
    auto* seq = addTest<GraphTest::cTestMidiSource>("Seq");
    seq->reserve(64);
    auto* capture = addTest<cMidiCapture>("Synth");
    connect("MidiIn.outMidi", "MidiInNoteOnNoteOff.inMidi");
    connect("MidiInNoteOnNoteOff.outMidi", "Tool.inMidi");
    if (GetParam().merge)
        connect("Seq.outMidi", "Tool.inMidi");
    connect("Tool.outMidi", "Synth.inMidi");
    connect("Synth.out", "outAudio");
    // Comes after the last connection and before prepare, so that prepare works on the graph the
    // batches will run.
    if (GetParam().optimise)
        dynamic_cast<Block::cContainer*>(fRoot.get())->optimise();
    prepare();

    const int32_t target = fStore->findOrCreate("Target", Model::kFloatRow);
    // A parameter change that repeats: it fires when n % period == phase, writing a on even rounds
    // and b on odd ones. With period 40 and phase 7, batch 7 writes 3, batch 47 writes 0 and batch
    // 87 writes 3 again.
    struct cChange {
        int32_t period, phase;
        int32_t row;
        float a, b;
    };
    auto rowOf = [&](const char* name) { return fStore->find(name); };
    const std::vector<cChange> changes{
        {40, 7, rowOf("MidiInNoteOnNoteOff_Transpose"), 3.0f, 0.0f},
        {60, 11, rowOf("MidiInNoteOnNoteOff_Reset"), 1.0f, 1.0f},
        {90, 13, rowOf("MidiInNoteOnNoteOff_ChannelMatrix03"), 10.0f, 3.0f},
        {70, 17, rowOf("MidiInNoteOnNoteOff_BlockAll"), 1.0f, 0.0f},
        {50, 19, rowOf("T_BlockNotes"), 1.0f, 0.0f},
        {80, 23, rowOf("T_CCNumberToParam"), 1.0f, 128.0f},
        {30, 29, rowOf("T_ParamRef"), static_cast<float>(target), -1.0f},
        {110, 31, rowOf("T_KeySwitchMode"), 1.0f, 0.0f},
        {45, 37, rowOf("T_ChannelMatrix01"), 16.0f, 1.0f},
    };
    // A negative row stops the test here, since batch passes the rows to setFloat without checking
    // them.
    for (const cChange& c : changes)
        ASSERT_GE(c.row, 0);

    std::vector<cMidiEvent> notes, pedal, resets, busy;
    notes = {midiEvent(0, 0x90, 36, 100), midiEvent(3, 0x92, 60, 90), midiEvent(9, 0xB0, 1, 64),
             midiEvent(12, 0xE0, 0x10, 0x50), midiEvent(20, 0x92, 0xC0, 0xFF), midiEvent(63, 0x80, 36, 0)};
    pedal = {midiEvent(0, 0xB2, 64, 127), midiEvent(5, 0x92, 62, 80), midiEvent(6, 0x82, 62, 0),
             midiEvent(40, 0xB2, 64, 0)};
    resets = {midiEvent(0, 0x92, 61, 80), midiEvent(1, 0xB2, 123, 0), midiEvent(2, 0xB0, 121, 0),
              midiEvent(3, 0xFE, 0, 0)};
    const int busyCount = 1000;
    // Times wrap at 64, so the list isn't in time order: event 63 is at 63 and event 64 is back at
    // 0. Odd i gives note-ons and even i note-offs; data2 runs from 1 to 120, so no note-on has
    // velocity 0.
    for (int i = 0; i < busyCount; ++i)
        busy.push_back(midiEvent(i % 64, static_cast<uint8_t>((i % 2 ? 0x90 : 0x80) | (i % 16)),
                                 static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i % 120)));
    const std::vector<cMidiEvent> seqEvents{midiEvent(4, 0x95, 40, 20), midiEvent(8, 0x85, 40, 0)};
    const std::vector<cMidiEvent> none;

    auto batch = [&](int32_t n) {
        const int32_t tick = n * 64;
        for (const cChange& c : changes)
            if (n % c.period == c.phase)
                fStore->setFloat(c.row, (n / c.period) % 2 ? c.b : c.a);
        if (n % 9 == 4)
            seq->send(seqEvents, tick);
        // A pointer picks the list, because copying a filled vector here would allocate and be
        // counted.
        const std::vector<cMidiEvent>* host = &none;
        // The warm-up already picks every list: notes on even n, none at 1, pedal at 3 and 9, busy
        // at 5 and resets at 7. Multiples of 3 win over multiples of 7, so batch 21 sends pedal.
        switch (n % 100) {
        case 5: host = &busy; break;
        default:
            if (n % 2 == 0)
                host = &notes;
            else if (n % 3 == 0)
                host = &pedal;
            else if (n % 7 == 0)
                host = &resets;
        }
        hostBatch(tick, *host);
    };

    for (int32_t n = 0; n < 10; ++n)
        batch(n);
    gAllocations = 0;
    gCounting = true;
    for (int32_t n = 10; n < 1010; ++n)
        batch(n);
    // Counting stops before the checks, since googletest may allocate while it reports.
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);
    EXPECT_GT(capture->fTotal, 1000) << "events did flow";
    EXPECT_NE(fStore->getFloat(target), 0.0f) << "the parameter reached its row";
}

INSTANTIATE_TEST_SUITE_P(Midi, MidiAllocation,
                         ::testing::Values(cAllocationCase{false, false}, cAllocationCase{true, false},
                                           cAllocationCase{false, true}, cAllocationCase{true, true}),
                         [](const ::testing::TestParamInfo<cAllocationCase>& i) {
                             return std::string(i.param.optimise ? "Optimised" : "AsBuilt") +
                                    (i.param.merge ? "Merged" : "Busy");
                         });
