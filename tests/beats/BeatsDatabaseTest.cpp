// The groove database: its group index and main variants, the result of a query, and the
// MidiDb.csv files it reads and writes.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BeatsDatabase.h"
#include "BeatsTestSupport.h"
#include "ToolRun.h"
#include "TraceLines.h"
#include "globals/GlobalsTestSupport.h"

using beatstest::makeMidi;
using beatstest::makeRecord;

namespace {

// Two lines of 22 entries each, the column names and then their types, both closed by a line feed.
// In a text made of kHeader and rows, the first groove is therefore row 3, the number that the
// problem reports are checked for. The writing tests compare these bytes exactly, so a change of a
// name, an order or a type here must match what beatCsvText(true) writes.
const char* const kHeader =
    "FileName,Group,Variant,IsMainVariant,Library,ProductId,Category,TimeSign,Tempo,IsBeat,IsFill,Swing,"
    "Complexity,Intensity,HH_Type,SN_Type,HH_Vel,SN_Vel,KK_Vel,Reserved,MidiMD5,MidiData\n"
    "string,string,string,bool,string,string,string,string,float,bool,bool,float,float,float,int,int,int,int,"
    "int,bool,string,string\n";

using toolrun::readText;

// Compares the division, the tempo and then the tracks event by event in file order, so the same
// notes in another order count as different. A failed ASSERT leaves this helper but not the test
// that called it.
void expectSameMidi(const cMidiFile& a, const cMidiFile& b)
{
    EXPECT_EQ(a.fDivision, b.fDivision);
    EXPECT_EQ(a.fTempo, b.fTempo);
    // The sizes are asserted, not just expected, because the loops below index both files with the
    // counts of the first one.
    ASSERT_EQ(a.fTracks.size(), b.fTracks.size());
    for (size_t t = 0; t < a.fTracks.size(); ++t) {
        const auto& ea = a.fTracks[t].fEvents;
        const auto& eb = b.fTracks[t].fEvents;
        ASSERT_EQ(ea.size(), eb.size()) << "track " << t;
        for (size_t i = 0; i < ea.size(); ++i) {
            EXPECT_EQ(ea[i].time, eb[i].time) << i;
            EXPECT_EQ(ea[i].status, eb[i].status) << i;
            EXPECT_EQ(ea[i].data1, eb[i].data1) << i;
            EXPECT_EQ(ea[i].data2, eb[i].data2) << i;
        }
    }
}

// Every field that the CSV file keeps.
void expectSameRecord(const cBeatRecord& a, const cBeatRecord& b)
{
    EXPECT_EQ(a.FileName, b.FileName);
    EXPECT_EQ(a.Group, b.Group);
    EXPECT_EQ(a.Variant, b.Variant);
    EXPECT_EQ(a.IsMainVariant, b.IsMainVariant);
    EXPECT_EQ(a.Library, b.Library);
    EXPECT_EQ(a.ProductId, b.ProductId);
    EXPECT_EQ(a.Category, b.Category);
    EXPECT_EQ(a.TimeSign, b.TimeSign);
    EXPECT_FLOAT_EQ(a.Tempo, b.Tempo);
    EXPECT_EQ(a.IsBeat, b.IsBeat);
    EXPECT_EQ(a.IsFill, b.IsFill);
    // Fractions are written with six decimals, such as 0.500000, so a value can come back rounded
    // by up to half a millionth. The tolerance covers that, where an exact comparison would fail.
    EXPECT_NEAR(a.Swing, b.Swing, 1e-6);
    EXPECT_NEAR(a.Complexity, b.Complexity, 1e-6);
    EXPECT_NEAR(a.Intensity, b.Intensity, 1e-6);
    EXPECT_EQ(a.HH_Type, b.HH_Type);
    EXPECT_EQ(a.SN_Type, b.SN_Type);
    EXPECT_EQ(a.HH_Vel, b.HH_Vel);
    EXPECT_EQ(a.SN_Vel, b.SN_Vel);
    EXPECT_EQ(a.KK_Vel, b.KK_Vel);
    EXPECT_EQ(a.MidiMD5, b.MidiMD5);
    expectSameMidi(a.MidiFile, b.MidiFile);
}

// A query that matches the records whose Group is not "skip" and scores them by Tempo.
class cTempoQuery final : public iDBQuery {
public:
    bool matches(const cBeatRecord& r) override { return r.Group != "skip"; }
    // The record indexes that beatsRankBefore needs for its last tie-break come from pointer
    // arithmetic: the distance of each record from base. Both records must therefore be elements
    // of the array that base points to; a copy of a record would give a meaningless index.
    bool isBetter(const cBeatRecord& a, const cBeatRecord& b) override
    {
        return beatsRankBefore(a, static_cast<int32_t>(&a - base), a.Tempo, b, static_cast<int32_t>(&b - base),
                               b.Tempo);
    }
    // The same Tempo that isBetter passes on as the score, so the pairwise comparison and the
    // order of a query result can be checked against each other.
    float rankScore(const cBeatRecord& r) override { return r.Tempo; }
    // First element of the database's record vector. Take it after the last addBeat, because a
    // growing vector may move its elements and leave this pointer dangling.
    const cBeatRecord* base = nullptr;
};

}  // namespace

// ---- Group index, main variant, variants ----

