// The chord transform block: a chord on "inMidiChord" shapes the notes of
// "inMidi" per channel (pass, drop, snap to the chord, arpeggios), the chord
// feedback rows, the release timer and event times inside the batch.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MidiChordBlock.h"
#include "midi/MidiTestSupport.h"

using namespace MidiTest;

namespace {

constexpr float kBatchSeconds = 64.0f / 44100.0f;

class MidiChord : public cMidiFixture {
protected:
    // Notes -> Chord.inMidi, ChordIn -> Chord.inMidiChord, Chord -> capture.
    void build(const std::map<std::string, float>& rowsBefore = {})
    {
        for (const auto& r : rowsBefore)
            setRow(r.first, r.second);
        fNotes = addTest<GraphTest::cTestMidiSource>("Notes");
        fChordIn = addTest<GraphTest::cTestMidiSource>("ChordIn");
        Block::cConstructData d = data("Chord", "cMidiChordTransform", "", "C_");
        auto b = fFactory->create(d);
        fRootC->addBlock("Chord", b);
        fBlock = dynamic_cast<Block::cMidiChordTransformBlock*>(b.get());
        ASSERT_NE(fBlock, nullptr);
        fCapture = addTest<cMidiCapture>("Cap");
        connect("Notes.outMidi", "Chord.inMidi");
        connect("ChordIn.outMidi", "Chord.inMidiChord");
        connect("Chord.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
    }

    // One batch at the current GlobalTime; the block runs every batch (the
    // note source always wakes it), then the clock moves on by `seconds`.
    std::vector<tEventTuple> batch(const std::vector<cMidiEvent>& notes, const std::vector<cMidiEvent>& chord = {},
                                   float seconds = kBatchSeconds)
    {
        const int32_t tick = fTick;
        fTick += 64;
        setRow("GlobalTime", fNow);
        fNotes->send(notes, tick);
        if (!chord.empty())
            fChordIn->send(chord, tick);
        run(tick);
        fNow += seconds;
        return fCapture->last();
    }

    // Holds the chord notes and lets the chord settle; returns what the
    // settling batch put out.
    std::vector<tEventTuple> holdChord(const std::vector<int>& notes)
    {
        std::vector<cMidiEvent> on;
        for (int n : notes)
            on.push_back(midiEvent(0, 0x90, static_cast<uint8_t>(n), 100));
        batch({}, on, 0.05f);
        return batch({});
    }

    // The note-ons among the events.
    static std::vector<int> notesOn(const std::vector<tEventTuple>& events)
    {
        std::vector<int> out;
        for (const auto& e : events)
            if ((std::get<1>(e) & 0xF0) == 0x90)
                out.push_back(std::get<2>(e));
        return out;
    }

    GraphTest::cTestMidiSource* fNotes = nullptr;
    GraphTest::cTestMidiSource* fChordIn = nullptr;
    Block::cMidiChordTransformBlock* fBlock = nullptr;
    cMidiCapture* fCapture = nullptr;
    int32_t fTick = 0;
    float fNow = 1.0f;
};

using tEvents = std::vector<tEventTuple>;

TEST_F(MidiChord, RegistersItsRowsAndPorts)
{
    build();
    EXPECT_FLOAT_EQ(row("C_ChordReleaseTime"), 0.3f);
    for (int c = 1; c <= 16; ++c) {
        EXPECT_FLOAT_EQ(row("C_Mode_" + std::to_string(c)), 8.0f);
        EXPECT_FLOAT_EQ(row("C_NumOctaves_" + std::to_string(c)), 1.0f);
        EXPECT_FLOAT_EQ(row("C_SingleNoteRepeat_" + std::to_string(c)), 1.0f);
    }
    EXPECT_FLOAT_EQ(row("C_ChordAndBassFeedback"), 0.0f);
    EXPECT_FLOAT_EQ(row("C_BassFeedback"), 0.0f);
    EXPECT_GE(fStore->find("GlobalTime"), 0);
    EXPECT_GE(fBlock->getPortManager()->findPort("inMidiChord"), 0);
}

TEST_F(MidiChord, PassAndDropModesPerChannel)
{
    build({{"C_Mode_2", 7}});
    const tEvents out = batch({midiEvent(3, 0x90, 60, 90), midiEvent(4, 0x91, 60, 90), midiEvent(5, 0xB0, 7, 1),
                               midiEvent(6, 0xE1, 0, 64), midiEvent(7, 0x80, 60, 0)});
    EXPECT_EQ(out, (tEvents{{3, 0x90, 60, 90}, {5, 0xB0, 7, 1}, {7, 0x80, 60, 0}}));
}

TEST_F(MidiChord, ChordAndFeedbackFromTheHeldNotes)
{
    struct cCase {
        const char* what;
        std::vector<int> chord;
        float bass;
        std::vector<int> pitchClasses;
    };
    const std::vector<cCase> cases{
        {"C major", {60, 64, 67}, 1, {0, 4, 7}},
        // The bass is 20 semitones under the next note of three: its own
        // pitch class stays out.
        {"E under C and G", {40, 60, 67}, 5, {0, 7}},
        // Two notes always flag the bass pitch class.
        {"fifth D A wide apart", {38, 57}, 3, {2, 9}},
        {"a single note", {50}, 3, {2}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fTick = 0;
        build();
        holdChord(c.chord);
        float expected = c.bass * 65536.0f;
        for (int p : c.pitchClasses)
            expected += static_cast<float>(1 << p);
        EXPECT_FLOAT_EQ(row("C_ChordAndBassFeedback"), expected);
        EXPECT_FLOAT_EQ(row("C_BassFeedback"), c.bass);
    }
}

TEST_F(MidiChord, ChordFollowSnapsToTheNearestFreeChordNote)
{
    build({{"C_Mode_1", 6}});
    holdChord({60, 64, 67});
    // 62: 62, 61, 63, then 60 before 64.
    EXPECT_EQ(batch({midiEvent(5, 0x90, 62, 80)}), (tEvents{{5, 0x90, 60, 80}}));
    // Pressed again: dropped.
    EXPECT_EQ(batch({midiEvent(6, 0x90, 62, 80)}), tEvents{});
    // 61: 60 is taken by 62, so 64 (no nearer free chord note).
    EXPECT_EQ(batch({midiEvent(7, 0x90, 61, 80)}), (tEvents{{7, 0x90, 64, 80}}));
    // Below 50 only the bass pitch class counts: 40 goes to 36 (C), not 40 (E).
    EXPECT_EQ(batch({midiEvent(8, 0x90, 40, 80)}), (tEvents{{8, 0x90, 36, 80}}));
    // Releases end the note that was played for the key; other events go.
    EXPECT_EQ(batch({midiEvent(9, 0x80, 62, 0), midiEvent(10, 0x90, 40, 0), midiEvent(11, 0xE0, 0, 64),
                     midiEvent(12, 0x80, 99, 0)}),
              (tEvents{{9, 0x80, 60, 64}, {10, 0x80, 36, 64}}));
}

TEST_F(MidiChord, ChordFollowVelocityFollowsTheModulationController)
{
    build({{"C_Mode_1", 6}});
    holdChord({60, 64, 67});
    // Scale 0.5 by default: velocity * 0.5 * 2.
    EXPECT_EQ(batch({midiEvent(0, 0x90, 60, 90)}), (tEvents{{0, 0x90, 60, 90}}));
    batch({}, {midiEvent(0, 0xB0, 1, 127)});
    EXPECT_EQ(batch({midiEvent(0, 0x90, 64, 100)}), (tEvents{{0, 0x90, 64, 127}}));
    batch({}, {midiEvent(0, 0xB0, 1, 0)});
    // At least 1.
    EXPECT_EQ(batch({midiEvent(0, 0x90, 67, 100)}), (tEvents{{0, 0x90, 67, 1}}));
}

TEST_F(MidiChord, ChordChangeRetargetsPressedNotesAndSustain)
{
    build({{"C_Mode_1", 6}});
    holdChord({60, 64, 67});
    // The first note-on after the chord arrived clears the changed mark.
    EXPECT_EQ(batch({midiEvent(4, 0x90, 62, 80)}), (tEvents{{4, 0x90, 60, 80}}));
    EXPECT_EQ(batch({midiEvent(2, 0xB0, 64, 127)}), (tEvents{{2, 0xB0, 64, 127}}));
    EXPECT_EQ(batch({midiEvent(3, 0xB0, 64, 100)}), tEvents{});  // already down

    // D minor replaces C major; once it settles the pedal is lifted.
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x80, 64, 0), midiEvent(0, 0x80, 67, 0),
               midiEvent(0, 0x90, 62, 90), midiEvent(0, 0x90, 65, 90), midiEvent(0, 0x90, 69, 90)},
          0.05f);
    EXPECT_EQ(batch({}), (tEvents{{63, 0xB0, 64, 0}}));
    EXPECT_FLOAT_EQ(row("C_BassFeedback"), 3.0f);

