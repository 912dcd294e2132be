// The MIDI file procs from the window's script: one groove through a file, hex text, a Lua
// table and a player slot and back; files without tracks, tempo or division; trigger presets;
// the recorded MIDI of several instances merged; and the rows and files failures leave alone.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "GuiMidiRows.h"
#include "PelmorGlobals.h"
#include "guiprocs/GuiMidiTestSupport.h"

namespace {

using namespace midiproctest;

// Deltas at 960 per quarter, already in the player's order at each time.
const std::vector<tEv> kGroove = {
    {0, 0x99, 42, 80}, {0, 0x99, 36, 100}, {480, 0x89, 36, 0}, {0, 0x99, 38, 110}, {1440, 0x89, 38, 0}};
// The same at 1920 per quarter from the start.
const std::vector<tEv> kGrooveInPlayer = {
    {0, 0x99, 42, 80}, {0, 0x99, 36, 100}, {960, 0x89, 36, 0}, {960, 0x99, 38, 110}, {3840, 0x89, 38, 0}};

// A file with a tempo of 0 and a division of 0.
std::string zeroTempoAndDivision() {
    // The track length of 19 counts the tempo event (7 bytes) and the note-on, note-off and end of
    // track (4 each), so it must change with any event added here. The note-off's delta of 0x60
    // puts it at tick 96, a number the tests below rely on.
    const unsigned char bytes[] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 0,
                                   'M', 'T', 'r', 'k', 0, 0, 0, 19,
                                   0, 0xFF, 0x51, 3, 0, 0, 0,
                                   0, 0x99, 36, 100,
                                   0x60, 0x89, 36, 0,
                                   0, 0xFF, 0x2F, 0};
    // The size is passed because the bytes hold zeros: built from the pointer alone, the string
    // would end at the first one.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Gives each test a window with an empty script, two players, "G" and "H", so that a groove can
// move from one to the other, and a one-track groove file in the app folder.
class GuiMidiFileProcs : public cMidiProcTest {
protected:
    void SetUp() override {
        cMidiProcTest::SetUp();
        makeWindow("-- empty\n");
        addPlayer(fStore, "G");
        addPlayer(fStore, "H");
        writeApp("Grooves/g.mid", smf({kGroove}));
    }
};

// Each step takes the result of the one before, so a loss in any form shows up further down. The
// file counts deltas at 960 per quarter, the player absolute times at 1920: the last note-off is
// at 480 + 1440 = 1920 ticks in the file and at 3840 in the row.
TEST_F(GuiMidiFileProcs, AGrooveTravelsThroughEveryFormAndBack) {
    // File -> hex text.
    const std::string hexText = lua("return cpp:proc('loadMidiFileToHex', 'app', 'Grooves/g.mid', false)");
    EXPECT_EQ(hexText, hex(smf({kGroove})));
    // Hex text in a row -> player slot.
    setText("Hex", hexText);
    // The proc returns three values, signature, tempo and track name; the chunk joins them because
    // lua() hands back one string.
    EXPECT_EQ(lua("local sig, bpm, name = cpp:proc('setTextMidiFile', 'Hex', 'G') "
                  "return sig .. ' ' .. bpm .. ' ' .. name"),
              "4/4 120 Groove");
    EXPECT_EQ(eventRow(fStore, "G_Events_1"), kGrooveInPlayer);
    EXPECT_EQ(value("G_LengthPPQ"), 3840.0f);
    // Player slot -> file.
    lua("cpp:proc('saveMidiFileFromEvents', 'G', 1, 'Out/g.mid', 'Back')");
    const cMidiFile saved = parsed(fFolders.read("user/Out/g.mid"));
    // Stops the test here if the file has no track, since the lines below index the first one.
    ASSERT_EQ(saved.fTracks.size(), 1u);
    // Comparing deltas with the original groove shows that saving undoes both conversions: the
    // times 960 and 3840 become 480 and 1920 again, and their difference the delta 1440.
    EXPECT_EQ(tups(saved.fTracks[0].fEvents), tups(evs(kGroove)));
    EXPECT_STREQ(saved.fTracks[0].fName, "Back");
    // File -> Lua table -> another player slot and another file.
    EXPECT_EQ(lua("T = cpp:proc('loadMidiFile', 'user', 'Out/g.mid', false) "
                  "return #T.tracks .. ' ' .. #T.tracks[1].events .. ' ' .. T.tracks[1].name"),
              "1 5 Back");
    // T was left as a global by the chunk above; a local would have ended with that chunk and not
    // been there for this call or the save below.
    lua("cpp:proc('setMidiFile', T, 'H', 2)");
    EXPECT_EQ(eventRow(fStore, "H_Events_2"), kGrooveInPlayer);
    EXPECT_EQ(value("H_LengthPPQ"), 3840.0f);
    // The row keeps the signature as a MIDI file does: the second number is a power of two, so 4,
    // 2 means 4/4.
    EXPECT_EQ(ints(fStore, "H_TimeSign"), (std::vector<int32_t>{4, 2, 24, 8}));
    lua("cpp:proc('saveMidiFile', 'user', 'Copy.mid', T)");
    // Equal bytes show that the Lua table carries all that the saver put into the first file, the
    // name "Back" included.
    EXPECT_EQ(fFolders.read("user/Copy.mid"), fFolders.read("user/Out/g.mid"));
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, LoadMidiFileMergesTracksOrWritesAPlayer) {
    // The second track's note falls between the two of the first, so a merge that merely joined
    // the tracks end to end would give the wrong order.
    writeApp("two.mid", smf({{{0, 0x99, 36, 100}, {960, 0x99, 36, 101}}, {{480, 0x99, 38, 90}}}));
    // The merged times 0, 480 and 960 come back as deltas 0, 480 and 480, all in one track.
    EXPECT_EQ(lua("local t = cpp:proc('loadMidiFile', 'app', 'two.mid', false) local s = #t.tracks "
                  "for _, e in ipairs(t.tracks[1].events) do s = s .. ' ' .. e.delta .. ':' .. e.data1 end "
                  "return s"),
              "1 0:36 480:38 480:36");
    // With a player: no result, the rows of the slot.
    EXPECT_EQ(lua("return select('#', cpp:proc('loadMidiFile', 'app', 'two.mid', false, 'G'))"), "0");
    // No slot was named in the call, and the events land in slot 1. Their times are the merged
    // ones doubled to the player's 1920 per quarter.
    EXPECT_EQ(eventRow(fStore, "G_Events_1"),
              (std::vector<tEv>{{0, 0x99, 36, 100}, {960, 0x99, 38, 90}, {1920, 0x99, 36, 101}}));
    EXPECT_EQ(value("G_TempoBPM"), 120.0f);
    lua("cpp:proc('loadMidiFile', 'app', 'two.mid', false, 'G', 2)");
    EXPECT_EQ(eventRow(fStore, "G_Events_2"), eventRow(fStore, "G_Events_1"));
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, FilesWithoutTracksTempoOrDivision) {
    writeApp("bad.mid", "MThx this is no MIDI file");
    writeApp("zero.mid", zeroTempoAndDivision());
    struct sCase {
        const char* path;
        const char* table;  // loadMidiFile's result: "nil" or the track count
        bool hexIsNil;
    };
    // The first two files give nothing in either form. The third can be read, so it has a table
    // and a hex text in spite of its zero tempo and division.
    const sCase cases[] = {
        {"missing.mid", "nil", true},
        {"bad.mid", "nil", true},
        {"zero.mid", "1", false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string args = std::string("'app', '") + c.path + "', false";
        // Without a file t is nil, and the "and" passes that nil on instead of indexing it, which
        // would raise an error in the script.
        EXPECT_EQ(lua("local t = cpp:proc('loadMidiFile', " + args + ") return t and #t.tracks"), c.table);
        EXPECT_EQ(lua("return cpp:proc('loadMidiFileToHex', " + args + ")") == "nil", c.hexIsNil);
        // A player gets an empty groove all the same.
        setEventRow(fStore, "G_Events_1", {{1, 0x90, 1, 1}});
        lua("cpp:proc('loadMidiFile', " + args + ", 'G')");
        // This holds for zero.mid too, although its table above has a track. The event put in just
        // before makes the check count: a row left untouched would still hold it.
        EXPECT_TRUE(eventRow(fStore, "G_Events_1").empty());
        EXPECT_EQ(value("G_LengthPPQ"), 0.0f);
        EXPECT_EQ(value("G_TempoBPM"), 120.0f);
    }
    // The zero file as hex text in a row: defaults for what it lacks, nothing divides by 0.
    setText("Hex", hex(zeroTempoAndDivision()));
    EXPECT_EQ(lua("local sig, bpm, name = cpp:proc('setTextMidiFile', 'Hex', 'G') "
                  "return sig .. ' ' .. bpm .. ' [' .. name .. ']'"),
              "4/4 120 []");
    lua("cpp:proc('saveMidiFileFromHex', 'Hex', 'zero.mid')");
    // The division is written back as it was read; the defaults used for the player do not find
    // their way into the file.
    EXPECT_EQ(parsed(fFolders.read("user/zero.mid")).fDivision, 0);
    lua("cpp:proc('setRecordedMidiEventsFromMidiText', cpp:proc('loadMidiFileToHex', 'app', 'zero.mid', false))");
    // Recorded events keep the file's own ticks: the delta 0x60 arrives as 96, with no scaling by
    // the division.
    EXPECT_EQ(eventRow(fStore, "RecordedMidiEvents"), (std::vector<tEv>{{0, 0x99, 36, 100}, {96, 0x89, 36, 0}}));
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

// The slot and the tempo start with values that are not the defaults, so the checks below tell a
// reset from a proc that returned early.
TEST_F(GuiMidiFileProcs, AnEmptyHexRowIsTheDefaultGroove) {
    setText("Hex", "");
    setEventRow(fStore, "G_Events_1", {{1, 0x90, 1, 1}});
    set("G_TempoBPM", 77.0f);
    EXPECT_EQ(lua("local sig, bpm, name = cpp:proc('setTextMidiFile', 'Hex', 'G') "
                  "return sig .. ' ' .. bpm .. ' [' .. name .. ']'"),
              "4/4 120 []");
    EXPECT_TRUE(eventRow(fStore, "G_Events_1").empty());
    EXPECT_EQ(value("G_LengthPPQ"), 0.0f);
    EXPECT_EQ(value("G_TempoBPM"), 120.0f);
    EXPECT_EQ(ints(fStore, "G_TimeSign"), (std::vector<int32_t>{4, 2, 24, 8}));
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, SaveMidiFileFromHexNamesAndMeta) {
    setText("Hex", hex(smf({kGroove})));
    struct sCase {
        const char* args;
        const char* name;
        bool meta;
    };
    // After the file name come a track name, a flag that leaves out tempo and time signature, and
    // a filter map index. An empty or nil name keeps the one in the hex text, and an index of -1
    // means no map.
    const sCase cases[] = {
        {"", "Groove", true},
        {", ''", "Groove", true},
        {", 'Named'", "Named", true},
        {", 'Named', true", "Named", false},
        {", nil, true", "Groove", false},
        {", '', false, -1", "Groove", true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.args);
        lua(std::string("cpp:proc('saveMidiFileFromHex', 'Hex', 'x.mid'") + c.args + ")");
        const std::string bytes = fFolders.read("user/x.mid");
        const cMidiFile file = parsed(bytes);
        ASSERT_EQ(file.fTracks.size(), 1u);
        // The name is expected in each case, also where the flag drops the other two meta events.
        EXPECT_STREQ(file.fTracks[0].fName, c.name);
        EXPECT_EQ(tups(file.fTracks[0].fEvents), kGroove);
        // These are the opening bytes of the tempo event and, on the next line, of the time
        // signature event, looked for in the raw file because the parsed one would not show
        // whether they were written.
        EXPECT_EQ(contains(bytes, "\xFF\x51\x03"), c.meta);
        EXPECT_EQ(contains(bytes, "\xFF\x58\x04"), c.meta);
    }
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, SaveMidiFileFromHexThroughAFilterMap) {
    setText("Hex", hex(smf({{{0, 0x9F, 36, 100}, {480, 0x9F, 60, 90}}})));
    // No map yet: index 0 names none.
    expectAlertFrom("cpp:proc('saveMidiFileFromHex', 'Hex', 'mapped.mid', '', false, 0)",
                    "saveMidiFileFromHex() Bad parameters!");
    EXPECT_FALSE(fFolders.exists("user/mapped.mid"));

    // The conf text has two entries, "none" at 0 and "kick" at 1 with internal note 36. Setting
    // the key map row of note 35 to 1 ties that kit note to the kick, so saving turns 36 back into
    // 35, while 60 has nothing to go back to.
    lua("cpp:proc('createMidiFilterMap', 'K', 'Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\\n-,-,-,-\\n"
        "none,0,KPS_None,0\\nkick,36,KPS_Kick,0\\n')");
    set("K_MAP_KeyMap_035", 1.0f);
    // The list's size names none either.
    expectAlertFrom("cpp:proc('saveMidiFileFromHex', 'Hex', 'mapped.mid', '', false, 1)",
                    "saveMidiFileFromHex() Bad parameters!");
    EXPECT_FALSE(fFolders.exists("user/mapped.mid"));

    // Clears what the refusals above may have left, so the check after the save sees the alerts of
    // the successful call alone.
    fAlerts.texts.clear();
    lua("cpp:proc('saveMidiFileFromHex', 'Hex', 'mapped.mid', '', false, 0)");
    const cMidiFile file = parsed(fFolders.read("user/mapped.mid"));
    ASSERT_EQ(file.fTracks.size(), 1u);
    // Back to the kit's notes; a note without an entry is dropped.
    EXPECT_EQ(tups(file.fTracks[0].fEvents), (std::vector<tEv>{{0, 0x90, 35, 100}}));
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();

    // A dropped note in the middle leaves the later events at their times, and the end too.
    cMidiFile middle = parsed(smf({{{0, 0x9F, 36, 100}, {480, 0x9F, 60, 90}, {480, 0x9F, 36, 80}}}));
    // Gives the source a gap after its last event that is not zero, then writes it out again
    // through memory, so that the comparison at the end has a value to lose.
    middle.fTracks[0].fEndPadding = 240;
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    middle.write(&sink, 0, nullptr);
    setText("Hex", hex(std::string(bytes.begin(), bytes.end())));
    lua("cpp:proc('saveMidiFileFromHex', 'Hex', 'middle.mid', '', false, 0)");
    const cMidiFile kept = parsed(fFolders.read("user/middle.mid"));
    ASSERT_EQ(kept.fTracks.size(), 1u);
    // The delta 960 is the dropped note's 480 plus the 480 after it. If the dropped delta were not
    // carried over, the last note would move from tick 960 to 480.
    EXPECT_EQ(tups(kept.fTracks[0].fEvents), (std::vector<tEv>{{0, 0x90, 35, 100}, {960, 0x90, 35, 80}}));
    EXPECT_EQ(kept.fTracks[0].fEndPadding, 240);
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

// A player without a usable tempo gives no file: the groove file already there stays as it was.
TEST_F(GuiMidiFileProcs, SaveMidiFileFromEventsWithoutATempoKeepsTheFile) {
    // Fills the slot with a valid groove first, so the tempo is the one thing wrong in the loop
    // below.
    setText("Hex", hex(smf({kGroove})));
    lua("cpp:proc('setTextMidiFile', 'Hex', 'G')");
    lua("cpp:proc('saveMidiFileFromEvents', 'G', 1, 'Mine.mid', 'Mine')");
    const std::string before = fFolders.read("user/Mine.mid");
    // Makes sure a real file was saved; otherwise the comparisons below could hold between two
    // empty reads.
    ASSERT_FALSE(parsed(before).fTracks.empty());
    for (float tempo : {0.0f, -120.0f, std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(tempo);
        set("G_TempoBPM", tempo);
        expectAlertFrom("cpp:proc('saveMidiFileFromEvents', 'G', 1, 'Mine.mid', 'Mine')",
                        "Save Midi file from events Failed");
        EXPECT_EQ(fFolders.read("user/Mine.mid"), before);
    }
}

TEST_F(GuiMidiFileProcs, TrigPresetNotesAndLength) {
    // Deltas 0, 960, 2880 in the file's own ticks: times 0, 960, 3840.
    writeApp("trig.mid", smf({{{0, 0x99, 50, 100}, {960, 0x99, 50, 99}, {2880, 0xB9, 4, 120}}}));
    // The target row has to exist beforehand: the proc raises an alert for a missing one, as the
    // failure cases at the end show.
    Model::findOrCreateString(fStore, "G_Trig", "");
    struct sCase {
        int normal, accent, accentVelocity;
        std::vector<int> notes;
    };
    // An event becomes an accent when its velocity reaches the accent velocity. With 100 as the
    // limit, the velocities 100, 99 and 120 give 40, 36 and 40; with a limit of 0 all three are
    // accents. An accent note of 0 turns accents off.
    const sCase cases[] = {
        {36, 0, 100, {36, 36, 36}},
        {36, 40, 100, {40, 36, 40}},  // the controller's value counts as a velocity
        {36, 40, 0, {40, 40, 40}},
        {200, 0, 100, {72, 72, 72}},  // a note past 127 keeps its low seven bits
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.normal * 1000 + c.accent);
        lua("cpp:proc('setTrigPresetMidi', 'trig.mid', 'app', false, 'G', 'Trig', " + std::to_string(c.normal) +
            ", " + std::to_string(c.accent) + ", " + std::to_string(c.accentVelocity) + ")");
        // Times stay in the file's ticks instead of being doubled as in a groove slot. At the
        // tempo of 60 checked below, 960 ticks at 1920 per quarter last half a second, just as
        // they do at 960 per quarter and 120.
        EXPECT_EQ(eventRow(fStore, "G_Trig"),
                  (std::vector<tEv>{{0, 0x99, c.notes[0], 100}, {960, 0x99, c.notes[1], 99},
                                    {3840, 0xB9, c.notes[2], 120}}));
        EXPECT_EQ(value("G_LengthPPQ"), 5760.0f);
        EXPECT_EQ(value("G_TempoBPM"), 60.0f);
    }
    struct sLength {
        std::string file;
        float length;
    };
    // The length is the first multiple of 1920 past the last event: 1919 still fits in 1920, while
    // an event at exactly 1920 needs 3840. The last file ends at tick 96 and so gets 1920.
    const sLength lengths[] = {
        {smf({{{0, 0x99, 50, 100}}}), 1920.0f},
        {smf({{{1919, 0x99, 50, 100}}}), 1920.0f},
        {smf({{{1920, 0x99, 50, 100}}}), 3840.0f},
        {zeroTempoAndDivision(), 1920.0f},
    };
    for (const sLength& l : lengths) {
        SCOPED_TRACE(l.length);
        writeApp("trig.mid", l.file);
        lua("cpp:proc('setTrigPresetMidi', 'trig.mid', 'app', false, 'G', 'Trig', 36, 0, 0)");
        EXPECT_EQ(value("G_LengthPPQ"), l.length);
    }
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();

    // No file: nothing changes.
    set("G_LengthPPQ", 7.0f);
    lua("cpp:proc('setTrigPresetMidi', 'none.mid', 'app', false, 'G', 'Trig', 36, 0, 0)");
    // The lengths written above are multiples of 1920, so a 7 still in place means the proc did
    // not touch the row.
    EXPECT_EQ(value("G_LengthPPQ"), 7.0f);
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, RecordedEventsFromMidiText) {
    // An event is already in the recorder, so the check below also shows that the new text
    // replaces the take instead of adding to it.
    fWindow->getRecorder().recordedEvents() = evs({{5, 0x90, 1, 1}});
    lua("cpp:proc('setRecordedMidiEventsFromMidiText', '" + hex(smf({{{0, 0x99, 36, 100}, {480, 0x99, 38, 100},
                                                                      {480, 0x89, 38, 0}}})) + "')");
    // Deltas 0, 480, 480 summed to times, again without scaling to the player's resolution.
    const std::vector<tEv> times = {{0, 0x99, 36, 100}, {480, 0x99, 38, 100}, {960, 0x89, 38, 0}};
    EXPECT_EQ(tups(fWindow->getRecorder().recordedEvents()), times);
    EXPECT_EQ(eventRow(fStore, "RecordedMidiEvents"), times);
    // Text that does not parse: an empty list and an empty row.
    for (const char* text : {"", "4D546864", "zz"}) {
        SCOPED_TRACE(text);
        lua(std::string("cpp:proc('setRecordedMidiEventsFromMidiText', '") + text + "')");
        EXPECT_TRUE(fWindow->getRecorder().recordedEvents().empty());
        EXPECT_EQ(fStore->getDataSize(Model::requireRow(fStore, "RecordedMidiEvents")), 0);
    }
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, MergingTheRecordedMidiOfSeveralInstances) {
    const std::string mine = hex(smf({{{0, 0x99, 36, 100}, {480, 0x99, 38, 100}}}));
    setText("RecordedMidiText", mine);
    // The result counts the instances, the caller included; with no other there is nothing to
    // merge and the text stays the same.
    EXPECT_EQ(lua("return cpp:proc('mergeMidiOfAllPlugInstances', 'RecordedMidiText')"), "1");
    EXPECT_EQ(text("RecordedMidiText"), mine);

    // Two more instances: one with a take (sharing an event with ours), one without.
    std::shared_ptr<Model::iStore> second = getPelmorGlobals()->createModel(1000);
    std::shared_ptr<Model::iStore> third = getPelmorGlobals()->createModel(1000);
    const std::string theirs = hex(smf({{{0, 0x99, 36, 100}, {960, 0x99, 42, 80}}}));
    Model::findOrCreateString(second, "RecordedMidiText", theirs);
    Model::findOrCreateString(third, "RecordedMidiText", "");
    // The instance with an empty take is counted as well, though it adds no events.
    EXPECT_EQ(lua("return cpp:proc('mergeMidiOfAllPlugInstances', 'RecordedMidiText')"), "3");
    cMidiFile merged;
    ASSERT_TRUE(guimidi::readHexMidi(text("RecordedMidiText"), merged));
    ASSERT_EQ(merged.fTracks.size(), 1u);
    // Our times 0 and 480 meet theirs at 0 and 960. The event both have at 0 appears once, and the
    // times 0, 480, 960 are written as deltas 0, 480, 480.
    EXPECT_EQ(tups(merged.fTracks[0].fEvents),
              (std::vector<tEv>{{0, 0x99, 36, 100}, {480, 0x99, 38, 100}, {480, 0x99, 42, 80}}));
    // Only the calling instance's row changes.
    std::string other;
    second->getString(second->find("RecordedMidiText"), other);
    EXPECT_EQ(other, theirs);
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

TEST_F(GuiMidiFileProcs, FailuresNameTheirCauseAndWriteNothing) {
    // The hex text and the length are valid, so a case that uses them fails for the reason its
    // alert names.
    setText("Hex", hex(smf({kGroove})));
    set("G_LengthPPQ", 3840.0f);
    struct sCase {
        const char* chunk;
        const char* alert;
    };
    // In the Lua table the second number of the signature is the divisor itself, so 3 is refused,
    // whereas in a player's row it would be an exponent and mean eighths. The last three cases
    // leave out arguments and are turned away by the parameter check.
    const sCase cases[] = {
        {"cpp:proc('setTextMidiFile', 'Nope', 'G')", "No such model param: Nope"},
        {"cpp:proc('saveMidiFileFromHex', 'Nope', 'fail.mid')", "No such model param: Nope"},
        {"cpp:proc('mergeMidiOfAllPlugInstances', 'Nope')", "No such model param: Nope"},
        {"cpp:proc('saveMidiFileFromEvents', 'Q', 1, 'fail.mid', 'n')", "No such model param: Q_LengthPPQ"},
        {"cpp:proc('saveMidiFileFromEvents', 'G', 5, 'fail.mid', 'n')", "No such model param: G_Events_5"},
        {"cpp:proc('setTextMidiFile', 'Hex', 'Q')", "MidiPlayerDataToModel: missing model parameter(s): Q"},
        {"cpp:proc('setTrigPresetMidi', 'Grooves/g.mid', 'app', false, 'G', 'Nope', 36, 40, 100)",
         "No such model param: G_Nope"},
        {"cpp:proc('saveMidiFile', 'user', 'fail.mid', {tempo = 120, deltaTicksPerQuarterNote = 960, "
         "timeSignature = {4, 3, 24, 8}, tracks = {}})",
         "Invalid Timesign Divisor"},
        {"cpp:proc('loadMidiFile')", "loadMidiFile() Bad parameters!"},
        {"cpp:proc('setTrigPresetMidi', 'Grooves/g.mid', 'app', false, 'G', 'Trig', 36, 40)",
         "setTrigPresetMidi() Bad parameters!"},
        {"cpp:proc('saveMidiFileFromEvents', 'G', 1, 'fail.mid')", "saveMidiFileFromEvents() Bad parameters!"},
    };
    for (const sCase& c : cases) {
        expectAlertFrom(c.chunk, c.alert);
        // The cases that would save share one file name, so this single check covers them after
        // each call.
        EXPECT_FALSE(fFolders.exists("user/fail.mid"));
    }
}

}  // namespace
