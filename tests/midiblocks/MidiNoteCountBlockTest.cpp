// The note-count block: sounding notes, the activity counter and, with a
// kit-piece table, the per-piece hit values and per-stroke flash counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MidiParamTestSupport.h"
#include "MidiSustainBlocks.h"

using namespace ShapingTest;

namespace {

// Header, a skipped second row, then the data rows.
const char* const kKitTable =
    "Name,MasterMapNoteNr,KitPieceSlot,InternalId\r\n"
    "name,note,slot,id\r\n"
    "Kick,36,KPS_Kick,5\r\n"
    "Snare,38,KPS_Snare,6\r\n"
    "Pedal hat,44,KPS_None,7\r\n"
    "Ride bell,53,KPS_Ride2,80\r\n"
    "Splash,55,KPS_Cym4,81\r\n"
    "Stray,57,KPS_Cym5,-1\r\n"
    "Unknown slot,40,KPS_Gong,9\r\n"
    "Too high,200,KPS_Tom1,9\r\n"
    "Negative,-3,KPS_Tom2,9\r\n"
    "\"Quoted, name\",\"48\",\"KPS_Tom3\",\"12\"\n";

// Each test builds one block between a test source and a capture, sends batches of events through
// it, then reads results from the store rows the block writes and from its getters. Block state
// carries over from batch to batch within a test, so the expected numbers depend on the order of
// the calls.
class MidiNoteCount : public cShapingFixture {
protected:
    Block::cMidiNoteCountBlock* buildCount(const std::string& conf = kKitTable)
    {
        fCount = build<Block::cMidiNoteCountBlock>("cMidiNoteCount", conf);
        return fCount;
    }
    float feedback(const char* piece) { return row(std::string("Sampler_") + piece + "_MidiFeedback"); }
    float flash(int id) { return row("StrokeType_" + std::to_string(id) + "_ListFlash"); }