    // The next note-on puts the pedal down again, moves the held key to the
    // new chord and then plays its own note.
    EXPECT_EQ(batch({midiEvent(9, 0x90, 72, 80)}),
              (tEvents{{9, 0xB0, 64, 127}, {0, 0x80, 60, 64}, {0, 0x90, 62, 80}, {9, 0x90, 74, 80}}));
    EXPECT_EQ(batch({midiEvent(10, 0x80, 62, 0)}), (tEvents{{10, 0x80, 62, 64}}));
}

TEST_F(MidiChord, ReleasedChordClearsAfterTheReleaseTime)
{
    build({{"C_Mode_1", 6}});
    holdChord({60, 64, 67});
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x90, 64, 0), midiEvent(0, 0x80, 67, 0)}, 0.2f);
    // 0.2 s later the chord is still there.
    batch({}, {}, 0.2f);
    EXPECT_FLOAT_EQ(row("C_BassFeedback"), 1.0f);
    // 0.4 s after the release it is gone, and nothing is played.
    batch({});
    EXPECT_FLOAT_EQ(row("C_BassFeedback"), 0.0f);
    EXPECT_FLOAT_EQ(row("C_ChordAndBassFeedback"), 0.0f);
    EXPECT_EQ(batch({midiEvent(1, 0x90, 60, 80)}), tEvents{});
}