TEST(BeatsDatabase, AddBeatIndexesTheGroupAtOnceButLeavesTheResultAlone)
{
    cBeatsDB db;
    cTempoQuery query;
    db.addBeat(makeRecord("Rock", "A"));
    db.runQuery(query);
    // Added after the query: the record gets index 1 and joins its group at once, while the result
    // still holds index 0 alone until a query runs again.
    const int32_t added = db.addBeat(makeRecord("Rock", "B"));
    EXPECT_EQ(added, 1);
    EXPECT_EQ(db.fGroupIndex["Rock"], (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(db.getResultIndexes(), (std::vector<int32_t>{0}));
    EXPECT_FALSE(db.isInResult(added));

    // A database constructed with false keeps no group index: neither adding a record nor an
    // explicit rebuild fills it.
    cBeatsDB scratch(false);
    scratch.addBeat(makeRecord("Rock", "A"));
    scratch.rebuildGroupIndex();
    EXPECT_TRUE(scratch.fGroupIndex.empty());
}

// Records removed together: the others keep their order, the last result moves with them and
// loses the removed ones, and records added after the query stay outside it.
TEST(BeatsDatabase, RemovingManyRecordsKeepsOrderAndResult)
{
    struct sCase {
        const char* what;
        std::vector<uint8_t> removed;
        std::vector<std::string> left;
        std::vector<int32_t> result;
    };
    // In the first case A, D and F go, so B, C and E become 0, 1 and 2. The old result 3, 1, 2
    // stands for D, B, C; D drops out and B, C become 0, 1. Flags missing at the end mean that the
    // record stays, and the seventh flag of the last case, beyond the six records, has no effect.
    const sCase cases[] = {
        {"three of six", {1, 0, 0, 1, 0, 1}, {"B", "C", "E"}, {0, 1}},
        {"flags shorter than the records", {0, 0, 1}, {"A", "B", "D", "E", "F"}, {2, 1}},
        {"none", {}, {"A", "B", "C", "D", "E", "F"}, {3, 1, 2}},
        {"all", {1, 1, 1, 1, 1, 1, 1}, {}, {}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        cBeatsDB db;
        for (const char* group : {"A", "B", "C", "D"})
            db.addBeat(makeRecord(group, "V"));
        // The result is set by hand in an order that is not ascending (D, B, C), so a removal that
        // sorted it or rebuilt it from the flags would show.
        db.fResult = {3, 1, 2};
        db.fInResult = {0, 1, 1, 1};
        db.addBeat(makeRecord("E", "V"));  // after the query
        db.addBeat(makeRecord("F", "V"));
        db.removeRecords(c.removed);
        std::vector<std::string> left;
        for (const cBeatRecord& r : db.fRecords)
            left.push_back(r.Group);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(db.getResultIndexes(), c.result);
        // The membership flags must have moved along with the list: each index left is in the
        // result exactly when the expected list names it, which keeps E and F outside.
        for (int32_t i = 0; i < db.getRecordCount(); ++i)
            EXPECT_EQ(db.isInResult(i), std::find(c.result.begin(), c.result.end(), i) != c.result.end()) << i;
    }

    cBeatsDB db;
    for (const char* group : {"A", "B", "C", "D"}) {
        cBeatRecord r = makeRecord(group, "V");
        // Letters alternate by character code: A (65) and C (67) are odd and get "Drop", B and D
        // get "Keep", which leaves "BD" in the old order.
        r.Library = group[0] % 2 != 0 ? "Drop" : "Keep";
        db.addBeat(r);
    }
    db.removeRecordsIf([](const cBeatRecord& r) { return r.Library == "Drop"; });
    ASSERT_EQ(db.getRecordCount(), 2);
    EXPECT_EQ(db.recordAt(0).Group + db.recordAt(1).Group, "BD");
}

TEST(BeatsDatabase, GroupMembersShareGroupAndProduct)
{
    // Records 0, 1 and 3 all have the Group "Rock", but record 1 has another ProductId, so it
    // forms a group of its own and 0 and 3 belong together.
    cBeatsDB db;
    cBeatRecord other = makeRecord("Rock", "Other product");
    other.ProductId = "TqMPOther";
    db.addBeat(makeRecord("Rock", "A"));
    db.addBeat(other);
    db.addBeat(makeRecord("Funk", "A"));
    db.addBeat(makeRecord("Rock", "B"));
    EXPECT_EQ(db.groupMembers(0), (std::vector<int32_t>{0, 3}));
    EXPECT_EQ(db.groupMembers(1), (std::vector<int32_t>{1}));
    // An index below zero or one past the last of the four records gives an empty list.
    EXPECT_TRUE(db.groupMembers(-1).empty());
    EXPECT_TRUE(db.groupMembers(4).empty());

    // Removing a record and rebuilding keeps the index in step with the vector.
    db.fRecords.erase(db.fRecords.begin());
    // Erasing straight from the vector bypasses the index, which would still hold the old
    // positions. After the rebuild the other product is 0, "Funk" is 1 and "Rock" B is 2.
    db.rebuildGroupIndex();
    EXPECT_EQ(db.groupMembers(0), (std::vector<int32_t>{0}));
    EXPECT_EQ(db.groupMembers(2), (std::vector<int32_t>{2}));
}

TEST(BeatsDatabase, MainVariantFollowsTheFlagAndTheLastResult)
{
    struct sCase {
        const char* name;
        int mainFlagged;           // index flagged IsMainVariant, -1 none
        std::set<int> inResult;    // indexes that the query matches
        int expected;
    };
    // Variants in database order: 0 "Verse", 1 "Chorus", 2 "Bridge", 3 "Intro".
    const sCase cases[] = {
        {"flagged and in the result", 0, {0, 1, 2, 3}, 0},
        {"flagged, outside: smallest Variant in the result", 0, {1, 3}, 1},
        {"flagged, outside, only one in the result", 0, {3}, 3},
        {"nothing in the result: smallest Variant overall", 0, {}, 2},
        {"no flag: smallest Variant in the result", -1, {0, 3}, 3},
    };
    // Each case builds a group of four in which only the chosen indexes are in the result. For
    // example, with the flag on 0 and the result {1, 3}, the flagged "Verse" is passed over and
    // "Chorus" sorts before "Intro", so 1 is expected.
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        cBeatsDB db;
        const char* variants[] = {"Verse", "Chorus", "Bridge", "Intro"};
        for (int i = 0; i < 4; ++i) {
            cBeatRecord r = makeRecord("Rock", variants[i]);
            r.IsMainVariant = i == c.mainFlagged;
            // The query turns down the Group "skip", so this name keeps a record out of the result
            // without changing its index.
            if (!c.inResult.count(i))
                r.Group = "skip";
            db.addBeat(r);
        }
        cTempoQuery query;
        db.runQuery(query);
        // With the query done, the records get their common Group back. The result stays as it
        // was, so the four form one group of which some members are in the result and some are
        // not.
        for (cBeatRecord& r : db.fRecords)
            r.Group = "Rock";
        // The index was filled under the old names, "skip" among them, and has to follow the
        // renaming before the group can be looked up.
        db.rebuildGroupIndex();
        // The answer must not depend on which member of the group is asked.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(db.getMainVariant(i), c.expected) << "from " << i;
    }
}

TEST(BeatsDatabase, OnlyTheFirstFlaggedMemberCountsAndLateRecordsAreOutsideTheResult)
{
    cBeatsDB db;
    cBeatRecord a = makeRecord("Rock", "B");
    a.IsMainVariant = true;
    a.Group = "skip";  // outside the result
    cBeatRecord b = makeRecord("Rock", "C");
    b.IsMainVariant = true;  // a later flag is not looked at
    db.addBeat(a);
    db.addBeat(b);
    cTempoQuery query;
    db.runQuery(query);
    db.fRecords[0].Group = "Rock";
    db.rebuildGroupIndex();
    // Record 0 carries the first flag but is outside the result, so the choice falls back to the
    // smallest Variant within the result.
    EXPECT_EQ(db.getMainVariant(0), 1);  // "C" is the only member in the result

    db.addBeat(makeRecord("Rock", "A"));  // after the query: not in the result
    // "A" would be the smallest Variant of the group, but it came after the query and so does not
    // compete with "C".
    EXPECT_EQ(db.getMainVariant(0), 1);
    std::vector<std::pair<int32_t, bool>> variants;
    db.getVariants(0, variants);
    // One pair for each member in index order. The flag is set for record 1 alone, which is the
    // main variant and also the one member in the result.
    EXPECT_EQ(variants, (std::vector<std::pair<int32_t, bool>>{{0, false}, {1, true}, {2, false}}));
    // With three records, 3 is one past the end; it gives -1, as a negative index does.
    EXPECT_EQ(db.getMainVariant(3), -1);
    EXPECT_EQ(db.getMainVariant(-1), -1);
    // Emptied first, so that the check below tells whether the call for an unknown index added
    // anything.
    variants.clear();
    db.getVariants(7, variants);
    EXPECT_TRUE(variants.empty());
}

// ---- Query results ----

TEST(BeatsDatabase, ResultIsATotalOrderEvenWithNaNScores)
{
    // Scores that are NaN would make "NaN counts as equal" intransitive; they go last here.
    const float nan = std::nanf("");
    struct sRow {
        const char* group;
        const char* variant;
        float score;
    };
    // Row 5 leads with score 7. Rows 3, 4 and 1 share score 5 and Group A: Variant x comes before
    // y, and 3 before 4 by index. Rows 8 and 9 share score 1 and go by Group. The NaN rows 0, 2
    // and 6 follow in the order B, C, D.
    const sRow rows[] = {{"B", "x", nan}, {"A", "y", 5}, {"C", "a", nan}, {"A", "x", 5},  {"A", "x", 5},
                         {"B", "a", 7},   {"D", "z", nan}, {"skip", "q", 9}, {"A", "a", 1}, {"C", "a", 1}};
    cBeatsDB db;
    for (const sRow& r : rows)
        db.addBeat(makeRecord(r.group, r.variant, r.score));
    cTempoQuery query;
    // Set only now that all rows are added, since isBetter measures its indexes from this address.
    query.base = db.fRecords.data();
    db.runQuery(query);
    // Best score first; equal scores by Group, then Variant, then index; NaN last.
    EXPECT_EQ(db.getResultIndexes(), (std::vector<int32_t>{5, 3, 4, 1, 8, 9, 0, 2, 6}));
    // One flag per record in database order, not in result order. Row 7 has the highest score, 9,
    // but its Group "skip" keeps it out, hence the single 0.
    EXPECT_EQ(db.fInResult, (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 0, 1, 1}));

    // isBetter agrees with the result order for every pair and is irreflexive.
    const std::vector<int32_t>& result = db.getResultIndexes();
    // The inner loop includes j equal to i, where i < j is false: a record must not rank before
    // itself.
    for (size_t i = 0; i < result.size(); ++i)
        for (size_t j = 0; j < result.size(); ++j)
            EXPECT_EQ(query.isBetter(db.recordAt(result[i]), db.recordAt(result[j])), i < j) << i << " " << j;
}

TEST(BeatsDatabase, ManyNaNScoresSortSafely)
{
    // A comparator that is no strict weak order lets the sort run out of its range; this size
    // takes the introsort path.
    cBeatsDB db;
    // Two of three scores are NaN, and there are just 23 Groups and 7 Variants, at most 161
    // combinations. Many records thus tie in everything but their index, which has to decide.
    for (int i = 0; i < 2000; ++i)
        db.addBeat(makeRecord(std::string(1, static_cast<char>('A' + i % 23)), std::to_string(i % 7),
                              i % 3 ? std::nanf("") : static_cast<float>(i % 11)));
    cTempoQuery query;
    query.base = db.fRecords.data();
    db.runQuery(query);
    const std::vector<int32_t>& result = db.getResultIndexes();
    ASSERT_EQ(result.size(), 2000u);
    // A set drops repeated values, so 2000 different indexes show that the sort neither lost nor
    // doubled a record.
    EXPECT_EQ(std::set<int32_t>(result.begin(), result.end()).size(), 2000u);
    // Comparing neighbours is enough here: no record may rank before the one that precedes it.
    for (size_t i = 1; i < result.size(); ++i)
        EXPECT_FALSE(query.isBetter(db.recordAt(result[i]), db.recordAt(result[i - 1]))) << i;
}

TEST(BeatsDatabase, DuplicateBeatsAreTracedWhenVerbose)
{
    cBeatsDB db;
    db.addBeat(makeRecord("Rock", "Verse"));
    db.addBeat(makeRecord("Rock", "Verse"));
    cTempoQuery query;
    query.base = db.fRecords.data();
    // Must exist before the query runs, because the message about the equal Group and Variant
    // comes out of runQuery.
    cTraceLines trace(true);
    db.runQuery(query);
    // The duplicate is reported but not dropped: both records stay in the result, ordered by
    // index.
    EXPECT_EQ(db.getResultIndexes(), (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(trace.contains("Duplicate beat: Rock Verse"));
}

// ---- Reading MidiDb.csv ----

TEST(BeatsCsv, CellsReadAsTheirColumnsSay)
{
    const std::string midi = beatMidiToHex(makeMidi({36, 38}));
    std::string lower = midi;
    // The writer's hex digits are turned to lower case to show that the reader takes either case.
    // The cast to unsigned char matters because tolower is undefined for negative values.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The row mixes quoted and bare cells, on purpose against the column types in places: "True"
    // and TRUE are not the lower-case word and read as false, and +7 reads as 7.
    const std::string text = std::string(kHeader) +
                             "\"f.mid\",\"G\",\"V\",\"true\",\"Lib\",\"TqMP1\",\"Cat\",\"4/4\",  96.5xyz,\"True\","
                             "TRUE,0.6,0.25,0.75,2,1,9586980,-12,+7,\"whatever\",abc," + lower + "\n";
    cBeatsDB db;
    std::vector<sBeatsCsvProblem> problems;
    ASSERT_EQ(db.parseBeatCsvText(text, "MidiDb.csv", &problems), 1);
    EXPECT_TRUE(problems.empty()) << problems.front().text;
    const cBeatRecord& r = db.recordAt(0);
    EXPECT_EQ(r.FileName, "f.mid");
    EXPECT_TRUE(r.IsMainVariant);
    EXPECT_EQ(r.ProductId, "TqMP1");
    EXPECT_FLOAT_EQ(r.Tempo, 96.5f);  // blanks skipped, trailing text ignored
    EXPECT_FALSE(r.IsBeat);           // only "true" is true
    EXPECT_FALSE(r.IsFill);
    EXPECT_FLOAT_EQ(r.Swing, 0.6f);
    EXPECT_EQ(r.HH_Type, 2);
    EXPECT_EQ(r.HH_Vel, 9586980);
    EXPECT_EQ(r.SN_Vel, -12);
    EXPECT_EQ(r.KK_Vel, 7);
    EXPECT_EQ(r.MidiMD5, "abc");
    expectSameMidi(r.MidiFile, makeMidi({36, 38}));
    EXPECT_EQ(db.fGroupIndex["G"], (std::vector<int32_t>{0}));
}

TEST(BeatsCsv, BadRowsLoadWhatTheyCanAndAreReported)
{
    const std::string midi = beatMidiToHex(makeMidi({36}));
    const std::vector<std::string> goodCells = {"\"f\"", "\"G\"", "\"V\"", "\"false\"", "\"L\"", "\"P\"",
                                                "\"C\"", "\"4/4\"", "120", "\"true\"", "\"false\"", "0.5",
                                                "0.5", "0.5", "0", "0", "1", "2", "3", "\"false\"", "md5", midi};
    // The good row with one cell replaced (column counted from 0).
    auto rowWith = [&](size_t column, const std::string& cell) {
        // A column past the last cell, such as 99, matches none, so the good row comes back
        // unchanged.
        std::string row;
        for (size_t c = 0; c < goodCells.size(); ++c)
            row += (c ? "," : "") + (c == column ? cell : goodCells[c]);
        return row;
    };
    struct sCase {
        const char* name;
        std::string row;
        const char* problem;  // "" when none is expected
    };
    // The numeric cases pass different limits: 1e300 is a valid number but above the largest
    // float, and 99999999999 is above the 32-bit maximum 2147483647. The odd hex case adds one
    // digit, which leaves half a byte at the end. An empty MidiData cell is no problem, unlike one
    // that cannot be read.
    const sCase cases[] = {
        {"five cells", "\"f\",\"G\",\"V\",\"true\",\"L\"", "5 cells instead of 22"},
        {"extra cells", rowWith(21, midi + ",\"more\""), "23 cells instead of 22"},
        {"word for a number", rowWith(8, "fast"), "Tempo \"fast\" is no number"},
        {"nan", rowWith(8, "nan"), "Tempo \"nan\" is no finite number"},
        {"infinity", rowWith(11, "-inf"), "Swing \"-inf\" is no finite number"},
        {"beyond float", rowWith(13, "1e300"), "Intensity \"1e300\" is no finite number"},
        {"int beyond range", rowWith(16, "99999999999"), "HH_Vel \"99999999999\" is out of range"},
        {"word for an int", rowWith(14, "HH"), "HH_Type \"HH\" is no number"},
        {"odd hex", rowWith(21, midi + "A"), "MidiData is no readable MIDI file"},
        {"no hex digit", rowWith(21, "4D54zz"), "MidiData is no readable MIDI file"},
        {"cut MIDI file", rowWith(21, midi.substr(0, midi.size() / 2)), "MidiData is no readable MIDI file"},
        {"no MIDI header", rowWith(21, "00112233"), "MidiData is no readable MIDI file"},
        {"good row", rowWith(99, ""), ""},
        {"empty MidiData", rowWith(21, ""), ""},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        cBeatsDB db;
        std::vector<sBeatsCsvProblem> problems;
        cTraceLines trace;
        // A bad row still counts as one record; the problem list and the trace tell what was wrong
        // with it.
        ASSERT_EQ(db.parseBeatCsvText(kHeader + c.row + "\n", "Extra_MidiDb.csv", &problems), 1);
        // Tests the first character, so the empty text stands for a row without a problem.
        if (*c.problem) {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].row, 3);
            EXPECT_EQ(problems[0].source, "Extra_MidiDb.csv");
            EXPECT_NE(problems[0].text.find(c.problem), std::string::npos) << problems[0].text;
            EXPECT_TRUE(trace.contains("Extra_MidiDb.csv row 3: "));
        } else {
            EXPECT_TRUE(problems.empty());
        }
        // The Group cell is intact in each case, the row of five cells included, so it has to be
        // loaded whatever else failed.
        EXPECT_EQ(db.recordAt(0).Group, "G");
    }

    // The specific values: missing cells are empty or 0, "nan" stays NaN, big values saturate.
    cBeatsDB db;
    // The first row ends after Library and leaves the remaining columns at their defaults. The
    // second ends at Swing with -1e300, which does not fit a float and becomes minus infinity. The
    // problem list is left out here, as it is optional.
    db.parseBeatCsvText(std::string(kHeader) + "\"f\",\"G\",\"V\",\"true\",\"L\"\n" +
                            "\"f\",\"G\",\"V\",\"true\",\"L\",\"P\",\"C\",\"4/4\",nan,\"true\",\"false\",-1e300\n",
                        "MidiDb.csv");
    ASSERT_EQ(db.getRecordCount(), 2);
    EXPECT_EQ(db.recordAt(0).ProductId, "");
    EXPECT_EQ(db.recordAt(0).Category, "");
    EXPECT_EQ(db.recordAt(0).TimeSign, "");
    EXPECT_EQ(db.recordAt(0).Tempo, 0.0f);
    EXPECT_EQ(db.recordAt(0).KK_Vel, 0);
    EXPECT_TRUE(db.recordAt(0).MidiFile.fTracks.empty());
    EXPECT_TRUE(std::isnan(db.recordAt(1).Tempo));
    EXPECT_EQ(db.recordAt(1).Swing, -HUGE_VALF);
}

TEST(BeatsCsv, HeaderAndBlankLines)
{
    cBeatsDB db;
    std::vector<sBeatsCsvProblem> problems;
    // A header without our column names is reported once; blank lines add no groove.
    db.parseBeatCsvText("a,b,c\ntypes\n\"f\",\"G\"\n\n\n\"f\",\"H\"\n", "MidiDb.csv", &problems);
    EXPECT_EQ(db.getRecordCount(), 2);
    // One problem for the header and one for each of the two rows, which have 2 cells. The second
    // line is taken as the types row and gives no groove, even without proper column names.
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].row, 1);
    EXPECT_EQ(problems[0].text, "the header does not name the 22 columns");
    // A header and nothing else is an empty library; so is an empty file.
    problems.clear();
    EXPECT_EQ(db.parseBeatCsvText(kHeader, "MidiDb.csv", &problems), 0);
    EXPECT_EQ(db.parseBeatCsvText("", "MidiDb.csv", &problems), 0);
    EXPECT_TRUE(problems.empty());
}

