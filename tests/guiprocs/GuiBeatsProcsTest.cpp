// The groove-library procs from the window's script: lookups and lists, favourites, removals
// and the MidiDb.csv they write (byte for byte), grooves added from MIDI text and read back
// into players, the variants list, ids that name no groove, and the demo library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BeatsDatabase.h"
#include "MidiParserStreams.h"
#include "gui/GuiTestSupport.h"

namespace {

// Opened as binary so that line ends are compared as they are. A file that cannot be opened reads
// as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string fixture(const std::string& name) {
    return readFile(std::string(PELMOR_SOURCE_DIR) + "/tests/guiprocs/fixtures/" + name);
}

struct sHit {
    int32_t tick;  // absolute, 480 per quarter
    uint8_t note;
    uint8_t velocity;
};

// A one-track groove at 480 ticks per quarter.
cMidiFile groove(const std::vector<sHit>& hits, int32_t tempo = 500000, int32_t numerator = 4,
                 int32_t exponent = 2) {
    // Builds the track from absolute ticks, which must not fall from one hit to the next. Hits on
    // the same tick form a chord, the later ones with a delta of 0.
    cMidiFile file;
    file.fDivision = 480;
    file.fTempo = tempo;
    file.fTimeSign[0] = numerator;
    file.fTimeSign[1] = exponent;
    file.fTracks.emplace_back();
    int32_t last = 0;
    for (const sHit& h : hits) {
        file.fTracks[0].fEvents.push_back({h.tick - last, 0x99, h.note, h.velocity, 0});
        // The note-off follows at once, so the notes have no length and the next delta can be
        // counted from the hit's own tick.
        file.fTracks[0].fEvents.push_back({0, 0x89, h.note, 0, 0});
        last = h.tick;
    }
    return file;
}

std::string fileBytes(const cMidiFile& file) {
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, 0, nullptr);
    return std::string(bytes.begin(), bytes.end());
}

class GuiBeatsProcs : public guitest::WindowTest {
protected:
    // The database file has to be in place before parseBeatCsvs reads it. Tests that replace the
    // file later build a new window and parse again.
    void SetUp() override {
        WindowTest::SetUp();
        fFolders.write("app/MidiDb.csv", fixture("MidiDb.csv"));
        makeWindow("-- empty\n");
        lua("cpp:proc('parseBeatCsvs')");
    }
    // Asks the current window each time, so that after another makeWindow the tests look at the
    // new window's database.
    cBeatsDB& db() { return fWindow->getBeatsDB(); }
    // The player rows that setDbMidiFile writes.
    void makePlayer(const std::string& p) {
        // setDbMidiFile does not create these rows itself; without them it raises the
        // missing-parameter alert that IntoAPlayer checks for.
        Model::findOrCreateFloat(fStore, p + "_LengthPPQ", 0.0f);
        Model::findOrCreateFloat(fStore, p + "_TempoBPM", 0.0f);
        Model::findOrCreateString(fStore, p + "_TimeSign", "");
        Model::findOrCreateString(fStore, p + "_Events_1", "");
    }
    // A list table of the procs as "a|b|c".
    std::string list(const std::string& call) {
        // The procs return a table of rows, and only the first column of each is joined, in the
        // order the proc gave.
        return lua("local t, s = " + call + ", {} for i, v in ipairs(t) do s[i] = v[1] end return table.concat(s, '|')");
    }
    int32_t count() { return db().getRecordCount(); }
};

