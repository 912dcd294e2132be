// The weighted groove query: its filters, its score, the rows it reads and the Lua table text it
// answers with, from C++ and from a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BeatsQuery.h"
#include "BeatsTestSupport.h"
#include "LuaWithModel.h"
#include "PelmorGlobals.h"
#include "globals/GlobalsTestSupport.h"

using beatstest::makeRecord;

namespace {

// A query that lets every beat through: the tests switch on what they look at.
cDBQueryBeats openQuery()
{
    // The remaining fields keep the values a new query starts with. Fills stay unwanted, which the
    // "neither kind wanted" case relies on. The tempo window is off here, so even a NaN tempo
    // passes until a test switches it on.
    cDBQueryBeats q;
    q.fWantedLibrary = "All";
    q.fWantedCategory = "All";
    q.fWantedTimeSign = "All";
    q.fBeatsWanted = true;
    q.fTempoWindowEnabled = false;
    return q;
}

// Reads a row through its index, so the row has to exist. Tests that check for an empty text
// assert find() >= 0 first, because the string starts out empty here anyway.
std::string text(Model::iStore& store, const std::string& name)
{
    std::string out;
    store.getString(store.find(name), out);
    return out;
}

// Works before and after the query has run: a missing row is created empty and filled at once, an
// existing one is overwritten.
void setText(Model::iStore& store, const std::string& name, const std::string& value)
{
    store.setData(Model::findOrCreateString(store, name, ""), value.c_str(), -1);
}

void setFloat(Model::iStore& store, const std::string& name, float value)
{
    store.setFloat(Model::findOrCreateFloat(store, name, 0.0f), value);
}

// The rows of a query for every beat of every library, without a tempo window.
void wantAllBeats(Model::iStore& store, const std::string& p)
{
    // Wanted_Fills is not touched and keeps its default of 0, so records that are not beats stay
    // out.
    setText(store, p + "Wanted_Library", "All");
    setText(store, p + "Wanted_Category", "All");
    setText(store, p + "Wanted_TimeSign", "All");
    setFloat(store, p + "Wanted_Beats", 1);
    // Zero switches the tempo window off. Left at its default of 15 beside a host tempo of 120,
    // the row would limit the answer to grooves between 105 and 135.
    setFloat(store, p + "Wanted_NearHostTempo", 0);
}

}  // namespace

// ---- Filters ----