TEST_F(MidiChord, StrayChordNoteOffsDoNotKeepTheChordAlive)
{
    build({{"C_Mode_1", 6}});
    // Note-offs of notes that were never held (the block came in late).
    batch({}, {midiEvent(0, 0x80, 50, 0), midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x90, 61, 0)});
    EXPECT_EQ(fBlock->getTotalHeld(), 0);
    EXPECT_EQ(fBlock->getHeldCount(60), 0);
    holdChord({60, 64, 67});
    EXPECT_EQ(fBlock->getTotalHeld(), 3);
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x80, 64, 0), midiEvent(0, 0x80, 67, 0),
               midiEvent(0, 0x80, 67, 0)},
          0.5f);
    EXPECT_EQ(fBlock->getTotalHeld(), 0);
    batch({});
    EXPECT_EQ(fBlock->getBass(), 0);
}

TEST_F(MidiChord, ArpeggioModesPlayTheChordInOrder)
{
    struct cCase {
        const char* what;
        float mode;
        float octaves;
        std::vector<int> chord;  // in the order played
        std::vector<int> keys;
        std::vector<int> played;
    };
    const std::vector<int> six{50, 50, 50, 50, 50, 50};
    const std::vector<cCase> cases{
        {"up over two octaves", 0, 2, {60, 64, 67}, {50, 50, 50, 50, 50, 50, 50}, {60, 64, 67, 72, 76, 79, 60}},
        {"up and down", 1, 1, {64, 60, 67}, six, {60, 64, 67, 64, 60, 64}},
        {"up and down over two octaves", 1, 2, {60, 64, 67}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {60, 64, 67, 72, 76, 79, 76, 72, 67, 64, 60}},
        {"down", 2, 1, {60, 64, 67}, {50, 50, 50, 50}, {67, 64, 60, 67}},
        {"down over two octaves", 2, 2, {60, 64, 67}, {50, 50, 50, 50}, {79, 76, 72, 67}},
        // Jenkins' hash of steps 0 to 5, top bit cleared, picks note and octave.
        {"random", 3, 2, {60, 64, 67}, six, {72, 67, 67, 67, 79, 76}},
        {"order played", 4, 1, {67, 60, 64}, {50, 50, 50, 50}, {67, 60, 64, 67}},
        {"chosen by the key", 5, 2, {60, 64, 67}, {60, 61, 62, 63, 64, 60}, {60, 64, 67, 72, 76, 60}},
        {"an unknown mode does not step", 12, 1, {60, 64, 67}, {50, 51, 52}, {60, 60, 60}},
        {"a negative mode does not step", -1, 1, {60, 64, 67}, {50, 51}, {60, 60}},
        // Fewer than one octave is taken as one (no division by zero).
        {"no octaves", 0, 0, {60, 64, 67}, {50, 50, 50, 50}, {60, 64, 67, 60}},
        {"negative octaves", 2, -4, {60, 64, 67}, {50, 50, 50, 50}, {67, 64, 60, 67}},
        {"NaN octaves", 0, std::numeric_limits<float>::quiet_NaN(), {60, 64, 67}, {50, 50}, {60, 64}},
        {"the top octave stops at 127", 0, 3, {100, 120}, {1, 1, 1, 1, 1, 1}, {100, 120, 112, 127, 124, 127}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fTick = 0;
        build({{"C_Mode_1", c.mode}, {"C_NumOctaves_1", c.octaves}});
        holdChord(c.chord);
        std::vector<int> played;
        for (int key : c.keys) {
            const tEvents out = batch({midiEvent(5, 0x90, static_cast<uint8_t>(key), 70),
                                       midiEvent(9, 0x80, static_cast<uint8_t>(key), 0)});
            ASSERT_EQ(out.size(), 2u);
            EXPECT_EQ(std::get<0>(out[0]), 5);
            EXPECT_EQ(std::get<1>(out[0]), 0x90);
            EXPECT_EQ(std::get<3>(out[0]), 70);
            // The key's release ends the note it played.
            EXPECT_EQ(out[1], (tEventTuple{9, 0x80, std::get<2>(out[0]), 64}));
            played.push_back(std::get<2>(out[0]));
        }
        EXPECT_EQ(played, c.played);
    }
}

TEST_F(MidiChord, ArpeggioRepressedKeyEndsItsNoteAndEmptyChordResetsTheStep)
{
    build({{"C_Mode_1", 0}});
    // No chord held: keys play nothing.
    EXPECT_EQ(batch({midiEvent(1, 0x90, 50, 70)}), tEvents{});
    holdChord({60, 64, 67});
    EXPECT_EQ(batch({midiEvent(1, 0x90, 50, 70)}), (tEvents{{1, 0x90, 60, 70}}));
    // The same key again without a release: its last note ends first.
    EXPECT_EQ(batch({midiEvent(2, 0x90, 50, 71)}), (tEvents{{2, 0x80, 60, 64}, {2, 0x90, 64, 71}}));
    EXPECT_EQ(fBlock->getStep(0), 2);
    // Other events on an arpeggio channel go.
    EXPECT_EQ(batch({midiEvent(3, 0xB0, 64, 127), midiEvent(3, 0xE0, 0, 1)}), tEvents{});
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x80, 64, 0), midiEvent(0, 0x80, 67, 0)});
    EXPECT_EQ(batch({midiEvent(4, 0x80, 50, 0), midiEvent(5, 0x90, 51, 70)}), (tEvents{{4, 0x80, 64, 64}}));
    EXPECT_EQ(fBlock->getStep(0), 0);
}