TEST_F(GuiBeatsProcs, ListsAndLookups) {
    // Ids are positions in the database: 0 to 3 are the demo library, 4 the user's groove and 5
    // the recording. The next record added gets id 6.
    ASSERT_EQ(count(), 6);
    EXPECT_EQ(list("cpp:proc('getBeatLibraries')"), "Demo Grooves");
    // Leaving the argument out gives the same list as 'app'; the user's own library and the
    // recording show up only under 'user'.
    EXPECT_EQ(list("cpp:proc('getBeatLibraries', 'app')"), "Demo Grooves");
    EXPECT_EQ(list("cpp:proc('getBeatLibraries', 'user')"), "My Grooves|Recording");
    // Sorted ignoring case; texts that differ only in case keep byte order.
    EXPECT_EQ(list("cpp:proc('getBeatsDBCategories')"), "Ballad|Funk|funk|Pop|Rock");
    EXPECT_EQ(list("cpp:proc('getBeatsDBTimeSigns')"), "4/4");
    EXPECT_EQ(lua("local t = cpp:proc('getMidiProductInfo', 'TqMPDemoBeats') return t.totBeats .. ' ' .. t.avaliableBeats"),
              "4 4");
    EXPECT_EQ(lua("local t = cpp:proc('getMidiProductInfo', 'None') return t.totBeats .. ' ' .. t.avaliableBeats"),
              "0 0");

    // File names: the highest id wins; group and variant: the lowest.
    db().addBeat(db().recordAt(1));
    // The copy of record 1 was appended as id 6, so two records now share file name, group and
    // variant, and the two lookups pick different ones.
    EXPECT_EQ(lua("return cpp:proc('getBeatIdFromFileName', 'Garage_Stomp_Verse.mid')"), "6");
    EXPECT_EQ(lua("return cpp:proc('getBeatIdFromGroupAndVariant', 'Garage Stomp', 'Verse')"), "1");
    // File names are compared with case. An unknown name gives nil, whereas the group and variant
    // lookup answers -1.
    EXPECT_EQ(lua("return tostring(cpp:proc('getBeatIdFromFileName', 'garage_stomp_verse.mid'))"), "nil");
    EXPECT_EQ(lua("return cpp:proc('getBeatIdFromGroupAndVariant', 'Garage Stomp', '')"), "-1");

    // The table holds the hi-hat and snare types as text and leaves out FileName, which is why the
    // last value is nil; getBeatFileName supplies that.
    EXPECT_EQ(lua("local b = cpp:proc('getBeatFromDB', 2) return table.concat({b.Group, b.Variant, b.Library, "
                  "b.ProductId, b.Category, b.TimeSign, b.Tempo, tostring(b.IsBeat), tostring(b.IsFill), "
                  "b.HH_Type, b.SN_Type, tostring(b.IsFavorite), tostring(b.FileName)}, ',')"),
              "Slow Burn,Intro,Demo Grooves,TqMPDemoBeats,Ballad,4/4,72,true,false,HH,SideStick,false,nil");
    EXPECT_EQ(lua("return cpp:proc('getBeatFileName', 4)"), "My Funk_V_B.mid");
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiBeatsProcs, FavouriteRemoveAndDump) {
    // Given this variant name, the call marks both Garage Stomp records, Intro and Verse. A real
    // variant name changes only its own record, and a number as first argument is taken as an id.
    lua("cpp:proc('setBeatIsFavorite', 'Garage Stomp', '- Main Variation -', true)");
    EXPECT_TRUE(db().recordAt(0).IsFavorite && db().recordAt(1).IsFavorite);
    lua("cpp:proc('setBeatIsFavorite', 'Garage Stomp', 'Intro', false) cpp:proc('setBeatIsFavorite', 2, true)");
    EXPECT_FALSE(db().recordAt(0).IsFavorite);
    EXPECT_TRUE(db().recordAt(1).IsFavorite && db().recordAt(2).IsFavorite);

    // A removal moves the later ids down, in the query result too.
    db().fResult = {5, 1, 3};
    // One flag per record, which has to agree with the ids in fResult: here 1, 3 and 5 are set.
    db().fInResult = {0, 1, 0, 1, 0, 1};
    lua("cpp:proc('removeBeatFromDB', 0)");
    ASSERT_EQ(count(), 5);
    EXPECT_EQ(db().recordAt(0).FileName, "Garage_Stomp_Verse.mid");
    // Each id above the removed 0 drops by one and the order of the result stays: 5, 1, 3 becomes
    // 4, 0, 2. The flags shift along with them.
    EXPECT_EQ(db().fResult, (std::vector<int32_t>{4, 0, 2}));
    EXPECT_TRUE(db().isInResult(0) && db().isInResult(4) && !db().isInResult(1));
    // With the Intro removed, the Verse has moved to id 0 and is the variant found for its group,
    // so the group lookup has followed the removal.
    EXPECT_EQ(lua("return cpp:proc('getBeatMainVariant', 0)"), "0");

    // The dump holds everything but the recording, in the database's order; favourites are
    // no column of the file.
    lua("cpp:proc('dumpMidiDbtoFile', 'user', 'Dumped/MidiDb.csv')");
    EXPECT_EQ(fFolders.read("user/Dumped/MidiDb.csv"), fixture("MidiDb-dumped.csv"));

    lua("cpp:proc('removeBeatsWithLibraryFromDB', 'Demo Grooves')");
    // Five records less the three demo grooves still left make two. The lookup of Take 1 below
    // must give its new id, 1, not the old 5.
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(db().recordAt(0).Library, "My Grooves");
    EXPECT_EQ(lua("return cpp:proc('getBeatIdFromGroupAndVariant', 'Take 1', '')"), "1");
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiBeatsProcs, GrooveFromMidiTextAndBack) {
    // Rides (60-63) outnumber both hi-hat kinds, and no snare note: ride and side stick.
    const cMidiFile ride = groove({{0, 36, 100}, {0, 60, 90}, {480, 61, 80}, {960, 60, 90}, {960, 36, 100},
                                   {1440, 60, 80}, {1440, 50, 70}});
    Model::findOrCreateString(fStore, "PresetMidi", beatMidiToHex(ride));
    // 8521760 is 0x820820, with bits 23, 17, 11 and 5 set: one for each of the four ride strokes,
    // a quarter apart. 8390656 is 0x800800, bits 23 and 11, for the kicks at ticks 0 and 960. The
    // snare pattern is 0 as there is no snare stroke.
    EXPECT_EQ(lua("local s, c, i, hh, sn, hv, sv, kv = cpp:proc('analyzeTextMidi', cpp:get('PresetMidi')) "
                  "return table.concat({hh, sn, hv, sv, kv}, ',')"),
              "Ride,SideStick,8521760,0,8390656");
    // An empty text and one that is no MIDI give the same fixed set of defaults, so the script
    // gets eight usable values in either case.
    EXPECT_EQ(lua("return table.concat({cpp:proc('analyzeTextMidi', '')}, ',')"), "0.5,1,0.5,HH,Snare,1536,1536,1536");
    EXPECT_EQ(lua("return table.concat({cpp:proc('analyzeTextMidi', 'not midi')}, ',')"),
              "0.5,1,0.5,HH,Snare,1536,1536,1536");

    // Added with the analysis; found again by the preset's MIDI text.
    EXPECT_EQ(lua("local hex = cpp:get('PresetMidi') "
                  "local s, c, i, hh, sn, hv, sv, kv = cpp:proc('analyzeTextMidi', hex) "
                  "return cpp:proc('addBeatToDB', hex, 'Ride.mid', 'Ride Groove', '', 'Mine', '', 'Jazz', '4/4', 120, "
                  "true, false, s, c, i, hh, sn, hv, sv, kv, true)"),
              "6");
    const cBeatRecord& added = db().recordAt(6);
    // The script passes the types as text and the record stores numbers: Ride becomes 2 and
    // SideStick 1.
    EXPECT_EQ(added.HH_Type, 2);
    EXPECT_EQ(added.SN_Type, 1);
    EXPECT_TRUE(added.IsFavorite);
    EXPECT_FALSE(added.IsMainVariant);
    EXPECT_EQ(added.MidiMD5.size(), 32u);
    // The groove is found by its content: the hash of the hex text in the row equals the record's
    // MidiMD5.
    EXPECT_EQ(lua("return cpp:proc('getPresetMidiBeatId', 'PresetMidi')"), "6");
    EXPECT_EQ(lua("return cpp:proc('getHash', cpp:get('PresetMidi'))"), added.MidiMD5);
    // Written back from memory: the same events.
    EXPECT_EQ(lua("return cpp:proc('loadDbMidiToHex', 6)"), beatMidiToHex(ride));

    // Nothing is added for an empty text; a text that is no MIDI still adds a record.
    EXPECT_EQ(lua("return select('#', cpp:proc('addBeatToDB', ''))"), "0");
    EXPECT_EQ(lua("return cpp:proc('addBeatToDB', 'zz', 'Bad.mid', 'Bad', '', '', '', '', '', 0/0, false, false, "
                  "0, 0, 0, 'odd', 'odd', 0, 0, 0, false)"),
              "7");
    // A type name that is not known is stored as -1.
    EXPECT_EQ(db().recordAt(7).HH_Type, -1);
    EXPECT_EQ(db().recordAt(7).Tempo, 0.0f);  // not finite: it would be written to MidiDb.csv
    // The record made from the unreadable text does not get in the way of the lookup, which still
    // finds the ride groove.
    EXPECT_EQ(lua("return cpp:proc('getPresetMidiBeatId', 'PresetMidi')"), "6");
    Model::findOrCreateString(fStore, "OtherMidi", "00");
    // A text whose hash belongs to no record gives -1.
    EXPECT_EQ(lua("return cpp:proc('getPresetMidiBeatId', 'OtherMidi')"), "-1");
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiBeatsProcs, IntoAPlayer) {
    makePlayer("Player");
    // The library holds ids 0 to 5, so these two empty records become 6 and 7 and are given their
    // MIDI directly.
    db().addBeat(cBeatRecord());
    db().recordAt(6).MidiFile = groove({{0, 36, 100}, {720, 38, 90}}, 0, 6, 3);
    db().addBeat(cBeatRecord());
    db().recordAt(7).MidiFile = groove({{0, 36, 100}}, 600000);
    // A tempo of 0 must not lead to a division by zero. The result is 60000000, the BPM that one
    // microsecond per quarter would give.
    EXPECT_EQ(lua("local ts, bpm = cpp:proc('setDbMidiFile', 6, 'Player') return ts .. ' ' .. bpm"), "6/8 60000000");
    char signature[16] = {};
    // The size is asserted before the copy, because getData fills a buffer of exactly 16 bytes.
    ASSERT_EQ(fStore->getDataSize(Model::requireRow(fStore, "Player_TimeSign")), 16);
    fStore->getData(Model::requireRow(fStore, "Player_TimeSign"), signature, 16);
    EXPECT_EQ(signature[0], 6);
    // The row keeps the denominator as its exponent, so 6/8 is stored as 6 and 3, while the proc
    // returns the readable "6/8".
    EXPECT_EQ(signature[4], 3);
    // 60000000 / 600000 is 100 BPM, and 4 with the exponent 2 is 4/4.
    EXPECT_EQ(lua("local ts, bpm = cpp:proc('setDbMidiFile', 7, 'Player', 1) return ts .. ' ' .. bpm"), "4/4 100");
    EXPECT_EQ(value("Player_TempoBPM"), 100.0f);
    EXPECT_EQ(fStore->getDataSize(Model::requireRow(fStore, "Player_Events_1")), 16);  // note-on and note-off
    EXPECT_TRUE(fAlerts.texts.empty());

    // A player without its rows is the loader's error.
    lua("cpp:proc('setDbMidiFile', 7, 'Nobody')");
    EXPECT_TRUE(fAlerts.any("MidiPlayerDataToModel: missing model parameter(s): Nobody"));
}

