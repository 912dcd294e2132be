#pragma once
// The weighted groove query: filters on library, category, time signature, words, kind and a
// tempo window, and a score from tempo, feel and the hi-hat, snare and kick patterns. The
// groove browser fills "Wanted_*" rows under a prefix; runBeatsQuery answers in
// P + "List_Entries" (a Lua table text, one line per groove family) and P + "List_EntryCount".
#include <cstdint>
#include <string>
#include <vector>

#include "BeatsDatabase.h"
#include "Model.h"

class cDBQueryBeats final : public iDBQuery {
public:
    bool matches(const cBeatRecord& record) override;
    bool isBetter(const cBeatRecord& a, const cBeatRecord& b) override;
    float rankScore(const cBeatRecord& record) override { return score(record); }
    float score(const cBeatRecord& record) const;

    // Fills every field from the rows under the prefix, creating missing rows with their
    // defaults.
    void readFromModel(Model::iStore& store, const std::string& prefix);

    // A part (hi-hat, snare, kick) takes part in filtering and scoring.
    bool hihatTakesPart() const { return fGridEnabled && fHihatPart && fHihatOff == 0; }
    bool snareTakesPart() const { return fGridEnabled && fSnarePart && fSnareOff == 0; }
    bool kickTakesPart() const { return fGridEnabled && fKickPart && fKickOff == 0; }

    float kWeightTempo = 0.5f;
    float kWeightStraight = 0.5f;
    float kWeightSwing = 0.5f;
    float kWeightIntensity = 0.5f;
    float kWeightComplexity = 0.5f;
    float kWeightHH = 8.0f;
    float kWeightSN = 12.0f;
    float kWeightKK = 12.0f;
    float kManyResults = 25.0f;   // carried, not used
    float kTooFewResults = 8.0f;  // carried, not used
    float fHostTempo = 120.0f;
    float fTempoHalfWidth = 15.0f;
    float fTempoUpper = 135.0f;
    float fTempoLower = 105.0f;
    float kMaxFromSameGroupWithManyResults = 3.0f;  // carried, not used
    std::string fWantedLibrary;
    std::string fWantedCategory;
    std::string fWantedTimeSign;
    bool fBeatsWanted = false;
    bool fFillsWanted = false;
    bool fGridEnabled = false;
    bool fHihatPart = true;
    int32_t fWantedHihatType = 3;
    int32_t fWantedHihatPattern = 0;
    int32_t fHihatOff = 2;
    bool fSnarePart = true;
    int32_t fWantedSnareType = 2;
    int32_t fWantedSnarePattern = 0;
    int32_t fSnareOff = 2;
    bool fKickPart = true;
    int32_t fWantedKickPattern = 0;
    int32_t fKickOff = 2;
    bool fComplexityEnabled = false;
    float fWantedComplexity = 0.5f;
    bool fIntensityEnabled = false;
    float fWantedIntensity = 0.5f;
    int32_t fSwingMode = 0;  // 0 any, 1 straight, 2 swing, -1 unknown
    bool fTempoWindowEnabled = true;
    std::vector<std::string> fWords;  // lower case
};

// "Any" 0, "Straight" 1, "Swing" 2, other -1.
int32_t swingModeFromName(const std::string& name);

// Row values are any float: NaN gives 0, the rest is truncated toward zero and clamped.
int32_t truncToInt32(float value);

// The text as a Lua string literal that reads back as the same bytes.
std::string luaQuotedString(const std::string& text);

// Reads the query from the rows under the prefix, runs it over the database and writes the
// answer rows.
void runBeatsQuery(Model::iStore& store, cBeatsDB& db, const std::string& prefix);

// The answer text of the database's last query: "{\n", one line per groove family in result
// order, "}". With the grid, a family is listed by its best record, else by its main variant.
std::string beatsQueryAnswerText(const cBeatsDB& db, bool gridEnabled);