TEST(BeatsCsv, EveryPrefixOfAFileLoadsWhatItHolds)
{
    cBeatsDB source;
    // The comma, the quotes and the line feed inside the cells make some of the cuts below fall
    // within a quoted cell or between the two lines of one row.
    source.addBeat(makeRecord("Rock, \"Steady\"", "Verse\nTwo"));
    source.addBeat(makeRecord("Funk", "Fill"));
    const std::string text = source.beatCsvText(true);
    cBeatsDB first;
    first.addBeat(source.recordAt(0));
    // The length at which the header and the first row are complete. The text of a database with
    // that row alone ends in a line feed, and the 1 taken off is that byte.
    const size_t firstRowEnd = first.beatCsvText(true).size() - 1;  // the row's line feed not needed
    // Runs up to and including the full size, so the last round parses the uncut text, for which
    // both rows are compared.
    for (size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(n);
        cBeatsDB db;
        db.parseBeatCsvText(text.substr(0, n), "MidiDb.csv");
        ASSERT_LE(db.getRecordCount(), 2);
        // Once a row is complete, it reads back whole.
        if (n >= firstRowEnd) {
            ASSERT_GE(db.getRecordCount(), 1);
            expectSameRecord(db.recordAt(0), source.recordAt(0));
        }
        if (n == text.size()) {
            ASSERT_EQ(db.getRecordCount(), 2);
            expectSameRecord(db.recordAt(0), source.recordAt(0));
            expectSameRecord(db.recordAt(1), source.recordAt(1));
        }
    }
}

