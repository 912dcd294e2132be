// The player's sequencing: loops and ends, slots, injected events, the
// controller resets around Play, the clock conf and the drive list.
#include <algorithm>
#include <cmath>

#include "MidiPlayerTestSupport.h"

using namespace PlayerTest;
using GraphTest::midiEvent;
using MidiTest::tEventTuple;

namespace {

// Runs a player in 64-frame batches and checks the events, rows and drive keys that come out. A
// test sets player rows, fills event slots and calls batch(), which writes the host rows, runs the
// graph, appends what the capture block got to fHeard and moves fTick on. Checks then use either
// the latest batch, with frames counted inside it, or fHeard, with frames counted from the first
// batch. Many expected numbers rest on 64 * 120 * 32 / 44100 = 5.5728 ticks per batch at 120 bpm
// and 44.1 kHz.
class MidiPlayerSequence : public cPlayerFixture {
protected:
    // batch() has already moved fTick on, so the batch just run began at fTick - 64. If the
    // capture block's tick differs, it holds events of an older batch, and the result is empty
    // instead of stale.
    std::vector<tEventTuple> lastHeard() const { return fCapture->fTick == fTick - 64 ? fCapture->last() : std::vector<tEventTuple>{}; }

    // Masks off the channel, so note-ons of all 16 channels count, including those with velocity
    // 0.
    static std::vector<cHeardEvent> notesOf(const std::vector<cHeardEvent>& heard)
    {
        std::vector<cHeardEvent> out;
        for (const cHeardEvent& h : heard)
            if ((h.status & 0xF0) == 0x90)
                out.push_back(h);
        return out;
    }
};

// The controller events of one channel in the order heard.
std::vector<tEventTuple> channelEvents(const std::vector<tEventTuple>& events, int channel)
{
    std::vector<tEventTuple> out;
    for (const tEventTuple& e : events)
        if ((std::get<1>(e) & 0x0F) == channel)
            out.push_back(e);
    return out;
}

TEST_F(MidiPlayerSequence, LoopWrapPlaysTheFirstEventAgainInTheSameBatch)
{
    addPlayer({{"LengthPPQ", 7680}, {"Position", 7678}});
    setEvents(1, {midiEvent(0, 0x99, 36, 100), midiEvent(7679, 0x99, 38, 100)});
    set("Play", 1);
    batch();
    // 5.5728 ticks per batch: tick 7679 one tick in, the wrap two ticks in.
    const std::vector<tEventTuple> got = lastHeard();
    // Play turning on sends two controller events on each of 16 channels, so the notes start at
    // index 32.
    ASSERT_EQ(got.size(), 2u + 32u) << "the two notes after the resets of Play turning on";
    // One tick is 44100 / 3840 = 11.48 frames: the event one tick in lands in frame 11, the one
    // two ticks in at 22.97 lands in frame 22.
    EXPECT_EQ(got[32], (tEventTuple{11, 0x99, 38, 100}));
    EXPECT_EQ(got[33], (tEventTuple{22, 0x99, 36, 100}));
    EXPECT_EQ(get("Play"), 1.0f);
    // 7678 + 5.5728 - 7680 = 3.57, and the row shows whole ticks.
    EXPECT_EQ(get("Position"), 3.0f);
}

// Player data keeps the events at the loop's length, and note-offs of notes that last to the
// end of the loop sit exactly there: every lap plays them, whether a batch ends exactly on the
// loop's end (5 ticks per batch at 49152 Hz) or steps across it, free-running or synced. A
// note-on at the length would only double the next lap's first tick and is left out.
TEST_F(MidiPlayerSequence, LoopEndNoteOffsArePlayedOnEveryLap)
{
    constexpr int32_t kLoop = 1920;
    struct cCase {
        const char* what;
        float rate;
        bool synced;
    };
    for (const cCase& c : {cCase{"free, across the end", 44100.0f, false}, cCase{"free, onto the end", 49152.0f, false},
                           cCase{"synced, across the end", 44100.0f, true},
                           cCase{"synced, onto the end", 49152.0f, true}}) {
        SCOPED_TRACE(c.what);
        freshGraph();
        // SetUp leaves the tick, the heard events and the host transport as they were, so each
        // case has to reset them by hand after the graph is rebuilt.
        SetUp();
        fTick = 0;
        fHeard.clear();
        fHost = cHostTransport();
        if (c.synced)
            addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", kLoop}}, "", c.rate);
        else
            addPlayer({{"LengthPPQ", kLoop}}, "", c.rate);
        // Three events sit at the loop's length: a plain note-off for 36, a note-on with velocity
        // 0 that acts as the note-off for 42, and a real note-on for 36 that must not sound.
        setEvents(1, {midiEvent(0, 0x99, 36, 100), midiEvent(480, 0x99, 38, 100), midiEvent(960, 0x89, 38, 0),
                      midiEvent(1440, 0x99, 42, 100), midiEvent(kLoop, 0x89, 36, 0), midiEvent(kLoop, 0x99, 42, 0),
                      midiEvent(kLoop, 0x99, 36, 90)});
        if (c.synced)
            fHost.playing = true;
        else
            set("Play", 1);
        const int batchCount = 4000;
        batches(batchCount);
        const double ticks = batchCount * 64.0 * 120.0 * 32.0 / c.rate;
        // A lap counts once its first tick is reached. At 44.1 kHz the run covers 22291 ticks, or
        // 11.6 loops, so 12 laps begin; at 49152 Hz it covers 20000 ticks, so 11 begin.
        const int laps = static_cast<int>(ticks / kLoop) + 1;
        int starts = 0;
        // The same count for each note's own start tick: 12 + 12 + 11 = 35 at 44.1 kHz and 11 + 11
        // + 10 = 32 at 49152 Hz.
        for (int32_t t : {0, 480, 1440})
            starts += static_cast<int>((ticks - t) / kLoop) + 1;
        const cNotePairing pairing = notePairing(fHeard);
        int kicks = 0;
        for (const cHeardEvent& h : fHeard)
            kicks += h.status == 0x99 && h.data1 == 36 && h.data2 > 0 ? 1 : 0;
        EXPECT_EQ(kicks, laps) << "one downbeat per lap";
        EXPECT_EQ(pairing.noteOns, starts);
        EXPECT_EQ(pairing.onWhileSounding, 0) << pairing.noteOffs << " note-offs for " << pairing.noteOns
                                              << " note-ons";
        // At 49152 Hz the run stops 800 ticks into a lap, where 36 and 38 are both still held.
        EXPECT_LE(pairing.soundingAtEnd, 2) << "only the lap in progress";
    }
}

// Jumps and loops of the host move a synced player elsewhere: the notes it started are released
// there (their note-offs would never come), at the start of the batch that moves.
TEST_F(MidiPlayerSequence, HostJumpsReleaseTheNotesThePlayerStarted)
{
    addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}});
    setEvents(1, {midiEvent(0, 0x99, 36, 100), midiEvent(3000, 0x89, 36, 0), midiEvent(4000, 0x99, 38, 100),
                  midiEvent(4000, 0x99, 40, 100), midiEvent(7000, 0x89, 38, 0), midiEvent(7000, 0x89, 40, 0)});
    fHost.playing = true;
    // A host cycle over the first 1500 ticks, inside the kick's note.
    for (int cycle = 0; cycle < 8; ++cycle) {
        while (fHost.position < 1500.0)
            batch();
        jumpHost(0.0);
    }
    // The last jump to 0 only takes effect in this batch, which starts the kick once more.
    batch();
    // Into the middle of the notes 38 and 40, and back into the kick's note.
    while (fHost.position < 5000.0)
        batch();
    jumpHost(500.0);
    const std::vector<cHeardEvent> moved = batch();
    int released = 0;
    for (const cHeardEvent& h : moved)
        if ((h.status & 0xF0) == 0x80 && (h.data1 == 38 || h.data1 == 40)) {
            ++released;
            // The frame is counted from the first batch, and fTick already points at the next one.
            EXPECT_EQ(h.frame, fTick - 64) << "at the start of the batch";
        }
    EXPECT_EQ(released, 2);
    // And to a place where nothing plays.
    jumpHost(3500.0);
    batches(3);
    const cNotePairing pairing = notePairing(fHeard);
    // One kick at the start, one after each of the eight jumps to 0, then 38 and 40. The jump to
    // 500 lands after the kick's start tick and adds none.
    EXPECT_EQ(pairing.noteOns, 11);
    EXPECT_EQ(pairing.onWhileSounding, 0);
    EXPECT_EQ(pairing.soundingAtEnd, 0);
}