TEST_F(GuiBeatsProcs, IdsThatNameNoGroove) {
    makePlayer("Player");
    const std::string before = readFile(fFolders.folder("app") + "MidiDb.csv");
    // One below the first id, one past the last, a number far too large for an integer, and a NaN,
    // since NaN minus anything stays NaN.
    for (const char* id : {"-1", "6", "1e300", "0/0 - 1e12"}) {
        SCOPED_TRACE(id);
        const std::string n = id;
        EXPECT_EQ(lua("return cpp:proc('getBeatFileName', " + n + ")"), "");
        // select('#') counts the returned values, so 0 means that nothing came back at all, not
        // even nil.
        EXPECT_EQ(lua("return select('#', cpp:proc('getBeatFromDB', " + n + "))"), "0");
        EXPECT_EQ(lua("return select('#', cpp:proc('loadDbMidiToHex', " + n + "))"), "0");
        EXPECT_EQ(lua("return select('#', cpp:proc('setDbMidiFile', " + n + ", 'Player'))"), "0");
        lua("cpp:proc('removeBeatFromDB', " + n + ") cpp:proc('setBeatIsFavorite', " + n + ", true)");
        EXPECT_EQ(count(), 6);
        EXPECT_TRUE(fAlerts.texts.empty());
    }
    // The row still has the value makePlayer gave it, so the rejected ids wrote nothing into the
    // player.
    EXPECT_EQ(value("Player_LengthPPQ"), 0.0f);
    for (int i = 0; i < 6; ++i)
        EXPECT_FALSE(db().recordAt(i).IsFavorite);
    EXPECT_EQ(lua("return select('#', cpp:proc('loadDbMidiToHex'))"), "0");

    // Where the script leaves out what the proc needs, or names no groove for a list, the
    // dispatcher reports it.
    lua("cpp:proc('getBeatVariants', 'B_', 6)");
    // An unknown id is silent in the procs above but raises an alert here, so callers of
    // getBeatVariants must pass an existing one.
    EXPECT_TRUE(fAlerts.any("getBeatVariants() no beat with id 6"));
    lua("cpp:proc('getBeatIdFromGroupAndVariant', 'Garage Stomp')");
    EXPECT_TRUE(fAlerts.any("getBeatIdFromGroupAndVariant() Bad parameters!"));
    lua("cpp:proc('getPresetMidiBeatId', 'NoSuchRow')");
    EXPECT_TRUE(fAlerts.any("No such model param: NoSuchRow"));
}