// ---- Writing MidiDb.csv ----

TEST(BeatsCsv, WrittenRowsKeepTheirFormat)
{
    cBeatsDB db;
    cBeatRecord r = makeRecord("Rock", "Verse", 96.5f);
    r.MidiFile = makeMidi({36});
    r.HH_Vel = 9586980;
    r.IsFill = true;
    db.addBeat(r);
    const std::string text = db.beatCsvText(true);
    EXPECT_EQ(text.substr(0, std::strlen(kHeader)), kHeader);
    // Fixes the exact bytes of a row: names in quotes, numbers bare, floats with six decimals
    // (96.5 as 96.500000), and the digest and the MIDI data without quotes here. Files already
    // written depend on this form.
    EXPECT_EQ(text.substr(std::strlen(kHeader)),
              "\"Rock_Verse.mid\",\"Rock\",\"Verse\",\"false\",\"Demo\",\"TqMPTest\",\"Rock\",\"4/4\",96.500000,"
              "\"true\",\"true\",0.500000,0.000000,0.000000,0,0,9586980,0,0,\"false\","
              "0123456789abcdef0123456789abcdef," + beatMidiToHex(r.MidiFile) + "\n");
    // Without the header the text is the same rows and nothing else, which is what makes appending
    // to an existing file possible.
    EXPECT_EQ(db.beatCsvText(false), text.substr(std::strlen(kHeader)));
}