TEST_F(MidiChord, SingleNoteRepeatEchoesTheChordInput)
{
    build({{"C_Mode_1", 0}, {"C_SingleNoteRepeat_1", 0}, {"C_Mode_3", 5}, {"C_SingleNoteRepeat_3", 0},
           {"C_SingleNoteRepeat_2", 0}});
    // One chord note: each arpeggio channel with the echo on (channels 1 and 3;
    // channel 2 passes) echoes the chord input's first event once.
    const tEvents echoed = batch({}, {midiEvent(4, 0x90, 60, 100)});
    EXPECT_EQ(echoed, (tEvents{{4, 0x90, 60, 100}, {4, 0x90, 60, 100}}));
    // Keys play nothing while fewer than two chord notes are held.
    EXPECT_EQ(batch({midiEvent(1, 0x90, 50, 70)}), tEvents{});
    // A second chord note: no echo.
    EXPECT_EQ(batch({}, {midiEvent(0, 0x90, 64, 100)}, 0.05f), tEvents{});
    batch({});
    // The next key ends the echoed note first.
    EXPECT_EQ(batch({midiEvent(2, 0x90, 50, 70)}), (tEvents{{2, 0x80, 60, 64}, {2, 0x90, 60, 70}}));
}

TEST_F(MidiChord, TimesItMakesStayInsideTheBatch)
{
    struct cCase {
        const char* what;
        float settle;  // seconds between the chord note-on and the next batch
        int32_t pedalTime;
    };
    const std::vector<cCase> cases{
        // (1 s - 0.04 s) * rate is far beyond the batch: the last frame.
        {"late update", 1.0f, 63},
        {"just settled", 0.0402f, 8},
        {"a clock gone infinite", std::numeric_limits<float>::infinity(), 0},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        fTick = 0;
        build({{"C_Mode_1", 6}, {"C_ChordReleaseTime", 100}});
        batch({midiEvent(0, 0xB0, 64, 127)});
        batch({}, {midiEvent(0, 0x90, 60, 100)}, c.settle);
        EXPECT_EQ(batch({}), (tEvents{{c.pedalTime, 0xB0, 64, 0}}));
    }
}