TEST_F(GuiBeatsProcs, RefreshFromTheUsersMidiFolder) {
    fFolders.addDomain("extmidi");
    fFolders.write("extmidi/TqMP01_Rock/Fill 1_F_.mid", fileBytes(groove({{0, 36, 100}, {480, 38, 90}})));
    // 600000 microseconds per quarter are 100 BPM, the tempo checked on record 5 after the
    // refresh.
    fFolders.write("extmidi/My Grooves/Funk_V_B.mid", fileBytes(groove({{0, 36, 100}, {240, 42, 70}}, 600000)));
    fFolders.write("extmidi/Notes.mid", "no MIDI here");
    makeWindow("-- empty\n");
    lua("cpp:proc('parseBeatCsvs')");
    lua("cpp:proc('refreshBeatsCsv', 'MidiDb.csv', 'extmidi', '')");
    EXPECT_TRUE(fAlerts.texts.empty());
    // The user's own groove of the old database is gone; products and the recording stay, and
    // the scan's grooves come last.
    std::vector<std::string> names;
    for (const cBeatRecord& r : db().fRecords)
        names.push_back(r.Library + "/" + r.FileName);
    // Four demo grooves and the recording keep their order, then come the two scanned files.
    // Notes.mid is no MIDI and adds no record.
    EXPECT_EQ(names, (std::vector<std::string>{"Demo Grooves/Garage_Stomp_Intro.mid", "Demo Grooves/Garage_Stomp_Verse.mid",
                                               "Demo Grooves/Slow_Burn_Intro.mid", "Demo Grooves/Neon_Avenue_Intro.mid",
                                               "Recording/Take 1.mid", "My Grooves/Funk_V_B.mid", "Rock/Fill 1_F_.mid"}));
    const cBeatRecord& fill = db().recordAt(6);
    EXPECT_EQ(fill.ProductId, "TqMP01");
    EXPECT_EQ(fill.Group, "Fill 1");
    EXPECT_TRUE(fill.IsFill && !fill.IsBeat);
    EXPECT_EQ(db().recordAt(5).Tempo, 100.0f);
    // The new records must be found by group and variant too, so the lookup has to be up to date
    // after the refresh.
    EXPECT_EQ(lua("return cpp:proc('getBeatIdFromGroupAndVariant', 'Funk', 'B')"), "5");
    // The file holds what the scan found, and reads back as the same grooves.
    EXPECT_EQ(fFolders.read("user/MidiDb.csv"), fixture("MidiDb-refreshed.csv"));
    cBeatsDB back;
    back.parseBeatCsvText(fFolders.read("user/MidiDb.csv"), "MidiDb.csv");
    // Two records and not seven: the written file holds only the scanned grooves, without the demo
    // library and the recording.
    ASSERT_EQ(back.getRecordCount(), 2);
    EXPECT_EQ(back.recordAt(1).MidiMD5, fill.MidiMD5);
    EXPECT_EQ(beatMidiToHex(back.recordAt(1).MidiFile), beatMidiToHex(fill.MidiFile));

    // Refreshed again, and after a restart that loads the written file: each groove once.
    lua("cpp:proc('refreshBeatsCsv', 'MidiDb.csv', 'extmidi', '')");
    // Again 4 + 1 + 2. The grooves of the earlier refresh are replaced, not added to.
    EXPECT_EQ(count(), 7);
    // The new window stands for a restart: its database is filled from the files alone, including
    // the MidiDb.csv written above.
    makeWindow("-- empty\n");
    lua("cpp:proc('parseBeatCsvs') cpp:proc('refreshBeatsCsv', 'MidiDb.csv', 'extmidi', '')");
    EXPECT_EQ(count(), 7);
    EXPECT_EQ(fFolders.read("user/MidiDb.csv"), fixture("MidiDb-refreshed.csv"));
}

