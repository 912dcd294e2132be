// The MIDI tool block behind the host MIDI input: filtering, note bookkeeping,
// channel map, parameter publishing, key switches and feedback rows.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "MidiTestSupport.h"

using namespace MidiTest;

namespace {

class MidiTool : public cMidiFixture {
protected:
    // MidiIn -> Tool ("T_") -> capture.
    void build(const std::string& conf = "", const std::map<std::string, float>& rowsBefore = {})
    {
        for (const auto& r : rowsBefore)
            setRow(r.first, r.second);
        addMidiIn();
        fTool = addTool("Tool", "T_", conf);
        fCapture = addTest<cMidiCapture>("Cap");
        connect("MidiIn.outMidi", "Tool.inMidi");
        connect("Tool.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
    }

    // One batch; the input is woken even without host events, so the tool
    // runs and parameter changes show.
    std::vector<tEventTuple> batch(const std::vector<cMidiEvent>& events)
    {
        const int32_t tick = fTick;
        fTick += 64;
        fHost.assign(events.begin(), events.end());
        fMidiIn->wake(0, tick);
        run(tick);
        return fCapture->last();
    }

    Block::cMidiToolBlock* fTool = nullptr;
    cMidiCapture* fCapture = nullptr;
    int32_t fTick = 0;
};

}  // namespace

TEST_F(MidiTool, FiltersAndRangesPassOrDropTheRightEvents)
{
    struct cCase {
        const char* what;
        std::map<std::string, float> rows;
        std::vector<cMidiEvent> in;
        std::vector<tEventTuple> out;
    };
    const std::vector<cCase> cases{
        {"range 40 to 50",
         {{"T_BlockOutsideNNRangeBegin", 40}, {"T_BlockOutsideNNRangeEnd", 50}},
         {midiEvent(1, 0x90, 39, 90), midiEvent(2, 0x90, 40, 90), midiEvent(3, 0x90, 50, 90),
          midiEvent(4, 0x90, 51, 90)},
         {{2, 0x90, 40, 90}, {3, 0x90, 50, 90}}},
        {"wrapped range 100 to 20",
         {{"T_BlockOutsideNNRangeBegin", 100}, {"T_BlockOutsideNNRangeEnd", 20}},
         {midiEvent(1, 0x90, 10, 90), midiEvent(2, 0x90, 60, 90), midiEvent(3, 0x80, 110, 0)},
         {{1, 0x90, 10, 90}, {3, 0x80, 110, 0}}},
        {"range end 126 alone limits",
         {{"T_BlockOutsideNNRangeEnd", 126.9f}},
         {midiEvent(0, 0x90, 126, 1), midiEvent(0, 0x90, 127, 1)},
         {{0, 0x90, 126, 1}}},
        {"block notes keeps controllers",
         {{"T_BlockNotes", 1}},
         {midiEvent(1, 0x90, 36, 90), midiEvent(2, 0xB0, 7, 100), midiEvent(3, 0x80, 36, 0),
          midiEvent(4, 0xE0, 0, 64)},
         {{2, 0xB0, 7, 100}, {4, 0xE0, 0, 64}}},
        {"channel block mask",
         {{"T_ChannelBlockMask", 5}},  // channels 0 and 2
         {midiEvent(1, 0x90, 36, 90), midiEvent(2, 0x91, 36, 90), midiEvent(3, 0xB2, 1, 1), midiEvent(4, 0xFE, 0, 0)},
         {{2, 0x91, 36, 90}, {4, 0xFE, 0, 0}}},
        {"note-on velocity 0 leaves as a note-off",
         {},
         {midiEvent(5, 0x93, 50, 0)},
         {{5, 0x83, 50, 0}}},
        {"key switches: note-ons become the controller, the rest goes",
         {{"T_KeySwitchMode", 1}, {"T_BlockOutsideNNRangeBegin", 24}, {"T_CCNumberToParam", 32}},
         {midiEvent(1, 0x92, 27, 100), midiEvent(2, 0x82, 27, 0), midiEvent(3, 0xB2, 7, 1), midiEvent(4, 0x92, 20, 5)},
         {{1, 0xB2, 32, 3}}},
        {"key switch bytes stay seven-bit",
         {{"T_KeySwitchMode", 1}, {"T_BlockOutsideNNRangeBegin", 100}, {"T_BlockOutsideNNRangeEnd", 20},
          {"T_CCNumberToParam", 200}},
         {midiEvent(1, 0x90, 10, 100)},
         {{1, 0xB0, 200 & 0x7F, (10 - 100) & 0x7F}}},
        {"block all",
         {{"T_BlockAll", 1}},
         {midiEvent(1, 0x90, 36, 90), midiEvent(2, 0xB0, 7, 100)},
         {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fTick = 0;
        build("", c.rows);
        EXPECT_EQ(batch(c.in), c.out);
    }
}

TEST_F(MidiTool, TracksNotesAndSustainAndReleasesWhatHangs)
{
    build();
    // Transpose 5: note 125 goes out as 127 and its note-off clears 127.
    setRow("T_Transpose", 5);
    EXPECT_EQ(batch({midiEvent(3, 0x90, 125, 90)}), (std::vector<tEventTuple>{{3, 0x90, 127, 90}}));
    EXPECT_TRUE(fTool->isNoteDown(0, 127));
    EXPECT_EQ(batch({midiEvent(4, 0x80, 125, 10)}), (std::vector<tEventTuple>{{4, 0x80, 127, 10}}));
    EXPECT_FALSE(fTool->isNoteDown(0, 127));

    // A transpose change releases what is down, in that batch, before its input.
    batch({midiEvent(0, 0x90, 60, 90)});
    setRow("T_Transpose", -2.5f);
    EXPECT_EQ(batch({midiEvent(9, 0x90, 60, 80)}),
              (std::vector<tEventTuple>{{0, 0x80, 65, 64}, {9, 0x90, 58, 80}}));
    setRow("T_Transpose", 0);
    batch({midiEvent(0, 0x80, 60, 0)});
    EXPECT_FALSE(fTool->isNoteDown(0, 58));

    // Sustain: the note-off passes, the pedal-up ends the held note at its own time.
    EXPECT_EQ(batch({midiEvent(1, 0xB0, 64, 100), midiEvent(2, 0x90, 40, 90), midiEvent(3, 0x80, 40, 0)}),
              (std::vector<tEventTuple>{{1, 0xB0, 64, 100}, {2, 0x90, 40, 90}, {3, 0x80, 40, 0}}));
    EXPECT_TRUE(fTool->isNoteHeld(0, 40));
    EXPECT_EQ(batch({midiEvent(20, 0xB0, 64, 0)}), (std::vector<tEventTuple>{{20, 0x80, 40, 64}, {20, 0xB0, 64, 0}}));
    EXPECT_FALSE(fTool->isNoteDown(0, 40));

    // All-notes-off without sustain: a note-off per down note, the controller itself is dropped.
    batch({midiEvent(0, 0x95, 36, 90), midiEvent(0, 0x95, 38, 90), midiEvent(0, 0x96, 38, 90)});
    EXPECT_EQ(batch({midiEvent(7, 0xB5, 123, 0)}), (std::vector<tEventTuple>{{7, 0x85, 36, 64}, {7, 0x85, 38, 64}}));
    EXPECT_TRUE(fTool->isNoteDown(6, 38)) << "other channels keep their notes";

    // With sustain the all-notes-off only marks them held; pedal-up then ends them.
    batch({midiEvent(0, 0xB6, 64, 127), midiEvent(1, 0x96, 50, 90)});
    EXPECT_EQ(batch({midiEvent(2, 0xB6, 123, 0)}), (std::vector<tEventTuple>{}));
    EXPECT_TRUE(fTool->isNoteHeld(6, 38));
    EXPECT_TRUE(fTool->isNoteHeld(6, 50));
    // Reset-all-controllers clears the pedal and ends the held notes, and passes.
    EXPECT_EQ(batch({midiEvent(4, 0xB6, 121, 0)}),
              (std::vector<tEventTuple>{{4, 0x86, 38, 64}, {4, 0x86, 50, 64}, {4, 0xB6, 121, 0}}));
    EXPECT_FALSE(fTool->isSustained(6));
}

TEST_F(MidiTool, BlockAllAndResetReleaseTrackedNotesAndPedals)
{
    build();
    batch({midiEvent(0, 0x99, 36, 100), midiEvent(0, 0x99, 38, 100)});
    setRow("T_BlockAll", 1);
    EXPECT_EQ(batch({midiEvent(5, 0x99, 40, 100)}), (std::vector<tEventTuple>{{0, 0x89, 36, 64}, {0, 0x89, 38, 64}}));
    EXPECT_EQ(batch({midiEvent(5, 0x99, 40, 100)}), (std::vector<tEventTuple>{}));
    setRow("T_BlockAll", 0);

    // Reset: every note and pedal, then the row is back at 0.
    batch({midiEvent(0, 0xB2, 64, 127), midiEvent(1, 0x92, 70, 100)});
    setRow("T_Reset", 1);
    EXPECT_EQ(batch({}), (std::vector<tEventTuple>{{0, 0x82, 70, 64}, {0, 0xB2, 64, 0}}));
    EXPECT_EQ(row("T_Reset"), 0.0f);
    EXPECT_EQ(batch({}), (std::vector<tEventTuple>{}));

    // Without note tracking nothing new is tracked; Reset still springs back.
    setRow("T_FixNoteOnNoteOff", 0);
    batch({midiEvent(0, 0x90, 30, 100)});
    EXPECT_FALSE(fTool->isNoteDown(0, 30));
    setRow("T_Reset", 1);
    EXPECT_EQ(batch({}), (std::vector<tEventTuple>{}));
    EXPECT_EQ(row("T_Reset"), 0.0f);
    setRow("T_FixNoteOnNoteOff", 1);
    batch({midiEvent(0, 0x90, 30, 100)});
    setRow("T_Reset", 1);
    EXPECT_EQ(batch({}), (std::vector<tEventTuple>{{0, 0x80, 30, 64}}));
}

TEST_F(MidiTool, ChannelMatrixMapsAndFeedsBackPerKey)
{
    build("hasKeyFeedback");
    EXPECT_TRUE(fTool->hasKeyFeedback());
    EXPECT_FALSE(fTool->hasFullFeedback());
    EXPECT_EQ(fStore->find("T_LastStatus"), -1);
    EXPECT_EQ(row("T_KeyFeedback036c09.AudioToGui"), 1.0f);

    setRow("T_ChannelMatrix01", 10);
    EXPECT_EQ(batch({midiEvent(1, 0x90, 36, 99), midiEvent(2, 0xB0, 1, 5)}),
              (std::vector<tEventTuple>{{1, 0x99, 36, 99}, {2, 0xB9, 1, 5}}));
    EXPECT_EQ(row("T_KeyFeedback036c09"), 99.0f);
    EXPECT_EQ(row("T_KeyFeedback036c00"), 0.0f);

    // A new matrix ends the notes on the channel they went out on.
    setRow("T_ChannelMatrix01", 3);
    EXPECT_EQ(batch({midiEvent(4, 0x90, 37, 50)}), (std::vector<tEventTuple>{{0, 0x89, 36, 64}, {4, 0x92, 37, 50}}));
    EXPECT_EQ(row("T_KeyFeedback036c09"), 0.0f);
    EXPECT_EQ(row("T_KeyFeedback037c02"), 50.0f);

    // Values outside 1 to 16 send the channel to channel 1; system messages keep their status.
    // Note 37 still sounds on channel 3 and ends there.
    setRow("T_ChannelMatrix11", 0);
    setRow("T_ChannelMatrix12", -5);
    setRow("T_ChannelMatrix13", 1e30f);
    EXPECT_EQ(batch({midiEvent(1, 0x9A, 1, 1), midiEvent(1, 0x9B, 1, 1), midiEvent(1, 0x9C, 1, 1),
                     midiEvent(2, 0xFA, 0, 0), midiEvent(3, 0xFC, 0, 0)}),
              (std::vector<tEventTuple>{{0, 0x82, 37, 64},
                                        {1, 0x90, 1, 1},
                                        {1, 0x90, 1, 1},
                                        {1, 0x90, 1, 1},
                                        {2, 0xFA, 0, 0},
                                        {3, 0xFC, 0, 0}}));
    EXPECT_EQ(row("T_KeyFeedback037c02"), 0.0f);
    EXPECT_EQ(fTool->getMappedChannel(10), 0);
}

TEST_F(MidiTool, BlockAllSendsItsReleasesToTheMappedChannelAndFeedsNothingBack)
{
    build("hasFullFeedback");
    setRow("T_ChannelMatrix01", 3);
    EXPECT_EQ(batch({midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x90, 37, 50), midiEvent(2, 0xB0, 7, 90)}),
              (std::vector<tEventTuple>{{0, 0xB2, 64, 127}, {1, 0x92, 37, 50}, {2, 0xB2, 7, 90}}));
    EXPECT_EQ(row("T_KeyFeedback037c02"), 50.0f);
    EXPECT_EQ(row("T_LastStatus"), float(0xB2));

    // The releases go where their notes went (channel 3), and neither they
    // nor the blocked input touch the feedback rows.
    setRow("T_BlockAll", 1);
    EXPECT_EQ(batch({midiEvent(3, 0x90, 40, 80), midiEvent(4, 0xE0, 1, 2)}),
              (std::vector<tEventTuple>{{0, 0x82, 37, 64}, {0, 0xB2, 64, 0}}));
    EXPECT_FALSE(fTool->isNoteDown(0, 37));
    EXPECT_FALSE(fTool->isSustained(0));
    EXPECT_EQ(row("T_KeyFeedback037c02"), 50.0f);
    EXPECT_EQ(row("T_KeyFeedback037c00"), 0.0f);
    EXPECT_EQ(row("T_KeyFeedback040c02"), 0.0f);
    EXPECT_EQ(row("T_LastStatus"), float(0xB2));
    EXPECT_EQ(row("T_LastData1"), 7.0f);
    EXPECT_EQ(row("T_LastData2"), 90.0f);
    EXPECT_EQ(batch({midiEvent(3, 0x90, 40, 80)}), (std::vector<tEventTuple>{}));

    // Unblocked, the map and the feedback apply again.
    setRow("T_BlockAll", 0);
    EXPECT_EQ(batch({midiEvent(5, 0x90, 40, 80)}), (std::vector<tEventTuple>{{5, 0x92, 40, 80}}));
    EXPECT_EQ(row("T_KeyFeedback040c02"), 80.0f);
}

TEST_F(MidiTool, FullFeedbackShowsTheLastOtherMessage)
{
    build("hasFullFeedback");
    EXPECT_TRUE(fTool->hasKeyFeedback());
    batch({midiEvent(0, 0xB3, 7, 90), midiEvent(1, 0xE3, 5, 70), midiEvent(2, 0x93, 60, 1)});
    EXPECT_EQ(row("T_LastStatus"), float(0xE3));
    EXPECT_EQ(row("T_LastData1"), 5.0f);
    EXPECT_EQ(row("T_LastData2"), 70.0f);
    EXPECT_EQ(row("T_KeyFeedback060c03"), 1.0f);
    EXPECT_EQ(row("T_LastStatus.AudioToGui"), 1.0f);
    // A batch of notes only leaves the last message as it was.
    batch({midiEvent(0, 0x83, 60, 0)});
    EXPECT_EQ(row("T_LastStatus"), float(0xE3));
    EXPECT_EQ(row("T_KeyFeedback060c03"), 0.0f);
}

TEST_F(MidiTool, PublishesOneControllerOrPitchBend)
{
    const int32_t target = fStore->findOrCreate("Target", Model::kFloatRow);
    const int32_t text = Model::findOrCreateString(fStore, "SomeText", "keep me");
    build();
    setRow("T_CCNumberToParam", 1);
    batch({midiEvent(0, 0xB0, 1, 64)});
    EXPECT_NEAR(row("T_ParamOutput"), 0.503937f, 1e-6f);
    EXPECT_EQ(fStore->getFloat(target), 0.0f) << "no ParamRef yet";
    batch({midiEvent(0, 0xB4, 121, 0)});
    EXPECT_EQ(row("T_ParamOutput"), 0.0f) << "reset-all-controllers zeroes the modulation wheel";

    setRow("T_ParamRef", static_cast<float>(target));
    batch({midiEvent(0, 0xB0, 1, 127), midiEvent(1, 0xB0, 2, 3)});
    EXPECT_EQ(fStore->getFloat(target), 1.0f);
    EXPECT_EQ(row("T_ParamOutput"), 1.0f);

    // Data-entry numbers go to 127 on a reset; other numbers ignore it.
    setRow("T_ParamOutput", 0.25f);
    setRow("T_CCNumberToParam", 100);
    batch({midiEvent(0, 0xB0, 121, 0)});
    EXPECT_EQ(row("T_ParamOutput"), 1.0f);
    setRow("T_ParamOutput", 0.25f);
    setRow("T_CCNumberToParam", 7);
    batch({midiEvent(0, 0xB0, 121, 0)});
    EXPECT_EQ(row("T_ParamOutput"), 0.25f);

    // Pitch bend goes to ParamRef only.
    setRow("T_CCNumberToParam", 128);
    batch({midiEvent(0, 0xE0, 0, 96)});
    EXPECT_EQ(fStore->getFloat(target), 0.75f);
    EXPECT_EQ(row("T_ParamOutput"), 0.25f);

    // Row numbers that are not float rows of the store are skipped.
    for (float bad : {-2.0f, 1.0e7f, 3.0e9f, static_cast<float>(text)}) {
        setRow("T_ParamRef", bad);
        batch({midiEvent(0, 0xE0, 0, 32)});
    }
    std::string s;
    fStore->getString(text, s);
    EXPECT_EQ(s, "keep me");
    EXPECT_EQ(fStore->getFloat(target), 0.75f);
}

TEST_F(MidiTool, ATransposeSetBeforeConstructionIsReleasedWhenItChanges)
{
    build("", {{"T_Transpose", 5}});
    EXPECT_EQ(batch({midiEvent(0, 0x90, 60, 90)}), (std::vector<tEventTuple>{{0, 0x90, 65, 90}}));
    setRow("T_Transpose", 0);
    EXPECT_EQ(batch({}), (std::vector<tEventTuple>{{0, 0x80, 65, 64}}));
}

TEST_F(MidiTool, HighDataBytesNeverIndexTheTables)
{
    build("hasKeyFeedback");
    // Handed straight to the tool, with no port in between to mask them.
    const std::vector<cMidiEvent> raw{midiEvent(0, 0x90, 0xA4, 0xFF), midiEvent(1, 0xB0, 0xC0, 0xC0),
                                      midiEvent(2, 0x91, 0xFF, 0x80)};
    Block::cMidiBatch in;
    in.fEvents = raw.data();
    in.fCount = static_cast<int32_t>(raw.size());
    fTool->processEvents(in);
    EXPECT_TRUE(fTool->isNoteDown(0, 0x24));
    EXPECT_EQ(row("T_KeyFeedback036c00"), 127.0f);
    EXPECT_TRUE(fTool->isSustained(0)) << "0xC0 0xC0 is controller 64 at 64";
    EXPECT_FALSE(fTool->isNoteDown(1, 0x7F)) << "velocity 0x80 is 0: a note-off";
}