TEST(BeatsCsv, RecordingsStayOutOfTheFileUserGroovesGoIn)
{
    cBeatsDB db;
    struct sCase {
        const char* library;
        const char* productId;
        bool written;
    };
    // A row is left out only for the Library "Recording" together with an empty ProductId; either
    // one alone does not keep it from being written.
    const sCase cases[] = {{"Recording", "", false}, {"User", "", true}, {"Recording", "TqMP1", true},
                           {"", "", true}};
    for (const sCase& c : cases) {
        // The Group spells out the case, such as "User/" or "/" for two empty texts, so the list
        // read back shows which rows were written.
        cBeatRecord r = makeRecord(std::string(c.library) + "/" + c.productId, "V");
        r.Library = c.library;
        r.ProductId = c.productId;
        db.addBeat(r);
    }
    cBeatsDB back;
    back.parseBeatCsvText(db.beatCsvText(true), "MidiDb.csv");
    std::vector<std::string> groups;
    for (const cBeatRecord& r : back.fRecords)
        groups.push_back(r.Group);
    EXPECT_EQ(groups, (std::vector<std::string>{"User/", "Recording/TqMP1", "/"}));
}

TEST(BeatsCsv, EveryCellSurvivesWritingAndReading)
{
    // Texts a user may give a groove: quotes, separators, backslashes, line breaks, blanks.
    const std::vector<std::string> texts = {
        "plain",       "with \"quotes\"", "\"",        "a,b",         "back\\slash\\",  "two\nlines",
        "cr\r\nlf",    "\r",              " padded ",  "",            "\xC3\xA9t\xC3\xA9", "tab\there",
        "\"\",\"\"",   "trailing\n",      "\\\"",      "semi;colon",
    };
    cBeatsDB db;
    // Each column takes the text at another offset, wrapping around at 16. Over the whole loop
    // each text therefore passes through each of these columns once, always beside different
    // neighbours.
    for (size_t i = 0; i < texts.size(); ++i) {
        cBeatRecord r = makeRecord(texts[i], texts[(i + 1) % texts.size()], 60.0f + static_cast<float>(i));
        r.FileName = texts[(i + 2) % texts.size()];
        r.Library = texts[(i + 3) % texts.size()];
        r.ProductId = "TqMP" + texts[(i + 4) % texts.size()];
        r.Category = texts[(i + 5) % texts.size()];
        r.TimeSign = texts[(i + 6) % texts.size()];
        r.MidiMD5 = texts[(i + 7) % texts.size()];
        r.IsMainVariant = i % 2;
        r.IsFill = i % 3 == 0;
        // Steps of 1/64 are 0.015625, exactly six decimals, so the written value loses nothing.
        r.Swing = 0.5f + static_cast<float>(i) / 64.0f;
        r.KK_Vel = static_cast<int32_t>(i * 1000003);
        r.MidiFile = makeMidi({36 + static_cast<int>(i), 42});
        db.addBeat(r);
    }
    cBeatsDB back;
    std::vector<sBeatsCsvProblem> problems;
    back.parseBeatCsvText(db.beatCsvText(true), "MidiDb.csv", &problems);
    EXPECT_TRUE(problems.empty());
    // Line breaks inside cells must not split a row, nor may an empty text drop one; either would
    // change the count before any field is compared.
    ASSERT_EQ(back.getRecordCount(), db.getRecordCount());
    for (int32_t i = 0; i < db.getRecordCount(); ++i) {
        SCOPED_TRACE(i);
        expectSameRecord(back.recordAt(i), db.recordAt(i));
    }
}