TEST(BeatsQuery, FiltersDecideWhichRecordsMatch)
{
    using tQuerySetup = std::function<void(cDBQueryBeats&)>;
    using tRecordSetup = std::function<void(cBeatRecord&)>;
    // Each case changes an open query and a plain record by one aspect, so a failing row points to
    // a single filter rule.
    struct sCase {
        const char* name;
        tQuerySetup query;
        tRecordSetup record;
        bool matches;
    };
    auto lib = [](const char* w) { return [w](cDBQueryBeats& q) { q.fWantedLibrary = w; }; };
    // Sets both fields together because they interact: Library is compared for grooves with an
    // empty ProductId, while a product groove is not found by its Library text.
    auto product = [](const char* id, const char* library) {
        return [id, library](cBeatRecord& r) {
            r.ProductId = id;
            r.Library = library;
        };
    };
    // The same bounds as the default rows give, 120 - 15 and 120 + 15. Both ends are exclusive:
    // 134.9 passes, 135 and 105 do not.
    auto window = [](cDBQueryBeats& q) {
        q.fTempoWindowEnabled = true;
        q.fTempoLower = 105;
        q.fTempoUpper = 135;
    };
    auto tempo = [](float t) { return [t](cBeatRecord& r) { r.Tempo = t; }; };
    // Puts the words straight into the query, so they have to be lower case already. matches()
    // folds the groove's texts, while the wanted text is folded earlier, when readFromModel splits
    // it.
    auto words = [](std::vector<std::string> w) { return [w](cDBQueryBeats& q) { q.fWords = w; }; };
    // An Off field of 0 means the part takes part, 2 means it is switched off. Type 3 accepts any
    // hi-hat and type 2 any snare, so grid(1, 2) tests the hi-hat alone and grid(3, 1) the snare
    // alone.
    auto grid = [](int32_t hhType, int32_t snType) {
        return [hhType, snType](cDBQueryBeats& q) {
            q.fGridEnabled = true;
            q.fHihatOff = q.fSnareOff = 0;
            q.fWantedHihatType = hhType;
            q.fWantedSnareType = snType;
        };
    };
    // The pattern matters to the type test: a record whose HH_Vel is 0 has no hits to reject and
    // passes whatever type is wanted. 0x924924 sets every third bit of 24, eight hits in all.
    auto hats = [](int32_t type, int32_t pattern) {
        return [type, pattern](cBeatRecord& r) {
            r.HH_Type = type;
            r.HH_Vel = pattern;
        };
    };
    const tQuerySetup none = [](cDBQueryBeats&) {};
    const tRecordSetup same = [](cBeatRecord&) {};
    // In the library cases an empty ProductId marks a user groove. "Favorites" looks at the flag,
    // "Vemora" takes grooves that have a ProductId, and an empty wanted library takes grooves
    // where both texts are empty. Category is compared with its case, so "rock" does not find
    // "Rock", unlike the search words.
    const sCase cases[] = {
        {"open query", none, same, true},
        {"library All", lib("All"), product("TqMPx", "Any"), true},
        {"product id", lib("TqMPx"), product("TqMPx", "Any"), true},
        {"other product id", lib("TqMPx"), product("TqMPy", "Any"), false},
        {"product-like text without the prefix", lib("Px"), product("Px", "Any"), false},
        {"library of a user groove", lib("Mine"), product("", "Mine"), true},
        {"library of a product groove", lib("Mine"), product("TqMPx", "Mine"), false},
        {"favorites", lib("Favorites"), [](cBeatRecord& r) { r.IsFavorite = true; }, true},
        {"not a favorite", lib("Favorites"), same, false},
        {"user", lib("User"), product("", "User"), true},
        {"user excludes recordings", lib("User"), product("", "Recording"), false},
        {"recordings by name", lib("Recording"), product("", "Recording"), true},
        {"maker's products", lib("Vemora"), product("TqMPx", ""), true},
        {"maker's products exclude user grooves", lib("Vemora"), product("", ""), false},
        {"empty wanted library: grooves without library", lib(""), product("", ""), true},
        {"empty wanted library: others", lib(""), product("", "User"), false},
        {"category", [](cDBQueryBeats& q) { q.fWantedCategory = "Rock"; }, same, true},
        {"other category", [](cDBQueryBeats& q) { q.fWantedCategory = "rock"; }, same, false},
        {"time signature", [](cDBQueryBeats& q) { q.fWantedTimeSign = "3/4"; }, same, false},
        {"fills only, a beat", [](cDBQueryBeats& q) { q.fBeatsWanted = false; q.fFillsWanted = true; }, same, false},
        {"fills only, a fill", [](cDBQueryBeats& q) { q.fBeatsWanted = false; q.fFillsWanted = true; },
         [](cBeatRecord& r) { r.IsBeat = false; r.IsFill = true; }, true},
        {"neither kind wanted", [](cDBQueryBeats& q) { q.fBeatsWanted = false; }, same, false},
        {"inside the tempo window", window, tempo(134.9f), true},
        {"upper bound excluded", window, tempo(135), false},
        {"lower bound excluded", window, tempo(105), false},
        {"NaN tempo is outside", window, tempo(std::nanf("")), false},
        {"words in group and variant", words({"rock", "", "8"}),
         [](cBeatRecord& r) { r.Group = "Rock Steady"; r.Variant = "Verse 8th"; }, true},
        {"a word in neither", words({"rock", "funk"}), [](cBeatRecord& r) { r.Group = "Rock Steady"; }, false},
        {"words are case-folded", words({"st"}), [](cBeatRecord& r) { r.Group = "ROCK STEADY"; }, true},
        {"hi-hat of another type", grid(1, 2), hats(0, 0x924924), false},
        {"hi-hat of the wanted type", grid(1, 2), hats(1, 0x924924), true},
        {"no hi-hat hits pass any type", grid(1, 2), hats(0, 0), true},
        {"type 3 takes any hi-hat", grid(3, 2), hats(2, 0x924924), true},
        {"unknown type rejects hi-hat grooves", grid(-1, 2), hats(3, 0x924924), false},
        {"snare of another type", grid(3, 1), [](cBeatRecord& r) { r.SN_Type = 0; r.SN_Vel = 0x800; }, false},
        {"snare part switched off", [&](cDBQueryBeats& q) { grid(3, 1)(q); q.fSnareOff = 2; },
         [](cBeatRecord& r) { r.SN_Type = 0; r.SN_Vel = 0x800; }, true},
        {"grid off: no type test", [&](cDBQueryBeats& q) { grid(1, 1)(q); q.fGridEnabled = false; },
         hats(0, 0x924924), true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Query and record are built anew for every case, so no setting leaks from one row of the
        // table into the next.
        cDBQueryBeats q = openQuery();
        c.query(q);
        // The "category" case depends on the category makeRecord fills in, "Rock". It does not
        // come from the group name passed here: the "Funk" records further down carry the same
        // category.
        cBeatRecord r = makeRecord("Rock", "Verse");
        c.record(r);
        EXPECT_EQ(q.matches(r), c.matches);
    }
}

// ---- Score ----

TEST(BeatsQuery, ScoreTermsWeighTempoFeelAndPatterns)
{
    struct sCase {
        const char* name;
        std::function<void(cDBQueryBeats&)> query;
        std::function<void(cBeatRecord&)> record;
        float score;
    };
    // Leaves the window's bounds alone, because score() weighs the distance to the host tempo and
    // filtering is the job of matches(). The expected values fit weight * 2 / distance beyond 2
    // bpm: 116 is 4 away from 120, so 0.5 * 2 / 4 = 0.25.
    auto tempoWindow = [](cDBQueryBeats& q) {
        q.fTempoWindowEnabled = true;
        q.fHostTempo = 120;
        q.kWeightTempo = 0.5f;
    };
    // Mode 1 wants straight, 2 wants swing and 0 takes any feel without a score term. The border
    // is a Swing of 0.55, which still counts as straight.
    auto swingMode = [](int32_t mode) { return [mode](cDBQueryBeats& q) { q.fSwingMode = mode; }; };
    auto swing = [](float s) { return [s](cBeatRecord& r) { r.Swing = s; }; };
    // Snare and kick keep their starting state, so the expected sums hold hi-hat points alone.
    // With weight 8, a record hitting four of the eight wanted steps gets 4, and one hitting none
    // of them but another step gets -8.
    auto hatGrid = [](int32_t wanted) {
        return [wanted](cDBQueryBeats& q) {
            q.fGridEnabled = true;
            q.fHihatOff = 0;
            q.fWantedHihatPattern = wanted;
            q.kWeightHH = 8;
        };
    };
    auto hats = [](int32_t p) { return [p](cBeatRecord& r) { r.HH_Vel = p; }; };
    // Intensity and complexity fade like the tempo does, with a full score close by: 0.02 away
    // earns the whole 0.5, 0.1 away earns 0.25 and 0.25 away earns 0.1.
    const sCase cases[] = {
        {"nothing enabled", [](cDBQueryBeats&) {}, [](cBeatRecord&) {}, 0.0f},
        {"tempo within 2 bpm: full weight", tempoWindow, [](cBeatRecord& r) { r.Tempo = 121.5f; }, 0.5f},
        {"tempo 4 bpm away: half", tempoWindow, [](cBeatRecord& r) { r.Tempo = 116; }, 0.25f},
        {"straight wanted, 0.55 is straight", swingMode(1), swing(0.55f), 0.5f},
        {"straight wanted, swung groove", swingMode(1), swing(0.7f), 0.0f},
        {"swing wanted, 0.55 is not swung", swingMode(2), swing(0.55f), 0.0f},
        {"swing wanted, swung groove", swingMode(2), swing(0.7f), 0.5f},
        {"swing wanted, straight groove", swingMode(2), swing(0.5f), 0.0f},
        {"any feel", swingMode(0), swing(0.7f), 0.0f},
        {"intensity close", [](cDBQueryBeats& q) { q.fIntensityEnabled = true; q.fWantedIntensity = 0.5f; },
         [](cBeatRecord& r) { r.Intensity = 0.52f; }, 0.5f},
        {"intensity 0.25 away", [](cDBQueryBeats& q) { q.fIntensityEnabled = true; q.fWantedIntensity = 0.5f; },
         [](cBeatRecord& r) { r.Intensity = 0.75f; }, 0.1f},
        {"complexity 0.1 away", [](cDBQueryBeats& q) { q.fComplexityEnabled = true; q.fWantedComplexity = 0.2f; },
         [](cBeatRecord& r) { r.Complexity = 0.3f; }, 0.25f},
        {"hi-hat: half of the wanted hits", hatGrid(0x924924), hats(0x900900), 4.0f},
        {"hi-hat: the same hits", hatGrid(0x924924), hats(0x924924), 8.0f},
        {"hi-hat: no hits, none wanted", hatGrid(0), hats(0), 8.0f},
        {"hi-hat: no hits, some wanted", hatGrid(0x924924), hats(0), 0.0f},
        {"hi-hat: disjoint hits cost the weight", hatGrid(0x800000), hats(0x000001), -8.0f},
        {"hi-hat part off", [&](cDBQueryBeats& q) { hatGrid(0x924924)(q); q.fHihatOff = 2; }, hats(0x924924), 0.0f},
        {"all parts with the grid",
         [](cDBQueryBeats& q) {
             // The weights are not set, so the query's own 8, 12 and 12 apply. The hi-hat has no
             // hits and none are wanted, which earns the full 8. The snare matches for 12, and the
             // kick has one of two wanted hits, 12 / 2 = 6.
             q.fGridEnabled = true;
             q.fHihatOff = q.fSnareOff = q.fKickOff = 0;
             q.fWantedSnarePattern = 0x800;
             q.fWantedKickPattern = 0x800800;
         },
         [](cBeatRecord& r) { r.SN_Vel = 0x800; r.KK_Vel = 0x800000; }, 8.0f + 12.0f + 6.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        cDBQueryBeats q = openQuery();
        c.query(q);
        cBeatRecord r = makeRecord("Rock", "Verse");
        c.record(r);
        EXPECT_NEAR(q.score(r), c.score, 1e-5f);
        // rankScore() has to hand an ordinary score through unchanged. The comparison is exact,
        // and it would fail if either side were NaN.
        EXPECT_EQ(q.rankScore(r), q.score(r));
    }
}

TEST(BeatsQuery, BetterMeansHigherScoreThenGroupVariantAndPosition)
{
    // Records 2 and 3 are equal in every field, so their position is all that can decide between
    // them. The host tempo stays at the query's starting value, and the expected order needs it to
    // be near 120.
    cBeatsDB db;
    db.addBeat(makeRecord("B", "a", 120));
    db.addBeat(makeRecord("A", "b", 120));
    db.addBeat(makeRecord("A", "a", 116));
    db.addBeat(makeRecord("A", "a", 116));
    db.addBeat(makeRecord("C", "a", std::nanf("")));
    cDBQueryBeats q = openQuery();
    q.fTempoWindowEnabled = true;
    // Infinite bounds let every real tempo through, so the distance affects the score without
    // removing 116. Records 0 and 1 tie at full weight and fall back to Group, A before B; 2 and 3
    // score less and follow.
    q.fTempoLower = -std::numeric_limits<float>::infinity();
    q.fTempoUpper = std::numeric_limits<float>::infinity();
    db.runQuery(q);  // the NaN tempo is outside any window
    EXPECT_EQ(db.getResultIndexes(), (std::vector<int32_t>{1, 0, 2, 3}));
    // Without the window tempo no longer counts. Records 0 to 3 now tie on the straight term, so
    // Group and then Variant decide: A/a twice, A/b, B/a.
    q.fTempoWindowEnabled = false;
    q.fSwingMode = 1;
    // Changes the stored record in place, so the next runQuery has to score it afresh rather than
    // reuse an earlier result.
    db.recordAt(4).Swing = std::nanf("");  // no straight term: the lowest score
    db.runQuery(q);
    EXPECT_EQ(db.getResultIndexes(), (std::vector<int32_t>{2, 3, 1, 0, 4}));
    // Two equal records must be ordered one way and not the other, and a record must not beat
    // itself. A sort needs such a strict order.
    EXPECT_TRUE(q.isBetter(db.recordAt(2), db.recordAt(3)));
    EXPECT_FALSE(q.isBetter(db.recordAt(3), db.recordAt(2)));
    EXPECT_FALSE(q.isBetter(db.recordAt(2), db.recordAt(2)));
}

// ---- The rows and the answer ----

class BeatsQueryRows : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test starts with an empty store and
    // no groove rows.
    std::shared_ptr<Model::iStore> fStore = Model::createStore(2000);
    cBeatsDB fDB;
};

TEST_F(BeatsQueryRows, MissingRowsAreCreatedWithTheirDefaults)
{
    // A plain query rather than openQuery(), so the values checked below do not come from the
    // test's own settings.
    cDBQueryBeats q;
    q.readFromModel(*fStore, "B_");
    // HostTempo stands without the prefix, so queries with different prefixes share it. The other
    // rows take the prefix passed to readFromModel. With Beats and Fills both at 0, untouched rows
    // describe a query that matches nothing.
    const std::pair<const char*, float> floats[] = {
        {"B_kWeightTempo", 0.5f},        {"B_kWeightStraight", 0.5f},       {"B_kWeightSwing", 0.5f},
        {"B_kWeightIntensity", 0.5f},    {"B_kWeightComplexity", 0.5f},     {"B_kWeightHH", 8},
        {"B_kWeightSN", 12},             {"B_kWeightKK", 12},               {"B_kManyResults", 25},
        {"B_kTooFewResults", 8},         {"HostTempo", 120},                {"B_Wanted_NearHostTempo", 15},
        {"B_kMaxFromSameGroupWithManyResults", 3}, {"B_Wanted_Beats", 0},  {"B_Wanted_Fills", 0},
        {"B_Wanted_GridEnable", 0},      {"B_Wanted_GridHHVel", 0},         {"B_Wanted_GridHHEnable", 0},
        {"B_Wanted_GridSNVel", 0},       {"B_Wanted_GridSNEnable", 0},      {"B_Wanted_GridKKVel", 0},
        {"B_Wanted_GridKKEnable", 0},    {"B_Wanted_ComplexityEnable", 0}, {"B_Wanted_ComplexityAmount", 0.5f},
        {"B_Wanted_IntensityEnable", 0}, {"B_Wanted_IntensityAmount", 0.5f},
    };
    for (const auto& f : floats) {
        // An assertion rather than an expectation: the index is used on the next line, and a
        // negative one must not reach getFloat.
        ASSERT_GE(fStore->find(f.first), 0) << f.first;
        EXPECT_EQ(fStore->getFloat(fStore->find(f.first)), f.second) << f.first;
    }
    for (const char* name : {"B_Wanted_Library", "B_Wanted_Category", "B_Wanted_TimeSign", "B_Wanted_GridHHType",
                             "B_Wanted_GridSNType", "B_Wanted_Swing", "B_Wanted_Text"}) {
        ASSERT_GE(fStore->find(name), 0) << name;
        EXPECT_EQ(text(*fStore, name), "") << name;
    }
    EXPECT_TRUE(q.fTempoWindowEnabled);
    EXPECT_EQ(q.fTempoLower, 105.0f);
    EXPECT_EQ(q.fTempoUpper, 135.0f);
    // The pattern decides how an empty name is read: beside a pattern of 0 it means any type,
    // beside a non-zero pattern it becomes -1 and grooves with hi-hat hits are rejected.
    EXPECT_EQ(q.fWantedHihatType, 3);  // no pattern: any type
    EXPECT_EQ(q.fWantedSnareType, 2);
    EXPECT_EQ(q.fSwingMode, -1);
    // Splitting an empty text yields one empty word, not an empty list. It does no harm in
    // matches(), since an empty word is found in any groove.
    EXPECT_EQ(q.fWords, (std::vector<std::string>{""}));
    EXPECT_EQ(q.fHihatOff, 2);
}

TEST_F(BeatsQueryRows, NamesAndPatternsComeFromTheirRows)
{
    setText(*fStore, "B_Wanted_GridHHType", "Ride");
    // Patterns are stored as floats and cut toward zero: 1234.9 becomes 1234, and the snare's -3.9
    // becomes -3, where rounding down would give -4.
    setFloat(*fStore, "B_Wanted_GridHHVel", 1234.9f);
    setFloat(*fStore, "B_Wanted_GridHHEnable", 1);
    // An unknown name beside a non-zero pattern gives type -1, not the "any" type 2 that an empty
    // pattern gives.
    setText(*fStore, "B_Wanted_GridSNType", "Rimshot");
    setFloat(*fStore, "B_Wanted_GridSNVel", -3.9f);
    setText(*fStore, "B_Wanted_Swing", "Straight");
    // The two spaces enclose an empty word, which is kept. The words are folded to lower case
    // here, ready for matches().
    setText(*fStore, "B_Wanted_Text", "Rock  8");
    setFloat(*fStore, "B_Wanted_NearHostTempo", 0);
    cDBQueryBeats q;
    q.readFromModel(*fStore, "B_");
    EXPECT_EQ(q.fWantedHihatType, 2);
    EXPECT_EQ(q.fWantedHihatPattern, 1234);
    EXPECT_EQ(q.fHihatOff, 0);
    EXPECT_EQ(q.fWantedSnareType, -1);
    EXPECT_EQ(q.fWantedSnarePattern, -3);
    EXPECT_EQ(q.fSwingMode, 1);
    EXPECT_EQ(q.fWords, (std::vector<std::string>{"rock", "", "8"}));
    EXPECT_FALSE(q.fTempoWindowEnabled);
    EXPECT_EQ(hihatTypeFromName("OpenHH"), 1);
    EXPECT_EQ(hihatTypeFromName("NoData"), 3);
    EXPECT_EQ(snareTypeFromName("SideStick"), 1);
    EXPECT_EQ(swingModeFromName("Any"), 0);
    // Names are compared with their case: "Swing" is mode 2, while "swing" is unknown and gives
    // -1.
    EXPECT_EQ(swingModeFromName("swing"), -1);
}

TEST_F(BeatsQueryRows, OneLinePerGroupAndTheCountOfAllMatches)
{
    // Group "Rock": the main variant scores 3, the chorus 5; "Funk" and "Jazz" fill it to ten.
    cBeatRecord verse = makeRecord("Rock", "Verse", 100);
    verse.IsMainVariant = true;
    verse.Category = "Pop";
    cBeatRecord chorus = makeRecord("Rock", "Chorus", 120.7f);
    // Past the 0.55 border, so this record earns the swing weight of 2 set below and leads its
    // group ahead of the main variant.
    chorus.Swing = 0.7f;
    chorus.Category = "Loud";
    fDB.addBeat(verse);
    fDB.addBeat(chorus);
    // Funk takes the indexes 2 to 5 and Jazz 6 to 9, which is where the "2" and "6" in the
    // expected lines come from. The ten matches lie between the default B_kTooFewResults of 8 and
    // B_kManyResults of 25; keep that in mind when adding records.
    for (int i = 0; i < 4; ++i)
        fDB.addBeat(makeRecord("Funk", "F" + std::to_string(i), 90));
    for (int i = 0; i < 4; ++i)
        fDB.addBeat(makeRecord("Jazz", "J" + std::to_string(i), 80));
    fDB.addBeat(makeRecord("Skip", "x", 80));
    // Index 10 is the "Skip" record just added, after 2 + 4 + 4 others. Being no beat, it must
    // show up neither in the lines nor in the count.
    fDB.recordAt(10).IsBeat = false;
    wantAllBeats(*fStore, "B_");
    setText(*fStore, "B_Wanted_Swing", "Swing");
    setFloat(*fStore, "B_kWeightSwing", 2);

    runBeatsQuery(*fStore, fDB, "B_");
    // The count covers matching records, not lines: ten matches are shown as three lines. The
    // chorus's tempo of 120.7 is written as 120, cut rather than rounded.
    EXPECT_EQ(fStore->getFloat(fStore->find("B_List_EntryCount")), 10.0f);
    // The chorus leads its group, but the line lists the main variant with the chorus's
    // category and tempo.
    EXPECT_EQ(text(*fStore, "B_List_Entries"),
              "{\n"
              "{ \"Rock\", \"0\", \"Loud\", \"120\" },\n"
              "{ \"Funk\", \"2\", \"Rock\", \"90\" },\n"
              "{ \"Jazz\", \"6\", \"Rock\", \"80\" },\n"
              "}");

    // With the grid each group is listed by its best record.
    setFloat(*fStore, "B_Wanted_GridEnable", 1);
    // The grid is on but its parts are still off, so the scores stay as they were and just the
    // listed index changes from 0 to 1. Offset 2 follows the opening brace and line break, so Rock
    // is still the first line.
    runBeatsQuery(*fStore, fDB, "B_");
    EXPECT_EQ(text(*fStore, "B_List_Entries").find("{ \"Rock\", \"1\", \"Loud\", \"120\" },\n"), 2u);

    // Nothing wanted: an empty table and a count of 0.
    setFloat(*fStore, "B_Wanted_Beats", 0);
    // The grid and swing rows keep their values from the runs above. Both result rows must be
    // rewritten even without a match, or a script would read the previous answer.
    runBeatsQuery(*fStore, fDB, "B_");
    EXPECT_EQ(text(*fStore, "B_List_Entries"), "{\n}");
    EXPECT_EQ(fStore->getFloat(fStore->find("B_List_EntryCount")), 0.0f);
}

TEST_F(BeatsQueryRows, NaNAndOutOfRangeWantedValuesStillAnswer)
{
    // Even records have no hi-hat hits and fall into G0 and G2, odd ones have hits and fall into
    // G1 and G3. Every third record has a NaN intensity, so bad values sit in the grooves as well
    // as in the rows.
    for (int i = 0; i < 12; ++i) {
        cBeatRecord r = makeRecord("G" + std::to_string(i % 4), std::to_string(i), 60.0f + 10.0f * i);
        r.Intensity = i % 3 ? 0.5f : std::nanf("");
        r.HH_Vel = i % 2 ? 0x924924 : 0;
        fDB.addBeat(r);
    }
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    // The values reach the tempo window, weights, distances and patterns. A float such as 1e20 or
    // NaN has no int32 value, and a plain cast of it is undefined in C++, so reading a pattern has
    // to handle the range itself.
    const std::vector<std::pair<const char*, float>> rows = {
        {"HostTempo", nan},
        {"B_Wanted_NearHostTempo", inf},
        {"B_kWeightTempo", inf},
        {"B_kWeightIntensity", nan},
        {"B_Wanted_IntensityEnable", 1},
        {"B_Wanted_IntensityAmount", -inf},
        {"B_Wanted_ComplexityEnable", 1},
        {"B_Wanted_ComplexityAmount", 1e30f},
        {"B_Wanted_GridEnable", 1},
        {"B_Wanted_GridHHEnable", 1},
        {"B_Wanted_GridHHVel", 1e20f},
        {"B_Wanted_GridKKEnable", 1},
        {"B_Wanted_GridKKVel", nan},
        {"B_Wanted_GridSNVel", -inf},
    };
    // Has to come before the loop: it sets NearHostTempo to 0, which the table then replaces with
    // infinity. In the other order that value would never be tested.
    wantAllBeats(*fStore, "B_");
    for (const auto& row : rows)
        setFloat(*fStore, row.first, row.second);
    runBeatsQuery(*fStore, fDB, "B_");
    // No hi-hat type is wanted (an unknown name) beside a pattern: grooves with hi-hat hits
    // are out, the others answer in full.
    EXPECT_EQ(fStore->getFloat(fStore->find("B_List_EntryCount")), 6.0f);
    // Nine characters reach exactly to the comma after the first group name, so this checks that
    // G0 leads without depending on the rest of the line.
    EXPECT_EQ(text(*fStore, "B_List_Entries").substr(0, 9), "{\n{ \"G0\",");
    // With a known type name the six odd records pass too, so the count rises from 6 to 12 and G1
    // and G3 appear. It also shows that the NaN host tempo and infinite window remove no groove.
    setText(*fStore, "B_Wanted_GridHHType", "HH");
    runBeatsQuery(*fStore, fDB, "B_");
    EXPECT_EQ(fStore->getFloat(fStore->find("B_List_EntryCount")), 12.0f);
    const std::string answer = text(*fStore, "B_List_Entries");
    for (int g = 0; g < 4; ++g)
        EXPECT_NE(answer.find("{ \"G" + std::to_string(g) + "\""), std::string::npos) << answer;
}

// ---- From a script ----

// A Lua state bound to a store, whose owner answers "doBeatsDBQuery" as the GUI window does.
class BeatsQueryFromLua : public ::testing::Test, public iHardCodedLuaListener {
protected:
    // The store and globals must exist before the Lua state, which receives both. Passing this as
    // the listener routes the script's proc calls to proc() below.
    void SetUp() override
    {
        fFolders.useForProcessGlobals();
        fGlobals = getPelmorGlobals();
        fStore = Model::createStore(4000);
        fLua = createLuaWithModelConnection(fStore, fGlobals, this, nullptr, true);
    }
    // Lua goes first, since it was given the store, the globals and this fixture. The last two
    // calls clear state that belongs to the process, which would otherwise carry over into the
    // next test.
    void TearDown() override
    {
        fLua.reset();
        fStore.reset();
        fGlobals.reset();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }
    // The script's proc("doBeatsDBQuery", "Browser_") arrives with two parameters, and the second
    // is the row prefix. Nothing is put in the result list: the answer travels through the store,
    // where the script reads Browser_List_Entries once the call returns. Other names are ignored.
    void proc(const std::string& name, const Diluculum::LuaValueList& params, Diluculum::LuaValueList&) override
    {
        if (name == "doBeatsDBQuery" && params.size() == 2)
            runBeatsQuery(*fStore, fDB, params[1].asString());
    }
    Diluculum::LuaValueList run(const std::string& chunk) { return fLua->doString(chunk, "test"); }

    globalstest::cGlobalsFolders fFolders;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<cLuaWithModelConnection> fLua;
    cBeatsDB fDB;
};

// The browser's part of a GUI script: fill the wanted rows, ask, read the table.
const char* const kBrowserScript = R"(
local function want(name, value)
    if objectExists(name) then m[name] = value else create(name, value) end
end
want("Browser_Wanted_Library", "All")
want("Browser_Wanted_Category", "All")
want("Browser_Wanted_TimeSign", "All")
want("Browser_Wanted_Beats", 1)
want("Browser_Wanted_Fills", 1)
want("Browser_Wanted_NearHostTempo", 0)
want("Browser_Wanted_Swing", wantedSwing)
proc("doBeatsDBQuery", "Browser_")
local entries = eval("return " .. m.Browser_List_Entries)
local groups, categories, indexes = {}, {}, {}
for i, entry in ipairs(entries) do
    groups[i], indexes[i], categories[i] = entry[1], entry[2], entry[3]
end
return table.concat(groups, "|"), table.concat(categories, "|"), #entries, m.Browser_List_EntryCount,
       table.concat(indexes, "|")
)";

