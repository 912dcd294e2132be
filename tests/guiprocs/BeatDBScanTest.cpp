// Rebuilding the groove library from a MIDI folder: what a record takes from its path, name and
// MIDI, duplicates, pack key maps (read as data, never run), files that are no MIDI, and the
// flat scan.
#include <gtest/gtest.h>

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BeatDBScan.h"
#include "GrooveAnalysis.h"
#include "gui/GuiTestSupport.h"

namespace {

using PlugWrap::cMidiEvent;

// Entry 0 is never selected; entry 1 the kick 36, entry 2 the snare 38.
const char* const kKit =
    "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\r\n-,-,-,-\r\n"
    "none,0,KPS_None,0\r\nkick,36,KPS_Kick,0\r\nsnare,38,KPS_Snare,0\r\n";

// Note on and off pairs at the given ticks (960 per quarter), 240 ticks long, channel 1.
std::vector<cMidiEvent> notes(const std::vector<std::pair<int32_t, uint8_t>>& hits)
{
    // Turns absolute ticks into the delta times of a MIDI track. Hits must come in rising order,
    // at least 240 ticks apart, or a delta would go negative. Hits at 0 and 480 give the deltas 0,
    // 240, 240, 240.
    std::vector<cMidiEvent> out;
    int32_t at = 0;
    for (const auto& h : hits) {
        out.push_back({h.first - at, 0x90, h.second, 100, 0});
        out.push_back({240, 0x80, h.second, 0, 0});
        at = h.first + 240;
    }
    return out;
}

// Tempo is in microseconds per quarter, so 500000 is 120 BPM. The denominator is given as a power
// of two: 2 means 4 and 3 means 8.
cMidiFile midiOf(const std::vector<cMidiEvent>& events, int32_t tempo = 500000, int32_t numerator = 4,
                 int32_t denominatorPower = 2)
{
    cMidiFile file;
    file.fTempo = tempo;
    file.fTimeSign[0] = numerator;
    file.fTimeSign[1] = denominatorPower;
    file.fTracks.resize(1);
    file.fTracks[0].fEvents = events;
    return file;
}

// Serialises through the in-memory sink, so the scan reads a complete MIDI file from disk and
// parses it like a user's.
std::string bytesOf(const cMidiFile& file)
{
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, 0, nullptr);
    return std::string(bytes.begin(), bytes.end());
}

// Notes 40 and 50 have no row of their own in kKit. A key map can therefore turn one into a kit
// note and drop the other, while 36 and 38 are kit notes already.
const std::vector<cMidiEvent> kFourNoteGroove = notes({{0, 36}, {480, 40}, {960, 38}, {1440, 50}});

// The notes a record's groove plays: (note, status) of its note events in order.
std::vector<std::pair<int, int>> playedNotes(const cBeatRecord& r)
{
    // Times and velocities are left out, so two grooves compare equal here even if only those
    // differ. A file without tracks makes at(0) throw, which fails the test.
    std::vector<std::pair<int, int>> out;
    for (const cMidiEvent& e : r.MidiFile.fTracks.at(0).fEvents)
        out.emplace_back(e.data1, e.status);
    return out;
}

// Writes files below a test domain and scans them into a new database, so each test sees just the
// records of its own folder.
class BeatDBScan : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        fFolders.addDomain("extmidi");
    }
    void put(const std::string& path, const std::string& bytes, const std::string& domain = "extmidi") {
        fFolders.write(domain + "/" + path, bytes);
    }
    cBeatsDB scan(const std::string& domain = "extmidi", bool flat = false) {
        // Built on the first scan only; a test that scans twice keeps its window and the state set
        // up in between.
        if (!fWindow)
            makeWindow("-- empty\n");
        cBeatsDB db;
        buildBeatDB(fStore, kKit, db, domain, flat);
        return db;
    }
    // Looks for file name and library together, since the same file name may exist in two packs.
    // The pointer leads into db, so db must outlive it.
    static const cBeatRecord* byName(const cBeatsDB& db, const std::string& fileName, const std::string& library) {
        for (const cBeatRecord& r : db.fRecords)
            if (r.FileName == fileName && r.Library == library)
                return &r;
        return nullptr;
    }
};