// Starting at 7679 puts the last note on frame 0 and the end of the sequence inside the same
// batch, so one batch shows Play on, the note and Play off.
TEST_F(MidiPlayerSequence, UnloopedSequenceEndsWithPlayOffAndControllerResets)
{
    addPlayer({{"LengthPPQ", 7680}, {"Looped", 0}, {"Position", 7679}});
    setEvents(1, {midiEvent(0, 0x99, 36, 100), midiEvent(7679, 0x99, 38, 100)});
    set("Play", 1);
    batch();
    EXPECT_EQ(get("Play"), 0.0f);
    EXPECT_EQ(get("Position"), 7680.0f);
    const std::vector<tEventTuple> got = lastHeard();
    // The resets of Play on (2 per channel), the note, then all 16 channels' resets of Play off.
    ASSERT_EQ(got.size(), 32u + 1u + 48u);
    EXPECT_EQ(got[32], (tEventTuple{0, 0x99, 38, 100}));
    for (int c = 0; c < 16; ++c) {
        // 32 resets of Play on and one note come first; then each channel has three events in a
        // row. They are stamped with frame 0 even though the end lies one tick in.
        const size_t at = 33 + static_cast<size_t>(c) * 3;
        EXPECT_EQ(got[at], (tEventTuple{0, 0xB0 | c, 120, 0}));
        EXPECT_EQ(got[at + 1], (tEventTuple{0, 0xB0 | c, 123, 0}));
        EXPECT_EQ(got[at + 2], (tEventTuple{0, 0xB0 | c, 121, 0}));
    }
    batches(5);
    EXPECT_TRUE(notesOf(fHeard).size() == 1u) << "a finished sequence stays silent";

    // Played again, it starts over from its beginning.
    set("Play", 1);
    batch();
    const std::vector<cHeardEvent> notes = notesOf(fHeard);
    ASSERT_EQ(notes.size(), 2u);
    // fHeard still holds the first run's note 38, so index 1 is the first note after the restart:
    // the one at tick 0.
    EXPECT_EQ(notes[1].data1, 36);
    EXPECT_EQ(get("Play"), 1.0f);
}