TEST_F(BeatsQueryFromLua, EveryGroupAndCategoryTextReadsBack)
{
    // Texts that end a Lua string early, or would run code, if written as they are.
    const std::vector<std::string> texts = {
        "plain", "say \"hi\"", "back\\", "\\\"", "two\nlines", "cr\rhere", "\"..os.exit()..\"",
        "]]", "bell\x07", "nul\x01soh", "\xC3\xA9t\xC3\xA9", "tab\t", "{ \"x\", \"1\" },",
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        cBeatRecord r = makeRecord(texts[i], "V", 100.0f + static_cast<float>(i));
        // Categories run through the same texts backwards, so each text is tried in both columns.
        // Record 0 has the group "plain" and the last text as its category.
        r.Category = texts[texts.size() - 1 - i];
        r.IsMainVariant = true;
        fDB.addBeat(r);
    }
    // The script reads wantedSwing as a global, so it is set ahead of it in the same chunk. "Any"
    // adds no swing term, which keeps the scores equal.
    const Diluculum::LuaValueList results = run("wantedSwing = 'Any'\n" + std::string(kBrowserScript));
    ASSERT_EQ(results.size(), 5u);
    // Result 2 is the number of lines Lua parsed and result 3 the count row. They agree here
    // because every record has a group of its own.
    EXPECT_EQ(results[2].asNumber(), static_cast<double>(texts.size()));
    EXPECT_EQ(results[3].asNumber(), static_cast<double>(texts.size()));
    // All score 0: the lines come in Group order.
    std::vector<std::string> sorted = texts;
    // std::string compares bytes as unsigned, so the text starting with 0xC3 sorts last, after the
    // one starting with a brace. The query must order groups the same way.
    std::sort(sorted.begin(), sorted.end());
    std::string groups, categories;
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Finds the record's original index again, so that its category can be taken from the
        // mirrored place, as when the records were made. None of the texts contains the "|" used
        // as separator.
        const size_t at = static_cast<size_t>(std::find(texts.begin(), texts.end(), sorted[i]) - texts.begin());
        groups += (i ? "|" : "") + sorted[i];
        categories += (i ? "|" : "") + texts[texts.size() - 1 - at];
    }
    EXPECT_EQ(results[0].asString(), groups);
    EXPECT_EQ(results[1].asString(), categories);
}

