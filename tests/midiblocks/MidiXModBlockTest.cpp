// The cross-modulation block: the "XMod" sum, pitch bend, pedals in both
// directions, the velocity curve, the learnable controller and the note count.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MidiParamBlocks.h"
#include "MidiParamTestSupport.h"

using namespace ShapingTest;

namespace {

// Builds the block under test on the shared fixture, whose setRow, batch and row helpers set
// inputs, run events through it and read the results.
class MidiXMod : public cShapingFixture {
protected:
    // Sets the given rows before the block is built, so it meets them as existing values. Tests
    // that need a change the block is told about call setRow afterwards instead.
    Block::cMidiXModBlock* buildXMod(const std::map<std::string, float>& rows = {})
    {
        for (const auto& r : rows)
            setRow(r.first, r.second);
        fXMod = build<Block::cMidiXModBlock>("cMidiXMod");
        return fXMod;
    }
    Block::cMidiXModBlock* fXMod = nullptr;
};

TEST_F(MidiXMod, CreatesItsGlobalRowsWithTheirStartValues)
{
    // Set before the block exists. The row must still be 0.9 afterwards, so building fills in
    // missing rows and does not overwrite one that is there.
    setRow("GlobalVelocityResponse", 0.9f);
    buildXMod();
    const std::map<std::string, float> expected{
        {"XMod", 0}, {"XModMidiModulationEnable", 1}, {"XModMidiAftertouchEnable", 0}, {"XModMidiCCNumberEnable", 0},
        {"XModMidiCCNumber", 0}, {"XModMidiCCNumberLearn", 0}, {"PitchBend", 0.5f}, {"SustainPedalDown", 0},
        {"SoftPedalDown", 0}, {"SostenutoPedalDown", 0}, {"MidiEventLed", 0}, {"MidiLastNoteOn", 0},
        {"GlobalVelocityResponse", 0.9f}, {"GlobalVelocityResponseMin", 0}, {"GlobalVelocityResponseMax", 1},
        {"VelocityRangeByMidiCCNumber", 17}, {"VelocityRangeByMidiCCNumberEnable", 0}, {"VolumeByMidiCCNumber", 7},
        {"VolumeByMidiCCNumberEnable", 0}, {"VolumeByMidiCCNumberValue", 1}, {"NoteOnCount", 0}};
    for (const auto& e : expected)
        EXPECT_EQ(row(e.first), e.second) << e.first;
    // The rows the block itself writes for display have a companion row ending in ".AudioToGui"
    // that must be 1.
    for (const char* gui : {"XMod", "PitchBend", "SustainPedalDown", "SoftPedalDown", "SostenutoPedalDown",
                            "MidiEventLed", "MidiLastNoteOn"})
        EXPECT_EQ(row(std::string(gui) + ".AudioToGui"), 1.0f) << gui;
    // The curve starts from its defaults, not from the row.
    EXPECT_EQ(fXMod->getVelocityResponse(), 0.5f);
}

// Whatever the settings, the result stays between 1 and 127. A 0 must not come out, since MIDI
// reads a note-on with velocity 0 as a note-off.
TEST_F(MidiXMod, VelocitiesFollowTheCurveAndStayMidiVelocities)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct cCase {
        const char* what;
        std::map<std::string, float> rows;
        // Sent in a batch of their own ahead of the notes, so the range is already in place when
        // the first velocity is shaped.
        std::vector<cMidiEvent> before;  // e.g. the range controller
        std::vector<std::pair<int, int>> velocities;
    };
    // With min and max both at 0.5 the curve is flat, and 0.5 * 127 = 63.5 gives 64 for soft and
    // hard notes alike. Responses of 7 and infinity give the same 125 for velocity 10 as 0.999
    // does, which shows where the clamp lies. In the case with controller 20, controller 17 at 0
    // would pull notes down to 1 if it were still being followed.
    const std::vector<cCase> cases{
        {"default curve", {}, {}, {{1, 1}, {64, 64}, {127, 127}}},
        {"steep response", {{"GlobalVelocityResponse", 0.999f}}, {}, {{10, 125}, {64, 126}, {1, 1}}},
        {"response above the range is clamped", {{"GlobalVelocityResponse", 7.0f}}, {}, {{10, 125}}},
        {"infinite response is clamped", {{"GlobalVelocityResponse", inf}}, {}, {{10, 125}, {127, 127}}},
        {"response 0 is the flattest", {{"GlobalVelocityResponse", 0.0f}}, {}, {{64, 1}, {127, 127}}},
        {"min and max", {{"GlobalVelocityResponseMin", 0.5f}, {"GlobalVelocityResponseMax", 0.5f}}, {},
         {{1, 64}, {127, 64}}},
        {"max above 1 stays 127", {{"GlobalVelocityResponseMax", 5.0f}}, {}, {{127, 127}, {64, 127}}},
        {"negative min stays 1", {{"GlobalVelocityResponseMin", -3.0f}}, {}, {{1, 1}, {2, 1}}},
        {"infinite min gives 1", {{"GlobalVelocityResponseMin", -inf}}, {}, {{100, 1}}},
        {"infinite max", {{"GlobalVelocityResponseMax", inf}}, {}, {{1, 1}, {64, 127}}},
        {"range controller up", {{"VelocityRangeByMidiCCNumberEnable", 1}}, {midiEvent(0, 0xB0, 17, 127)},
         {{1, 127}, {64, 127}}},
        {"range controller down", {{"VelocityRangeByMidiCCNumberEnable", 1}}, {midiEvent(0, 0xB0, 17, 0)},
         {{127, 1}}},
        {"range on another controller", {{"VelocityRangeByMidiCCNumberEnable", 1}, {"VelocityRangeByMidiCCNumber", 20}},
         {midiEvent(0, 0xB0, 17, 0), midiEvent(0, 0xB0, 20, 127)}, {{1, 127}}},
        {"range controller while the range is off", {}, {midiEvent(0, 0xB0, 17, 0)}, {{127, 127}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh start for each case, so that no setting or controller value carries over from
        // the case before.
        restart();
        buildXMod();
        // The settings rows act from their next change on.
        for (const auto& r : c.rows)
            setRow(r.first, r.second);
        if (!c.before.empty())
            batch(c.before);
        for (const auto& v : c.velocities) {
            // Time 7 and channel 3 are there to show that shaping changes the velocity and leaves
            // time, status and note alone.
            const tEvents out = batch({midiEvent(7, 0x93, 60, static_cast<uint8_t>(v.first))});
            ASSERT_EQ(out.size(), 1u);
            EXPECT_EQ(out[0], (tEventTuple{7, 0x93, 60, v.second})) << "velocity " << v.first;
            // Releases the note before the next velocity, so each one is tested as a new strike.
            batch({midiEvent(0, 0x83, 60, 0)});
        }
    }
}

// Checks shapeVelocity directly for the whole range, because a rounding slip of one at a single
// velocity would escape the few samples in the test above.
TEST_F(MidiXMod, TheDefaultCurveKeepsEveryVelocity)
{
    buildXMod();
    for (int v = 1; v <= 127; ++v)
        EXPECT_EQ(fXMod->shapeVelocity(v), v);
}

// XMod is the sum of the enabled sources, limited to 1. A controller alone counts as value / 127.
// Once its fine partner, 32 numbers higher, has been seen, both form a 14-bit value divided by
// 16383.
TEST_F(MidiXMod, ModWheelPressureAndLearnedControllerSumToXMod)
{
    struct cCase {
        const char* what;
        std::map<std::string, float> rows;
        std::vector<cMidiEvent> events;
        float xmod;
    };
    // With controller 33 at 5 and the wheel at 64 the value is 64 * 128 + 5 = 8197, about 0.50034,
    // where the wheel alone gives 0.50394. The fine part is sent first in these cases, so it is
    // known when the coarse one arrives. In the last case 10 / 127 would be the share of
    // controller 99, but controller 121 leaves it at full.
    const std::vector<cCase> cases{
        {"mod wheel", {}, {midiEvent(0, 0xB0, 1, 64)}, 64.0f / 127.0f},
        {"mod wheel and full pressure are clamped", {{"XModMidiAftertouchEnable", 1}},
         {midiEvent(0, 0xB0, 1, 64), midiEvent(0, 0xD0, 127, 0)}, 1.0f},
        {"pressure while off", {}, {midiEvent(0, 0xD0, 127, 0)}, 0.0f},
        {"mod wheel with its fine controller", {}, {midiEvent(0, 0xB0, 33, 5), midiEvent(1, 0xB0, 1, 64)},
         (64.0f * 128.0f + 5.0f) / 16383.0f},
        {"mod wheel while off", {{"XModMidiModulationEnable", 0}}, {midiEvent(0, 0xB0, 1, 127)}, 0.0f},
        {"learned controller", {{"XModMidiCCNumberEnable", 1}, {"XModMidiCCNumber", 12}},
         {midiEvent(0, 0xB0, 12, 127)}, 1.0f},
        {"learned controller with its fine controller", {{"XModMidiCCNumberEnable", 1}, {"XModMidiCCNumber", 12},
          {"XModMidiModulationEnable", 0}},
         {midiEvent(0, 0xB0, 44, 1), midiEvent(0, 0xB0, 12, 0)}, 1.0f / 16383.0f},
        {"reset controllers", {{"XModMidiAftertouchEnable", 1}},
         {midiEvent(0, 0xB0, 1, 64), midiEvent(0, 0xD0, 30, 0), midiEvent(1, 0xB0, 121, 0)}, 0.0f},
        {"reset sets a learned data-entry controller to full",
         {{"XModMidiCCNumberEnable", 1}, {"XModMidiCCNumber", 99}},
         {midiEvent(0, 0xB0, 99, 10), midiEvent(1, 0xB0, 121, 0)}, 1.0f},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // These rows work as start values, unlike the velocity curve, which follows later changes.
        buildXMod(c.rows);
        // Controllers that feed XMod are still passed on unchanged, including those whose source
        // is switched off.
        EXPECT_EQ(batch(c.events), tuplesOf(c.events)) << "controllers pass";
        EXPECT_NEAR(row("XMod"), c.xmod, 1e-6f);
    }
}

TEST_F(MidiXMod, SwitchingASourceOffClearsItsShare)
{
    buildXMod({{"XModMidiAftertouchEnable", 1}});
    // The wheel gives 1 and the pressure 64 / 127, so the sum is cut to 1. The shares must be kept
    // apart and unclamped, or the pressure's part could not be recovered when the wheel is
    // switched off.
    batch({midiEvent(0, 0xB0, 1, 127), midiEvent(0, 0xD0, 64, 0)});
    EXPECT_EQ(row("XMod"), 1.0f);
    setRow("XModMidiModulationEnable", 0);
    // The note does not affect XMod. It gives the block a batch in which to work out the sum
    // without the wheel.
    batch({midiEvent(0, 0x90, 1, 1)});
    EXPECT_NEAR(row("XMod"), 64.0f / 127.0f, 1e-6f);
}

TEST_F(MidiXMod, LearnTakesTheNextControllerThatIsNotAFinePart)
{
    buildXMod({{"XModMidiCCNumberEnable", 1}, {"XModMidiCCNumberLearn", 1}});
    // Numbers 32 to 63 are the fine parts of 0 to 31, so 40 belongs to controller 8. Learning
    // skips it and stays armed.
    batch({midiEvent(0, 0xB0, 40, 5)});
    EXPECT_EQ(row("XModMidiCCNumberLearn"), 1.0f) << "controller 40 is a fine part";
    // 12 is taken and switches learning off at once, so 13 in the same batch does not replace it.
    batch({midiEvent(0, 0xB0, 12, 100), midiEvent(1, 0xB0, 13, 100)});
    EXPECT_EQ(row("XModMidiCCNumber"), 12.0f);
    EXPECT_EQ(row("XModMidiCCNumberLearn"), 0.0f);
    EXPECT_EQ(row("XMod"), 0.0f) << "the learning controller does not modulate yet";
    batch({midiEvent(0, 0xB0, 12, 127)});
    EXPECT_EQ(row("XMod"), 1.0f);
}

// The row is the 14-bit value, data2 * 128 + data1, divided by 16384, which puts the centre 8192
// at exactly 0.5. Full bend, 16383, is stored as exactly 1 and not as 16383 / 16384. The channel
// does not matter, as the 0xE3 case shows.
TEST_F(MidiXMod, PitchBendIsMirrored)
{
    buildXMod();
    const std::vector<std::pair<cMidiEvent, float>> cases{{midiEvent(0, 0xE0, 127, 127), 1.0f},
                                                          {midiEvent(0, 0xE3, 0, 64), 0.5f},
                                                          {midiEvent(0, 0xE0, 0, 0), 0.0f},
                                                          {midiEvent(0, 0xE0, 126, 127), 16382.0f / 16384.0f}};
    for (const auto& c : cases) {
        EXPECT_EQ(batch({c.first}), tuplesOf({c.first}));
        EXPECT_EQ(row("PitchBend"), c.second);
    }
    // Controller 121, reset all controllers, brings the bend back to the centre without a pitch
    // bend event.
    batch({midiEvent(0, 0xB0, 121, 0)});
    EXPECT_EQ(row("PitchBend"), 0.5f);
}

// A change made in a row is sent out as a pedal controller in the next batch: 64 for sustain, 66
// for sostenuto and 67 for soft. One block serves the whole list, so the order counts, as a
// release needs the press before it.
TEST_F(MidiXMod, PedalRowsSetByTheInterfaceLeaveAsControllers)
{
    buildXMod();
    struct cCase {
        const char* row;
        float value;
        tEvents out;
    };
    // The rows are floats but the pedals are switches, so 0.7 leaves as 127 and 0.4 as 0.
    const std::vector<cCase> cases{
        {"SustainPedalDown", 1, {{0, 0xB0, 64, 127}}},
        {"SustainPedalDown", 0, {{0, 0xB0, 64, 0}}},
        {"SoftPedalDown", 0.7f, {{0, 0xB0, 67, 127}}},
        {"SostenutoPedalDown", 1, {{0, 0xB0, 66, 127}}},
        {"SostenutoPedalDown", 0.4f, {{0, 0xB0, 66, 0}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.row);
        setRow(c.row, c.value);
        EXPECT_EQ(batch(), c.out);
    }
    // A pedal played on MIDI is written to its row and does not come back.
    EXPECT_EQ(batch({midiEvent(3, 0xB2, 64, 100)}), (tEvents{{3, 0xB2, 64, 100}}));
    EXPECT_EQ(row("SustainPedalDown"), 1.0f);
    EXPECT_EQ(batch(), tEvents{});
}

// No row changes after the block is built, so the pedal must be picked up from its start value. It
// leaves in a batch that has no input events.
TEST_F(MidiXMod, APedalAlreadyDownAtConstructionLeavesInTheFirstQuietBatch)
{
    buildXMod({{"SoftPedalDown", 1}});
    fXMod->wake(0, 0);
    EXPECT_EQ(batch(), (tEvents{{0, 0xB0, 67, 127}}));
}

TEST_F(MidiXMod, CountsSoundingNotesWithSustain)
{
    buildXMod();
    // Note 38 is struck twice and counts once, since the count is of sounding notes and not of
    // note-ons.
    batch({midiEvent(0, 0x90, 36, 100), midiEvent(1, 0x90, 38, 100), midiEvent(2, 0x90, 38, 90)});
    EXPECT_EQ(row("NoteOnCount"), 2.0f);
    EXPECT_EQ(row("MidiLastNoteOn"), 38.0f);
    // Note-offs of notes never struck do not count below 0 or take others with them.
    batch({midiEvent(0, 0x80, 50, 0), midiEvent(0, 0x90, 51, 0)});
    EXPECT_EQ(row("NoteOnCount"), 2.0f);
    EXPECT_EQ(row("MidiLastNoteOn"), 38.0f) << "no note-on in that batch";
    // With the pedal down, both kinds of note-off leave 36 and 38 sounding. Lifting the pedal in
    // the next batch releases them together.
    batch({midiEvent(0, 0xB0, 64, 127), midiEvent(1, 0x80, 36, 0), midiEvent(2, 0x90, 38, 0)});
    EXPECT_EQ(row("NoteOnCount"), 2.0f);
    EXPECT_TRUE(fXMod->isNoteHeld(36));
    batch({midiEvent(0, 0xB0, 64, 0)});
    EXPECT_EQ(row("NoteOnCount"), 0.0f);
    EXPECT_EQ(row("SustainPedalDown"), 0.0f);

    // All-notes-off with sustain holds; without, it clears.
    batch({midiEvent(0, 0x90, 40, 1), midiEvent(0, 0xB0, 64, 127), midiEvent(0, 0xB0, 123, 0)});
    EXPECT_TRUE(fXMod->isNoteHeld(40));
    batch({midiEvent(0, 0xB0, 121, 0)});
    EXPECT_EQ(row("NoteOnCount"), 1.0f) << "held notes stay held after a controller reset";
    // Controller 120 ends both note 40, still held from before, and note 41, struck just ahead of
    // it in the same batch.
    batch({midiEvent(0, 0x90, 41, 1), midiEvent(0, 0xB0, 120, 0)});
    EXPECT_EQ(row("NoteOnCount"), 0.0f);
    EXPECT_EQ(fXMod->getNoteCount(), 0);
}

TEST_F(MidiXMod, ActivityCounterAndVolumeController)
{
    buildXMod();
    // One step from 9998 gives 0, so the counter wraps instead of growing. Active sensing, 0xFE,
    // is enough to count as activity.
    setRow("MidiEventLed", 9998);
    batch({midiEvent(0, 0xFE, 0, 0)});
    EXPECT_EQ(row("MidiEventLed"), 0.0f);
    batch();
    EXPECT_EQ(row("MidiEventLed"), 0.0f) << "no input, no step";

    batch({midiEvent(0, 0xB0, 7, 0)});
    EXPECT_EQ(row("VolumeByMidiCCNumberValue"), 1.0f) << "volume controller off";
    setRow("VolumeByMidiCCNumberEnable", 1);
    // The volume is the square of value / 127, so 64 gives about 0.504 * 0.504 = 0.254.
    batch({midiEvent(0, 0xB0, 7, 64)});
    EXPECT_NEAR(row("VolumeByMidiCCNumberValue"), (64.0f / 127.0f) * (64.0f / 127.0f), 1e-6f);
    setRow("VolumeByMidiCCNumberEnable", 0);
    // An empty batch is enough for the change to act, so full volume returns without waiting for
    // MIDI input.
    batch();
    EXPECT_EQ(row("VolumeByMidiCCNumberValue"), 1.0f) << "switching off restores full volume";
}

// XMod is a row the block writes, not one it follows. Being told of a change there means a wrong
// subscription, so it throws instead of ignoring the call.
TEST_F(MidiXMod, ARowItDoesNotListenToIsAnError)
{
    buildXMod();
    EXPECT_THROW_TEXT(fXMod->objectChanged(fStore->find("XMod"), 1), "cMidiXModBlock objectChanged unexpected change!");
}

}  // namespace