TEST_F(BeatDBScan, PathAndNameGiveProductPackAndFamily) {
    struct sCase {
        const char* path;
        const char* fileName;
        const char* library;
        const char* productId;
        const char* group;
        const char* variant;
        const char* category;
        bool mainVariant;
        bool fill;
    };
    // A first folder with TqMP in it splits at its first underscore into product and library:
    // X_TqMP2_Y gives X and TqMP2_Y, and TqMP3 alone gives a product and no library. Other folders
    // are the library as a whole, and deeper folders such as Deep do not count. In the name, _V_
    // starts the variant, _C_ the category, _F_ marks a fill and _G_ the main variant, with blanks
    // trimmed from the parts.
    const sCase cases[] = {
        {"TqMP01_Rock/Fill 1_F_.mid", "Fill 1_F_.mid", "Rock", "TqMP01", "Fill 1", "", "", false, true},
        {"My Grooves/Funk_V_B.mid", "Funk_V_B.mid", "My Grooves", "", "Funk", "B", "", false, false},
        {"Loose.mid", "Loose.mid", "", "", "Loose", "", "", false, false},
        {"X_TqMP2_Y/Beat.mid", "Beat.mid", "TqMP2_Y", "X", "Beat", "", "", false, false},
        {"TqMP3/Plain.mid", "Plain.mid", "", "TqMP3", "Plain", "", "", false, false},
        {"Pack/ Rock Groove _V_ Verse 2 _C_ Rock_G_.mid", " Rock Groove _V_ Verse 2 _C_ Rock_G_.mid", "Pack", "",
         "Rock Groove", "Verse 2", "Rock", true, false},
        {"Pack/Deep/Inner_C_Latin_F_.mid.bak.mid", "Inner_C_Latin_F_.mid.bak.mid", "Pack", "", "Inner", "", "Latin",
         false, true},
    };
    // 60000000 / 400000 is 150 BPM, and 6 with the power 3 is 6/8, which differ from the defaults
    // of midiOf and so must come from the file.
    const std::string groove = bytesOf(midiOf(kFourNoteGroove, 400000, 6, 3));
    for (const sCase& c : cases)
        put(c.path, groove);
    const cBeatsDB db = scan();
    // One groove serves all cases, yet no record is lost as a duplicate, because the file names
    // differ.
    ASSERT_EQ(db.getRecordCount(), static_cast<int32_t>(std::size(cases)));
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        const cBeatRecord* r = byName(db, c.fileName, c.library);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ProductId, c.productId);
        EXPECT_EQ(r->Group, c.group);
        EXPECT_EQ(r->Variant, c.variant);
        EXPECT_EQ(r->Category, c.category);
        EXPECT_EQ(r->IsMainVariant, c.mainVariant);
        EXPECT_EQ(r->IsFill, c.fill);
        // Beat and fill are opposites: a record without the fill mark counts as a beat.
        EXPECT_EQ(r->IsBeat, !c.fill);
        EXPECT_EQ(r->TimeSign, "6/8");
        EXPECT_FLOAT_EQ(r->Tempo, 150.0f);
        EXPECT_FALSE(r->IsFavorite);
        EXPECT_EQ(playedNotes(*r), playedNotes(db.fRecords[0]));  // no key map anywhere
    }
}