TEST_F(MidiChord, ChordTappedWithinTheSettleTimeLeavesTheChord)
{
    build();
    holdChord({60, 64, 67});
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x80, 64, 0), midiEvent(0, 0x80, 67, 0)}, 0.01f);
    // D and A pressed and released within 40 ms: no chord is left to read.
    batch({}, {midiEvent(0, 0x90, 62, 100), midiEvent(0, 0x90, 69, 100)}, 0.01f);
    batch({}, {midiEvent(0, 0x80, 62, 0), midiEvent(0, 0x80, 69, 0)}, 0.01f);
    batch({});
    EXPECT_FLOAT_EQ(row("C_BassFeedback"), 1.0f);
}

TEST_F(MidiChord, RetargetTimeFromAChordNoteOutsideTheBatchIsClamped)
{
    build({{"C_Mode_1", 6}});
    holdChord({60, 64, 67});
    batch({midiEvent(4, 0x90, 62, 80)});
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x80, 64, 0), midiEvent(0, 0x80, 67, 0),
               midiEvent(0, 0x90, 62, 90), midiEvent(0, 0x90, 65, 90), midiEvent(0, 0x90, 69, 90)},
          0.05f);
    batch({});
    // The chord input's note-on of this batch carries a time past the batch.
    EXPECT_EQ(batch({midiEvent(9, 0x90, 72, 80)}, {midiEvent(200, 0x90, 62, 90)}),
              (tEvents{{63, 0x80, 60, 64}, {63, 0x90, 62, 80}, {9, 0x90, 74, 80}}));
}

}  // namespace

namespace {

TEST_F(MidiChord, ChordInputAloneWakesTheBlockAndIsPulledOnlyWhenWoken)
{
    build({{"C_Mode_1", 0}, {"C_SingleNoteRepeat_1", 0}});
    // Only the chord source has events: its wake reaches the consumer, which
    // pulls the block, which reads the chord (the echo shows it).
    const int32_t tick = fTick;
    fTick += 64;
    setRow("GlobalTime", fNow);
    fChordIn->send({midiEvent(7, 0x90, 60, 100)}, tick);
    run(tick);
    EXPECT_EQ(fCapture->last(), (tEvents{{7, 0x90, 60, 100}}));
    EXPECT_EQ(fChordIn->fPulls, 1);
    // Batches in which the chord source stays quiet do not pull it.
    batch({});
    batch({midiEvent(1, 0x90, 50, 70)});
    EXPECT_EQ(fChordIn->fPulls, 1);
    EXPECT_EQ(fBlock->getTotalHeld(), 1);
}

}  // namespace

namespace {

TEST_F(MidiChord, ReleaseTimeFollowsItsRow)
{
    build();
    holdChord({60, 64, 67});
    // Changed while the block runs: read at the start of the next batch.
    setRow("C_ChordReleaseTime", 1.0f);
    batch({}, {midiEvent(0, 0x80, 60, 0), midiEvent(0, 0x80, 64, 0), midiEvent(0, 0x80, 67, 0)}, 0.5f);
    batch({}, {}, 0.6f);
    EXPECT_EQ(fBlock->getBass(), 1);
    batch({});
    EXPECT_EQ(fBlock->getBass(), 0);
}

}  // namespace
