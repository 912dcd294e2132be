// The sustain block: note-offs held back while a channel's pedal is down and
// released when it goes up; the pedal controller never leaves the block.
#include <gtest/gtest.h>

#include <vector>

#include "MidiParamTestSupport.h"
#include "MidiSustainBlocks.h"

using namespace ShapingTest;

namespace {

// Drives the sustain block with batches of MIDI events and compares what comes out with expected
// tuples of time, status, data1 and data2. Pedal state and held note-offs live in the block and
// carry over from one batch to the next, so the order of the batches matters. A table of short
// scenarios covers the rules of holding and releasing, and two longer tests count held note-offs
// through getDeferredCount(), once for one note and once past the capacity of the store.
class MidiSustain : public cShapingFixture {};

TEST_F(MidiSustain, PedalHoldsNoteOffsUntilItGoesUp)
{
    struct cCase {
        const char* what;
        // Fed in order to one block, so a pedal pressed in the first batch is still down in the
        // second.
        std::vector<std::vector<cMidiEvent>> batches;
        // One entry per batch; an empty entry means that nothing may leave, as when the pedal goes
        // up while the note has been struck again.
        std::vector<tEvents> out;
    };
    // Controller 64 is the pedal: 127 and 100 hold, while 63, 10 and 0 release. Released events
    // take the time of the event that freed them, limited to the batch of 64 samples: a pedal-up
    // at -1 releases at 0, one at 200 releases at 63.
    const std::vector<cCase> cases{
        {"held note-off leaves at the pedal-up time",
         {{midiEvent(0, 0xB9, 64, 127), midiEvent(1, 0x99, 38, 100), midiEvent(10, 0x89, 38, 0)},
          {midiEvent(40, 0xB9, 64, 0)}},
         {{{1, 0x99, 38, 100}}, {{40, 0x89, 38, 0}}}},
        {"a note struck again is not released by the pedal; its next note-off releases first",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 38, 100), midiEvent(2, 0x80, 38, 10),
           midiEvent(3, 0x90, 38, 90)},
          {midiEvent(5, 0xB0, 64, 0)},
          {midiEvent(9, 0x80, 38, 20)}},
         {{{1, 0x90, 38, 100}, {3, 0x90, 38, 90}}, {}, {{9, 0x80, 38, 10}, {9, 0x80, 38, 20}}}},
        {"all-notes-off under the pedal follows the released note-offs",
         {{midiEvent(0, 0xB0, 64, 100), midiEvent(1, 0x90, 40, 100), midiEvent(2, 0x80, 40, 0),
           midiEvent(3, 0xB0, 123, 0)},
          {midiEvent(7, 0xB0, 64, 10)}},
         {{{1, 0x90, 40, 100}}, {{7, 0x80, 40, 0}, {7, 0xB0, 123, 0}}}},
        {"the pedal-up of one channel releases the same note on other channels",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(0, 0xB1, 64, 127), midiEvent(1, 0x90, 50, 9),
           midiEvent(1, 0x91, 50, 9), midiEvent(2, 0x80, 50, 0), midiEvent(2, 0x81, 50, 0)},
          {midiEvent(8, 0xB0, 64, 0)}},
         {{{1, 0x90, 50, 9}, {1, 0x91, 50, 9}}, {{8, 0x80, 50, 0}, {8, 0x81, 50, 0}}}},
        {"other channels are not held",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x91, 50, 9), midiEvent(2, 0x81, 50, 0)}},
         {{{1, 0x91, 50, 9}, {2, 0x81, 50, 0}}}},
        {"a note-off without a note-on passes at once under the pedal",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(4, 0x80, 60, 0), midiEvent(5, 0x90, 61, 0)}},
         {{{4, 0x80, 60, 0}, {5, 0x90, 61, 0}}}},
        {"a velocity-0 note-on is held like a note-off",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 60, 5), midiEvent(2, 0x90, 60, 0)},
          {midiEvent(3, 0xB0, 64, 0)}},
         {{{1, 0x90, 60, 5}}, {{3, 0x90, 60, 0}}}},
        {"the pedal is never passed, repeated values change nothing",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0xB0, 64, 100), midiEvent(2, 0x90, 60, 5),
           midiEvent(3, 0x80, 60, 0), midiEvent(4, 0xB0, 64, 63), midiEvent(5, 0xB0, 64, 0)}},
         {{{2, 0x90, 60, 5}, {4, 0x80, 60, 0}}}},
        {"all-notes-off without the pedal and other messages pass",
         {{midiEvent(0, 0xB0, 123, 0), midiEvent(1, 0xB0, 7, 90), midiEvent(2, 0xE0, 0, 64),
           midiEvent(3, 0xF8, 0, 0)}},
         {{{0, 0xB0, 123, 0}, {1, 0xB0, 7, 90}, {2, 0xE0, 0, 64}, {3, 0xF8, 0, 0}}}},
        {"events made at a pedal-up outside the batch stay inside it",
         {{midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 60, 5), midiEvent(2, 0x80, 60, 0),
           midiEvent(2, 0xB0, 123, 0)},
          {midiEvent(-1, 0xB0, 64, 0)},
          {midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 60, 5), midiEvent(2, 0x80, 60, 0)},
          {midiEvent(200, 0xB0, 64, 0)}},
         {{{1, 0x90, 60, 5}}, {{0, 0x80, 60, 0}, {0, 0xB0, 123, 0}}, {{1, 0x90, 60, 5}}, {{63, 0x80, 60, 0}}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a new start, a pedal left down by one case, as in "other channels are not held",
        // would change the next.
        restart();
        build<Block::cMidiSustainBlock>("cMidiSustain", "anything");
        // Stops before out[i] could be read past its end.
        ASSERT_EQ(c.batches.size(), c.out.size());
        for (size_t i = 0; i < c.batches.size(); ++i)
            EXPECT_EQ(batch(c.batches[i]), c.out[i]) << "batch " << i;
    }
}