TEST_F(MidiPlayerSequence, SlotSwitchKeepsThePositionAndRereadsChangedRows)
{
    addPlayer({{"NumSlots", 2}, {"LengthPPQ", 7680}});
    // Slot 1 holds only note 36 and slot 2 only 38, so the note number tells which slot sounded.
    // 100 batches are 557 ticks, about 23 grid steps.
    setEvents(1, noteGrid(7680, 24, {36}));
    setEvents(2, noteGrid(7680, 24, {38}));
    set("Play", 1);
    batches(100);
    const float before = get("Position");
    EXPECT_GT(notesOf(fHeard).size(), 10u);
    for (const cHeardEvent& h : notesOf(fHeard))
        EXPECT_EQ(h.data1, 36);

    fHeard.clear();
    set("CurrentSlot", 2);
    batches(100);
    // The position row holds whole ticks, so the two readings can differ from the exact distance
    // by a fraction of a tick.
    EXPECT_NEAR(get("Position"), before + 100 * 5.5728f, 1.0f) << "the position runs on";
    const std::vector<cHeardEvent> second = notesOf(fHeard);
    ASSERT_GT(second.size(), 10u);
    for (const cHeardEvent& h : second)
        EXPECT_EQ(h.data1, 38);

    // A rewrite of the playing slot is heard from the next batch on.
    fHeard.clear();
    setEvents(2, noteGrid(7680, 24, {40}));
    batches(100);
    const std::vector<cHeardEvent> third = notesOf(fHeard);
    ASSERT_GT(third.size(), 10u);
    for (const cHeardEvent& h : third)
        EXPECT_EQ(h.data1, 40);
}