TEST_F(GuiBeatsProcs, VariantsList) {
    db().fRecords.clear();
    // The records were cleared directly, past the procs, so the group index must be rebuilt or it
    // would still refer to grooves that are gone.
    db().rebuildGroupIndex();
    auto add = [this](const std::string& group, const std::string& variant, float tempo) {
        cBeatRecord r;
        r.Group = group;
        r.Variant = variant;
        r.Tempo = tempo;
        return db().addBeat(r);
    };
    add("Rock 2", "Fill A", 120.5f);   // 0
    add("Other", "", 90.0f);           // 1
    add("Rock 2", "", 120.0f);         // 2
    add("Rock 2", "9 Beat", 99.9f);    // 3
    add("Say \"hi\"]]", "x\\", 80.0f);  // 4
    // Sets a query result by hand: ids 2, 3 and 4 are in it, 0 and 1 are not, and those two get
    // "isExcluded" in the lists below.
    db().fResult = {2, 3, 4};
    db().fInResult = {0, 0, 1, 1, 1};

    lua("cpp:proc('getBeatVariants', 'B_', 0)");
    // The record with an empty variant comes first under its display name, then the others by
    // name, not by id. Tempos are cut and not rounded: 99.9 shows as 99 and 120.5 as 120.
    EXPECT_EQ(text("B_ListVariants_Entries"),
              "{\n"
              "{ \"2\", \"- Main Variation -\", \"120\", \"Rock 2\" },\n"
              "{ \"3\", \"9 Beat\", \"99\", \"Rock 2\" },\n"
              "{ \"0\", \"Fill A\", \"120\", \"Rock 2\", \"isExcluded\" },\n"
              "}");
    // Names from files cannot break out of their strings when the script reads the list.
    lua("cpp:proc('getBeatVariants', 'B_', 4)");
    EXPECT_EQ(text("B_ListVariants_Entries"), "{\n{ \"4\", \"x\\\\\", \"80\", \"Say \\\"hi\\\"]]\" },\n}");
    // Reads the list back as the script would. Group and variant must return exactly as stored,
    // with quotes, brackets and the trailing backslash.
    EXPECT_EQ(lua("local t = loadstring('return ' .. cpp:get('B_ListVariants_Entries'))() return t[1][4] .. t[1][2]"),
              "Say \"hi\"]]x\\");
    lua("cpp:proc('getBeatVariants', 'B_', 1)");
    EXPECT_EQ(text("B_ListVariants_Entries"), "{\n{ \"1\", \"- Main Variation -\", \"90\", \"Other\", \"isExcluded\" },\n}");
}