// The block must keep a count per note, not a single flag: six strikes of note 42 give six held
// note-offs.
TEST_F(MidiSustain, RepeatedStrikesUnderOnePressAreAllReleased)
{
    auto* block = build<Block::cMidiSustainBlock>("cMidiSustain");
    std::vector<cMidiEvent> in{midiEvent(0, 0xB0, 64, 127)};
    for (int i = 0; i < 6; ++i) {
        // Both events have time i, so their order in the list makes the strike come before its
        // release.
        in.push_back(midiEvent(i, 0x90, 42, 100));
        // The velocity numbers the note-offs 0 to 5, which lets the expected list below check that
        // they leave in the order they were held.
        in.push_back(midiEvent(i, 0x80, 42, static_cast<uint8_t>(i)));
    }
    // Of 13 events sent, the six note-ons leave; the pedal and six note-offs stay behind.
    EXPECT_EQ(batch(in).size(), 6u);
    EXPECT_EQ(block->getDeferredCount(42, 0), 6u);
    tEvents expected;
    for (int i = 0; i < 6; ++i)
        expected.emplace_back(30, 0x80, 42, i);
    EXPECT_EQ(batch({midiEvent(30, 0xB0, 64, 0)}), expected);
    EXPECT_EQ(block->getDeferredCount(42, 0), 0u);
    EXPECT_FALSE(block->isPedalDown(0));
}

// The held-back note-offs share a store of fixed size, filled at construction. Once it is full
// a further note-off leaves at once rather than never: no note is left hanging, and the
// pedal-up releases every note-off that was held.
TEST_F(MidiSustain, NoteOffsBeyondTheHeldStoreLeaveAtOnce)
{
    auto* block = build<Block::cMidiSustainBlock>("cMidiSustain");
    const size_t held = Block::cMidiSustainBlock::kHeldCapacity;
    const size_t extra = 100;
    batch({midiEvent(0, 0xB3, 64, 127)});
    size_t ons = 0, offsNow = 0, sent = 0;
    // The first `held` note-offs fill the store, and the last 100 find it full.
    while (sent < held + extra) {
        std::vector<cMidiEvent> in;
        // The second condition ends the last batch exactly at held + extra, which the counts below
        // rely on.
        for (int i = 0; i < 500 && sent < held + extra; ++i, ++sent) {
            // Cycling through 128 notes shares the store evenly among them, hence held / 128 for
            // note 5 further down.
            const uint8_t note = static_cast<uint8_t>(sent % 128);
            in.push_back(midiEvent(i % 64, 0x93, note, 100));
            in.push_back(midiEvent(i % 64, 0x83, note, 0));
        }
        // Counted during the pedal press, so a note-off seen here was not held.
        for (const tEventTuple& e : batch(in)) {
            ons += std::get<1>(e) == 0x93 ? 1 : 0;
            offsNow += std::get<1>(e) == 0x83 ? 1 : 0;
        }
    }
    EXPECT_EQ(ons, held + extra);
    EXPECT_EQ(offsNow, extra);
    EXPECT_EQ(block->getDeferredCount(5, 3), held / 128);
    const tEvents released = batch({midiEvent(9, 0xB3, 64, 0)});
    EXPECT_EQ(released.size(), held);
    EXPECT_EQ(block->getDeferredCount(5, 3), 0u);
}

}  // namespace