// Slot 2 is selected and has no events. Slot 1 does, with one at tick 240 that 50 batches from 100
// would reach, so silence also shows that the player doesn't fall back to it.
TEST_F(MidiPlayerSequence, EmptySlotHoldsThePositionWhilePlaying)
{
    addPlayer({{"NumSlots", 2}, {"LengthPPQ", 7680}, {"CurrentSlot", 2}, {"Position", 100}});
    setEvents(1, noteGrid(7680, 240, {36}));
    set("Play", 1);
    batches(50);
    EXPECT_EQ(get("Position"), 100.0f);
    EXPECT_EQ(get("Play"), 1.0f);
    EXPECT_TRUE(notesOf(fHeard).empty());
}

TEST_F(MidiPlayerSequence, InjectedEventsFollowThePassedThroughInputOnce)
{
    auto* source = addTest<GraphTest::cTestMidiSource>("Keys");
    addPlayer({{"HandlesMidiIn", 1}, {"LengthPPQ", 7680}});
    connect("Keys.outMidi", "Player.inMidi");
    batch();
    source->send({midiEvent(3, 0x90, 60, 99), midiEvent(9, 0x80, 60, 0)}, fTick);
    // Times outside the batch are clamped to its frames: 100 becomes 63 and -7 becomes 0.
    setData("EventsInjected", {midiEvent(5, 0x99, 36, 100), midiEvent(100, 0x99, 38, 101), midiEvent(-7, 0xB9, 7, 64)});
    batch();
    // Events are not sorted by frame: the input comes first, then the injected row in its own
    // order, which leaves the frame 0 event last.
    EXPECT_EQ(lastHeard(), (std::vector<tEventTuple>{{3, 0x90, 60, 99},
                                                     {9, 0x80, 60, 0},
                                                     {5, 0x99, 36, 100},
                                                     {63, 0x99, 38, 101},
                                                     {0, 0xB9, 7, 64}}));
    EXPECT_EQ(fStore->getDataSize(fStore->find("P_EventsInjected")), 0) << "the row is emptied once read";
    batch();
    EXPECT_TRUE(lastHeard().empty());
}

TEST_F(MidiPlayerSequence, InputIsNotPulledWithoutHandlesMidiIn)
{
    auto* source = addTest<GraphTest::cTestMidiSource>("Keys");
    addPlayer({{"LengthPPQ", 7680}});
    connect("Keys.outMidi", "Player.inMidi");
    source->send({midiEvent(3, 0x90, 60, 99)}, fTick);
    batch();
    // Zero pulls is stricter than silence: the source is not even asked, rather than asked and its
    // events dropped.
    EXPECT_EQ(source->fPulls, 0);
    EXPECT_TRUE(fHeard.empty());
}

TEST_F(MidiPlayerSequence, PlayOffResetsAndRestoresTheInputsControllersOnce)
{
    auto* source = addTest<GraphTest::cTestMidiSource>("Keys");
    addPlayer({{"HandlesMidiIn", 1}, {"LengthPPQ", 7680}});
    connect("Keys.outMidi", "Player.inMidi");
    // Two controllers on channel 2, a pitch bend on channel 3 and a channel pressure on channel 4,
    // each of which must come back after the stop.
    source->send({midiEvent(0, 0xB2, 7, 90), midiEvent(1, 0xB2, 1, 20), midiEvent(2, 0xE3, 0x10, 0x50),
                  midiEvent(3, 0xD4, 0x33, 0)},
                 fTick);
    batch();
    EXPECT_EQ(lastHeard().size(), 4u);

    set("Play", 1);
    batch();
    std::vector<tEventTuple> on = lastHeard();
    // Only the resets: starting does not send the remembered controllers.
    ASSERT_EQ(on.size(), 32u);
    EXPECT_EQ(channelEvents(on, 5), (std::vector<tEventTuple>{{0, 0xB5, 123, 0}, {0, 0xB5, 121, 0}}));

    set("Play", 0);
    batch();
    const std::vector<tEventTuple> off = lastHeard();
    ASSERT_EQ(off.size(), 48u + 4u);
    // The remembered values must follow controller 121, which would reset them again. They come by
    // controller number, 1 before 7, not in the order received.
    EXPECT_EQ(channelEvents(off, 2), (std::vector<tEventTuple>{{0, 0xB2, 120, 0},
                                                              {0, 0xB2, 123, 0},
                                                              {0, 0xB2, 121, 0},
                                                              {0, 0xB2, 1, 20},
                                                              {0, 0xB2, 7, 90}}));
    EXPECT_EQ(channelEvents(off, 3), (std::vector<tEventTuple>{{0, 0xB3, 120, 0},
                                                              {0, 0xB3, 123, 0},
                                                              {0, 0xB3, 121, 0},
                                                              {0, 0xE3, 0x10, 0x50}}));
    EXPECT_EQ(channelEvents(off, 4), (std::vector<tEventTuple>{{0, 0xB4, 120, 0},
                                                              {0, 0xB4, 123, 0},
                                                              {0, 0xB4, 121, 0},
                                                              {0, 0xD4, 0x33, 0}}));

    // Sent once: the next stop only resets.
    set("Play", 1);
    batch();
    set("Play", 0);
    batch();
    EXPECT_EQ(lastHeard().size(), 48u);
    // A row change that leaves Play as it was sends nothing.
    set("Play", 0.0f);
    set("Play", -0.0f);
    // 0.0 and -0.0 compare equal, so neither write counts as another stop.
    batch();
    EXPECT_TRUE(lastHeard().empty());
}

