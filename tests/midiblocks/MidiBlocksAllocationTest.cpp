// After prepare, running the MIDI blocks allocates nothing. This file replaces
// the global allocation functions of the whole program with counting ones.
#include <gtest/gtest.h>

#include "MidiPlayerTestSupport.h"

#include "Alert.h"

#include "CountingAllocator.h"

#include "LuaMidiProcessorAllocationCases.h"
#include "MidiChordAllocationCases.h"
#include "MidiParamAllocationCases.h"
#include "MidiRecorderAllocationCases.h"

using namespace PlayerTest;
using GraphTest::midiEvent;

namespace {

// What the GUI or the engine does between batches is not the audio thread's work.
template <class F>
void uncounted(F&& f)
{
    const bool was = testalloc::gCounting.exchange(false);
    f();
    testalloc::gCounting = was;
}

class MidiBlocksAllocation : public cPlayerFixture {};

// The player synced to a moving host, passing busy input through, with
// injected events, slot switches and rewrites, jumps, tempo changes and the
// controller bursts of Play turning off with every controller remembered.
TEST_F(MidiBlocksAllocation, PlayerAllocatesNothingWhilePlaying)
{
    auto* source = addTest<GraphTest::cTestMidiSource>("Keys");
    source->reserve(4096);
    addPlayer({{"NumSlots", 2}, {"HandlesMidiIn", 1}, {"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}});
    connect("Keys.outMidi", "Player.inMidi");
    const size_t outputCapacity = fPlayer->getOutputCapacity();
    std::vector<cMidiEvent> groove = noteGrid(7680, 120, {36, 38, 42, 46, 49, 51, 45, 47});
    for (int32_t t = 0; t < 7680; t += 240)
        groove.push_back(midiEvent(t, 0xB9, 1, static_cast<uint8_t>(t / 240)));
    // The hits end at once; long notes end later (the jumps cut them) or at the loop's end.
    const size_t hits = groove.size();
    for (size_t i = 0; i < hits; ++i)
        if ((groove[i].status & 0xF0) == 0x90)
            groove.push_back(midiEvent(groove[i].time + 60, 0x89, groove[i].data1, 0));
    for (int32_t k = 0; k < 4; ++k) {
        groove.push_back(midiEvent(k * 1920, 0x99, static_cast<uint8_t>(60 + k), 90));
        groove.push_back(midiEvent(k * 1920 + 1800, 0x89, static_cast<uint8_t>(60 + k), 0));
    }
    groove.push_back(midiEvent(6000, 0x99, 64, 90));
    groove.push_back(midiEvent(7680, 0x89, 64, 0));
    std::stable_sort(groove.begin(), groove.end(),
                     [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });
    setEvents(1, groove);
    setEvents(2, noteGrid(7680, 60, {40}));
    std::vector<cMidiEvent> allControllers;
    for (int c = 0; c < 16; ++c) {
        for (int n = 0; n < 128; ++n)
            allControllers.push_back(midiEvent(n % 64, static_cast<uint8_t>(0xB0 | c), static_cast<uint8_t>(n), 5));
        allControllers.push_back(midiEvent(1, static_cast<uint8_t>(0xE0 | c), 1, 2));
        allControllers.push_back(midiEvent(2, static_cast<uint8_t>(0xD0 | c), 3, 0));
    }
    const std::vector<cMidiEvent> keys{midiEvent(3, 0x90, 60, 99), midiEvent(40, 0x80, 60, 0)};
    const std::vector<cMidiEvent> injected{midiEvent(5, 0x99, 36, 100), midiEvent(9, 0x99, 38, 100)};
    fHost.playing = true;

    long bursts = 0;
    const long allocations = testalloc::allocationsOverBatches(700, [&](int n) {
        uncounted([&] {
            // The warm-up sends the densest input once: the graph's ports grow to it there.
            if (n % 100 == 60 || n == 1)
                source->send(allControllers, fTick);
            else if (n % 7 == 0)
                source->send(keys, fTick);
            if (n % 13 == 0)
                setData("EventsInjected", injected);
            if (n % 90 == 45)
                setEvents(2, noteGrid(7680, 60 + n % 7, {40}));
            if (n % 40 == 20)
                set("CurrentSlot", n % 80 == 20 ? 2.0f : 1.0f);
            if (n % 77 == 30)
                jumpHost(static_cast<double>(n * 37 % 7680));
            if (n % 150 == 75)
                fHost.tempo = fHost.tempo == 120.0 ? 174.0 : 120.0;
            if (n % 100 == 61)
                fHost.playing = false;
            if (n % 100 == 70)
                fHost.playing = true;
            if (n % 100 == 90)
                set("Play", 0);
            writeHostRows();
        });
        run(fTick);
        uncounted([&] {
            if (finishBatch().size() >= 16u * 133u)
                ++bursts;
        });
    });
    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(fPlayer->getOutputCapacity(), outputCapacity) << "the output had room from the start";
    EXPECT_GE(bursts, 6) << "the full controller bursts ran";
    // The long notes: the only ones that both start and end in the groove and last long enough
    // for a jump to land inside them.
    std::vector<cHeardEvent> longNotes;
    for (const cHeardEvent& h : fHeard) {
        const int kind = h.status & 0xF0;
        const bool longNote = (kind == 0x80 || kind == 0x90) && (h.status & 0x0F) == 9 && h.data1 >= 60;
        if (longNote || kind == 0xB0)
            longNotes.push_back(h);
    }
    EXPECT_EQ(notePairing(longNotes).onWhileSounding, 0) << "the jumps released what the player had sounding";
    EXPECT_GT(fHeard.size(), 1000u);
}

TEST(MidiBlocksAllocationCases, LuaMidiProcessorAllocatesNothing)
{
    LuaMidiAllocation::cLuaMidiChain chain;
    EXPECT_EQ(chain.allocationsOverBatches(300), 0);
}

// A failing script is reported (row, posted alert) and stops its block: none of that allocates.
TEST(MidiBlocksAllocationCases, LuaMidiProcessorFailsWithoutAllocating)
{
    for (const char* failure : {"error('late')", "error({})", "cpp:proc('pushMidiEvents', 1, 2, 3, 4, 5)",
                                "cpp:proc('pushMidiEvent', 1, 2)", "cpp:proc('pushMidiEvent', t, 'loud', a, b, x)",
                                "cpp:proc(7)", "while true do end"}) {
        SCOPED_TRACE(failure);
        resetAlertStateForTesting();
        LuaMidiAllocation::cLuaMidiChain chain;
        EXPECT_EQ(chain.allocationsWhenTheScriptFails(300, failure), 0);
    }
    resetAlertStateForTesting();
}

TEST(MidiBlocksAllocationCases, RecorderAllocatesNothing)
{
    MidiRecorderAllocation::cRecorderChain chain;
    EXPECT_EQ(chain.allocationsOverBatches(600), 0);
}

TEST(MidiBlocksAllocationCases, ChordTransformAllocatesNothingInAnyMode)
{
    for (int32_t mode = -1; mode <= 9; ++mode)
        EXPECT_EQ(MidiChordTest::chordTransformAllocations(mode), 0) << "mode " << mode;
}

class MidiShapingAllocation : public ShapingTest::cShapingChainFixture {};

TEST_F(MidiShapingAllocation, ShapingChainAllocatesNothing)
{
    buildChain();
    // The warm-up plays the busy batches once: the graph's ports grow to them there.
    playBatches(21);
    testalloc::gAllocations = 0;
    testalloc::gCounting = true;
    playBatches(300);
    testalloc::gCounting = false;
    EXPECT_EQ(testalloc::gAllocations.load(), 0);

    // A long press over busy batches: every note struck again and again under it.
    testalloc::gCounting = true;
    playHeldBatches(2);
    testalloc::gCounting = false;
    EXPECT_EQ(testalloc::gAllocations.load(), 0) << "the sustain block held its note-offs in place";
}

}  // namespace