// ---- Files of a domain ----

class BeatsCsvFiles : public ::testing::Test {
protected:
    void SetUp() override { fGlobals = fFolders.makeGlobals(); }
    // Declared before fGlobals, so it is destroyed after it: the folders outlast the globals made
    // from them.
    globalstest::cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals;
};

TEST_F(BeatsCsvFiles, EveryMidiDbFileOfTheDomainIsParsed)
{
    // Gives the text of a library with one groove whose Group names the file, so the groups read
    // later tell which files were parsed.
    auto file = [](const char* group) {
        cBeatsDB db;
        db.addBeat(makeRecord(group, "V"));
        return db.beatCsvText(true);
    };
    // The first two names end in MidiDb.csv, one of them in a subfolder, and are to be read. The
    // other two differ in the name or the extension and must be ignored.
    fFolders.write("app/MidiDb.csv", file("Main"));
    fFolders.write("app/Styles/Extra_MidiDb.csv", file("Extra"));
    fFolders.write("app/midi.csv", file("Other"));
    fFolders.write("app/MidiDb.txt", file("Text"));
    // The scan has to follow the writes, since it is what makes the files known to the globals.
    fGlobals->scanDomain("app", true, false);
    cBeatsDB db;
    cTraceLines trace(true);
    db.parseBeatCsvs(*fGlobals, "app");
    std::set<std::string> groups;
    for (const cBeatRecord& r : db.fRecords)
        groups.insert(r.Group);
    EXPECT_EQ(groups, (std::set<std::string>{"Main", "Extra"}));
    EXPECT_TRUE(trace.contains("Starting midi db parsing in app..."));
    EXPECT_TRUE(trace.contains("Finished parsing midi db!"));
    // Parsing again adds every record again.
    db.parseBeatCsvs(*fGlobals, "app");
    // Two files parsed twice give 4 records: parsing neither clears the database nor looks for
    // records it already has.
    EXPECT_EQ(db.getRecordCount(), 4);
}

