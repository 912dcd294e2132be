// The MIDI-to-parameter block (event-triggered copies between rows) and the
// key trigger block (further notes repeated from rows the interface writes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "MidiParamBlocks.h"
#include "MidiParamTestSupport.h"

using namespace ShapingTest;

namespace {

// These tests fill rows with lists of row numbers, build the block on them, send events and check
// which float rows changed. A list pairs by position: entry n of the target set receives the value
// of entry n of the source set.
class MidiToParam : public cShapingFixture {
protected:
    int32_t floatRow(const std::string& name, float v)
    {
        const int32_t r = fStore->findOrCreate(name, Model::kFloatRow);
        fStore->setFloat(r, v);
        return r;
    }
    // Stores the row numbers as raw 32-bit integers, with the size given in bytes. It hides the
    // inherited setRow() that takes a float, so float rows are set through floatRow() in this
    // fixture.
    void setRow(const std::string& name, const std::vector<int32_t>& rows)
    {
        const int32_t r = fStore->findOrCreate(name, Model::kObjectRow);
        fStore->setData(r, rows.data(), static_cast<int32_t>(rows.size() * sizeof(int32_t)));
    }
    float value(int32_t row) { return fStore->getFloat(row); }
};

TEST_F(MidiToParam, MatchingEventsCopySourcesToTargetsAndNothingLeaves)
{
    struct cCase {
        const char* what;
        const char* conf;
        cMidiEvent event;
        bool copies;
    };
    // Each case changes one thing about the configuration line or the event. 276 is 256 + 20 and
    // would become 20 if cut to eight bits, and -1 would become 127 if cut to seven; the events
    // carry exactly those numbers, so a wrapped number would show up as a copy.
    const std::vector<cCase> cases{
        {"controller 20, any value and channel", "cc,20,Set_A,Set_B", midiEvent(3, 0xB5, 20, 0), true},
        {"another controller", "cc,20,Set_A,Set_B", midiEvent(3, 0xB0, 21, 99), false},
        {"a note with the controller's number", "cc,20,Set_A,Set_B", midiEvent(3, 0x90, 20, 99), false},
        {"note-on", "note-on,36,Set_A,Set_B", midiEvent(0, 0x99, 36, 1), true},
        {"note-on velocity 0 is a note-on", "note-on,36,Set_A,Set_B", midiEvent(0, 0x90, 36, 0), true},
        {"note-off is not a note-on", "note-on,36,Set_A,Set_B", midiEvent(0, 0x80, 36, 0), false},
        {"note-off", "note-off,36,Set_A,Set_B", midiEvent(0, 0x8F, 36, 64), true},
        {"second line matches", "cc,1,Set_A,Set_B\r\nnote-off,40,Set_A,Set_B\n", midiEvent(0, 0x80, 40, 0), true},
        {"kind compared whole", "cc ,20,Set_A,Set_B", midiEvent(0, 0xB0, 20, 0), false},
        {"number missing reads 0", "cc", midiEvent(0, 0xB0, 0, 0), false},
        {"number outside MIDI does not wrap", "cc,276,Set_A,Set_B", midiEvent(0, 0xB0, 20, 0), false},
        {"negative number", "cc,-1,Set_A,Set_B", midiEvent(0, 0xB0, 127, 0), false},
        {"unknown kind", "pc,20,Set_A,Set_B", midiEvent(0, 0xC0, 20, 0), false},
        {"missing source set", "cc,20,Set_A,Set_Nothing", midiEvent(0, 0xB0, 20, 0), false},
        {"missing target set", "cc,20,Set_Nothing,Set_B", midiEvent(0, 0xB0, 20, 0), false},
        {"system message", "cc,20,Set_A,Set_B", midiEvent(0, 0xF0, 20, 0), false},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The rows and both sets must exist before build(), because the block reads the lists
        // while it is constructed.
        const int32_t t0 = floatRow("A0", 0.0f), t1 = floatRow("A1", 0.0f);
        const int32_t s0 = floatRow("B0", 0.25f), s1 = floatRow("B1", 0.5f), s2 = floatRow("B2", 0.75f);
        setRow("Set_A", {t0, t1});
        // One source more than there are targets: the third has no partner and is left over.
        setRow("Set_B", {s0, s1, s2});
        build<Block::cMidiToParamBlock>("cMidiToParam", c.conf);
        EXPECT_EQ(batch({c.event}), tEvents{}) << "the block outputs nothing";
        EXPECT_EQ(value(t0), c.copies ? 0.25f : 0.0f);
        EXPECT_EQ(value(t1), c.copies ? 0.5f : 0.0f);
        EXPECT_EQ(value(s2), 0.75f);
    }
}

TEST_F(MidiToParam, RowNumbersTheStoreDoesNotHoldAreSkipped)
{
    const int32_t t0 = floatRow("A0", 0.0f), t1 = floatRow("A1", 0.0f), t2 = floatRow("A2", 0.0f);
    const int32_t s0 = floatRow("B0", 1.0f), s1 = floatRow("B1", 2.0f), s2 = floatRow("B2", 3.0f);
    const int32_t text = fStore->findOrCreate("SomeText", Model::kObjectRow);
    // Pairs: (bad target, good source), (good target, bad source), (text row target), one good pair.
    setRow("Set_A", {123456, t0, text, t2, -7});
    // Paired with Set_A by position: t0 meets row -1 and stays 0, the text row meets s1 and is not
    // written, and t2 meets s2 and becomes 3. The bad pairs do not stop the good one after them.
    setRow("Set_B", {s0, -1, s1, s2, s0});
    // A set row holding a few stray bytes after its ints.
    const int32_t odd = fStore->findOrCreate("Set_Odd", Model::kObjectRow);
    // Six bytes hold one whole 32-bit integer and two left over. setRow() can only write whole
    // integers, so this row is filled directly.
    char bytes[6] = {0, 0, 0, 0, 9, 9};
    std::memcpy(bytes, &t1, sizeof t1);
    fStore->setData(odd, bytes, 6);
    // The blank line and the lone quote at the end must not disturb the two mappings in front of
    // them.
    build<Block::cMidiToParamBlock>("cMidiToParam", "cc,20,Set_A,Set_B\ncc,21,Set_Odd,Set_B\n\n\"\n");
    batch({midiEvent(0, 0xB0, 20, 1), midiEvent(1, 0xB0, 21, 1)});
    EXPECT_EQ(fStore->getFloat(t0), 0.0f);
    EXPECT_EQ(fStore->getFloat(t2), 3.0f);
    EXPECT_EQ(fStore->getFloat(text), 0.0f);
    // The whole int of Set_Odd is read, its stray bytes are not.
    EXPECT_EQ(fStore->getFloat(t1), 1.0f);
}

TEST_F(MidiToParam, TheListsAreReadOnceAtConstruction)
{
    const int32_t t0 = floatRow("A0", 0.0f), t1 = floatRow("A1", 0.0f);
    const int32_t s0 = floatRow("B0", 5.0f);
    setRow("Set_A", {t0});
    setRow("Set_B", {s0});
    auto* block = build<Block::cMidiToParamBlock>("cMidiToParam", "note-on,60,Set_A,Set_B");
    ASSERT_EQ(block->getMappings().size(), 1u);
    // Changing the set after the block is built has no effect: the event still writes to t0, and
    // t1 stays at 0.
    setRow("Set_A", {t1});
    batch({midiEvent(0, 0x90, 60, 100)});
    EXPECT_EQ(fStore->getFloat(t0), 5.0f);
    EXPECT_EQ(fStore->getFloat(t1), 0.0f);
}

// Trigger records go into rows the block itself creates under the given prefix, so build() has to
// come before write(). A record is 21 bytes: the note that triggers, then up to 20 notes to
// repeat, ended by a 0 when there are fewer.
class MidiTrig : public cShapingFixture {
protected:
    // Pads each record with zeros to 21 bytes, or cuts it there, and puts them into the row one
    // after another. Tests that need a partial record use writeBytes().
    void write(int32_t rowNote, const std::vector<std::vector<uint8_t>>& records)
    {
        std::vector<uint8_t> bytes;
        for (const auto& r : records) {
            std::vector<uint8_t> rec(21, 0);
            std::memcpy(rec.data(), r.data(), std::min<size_t>(21, r.size()));
            bytes.insert(bytes.end(), rec.begin(), rec.end());
        }
        writeBytes(rowNote, bytes);
    }
    void writeBytes(int32_t rowNote, const std::vector<uint8_t>& bytes)
    {
        const int32_t row = fStore->find("K_KeyTrigInjected" + std::to_string(rowNote));
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_GE(row, 0);
        fStore->setData(row, bytes.data(), static_cast<int32_t>(bytes.size()));
    }
    int32_t dataSize(int32_t rowNote) { return fStore->getDataSize(fStore->find("K_KeyTrigInjected" + std::to_string(rowNote))); }
};

TEST_F(MidiTrig, EveryEventOfATriggeringNoteIsRepeatedForItsList)
{
    auto* block = build<Block::cMidiTrigBlock>("cMidiTrig", "", "K_");
    for (int n : {0, 64, 127})
        EXPECT_GE(fStore->find("K_KeyTrigInjected" + std::to_string(n)), 0);
    // The record names its own note; the row it arrives in does not matter.
    write(50, {{36, 38, 42, 0, 99}});
    // The record written just before already applies to this batch. The 0 ends the list, so 99 is
    // not repeated. Each copy follows its original at the same frame and keeps its status and
    // second data byte. The controller event is repeated too, because its first data byte is 36.
    EXPECT_EQ(batch({midiEvent(5, 0x90, 36, 100), midiEvent(6, 0x91, 37, 90), midiEvent(9, 0x80, 36, 0),
                     midiEvent(10, 0xB2, 36, 7)}),
              (tEvents{{5, 0x90, 36, 100}, {5, 0x90, 38, 100}, {5, 0x90, 42, 100}, {6, 0x91, 37, 90},
                       {9, 0x80, 36, 0}, {9, 0x80, 38, 0}, {9, 0x80, 42, 0},
                       {10, 0xB2, 36, 7}, {10, 0xB2, 38, 7}, {10, 0xB2, 42, 7}}));
    EXPECT_EQ(dataSize(50), 0) << "the row is emptied after reading";
    // The table is filed under the note inside the record, 36, so the entry for 50 stays empty.
    EXPECT_EQ(block->getTriggers(50)[0], 0);
}

TEST_F(MidiTrig, RecordsAreCheckedBeforeTheyChangeTheTable)
{
    struct cCase {
        const char* what;
        std::vector<uint8_t> bytes;
        std::vector<int> list36;  // what note 36 repeats afterwards
        bool pad = true;          // fill the bytes up to one whole record
    };
    // All 20 places are used, so no 0 ends this list and the reader has to stop at the record's
    // end.
    std::vector<uint8_t> full{36};
    for (int i = 1; i <= 20; ++i)
        full.push_back(static_cast<uint8_t>(40 + i));
    std::vector<uint8_t> two(42, 0);
    // Two records for note 36 in one write, the second starting at byte 21. It replaces the list
    // of the first instead of adding to it.
    two[0] = 36, two[1] = 50, two[21] = 36, two[22] = 51, two[23] = 52;
    std::vector<uint8_t> trailing{36, 60, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 36, 61};
    const std::vector<cCase> cases{
        {"twenty notes", full, {41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60}},
        {"the last of several records counts", two, {51, 52}},
        {"a short tail is not read", trailing, {60}, false},
        {"shorter than one record", {36, 70, 71}, {40}, false},
        {"note 127 is ignored", {127, 70}, {40}},
        {"a note byte above MIDI is ignored", {200, 70}, {40}},
        {"bytes above MIDI are left out", {36, 200, 61, 128, 62}, {61, 62}},
        {"an empty list clears", {36}, {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        build<Block::cMidiTrigBlock>("cMidiTrig", "", "K_");
        // Gives note 36 a known list first. A record that is refused then shows as 40 still being
        // repeated, and an accepted one as 40 being gone.
        write(36, {{36, 40}});
        batch();
        std::vector<uint8_t> bytes = c.bytes;
        // Fills up to the next multiple of 21: 5 bytes become 5 + 21 - 5 = 21, while 21 or 42
        // bytes stay as they are.
        if (c.pad && bytes.size() % 21 != 0)
            bytes.resize(bytes.size() + 21 - bytes.size() % 21, 0);
        writeBytes(7, bytes);
        tEvents expected{{1, 0x90, 36, 80}};
        for (int n : c.list36)
            expected.emplace_back(1, 0x90, n, 80);
        EXPECT_EQ(batch({midiEvent(1, 0x90, 36, 80)}), expected);
        // The row is emptied even when its content was refused, so bad bytes are not read again in
        // the next batch.
        EXPECT_EQ(dataSize(7), 0);
    }
}

TEST_F(MidiTrig, TheSameRecordWrittenTwiceAppliesTwice)
{
    auto* block = build<Block::cMidiTrigBlock>("cMidiTrig", "", "K_");
    write(36, {{36, 38}});
    batch();
    write(36, {{36, 0}});
    batch();
    EXPECT_EQ(block->getTriggers(36)[0], 0);
    // The same bytes as the first write. They take effect again because the row is emptied after
    // each reading, so what counts is that data arrived, not that it differs.
    write(36, {{36, 38}});
    batch();
    EXPECT_EQ(block->getTriggers(36)[0], 38);
    EXPECT_EQ(block->getTriggers(36)[1], 0);
}

}  // namespace