TEST_F(MidiPlayerSequence, PlayOffWithEveryControllerRememberedFitsTheOutput)
{
    auto* source = addTest<GraphTest::cTestMidiSource>("Keys");
    // The source has to hold 16 * 130 = 2080 events for a single batch.
    source->reserve(4096);
    addPlayer({{"HandlesMidiIn", 1}, {"LengthPPQ", 7680}, {"Play", 1}});
    connect("Keys.outMidi", "Player.inMidi");
    // Read before the load, so the comparison at the end shows that the output did not have to
    // grow.
    const size_t capacity = fPlayer->getOutputCapacity();
    std::vector<cMidiEvent> all;
    for (int c = 0; c < 16; ++c) {
        for (int n = 0; n < 128; ++n)
            all.push_back(midiEvent(0, static_cast<uint8_t>(0xB0 | c), static_cast<uint8_t>(n), 1));
        all.push_back(midiEvent(0, static_cast<uint8_t>(0xE0 | c), 1, 2));
        all.push_back(midiEvent(0, static_cast<uint8_t>(0xD0 | c), 3, 0));
    }
    source->send(all, fTick);
    batch();
    set("Play", 0);
    batch();
    // Three resets, 128 controllers, one pitch bend and one channel pressure per channel: 2128
    // events in one batch.
    EXPECT_EQ(lastHeard().size(), 16u * (3u + 128u + 2u));
    EXPECT_EQ(fPlayer->getOutputCapacity(), capacity);
}

TEST_F(MidiPlayerSequence, MidiClockConfLoopsAClockMessage)
{
    // A quarter note has 1920 ticks, so 24 clocks make a loop of 80. The test writes no events and
    // never sets Play; the conf alone has to provide both.
    addPlayer({{"LengthPPQ", 80}, {"Looped", 1}}, "MidiClock");
    batches(700);
    std::vector<int64_t> clocks;
    for (const cHeardEvent& h : fHeard)
        if (h.status == 0xF8)
            clocks.push_back(h.frame);
    // 24 per quarter note: 80 ticks apart, 441 frames at 120 bpm and 44.1 kHz.
    ASSERT_GT(clocks.size(), 45u);
    EXPECT_EQ(clocks.front(), 0);
    // 80 ticks at 0.08707 per frame are 918.75 frames. Clocks carry whole frames, so gaps of 918
    // and 919 both occur and the tolerance is one frame.
    for (size_t i = 1; i < clocks.size(); ++i)
        EXPECT_NEAR(static_cast<double>(clocks[i] - clocks[i - 1]), 80.0 / (120.0 * 32.0 / 44100.0), 1.0) << i;
}