TEST_F(BeatsCsvFiles, AppendWritesTheHeaderOnlyToANewFile)
{
    cBeatsDB db(false);
    db.addBeat(makeRecord("Mine", "One"));
    {
        cTraceLines trace(true);
        db.writeBeatCsv(*fGlobals, "user", "MidiDb.csv", true);
        EXPECT_TRUE(trace.contains("MidiDb.csv in user does not exist, creating header..."));
        EXPECT_TRUE(trace.contains("Done updating Midi db."));
    }
    // The file exists by now, so this call adds rows only. The text is then one header followed by
    // the same row twice.
    db.writeBeatCsv(*fGlobals, "user", "MidiDb.csv", true);
    const std::string text = fFolders.read("user/MidiDb.csv");
    EXPECT_EQ(text, std::string(kHeader) + db.beatCsvText(false) + db.beatCsvText(false));
    // Without append the file is replaced, header and all.
    db.writeBeatCsv(*fGlobals, "user", "MidiDb.csv", false);
    // Replacing the file drops both appended rows, so a single record is read back below.
    EXPECT_EQ(fFolders.read("user/MidiDb.csv"), db.beatCsvText(true));

    cBeatsDB back;
    fGlobals->scanDomain("user", true, false);
    back.parseBeatCsvs(*fGlobals, "user");
    ASSERT_EQ(back.getRecordCount(), 1);
    expectSameRecord(back.recordAt(0), db.recordAt(0));
}

// ---- The demo library ----