    // A plain view of the block that fBlock holds. After restart() it refers to the previous
    // graph's block, so call buildCount() again before using it.
    Block::cMidiNoteCountBlock* fCount = nullptr;
};

TEST_F(MidiNoteCount, ReadsTheKitPieceTable)
{
    buildCount();
    struct cCase {
        int note;
        int piece;
        int id;
    };
    // Note 40 has a table row but an unknown slot name, and 37 has no row; both give piece -1, and
    // the id is then not compared. Note 57 keeps its piece 15 although its id is -1, so a bad id
    // alone does not drop a row.
    const std::vector<cCase> cases{{36, 0, 5}, {38, 1, 6}, {44, 2, 7}, {53, 17, 80}, {55, 14, 81},
                                   {57, 15, -1}, {48, 6, 12}, {40, -1, 0}, {37, -1, 0}};
    for (const cCase& c : cases) {
        EXPECT_EQ(fCount->getPieceOf(c.note), c.piece) << c.note;
        if (c.piece >= 0) {
            EXPECT_EQ(fCount->getIdOf(c.note), c.id) << c.note;
        }
    }
    // The second row is skipped, so "note" never reaches the table.
    EXPECT_EQ(fCount->getPieceOf(0), -1);
    EXPECT_EQ(Block::cMidiNoteCountBlock::slotIndex("KPS_Ride1"), 11);
    // Slot names are matched with their case, so the lower-case spelling is unknown.
    EXPECT_EQ(Block::cMidiNoteCountBlock::slotIndex("kps_kick"), -1);
}

TEST_F(MidiNoteCount, HitsWriteThePieceValueAndTheStrokeFlash)
{
    buildCount();
    const std::vector<cMidiEvent> kick{midiEvent(3, 0x99, 36, 100)};
    EXPECT_EQ(batch(kick), tuplesOf(kick)) << "events pass unchanged";
    // The value is the hit number plus velocity / 128: the first hit at velocity 100 gives 1 +
    // 0.78125. Such fractions are exact in a float, which is why plain equality works here.
    EXPECT_EQ(feedback("KICK"), 1.78125f);
    EXPECT_EQ(flash(5), 1.0f);
    batch({midiEvent(0, 0x89, 36, 0), midiEvent(1, 0x99, 36, 100)});
    // The note-off in front of it adds no hit, so this is hit 2 and not 3.
    EXPECT_EQ(feedback("KICK"), 2.78125f);
    EXPECT_EQ(flash(5), 2.0f);

    // The value counts across pieces; a velocity-0 note-on flashes too.
    batch({midiEvent(0, 0x90, 44, 64), midiEvent(1, 0x90, 38, 0)});
    // Hits 3 and 4 continue the kick's numbering: 3 + 64/128 for the hi-hat, then 4 + 0/128 for
    // the snare. The flash rows receive the same hit number without the velocity part.
    EXPECT_EQ(feedback("HHAT"), 3.5f);
    EXPECT_EQ(feedback("SNAR"), 4.0f);
    EXPECT_EQ(flash(7), 3.0f);
    EXPECT_EQ(flash(6), 4.0f);

    // Ids outside the flash rows write no flash, the piece value still moves.
    batch({midiEvent(0, 0x90, 55, 1), midiEvent(1, 0x90, 57, 1), midiEvent(2, 0x90, 53, 1)});
    EXPECT_EQ(feedback("CYM4"), 5.0f + 1.0f / 128.0f);
    EXPECT_EQ(feedback("CYM5"), 6.0f + 1.0f / 128.0f);
    // Id 80 still has a flash row while 81 and -1 have none. The two hits before it were counted
    // all the same, so this one is number 7.
    EXPECT_EQ(flash(80), 7.0f);
    EXPECT_EQ(flash(0), 0.0f);

    // Notes the table does not list leave every feedback row alone.
    batch({midiEvent(0, 0x90, 40, 100), midiEvent(0, 0x90, 0, 100)});
    EXPECT_EQ(feedback("KICK"), 2.78125f);
    for (const char* piece : {"TOM1", "TOM2", "FLX1"})
        EXPECT_EQ(feedback(piece), 0.0f) << piece;
    for (int id : {1, 9})
        EXPECT_EQ(flash(id), 0.0f) << id;
}

TEST_F(MidiNoteCount, ThePieceValueWrapsAfter255Hits)
{
    buildCount();
    // Velocity 0 keeps the fraction at zero, so after the loop the row shows the bare hit number.
    for (int i = 0; i < 255; ++i)
        batch({midiEvent(0, 0x90, 36, 0)});
    EXPECT_EQ(feedback("KICK"), 255.0f);
    batch({midiEvent(0, 0x90, 36, 64)});
    // Hit 256 starts again at 0, leaving only the velocity part, 64/128.
    EXPECT_EQ(feedback("KICK"), 0.5f);
}

TEST_F(MidiNoteCount, WithoutATableItOnlyCounts)
{
    // An empty configuration and an unusable one differ: the first makes no feedback or flash rows
    // at all, the second makes them and leaves them at 0. Notes are counted in both.
    for (const char* conf : {"", "just,some,words\r\n"}) {
        SCOPED_TRACE(conf);
        restart();
        buildCount(conf);
        batch({midiEvent(0, 0x90, 36, 100)});
        EXPECT_EQ(row("NoteOnCount"), 1.0f);
        EXPECT_EQ(fCount->getPieceOf(36), -1);
        if (*conf == 0) {
            EXPECT_FALSE(fCount->hasFeedbackRows());
            EXPECT_LT(fStore->find("Sampler_KICK_MidiFeedback"), 0);
            EXPECT_LT(fStore->find("StrokeType_0_ListFlash"), 0);
        } else {
            // A table with no usable row still makes the rows, and none moves.
            EXPECT_EQ(feedback("KICK"), 0.0f);
            EXPECT_EQ(flash(80), 0.0f);
            EXPECT_EQ(row("StrokeType_80_ListFlash.AudioToGui"), 1.0f);
        }
    }
}

TEST_F(MidiNoteCount, CountsSoundingNotesAndNeverBelowZero)
{
    buildCount("");
    struct cStep {
        std::vector<cMidiEvent> in;
        float count;
    };
    // The steps build on each other. Note 38 on two channels counts once, giving 2. With the pedal
    // down, a note-off and a velocity-0 note-on change nothing until controller 64 returns to 0.
    // Releasing silent notes keeps 0. Controller 120 silences everything, even from another
    // channel, while 123 leaves the note held by the pedal. In the last two steps 0xC0 is read as
    // 0x40, so the note-off for 0x40 ends that note.
    const std::vector<cStep> steps{
        {{midiEvent(0, 0x90, 36, 100), midiEvent(0, 0x91, 38, 100), midiEvent(0, 0x92, 38, 100)}, 2},
        {{midiEvent(0, 0xB0, 64, 127)}, 2},
        {{midiEvent(0, 0x80, 36, 0), midiEvent(0, 0x90, 38, 0)}, 2},
        {{midiEvent(0, 0xB0, 64, 0)}, 0},
        {{midiEvent(0, 0x80, 36, 0), midiEvent(0, 0x80, 99, 0), midiEvent(0, 0x90, 70, 0)}, 0},
        {{midiEvent(0, 0x90, 50, 1), midiEvent(0, 0x90, 51, 1), midiEvent(0, 0xB5, 120, 0)}, 0},
        {{midiEvent(0, 0x90, 50, 1), midiEvent(0, 0xB0, 64, 100), midiEvent(0, 0xB0, 123, 0)}, 1},
        // The reset ends the pedal: the held note goes, the new one sounds.
        {{midiEvent(0, 0x90, 51, 1), midiEvent(0, 0xB0, 121, 0)}, 1},
        {{midiEvent(0, 0x90, 52, 1), midiEvent(0, 0xB0, 123, 0)}, 0},
        // Data bytes above MIDI are read as seven-bit.
        {{midiEvent(0, 0x90, 0xC0, 100)}, 1},
        {{midiEvent(0, 0x80, 0x40, 0)}, 0},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        batch(steps[i].in);
        EXPECT_EQ(row("NoteOnCount"), steps[i].count) << "step " << i;
        EXPECT_EQ(fCount->getNoteCount(), static_cast<int32_t>(steps[i].count)) << "step " << i;
    }
}

TEST_F(MidiNoteCount, TheActivityCounterStepsWhileNotesSound)
{
    buildCount("");
    // Starting close to the end of the range shows the wrap within two steps: 9997 goes to 9998,
    // and the next step gives 0 instead of 9999.
    setRow("MidiEventLed", 9997);
    batch({midiEvent(0, 0xB0, 7, 1)});
    EXPECT_EQ(row("MidiEventLed"), 9997.0f) << "nothing sounding";
    batch({midiEvent(0, 0x90, 36, 1)});
    EXPECT_EQ(row("MidiEventLed"), 9998.0f);
    // This is no note event, yet it moves the counter because note 36 from the batch before still
    // sounds.
    batch({midiEvent(0, 0xFE, 0, 0)});
    EXPECT_EQ(row("MidiEventLed"), 0.0f);
    EXPECT_EQ(row("MidiEventLed.AudioToGui"), 1.0f);
}

TEST_F(MidiNoteCount, ASecondPullInTheSameBatchGetsNothingNew)
{
    buildCount("");
    batch({midiEvent(0, 0x90, 36, 1)});
    Block::cMidiBatch again;
    // batch() has already moved fTick on by 64, so this is the tick of the batch just run. Pulling
    // it again must neither hand out the events twice nor count them twice.
    again.fTick = fTick - 64;
    fCount->processMidi(1000, again);
    EXPECT_EQ(again.fCount, 0);
    EXPECT_EQ(fCount->getNoteCount(), 1);
}

}  // namespace