TEST_F(BeatsQueryFromLua, SwingWantedBringsSwungDemoGroovesFirst)
{
    // Binary mode hands the line ends to the parser as they are in the file, the same on every
    // platform.
    std::ifstream in(beatstest::demoLibraryPath(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(fDB.parseBeatCsvText(text, "MidiDb.csv"), 60);
    // Both passes share one Lua state and store. The first creates the rows, the second finds them
    // and overwrites them, so the script's two ways of setting a row are both used.
    for (const char* feel : {"Swing", "Straight"}) {
        SCOPED_TRACE(feel);
        const Diluculum::LuaValueList results =
            run(std::string("wantedSwing = '") + feel + "'\n" + kBrowserScript);
        ASSERT_EQ(results.size(), 5u);
        // Beats and fills are both wanted and the tempo window is off, so the feel must change the
        // order alone and never drop a groove.
        EXPECT_EQ(results[3].asNumber(), static_cast<double>(fDB.getRecordCount()));
        // The first line's listed groove has the wanted feel.
        const std::string indexes = results[4].asString();
        // With a single line there is no separator; find() then returns npos and substr() keeps
        // the whole text. The range checks below guard the recordAt() calls that use this index.
        const int32_t first = std::stoi(indexes.substr(0, indexes.find('|')));
        ASSERT_GE(first, 0);
        ASSERT_LT(first, fDB.getRecordCount());
        // The best record and the listed one may differ, since a line names its group's main
        // variant. The feel is therefore checked on the best record, and the listed one must share
        // its group and be the main variant.
        const cBeatRecord& best = fDB.recordAt(fDB.getResultIndexes().front());
        if (std::string(feel) == "Swing")
            EXPECT_GT(best.Swing, 0.55f) << best.Group;
        else
            EXPECT_LE(best.Swing, 0.55f) << best.Group;
        EXPECT_EQ(fDB.recordAt(first).Group, best.Group);
        EXPECT_TRUE(fDB.recordAt(first).IsMainVariant);
    }
}