TEST_F(GuiBeatsProcs, DemoLibraryIsBrowsable) {
    // Takes the demo library from the content folder in place of the small fixture, so this test
    // depends on the real data.
    fFolders.write("app/MidiDb.csv", readFile(std::string(PELMOR_SOURCE_DIR) + "/content/demo/beats/MidiDb.csv"));
    makeWindow("-- empty\n");
    makePlayer("Player");
    // The library filter is set to the product id, not to the name Demo Grooves that
    // getBeatLibraries lists. Only the entry count after the second query is checked.
    EXPECT_EQ(lua("cpp:proc('parseBeatCsvs') "
                  "cpp:proc('doBeatsDBQuery', 'Beats_') "
                  "cpp:set('Beats_Wanted_Library', 'TqMPDemoBeats') cpp:set('Beats_Wanted_Category', 'All') "
                  "cpp:set('Beats_Wanted_TimeSign', 'All') cpp:set('Beats_Wanted_Beats', 1) "
                  "cpp:set('Beats_Wanted_NearHostTempo', 0) "
                  "cpp:proc('doBeatsDBQuery', 'Beats_') "
                  "return cpp:get('Beats_List_EntryCount') > 0"),
              "true");
    EXPECT_EQ(list("cpp:proc('getBeatLibraries')"), "Demo Grooves");
    // One id goes through the whole chain: found by group and variant, used to list its variants,
    // loaded into the player and read back for its category.
    EXPECT_EQ(lua("local id = cpp:proc('getBeatIdFromGroupAndVariant', 'Pocket Funk', 'Verse') "
                  "cpp:proc('getBeatVariants', 'Beats_', id) "
                  "local variants = loadstring('return ' .. cpp:get('Beats_ListVariants_Entries'))() "
                  "local ts, bpm = cpp:proc('setDbMidiFile', id, 'Player') "
                  "return #variants .. ' ' .. ts .. ' ' .. cpp:proc('getBeatFromDB', id).Category"),
              "6 4/4 Funk");
    EXPECT_GT(value("Player_LengthPPQ"), 0.0f);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiBeatsProcs, DamagedCsvFiles) {
    // Keeps everything before the first data row, which starts with "Garage, so that each case can
    // bring its own rows under a proper header.
    const std::string header = fixture("MidiDb.csv").substr(0, fixture("MidiDb.csv").find("\"Garage"));
    const std::string good = "\"Good.mid\",\"Good\",\"\",\"false\",\"Lib\",\"P\",\"Rock\",\"4/4\",120,\"true\","
                             "\"false\",0.5,0,0.5,0,0,0,0,0,\"false\",00,\n";
    // The damaged row comes after the good one in the first case and before it in the next two, so
    // the parser must neither lose earlier rows nor stop at a bad one. The huge cell has 1048576
    // characters.
    const struct {
        const char* what;
        std::string rows;
    } cases[] = {
        {"broken quoting", good + "\"Open.mid,\"Open\",\"\n"},
        {"huge cell", "\"" + std::string(1 << 20, 'x') + "\",\"Huge\"\n" + good},
        {"missing columns", "\"Short.mid\",\"Short\"\n" + good},
        {"no header", good},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fFolders.write("app/MidiDb.csv", std::string(c.what) == "no header" ? c.rows : header + c.rows);
        makeWindow("-- empty\n");
        lua("cpp:proc('parseBeatCsvs')");
        // Good.mid has to be found whatever stands beside it, except without a header, where the
        // row is not taken as a groove.
        EXPECT_EQ(lua("return tostring(cpp:proc('getBeatIdFromFileName', 'Good.mid') ~= nil)"),
                  std::string(c.what) == "no header" ? "false" : "true");
        // No valid time signature contains an x, so finding one would mean that the huge cell had
        // spilled into another column.
        EXPECT_EQ(list("cpp:proc('getBeatsDBTimeSigns')").find("x"), std::string::npos);
    }
}

}  // namespace