TEST_F(MidiPlayerSequence, DrivenWithPriority80AndPlaysWithoutAConsumer)
{
    // Nothing pulls this player: the engine's drive alone makes it play.
    auto b = fFactory->create(data("Lone", "cMidiPlayer", "", "L_"));
    fRootC->addBlock("Lone", b);
    auto* lone = dynamic_cast<Block::cMidiPlayerBlock*>(b.get());
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(lone->getDriveKey(), 80001);
    addPlayer({{"LengthPPQ", 7680}});
    EXPECT_EQ(fPlayer->getDriveKey(), 80002);
    // The player made later has the larger key and stands first in the list.
    EXPECT_EQ(fDrives->getListKeys(), (std::vector<int32_t>{80002, 80001}));

    // A slot without events would hold the position, so one is needed; at tick 7000 it stays far
    // beyond the 55 ticks played here.
    const cMidiEvent note = midiEvent(7000, 0x99, 36, 100);
    fStore->setData(fStore->find("L_Events_1"), &note, 8);
    setRow("L_LengthPPQ", 7680);
    setRow("L_Play", 1);
    batches(10);
    EXPECT_NEAR(row("L_Position"), 55.0f, 1.0f);
    EXPECT_EQ(row("L_SequencerPPQ"), 1920.0f);
    EXPECT_EQ(row("L_Position.AudioToGui"), 1.0f);
    EXPECT_GE(fStore->find("L_TimeSign"), 0);
}

TEST_F(MidiPlayerSequence, ADestroyedPlayerLeavesTheDriveList)
{
    auto b = fFactory->create(data("Gone", "cMidiPlayer", "", "G_"));
    const int32_t key = dynamic_cast<Block::cMidiPlayerBlock*>(b.get())->getDriveKey();
    // This block is never added to the graph, so b is what keeps it alive and the drive list is
    // rebuilt by hand.
    fDrives->rebuildList();
    EXPECT_EQ(fDrives->getListKeys(), (std::vector<int32_t>{key}));
    setRow("G_Play", 1);
    fDrives->driveAll(0);
    b.reset();
    // The key is gone without another rebuildList(), so the destruction itself has to take it out.
    EXPECT_TRUE(fDrives->getListKeys().empty());
    // Nothing is asserted here: driving again must simply not reach the destroyed block.
    fDrives->driveAll(64);
}

TEST_F(MidiPlayerSequence, SyncedPlayFollowsTheHostsStartAndStop)
{
    addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}});
    setEvents(1, noteGrid(7680, 480, {36}));
    batches(5);
    EXPECT_EQ(get("Play"), 0.0f);
    fHost.playing = true;
    batches(100);
    EXPECT_EQ(get("Play"), 1.0f);
    EXPECT_FALSE(notesOf(fHeard).empty());

    fHost.playing = false;
    const std::vector<cHeardEvent> stop = batch();
    EXPECT_EQ(get("Play"), 0.0f);
    // Three controllers on 16 channels and no note, in the very batch in which the host stops.
    EXPECT_EQ(stop.size(), 48u) << "all channels are reset";
    fHeard.clear();
    batches(100);
    EXPECT_TRUE(fHeard.empty());
}

TEST_F(MidiPlayerSequence, UnloopedSyncedSequenceRunsOnUntilTheHostJumps)
{
    addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"Looped", 0}, {"LengthPPQ", 76800}});
    setEvents(1, noteGrid(76800, 1920, {36}));
    // An unlooped sequence starts at its own tick 0 wherever the host stands. If it took the
    // host's position, the row would read about 5005 after the first batch.
    fHost.position = 5000;
    fHost.playing = true;
    float last = -1.0f;
    // 300 batches pass the check made every 70th batch four times.
    for (int b = 0; b < 300; ++b) {
        batch();
        const float p = get("Position");
        // Started with the host at 0, and never pulled back there by the periodic check.
        EXPECT_NEAR(p, std::floor((b + 1) * 5.5728), 1.0) << b;
        EXPECT_GT(p, last);
        last = p;
    }
    jumpHost(9000);
    batch();
    // One batch on from 0, not from the host's 9000.
    EXPECT_NEAR(get("Position"), 5.0f, 1.0f) << "a jump starts the sequence over";
}

}  // namespace