TEST(BeatsDemoLibrary, LoadsCompleteAndVaried)
{
    const std::string text = readText(beatstest::demoLibraryPath());
    ASSERT_FALSE(text.empty());
    cBeatsDB db;
    std::vector<sBeatsCsvProblem> problems;
    db.parseBeatCsvText(text, "MidiDb.csv", &problems);
    EXPECT_TRUE(problems.empty()) << problems.front().text;
    ASSERT_GE(db.getRecordCount(), 60);
    cTempoQuery all;
    db.runQuery(all);

    std::set<std::string> categories, variants;
    bool swung = false, straight = false, simple = false, complex = false;
    for (const auto& group : db.fGroupIndex) {
        SCOPED_TRACE(group.first);
        int mains = 0;
        // The flag is a bool and adds 0 or 1, so the sum counts the flagged members; exactly one
        // is required per group.
        for (int32_t i : group.second)
            mains += db.recordAt(i).IsMainVariant;
        EXPECT_EQ(mains, 1);
        // Asked from the first member, the database must lead to the second one, so the order of
        // the variants in the file matters to this check.
        EXPECT_EQ(db.getMainVariant(group.second.front()), group.second[1]);  // the verse
    }
    EXPECT_GE(db.fGroupIndex.size(), 10u);
    for (const cBeatRecord& r : db.fRecords) {
        SCOPED_TRACE(r.Group + " " + r.Variant);
        EXPECT_GE(r.Tempo, 70.0f);
        EXPECT_LE(r.Tempo, 180.0f);
        EXPECT_TRUE(r.IsBeat || r.IsFill);
        EXPECT_TRUE(r.MidiFile.hasNoteOns());
        EXPECT_EQ(r.MidiMD5.size(), 32u);
        EXPECT_EQ(r.ProductId.compare(0, 4, "TqMP"), 0);
        categories.insert(r.Category);
        variants.insert(r.Variant);
        // Each of the four marks needs just one record on its side of the limit. A Complexity from
        // 0.2 to 0.6 counts as neither simple nor complex.
        swung = swung || r.Swing > 0.55f;
        straight = straight || r.Swing <= 0.55f;
        simple = simple || r.Complexity < 0.2f;
        complex = complex || r.Complexity > 0.6f;
    }
    EXPECT_GE(categories.size(), 6u);
    for (const char* v : {"Intro", "Verse", "Fill 1", "Ending"})
        EXPECT_TRUE(variants.count(v)) << v;
    EXPECT_TRUE(swung && straight && simple && complex);
}

TEST_F(BeatsCsvFiles, DemoLibraryDigestsAreThoseOfItsMidiData)
{
    // The MidiMD5 cell is the digest of the MidiData bytes, which the globals hash from a file.
    const std::string text = readText(beatstest::demoLibraryPath());
    cBeatsDB db;
    db.parseBeatCsvText(text, "MidiDb.csv");
    ASSERT_GE(db.getRecordCount(), 60);
    std::istringstream lines(text);
    std::string line;
    // Skips the two header lines, so that line i of the loop belongs to record i. This pairing
    // needs each groove to take up a single line of the file.
    std::getline(lines, line);
    std::getline(lines, line);
    for (int32_t i = 0; std::getline(lines, line); ++i) {
        // MidiData is the last column and its hex digits hold no comma, so the cell is what
        // follows the last comma of the line.
        const std::string hex = line.substr(line.rfind(',') + 1);
        std::vector<uint8_t> bytes;
        // Two digits make one byte: "4D54" gives 0x4D and 0x54. The bound k + 1 keeps substr from
        // taking a lone digit at the end.
        for (size_t k = 0; k + 1 < hex.size(); k += 2)
            bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        // The same file is overwritten in each round, so its hash has to be taken before the next
        // record is saved.
        fGlobals->saveRawResource("temp", "groove.mid", false, bytes.data(), static_cast<int32_t>(bytes.size()));
        EXPECT_EQ(fGlobals->getResourceHash("temp", "groove.mid", false), db.recordAt(i).MidiMD5) << i;
    }
}

TEST(BeatsDemoLibrary, GeneratorRewritesTheCommittedFileAndMakesLargerLibraries)
{
    // The process id in the name keeps test runs at the same time out of each other's folder.
    const std::string scratch =
        (std::filesystem::temp_directory_path() / ("pelmor-beats-gen-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(scratch);
    const std::string script = std::string(PELMOR_SOURCE_DIR) + "/tools/demo-beats/make_beats.py";
    // The generator measures the grooves with the analysis tool built beside this program.
    const std::string tool =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "pelmor-groove-columns").string();
    const toolrun::sRun demo =
        toolrun::runTool("/usr/bin/python3", {script, "--tool", tool, scratch + "/MidiDb.csv"}, scratch);
    ASSERT_EQ(demo.exitCode, 0) << demo.err;
    // Compared inside EXPECT_TRUE, so a difference fails the test without printing both complete
    // files.
    EXPECT_TRUE(readText(scratch + "/MidiDb.csv") == readText(beatstest::demoLibraryPath()));

    const toolrun::sRun many =
        toolrun::runTool("/usr/bin/python3", {script, "--tool", tool, "--count", "150", scratch + "/Many_MidiDb.csv"}, scratch);
    ASSERT_EQ(many.exitCode, 0) << many.err;
    cBeatsDB db;
    std::vector<sBeatsCsvProblem> problems;
    EXPECT_EQ(db.parseBeatCsvText(readText(scratch + "/Many_MidiDb.csv"), "Many_MidiDb.csv", &problems), 150);
    EXPECT_TRUE(problems.empty());
    // 150 grooves in groups of six make 25 groups.
    EXPECT_EQ(db.fGroupIndex.size(), 25u);  // groups of six variations
    std::filesystem::remove_all(scratch);
}