TEST_F(BeatDBScan, FeelAndFingerprintOfTheMidi) {
    // Ride strokes make a ride groove, whose hi-hat pattern is the ride row's.
    const cMidiFile file = midiOf(notes({{0, 36}, {480, 60}, {960, 38}, {1440, 60}, {1680, 61}}));
    const std::string bytes = bytesOf(file);
    put("Pack/Ride.mid", bytes);
    const cBeatsDB db = scan();
    ASSERT_EQ(db.getRecordCount(), 1);
    const cBeatRecord& r = db.recordAt(0);

    cGrooveAnalysis a;
    // The expected columns come from running the analysis on the same notes with the same
    // arguments, so this test checks that the scan passes the results on, not the analysis itself.
    analyseBeatGroove(a, file, 16, 2);
    ASSERT_EQ(a.fHiHatType, kGrooveRide);
    EXPECT_EQ(r.HH_Type, kGrooveRide);
    EXPECT_EQ(r.SN_Type, a.fSnareType);
    EXPECT_EQ(r.Swing, a.fSwing);
    EXPECT_EQ(r.Complexity, a.fOffBeatRatio);
    EXPECT_EQ(r.Intensity, a.fIntensity);
    // The grid rows used here are 1 for the ride, 4 for the snare and 5 for the kick. For a ride
    // groove the hi-hat column is filled from row 1.
    EXPECT_EQ(r.HH_Vel, gridHitsToPattern(a.fGrid[1]));
    // Without this, an empty grid on both sides would satisfy the comparison above.
    EXPECT_NE(r.HH_Vel, 0);
    EXPECT_EQ(r.SN_Vel, gridHitsToPattern(a.fGrid[4]));
    EXPECT_EQ(r.KK_Vel, gridHitsToPattern(a.fGrid[5]));
    EXPECT_EQ(r.TimeSign, "4/4");
    EXPECT_FLOAT_EQ(r.Tempo, 120.0f);

    // The MD5 of the file's bytes as upper-case hex text.
    std::string hex;
    // The bytes are taken as unsigned, since a signed char such as 0x90 would be negative and
    // index before the digits. Each byte gives two characters, the high half first: 0x4D becomes
    // "4D".
    for (unsigned char b : bytes) {
        static const char* const kDigits = "0123456789ABCDEF";
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    // The digest is taken over the hex text, not over the raw bytes. The text hashed is upper case
    // while the digest itself is written in lower case.
    EXPECT_EQ(r.MidiMD5, juce::MD5(hex.data(), hex.size()).toHexString().toStdString());
    EXPECT_EQ(r.MidiMD5.size(), 32u);
    EXPECT_EQ(r.MidiMD5.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(BeatDBScan, DuplicatesAreTheSameGrooveUnderTheSameName) {
    const std::string groove = bytesOf(midiOf(kFourNoteGroove));
    put("A/Same.mid", groove);
    put("B/Same.mid", groove);
    put("A/Other.mid", groove);
    // Same name but different notes: both files must stay. The two Same.mid files agree in name
    // and bytes and leave one record although their folders differ, and Other.mid has the same
    // bytes under another name.
    put("B/Changed.mid", bytesOf(midiOf(notes({{0, 36}}))));
    put("C/Changed.mid", bytesOf(midiOf(notes({{0, 38}}))));
    const cBeatsDB db = scan();
    // A multiset, because a plain set would hide whether Changed.mid was kept once or twice. Five
    // files give four records.
    std::multiset<std::string> names;
    for (const cBeatRecord& r : db.fRecords)
        names.insert(r.FileName);
    EXPECT_EQ(names, (std::multiset<std::string>{"Same.mid", "Other.mid", "Changed.mid", "Changed.mid"}));
}

TEST_F(BeatDBScan, PackKeyMapRemapsTheNotes) {
    // 36 stays the kick, 40 becomes the snare, 50 has no entry and is dropped; 242 and 244 are
    // no key-map notes, so the filter keeps processing.
    put("TqMP07_Kit/TqMP07_Kit.Tq2Map",
        "return { [\"MAP_KeyMap_040\"] = 2, MAP_KeyMap_036 = 1.0, MAP_KeyMap_038 = 2, MAP_KeyMap_242 = 1,"
        " MAP_KeyMap_244 = 0, Name = 'Kit' }");
    const cMidiFile groove = midiOf(kFourNoteGroove);
    // The key map lies in the pack's top folder and is named like it, but it also applies to
    // grooves in subfolders.
    put("TqMP07_Kit/Sub/Groove.mid", bytesOf(groove));
    put("TqMP07_Kit/Second.mid", bytesOf(groove));
    put("Elsewhere/Groove.mid", bytesOf(groove));
    const cBeatsDB db = scan();
    ASSERT_EQ(db.getRecordCount(), 3);

    // 36 goes to entry 1 and stays 36, 40 and 38 both go to entry 2 and become 38, and the pair of
    // 50 is gone. The status changes from 0x90 to 0x9F, that is from channel 1 to 16.
    const std::vector<std::pair<int, int>> mapped = {{36, 0x9F}, {36, 0x8F}, {38, 0x9F},
                                                     {38, 0x8F}, {38, 0x9F}, {38, 0x8F}};
    for (const char* name : {"Groove.mid", "Second.mid"}) {
        SCOPED_TRACE(name);
        const cBeatRecord* r = byName(db, name, "Kit");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(playedNotes(*r), mapped);
        // Times stay where they were and the track keeps its end.
        const std::vector<cMidiEvent>& e = r->MidiFile.fTracks[0].fEvents;
        const std::vector<int32_t> deltas = {0, 240, 240, 240, 240, 240};
        for (size_t i = 0; i < e.size() && i < deltas.size(); ++i)
            EXPECT_EQ(e[i].time, deltas[i]) << i;
        // The dropped note 50 began 240 ticks after the last kept event and lasted 240. Those 480
        // ticks go into the padding, so the track still ends at tick 1680.
        EXPECT_EQ(r->MidiFile.fTracks[0].fEndPadding, 480);
    }
    // Outside the pack nothing changes.
    const cBeatRecord* plain = byName(db, "Groove.mid", "Elsewhere");
    // Index 2 is the note-on of the second hit, after the on and off of 36; it is still 40 on
    // channel 1.
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->MidiFile.fTracks[0].fEvents.size(), groove.fTracks[0].fEvents.size());
    EXPECT_EQ(playedNotes(*plain)[2], (std::pair<int, int>(40, 0x90)));
}

// A pack groove's feel columns describe the MIDI the record stores, after its key map: here
// the pack's hi-hat note 50 becomes the snare.
TEST_F(BeatDBScan, PackFeelColumnsDescribeTheRemappedMidi) {
    put("TqMP07_Kit/TqMP07_Kit.Tq2Map", "return { MAP_KeyMap_036 = 1, MAP_KeyMap_050 = 2 }");
    put("TqMP07_Kit/Hats.mid", bytesOf(midiOf(notes({{0, 36}, {480, 50}, {960, 36}, {1440, 50}, {1680, 50}}))));
    const cBeatsDB db = scan();
    const cBeatRecord* r = byName(db, "Hats.mid", "Kit");
    ASSERT_NE(r, nullptr);
    cGrooveAnalysis a;
    // Analyses the stored MIDI instead of the source file, so columns computed before the
    // remapping would not match.
    ASSERT_TRUE(analyseBeatGroove(a, r->MidiFile, 16, 2).fValid);
    EXPECT_EQ(r->HH_Type, a.fHiHatType);
    EXPECT_EQ(r->SN_Type, a.fSnareType);
    EXPECT_EQ(r->Swing, a.fSwing);
    EXPECT_EQ(r->Complexity, a.fOffBeatRatio);
    EXPECT_EQ(r->Intensity, a.fIntensity);
    // The hi-hat pattern comes from row 1 for a ride groove and from row 3 otherwise.
    EXPECT_EQ(r->HH_Vel, gridHitsToPattern(a.fGrid[a.fHiHatType == kGrooveRide ? 1 : 3]));
    EXPECT_EQ(r->SN_Vel, gridHitsToPattern(a.fGrid[4]));
    EXPECT_EQ(r->KK_Vel, gridHitsToPattern(a.fGrid[5]));
    // The source has no snare note; only the map's 50 to entry 2, note 38, can fill this pattern.
    EXPECT_NE(r->SN_Vel, 0) << "the remapped snare strokes";
}

TEST_F(BeatDBScan, KeyMapsAreNeverRun) {
    // Running any of the texts below would create this file, so its absence after the scan shows
    // that none was executed.
    const std::string marker = fFolders.root() + "/ran";
    const std::string run = "os.execute('touch " + marker + "')";
    // The call sits as a table entry, between closing and opening long brackets, after a complete
    // table, and as a field beside a proper map entry.
    const std::string texts[] = {
        "{ " + run + " }",
        "]].." + run + "..[[",
        "{ MAP_KeyMap_040 = 2 }]] " + run + " --[[",
        "return { MAP_KeyMap_040 = 2, x = " + run + " }",
    };
    // No snare in the groove: a 38 could only come from the key map's 40 -> snare.
    const std::string groove = bytesOf(midiOf(notes({{0, 36}, {480, 40}})));
    for (size_t i = 0; i < std::size(texts); ++i) {
        const std::string pack = "TqMP0" + std::to_string(i) + "_P";
        put(pack + "/" + pack + ".Tq2Map", texts[i]);
        // The index in the name keeps the packs' files apart. With the same bytes and the same
        // name they would be merged as duplicates and the count below would be short.
        put(pack + "/A" + std::to_string(i) + ".mid", groove);
        put(pack + "/B" + std::to_string(i) + ".mid", groove);
    }
    // This folder has no key map and supplies the one extra record in the count: 2 * 4 + 1 = 9.
    put("Zz/Last.mid", groove);
    const cBeatsDB db = scan();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // Every file was scanned, and a pack whose key map is no table keeps its grooves as they
    // are, the pack's later files too.
    EXPECT_EQ(db.getRecordCount(), static_cast<int32_t>(2 * std::size(texts) + 1));
    for (const cBeatRecord& r : db.fRecords)
        EXPECT_EQ(playedNotes(r), playedNotes(db.fRecords.back())) << r.Library << "/" << r.FileName;
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(BeatDBScan, FilesThatAreNoGroovesAreLeftOut) {
    put("Pack/Good.mid", bytesOf(midiOf(kFourNoteGroove)));
    put("Pack/Text.mid", "hello, no MIDI here");
    put("Pack/Empty.mid", "");
    put("Pack/NoNotes.mid", bytesOf(midiOf({})));
    // 14 bytes are just the MThd chunk: 4 for the tag, 4 for the length and 6 of data. The track
    // that the header announces never follows.
    put("Pack/HeaderOnly.mid", bytesOf(midiOf(kFourNoteGroove)).substr(0, 14));
    // A link whose target does not exist. It needs the Pack folder, which the earlier files have
    // created.
    std::filesystem::create_symlink(fFolders.root() + "/nowhere.mid", fFolders.folder("extmidi") + "Pack/Broken.mid");
    // Sorts after the unusable files, so finding it shows that none of them ended the scan.
    put("Pack/Zz.mid", bytesOf(midiOf(kFourNoteGroove)));
    const cBeatsDB db = scan();
    std::set<std::string> names;
    for (const cBeatRecord& r : db.fRecords)
        names.insert(r.FileName);
    EXPECT_EQ(names, (std::set<std::string>{"Good.mid", "Zz.mid"}));
}

TEST_F(BeatDBScan, OtherDomainsAndFlatScansTakeNoKeyMap) {
    const std::string map = "{ MAP_KeyMap_040 = 2, MAP_KeyMap_036 = 1, MAP_KeyMap_038 = 2 }";
    const std::string groove = bytesOf(midiOf(kFourNoteGroove));
    fFolders.addDomain("othermidi");
    put("TqMP01_Rock/TqMP01_Rock.Tq2Map", map, "othermidi");
    put("TqMP01_Rock/Fill 1_F_.mid", groove, "othermidi");
    put("TqMP01_Rock/TqMP01_Rock.Tq2Map", map);
    put("TqMP01_Rock/Fill 1_F_.mid", groove);

    const cBeatsDB other = scan("othermidi");
    ASSERT_EQ(other.getRecordCount(), 1);
    EXPECT_EQ(other.recordAt(0).ProductId, "TqMP01");
    // The third event is the note-on of 40. Had the map been applied it would be 38 on channel 16.
    EXPECT_EQ(playedNotes(other.recordAt(0))[2], (std::pair<int, int>(40, 0x90)));

    // Flat names resolve through the globals' scan of the domain.
    getPelmorGlobals()->scanDomain("extmidi", true, false);
    const cBeatsDB flat = scan("extmidi", true);
    ASSERT_EQ(flat.getRecordCount(), 1);
    const cBeatRecord& r = flat.recordAt(0);
    EXPECT_EQ(r.FileName, "Fill 1_F_.mid");
    EXPECT_EQ(r.Group, "Fill 1");
    EXPECT_TRUE(r.IsFill);
    // A flat scan drops the folder, so library and product stay empty even though the file lies in
    // TqMP01_Rock. Group and fill come from the name and are still set.
    EXPECT_EQ(r.Library, "");
    EXPECT_EQ(r.ProductId, "");
    EXPECT_EQ(playedNotes(r)[2], (std::pair<int, int>(40, 0x90)));
}

}  // namespace
