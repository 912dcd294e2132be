/*
 * Turns the browser's rows into one query, runs it over the groove database and writes the outcome
 * back as text. runBeatsQuery drives the path: readFromModel fills a fresh cDBQueryBeats,
 * cBeatsDB::runQuery asks it which records match and how they score, and beatsQueryAnswerText
 * renders the result the database keeps. The filters in matches say yes or no, while score only
 * orders what passed, so the wanted swing, intensity and complexity never exclude a groove. The
 * query must be filled before it is run, and the text built before another query replaces the
 * database's last result.
 */
#include "BeatsQuery.h"

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include "StringUtils.h"

namespace {

// Bytes outside A to Z stay untouched, so the multi-byte characters of UTF-8 names survive and the
// locale plays no part.
std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

int32_t bitCount(int32_t value) { return static_cast<int32_t>(std::bitset<32>(static_cast<uint32_t>(value)).count()); }

}  // namespace

int32_t truncToInt32(float value)
{
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value))
        return 0;
    // As a float, 2147483647 rounds up to 2147483648, so >= catches the first value that no longer
    // fits; the next float below, 2147483520, is cast normally.
    if (value >= 2147483647.0f)
        return INT32_MAX;
    if (value <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

namespace {

// How close a record's pattern is to the wanted one: 1 for the same hits, less for every hit
// that only one of them has.
float patternTerm(float weight, int32_t wanted, int32_t pattern)
{
    // A silent pattern earns the full weight only when silence is wanted. Past this point the
    // pattern has at least one hit, so the division below cannot be by zero.
    if (pattern == 0)
        return wanted == 0 ? weight : 0.0f;
    // With four hits wanted and four present, three of them shared, 2 bits differ out of 4 and the
    // term is half the weight. Four against four with none shared gives 1 - 8/4, so the term can
    // go down to minus the weight.
    const float differing = static_cast<float>(bitCount(wanted ^ pattern));
    const float most = static_cast<float>(std::max(bitCount(wanted), bitCount(pattern)));
    return weight * (1.0f - differing / most);
}

// The full weight holds up to a distance of 0.05 and then falls with the inverse of the distance:
// 0.1 away gives half, 0.5 away a tenth. The lower bound also keeps an exact hit from dividing by
// zero.
float closenessTerm(float weight, float wanted, float value)
{
    const float d = std::fabs(wanted - value);
    return weight * 0.05f / std::max(d, 0.05f);
}

bool libraryMatches(const std::string& wanted, const cBeatRecord& r)
{
    if (wanted == "All")
        return true;
    if (wanted.compare(0, 4, "TqMP") == 0 && wanted == r.ProductId)
        return true;
    // A record with a product id is not found by its library name; it needs its own id, "Vemora",
    // "Favorites" or "All".
    if (r.ProductId.empty() && wanted == r.Library)
        return true;
    if (wanted == "Favorites" && r.IsFavorite)
        return true;
    if (wanted == "User" && r.Library != "Recording" && r.ProductId.empty())
        return true;
    return wanted == "Vemora" && !r.ProductId.empty();
}

float readFloatRow(Model::iStore& store, const std::string& name, float defaultValue)
{
    return store.getFloat(Model::findOrCreateFloat(store, name, defaultValue));
}

std::string readTextRow(Model::iStore& store, const std::string& name)
{
    std::string text;
    store.getString(Model::findOrCreateString(store, name, ""), text);
    return text;
}

bool readSwitchRow(Model::iStore& store, const std::string& name) { return readFloatRow(store, name, 0.0f) != 0.0f; }

}  // namespace

int32_t swingModeFromName(const std::string& name)
{
    if (name == "Any")
        return 0;
    if (name == "Straight")
        return 1;
    if (name == "Swing")
        return 2;
    return -1;
}

bool cDBQueryBeats::matches(const cBeatRecord& r)
{
    if (!fWords.empty()) {
        const std::string group = lowerAscii(r.Group);
        const std::string variant = lowerAscii(r.Variant);
        // Each word must occur in the group or the variant, but different words may be found in
        // different ones.
        for (const std::string& word : fWords)
            if (group.find(word) == std::string::npos && variant.find(word) == std::string::npos)
                return false;
    }
    if (!libraryMatches(fWantedLibrary, r))
        return false;
    if (fWantedCategory != "All" && fWantedCategory != r.Category)
        return false;
    if (fWantedTimeSign != "All" && fWantedTimeSign != r.TimeSign)
        return false;
    // With both kinds switched off nothing matches; a record flagged as both passes through either
    // switch.
    if (!((fBeatsWanted && r.IsBeat) || (fFillsWanted && r.IsFill)))
        return false;
    // Both ends are exclusive: at 120 with a half width of 15, grooves at exactly 105 and 135 are
    // left out.
    if (fTempoWindowEnabled && !(fTempoLower < r.Tempo && r.Tempo < fTempoUpper))
        return false;
    if (!fGridEnabled)
        return true;
    // The wanted type 3 accepts every hi-hat. A record without hi-hat hits passes whatever its
    // type, since there is no stroke to compare; the snare test works the same way with its type
    // 2.
    if (hihatTakesPart() && fWantedHihatType != 3 && fWantedHihatType != r.HH_Type && r.HH_Vel != 0)
        return false;
    if (snareTakesPart() && fWantedSnareType != 2 && fWantedSnareType != r.SN_Type && r.SN_Vel != 0)
        return false;
    return true;
}

float cDBQueryBeats::score(const cBeatRecord& r) const
{
    float sum = 0.0f;
    // Both feel terms draw the line at 0.55: at or below is straight, above is swung.
    if (fSwingMode == 1 && r.Swing <= 0.55f)
        sum += kWeightStraight;
    // Within 2 BPM the term stays at the full weight, then it shrinks: 10 BPM away with a weight
    // of 0.5 adds 1 / 10 = 0.1.
    if (fTempoWindowEnabled) {
        const float d = std::fabs(fHostTempo - r.Tempo);
        sum += 2.0f * kWeightTempo / std::max(d, 2.0f);
    }
    if (fSwingMode == 2 && r.Swing > 0.55f)
        sum += kWeightSwing;
    if (fIntensityEnabled)
        sum += closenessTerm(kWeightIntensity, fWantedIntensity, r.Intensity);
    if (fComplexityEnabled)
        sum += closenessTerm(kWeightComplexity, fWantedComplexity, r.Complexity);
    float parts = 0.0f;
    if (hihatTakesPart())
        parts += patternTerm(kWeightHH, fWantedHihatPattern, r.HH_Vel);
    if (snareTakesPart())
        parts += patternTerm(kWeightSN, fWantedSnarePattern, r.SN_Vel);
    if (kickTakesPart())
        parts += patternTerm(kWeightKK, fWantedKickPattern, r.KK_Vel);
    return sum + parts;
}

bool cDBQueryBeats::isBetter(const cBeatRecord& a, const cBeatRecord& b)
{
    if (&a == &b)
        return false;
    // Records of one database lie in one vector: the address orders them as their indexes.
    const bool aFirst = std::less<const cBeatRecord*>()(&a, &b);
    // Only the relative position matters for a tie, so 0 and 1 stand for the two indexes. Both
    // scores are computed anew on each call.
    return beatsRankBefore(a, aFirst ? 0 : 1, score(a), b, aFirst ? 1 : 0, score(b));
}

void cDBQueryBeats::readFromModel(Model::iStore& store, const std::string& p)
{
    kWeightTempo = readFloatRow(store, p + "kWeightTempo", 0.5f);
    kWeightStraight = readFloatRow(store, p + "kWeightStraight", 0.5f);
    kWeightSwing = readFloatRow(store, p + "kWeightSwing", 0.5f);
    kWeightIntensity = readFloatRow(store, p + "kWeightIntensity", 0.5f);
    kWeightComplexity = readFloatRow(store, p + "kWeightComplexity", 0.5f);
    kWeightHH = readFloatRow(store, p + "kWeightHH", 8.0f);
    kWeightSN = readFloatRow(store, p + "kWeightSN", 12.0f);
    kWeightKK = readFloatRow(store, p + "kWeightKK", 12.0f);
    kManyResults = readFloatRow(store, p + "kManyResults", 25.0f);
    kTooFewResults = readFloatRow(store, p + "kTooFewResults", 8.0f);
    // This row has no prefix, so queries under different prefixes share one host tempo. It must be
    // read before the window limits are derived from it.
    fHostTempo = readFloatRow(store, "HostTempo", 120.0f);
    fTempoHalfWidth = readFloatRow(store, p + "Wanted_NearHostTempo", 15.0f);
    fTempoUpper = fHostTempo + fTempoHalfWidth;
    fTempoLower = fHostTempo - fTempoHalfWidth;
    // A half width of exactly 0 switches off both the tempo filter and the tempo score.
    fTempoWindowEnabled = fTempoHalfWidth != 0.0f;
    kMaxFromSameGroupWithManyResults = readFloatRow(store, p + "kMaxFromSameGroupWithManyResults", 3.0f);
    fWantedLibrary = readTextRow(store, p + "Wanted_Library");
    fWantedCategory = readTextRow(store, p + "Wanted_Category");
    fWantedTimeSign = readTextRow(store, p + "Wanted_TimeSign");
    fBeatsWanted = readSwitchRow(store, p + "Wanted_Beats");
    fFillsWanted = readSwitchRow(store, p + "Wanted_Fills");
    fGridEnabled = readSwitchRow(store, p + "Wanted_GridEnable");
    fHihatPart = fSnarePart = fKickPart = true;
    fWantedHihatType = hihatTypeFromName(readTextRow(store, p + "Wanted_GridHHType"));
    // A 24-bit pattern fits a float row exactly, because a float holds every integer up to 2^24.
    fWantedHihatPattern = truncToInt32(readFloatRow(store, p + "Wanted_GridHHVel", 0.0f));
    fHihatOff = readSwitchRow(store, p + "Wanted_GridHHEnable") ? 0 : 2;
    fWantedSnareType = snareTypeFromName(readTextRow(store, p + "Wanted_GridSNType"));
    fWantedSnarePattern = truncToInt32(readFloatRow(store, p + "Wanted_GridSNVel", 0.0f));
    fSnareOff = readSwitchRow(store, p + "Wanted_GridSNEnable") ? 0 : 2;
    fWantedKickPattern = truncToInt32(readFloatRow(store, p + "Wanted_GridKKVel", 0.0f));
    fKickOff = readSwitchRow(store, p + "Wanted_GridKKEnable") ? 0 : 2;
    fComplexityEnabled = readSwitchRow(store, p + "Wanted_ComplexityEnable");
    fWantedComplexity = readFloatRow(store, p + "Wanted_ComplexityAmount", 0.5f);
    fIntensityEnabled = readSwitchRow(store, p + "Wanted_IntensityEnable");
    fWantedIntensity = readFloatRow(store, p + "Wanted_IntensityAmount", 0.5f);
    fSwingMode = swingModeFromName(readTextRow(store, p + "Wanted_Swing"));
    fWords.clear();
    // The words are lowered here because matches looks for them in lowered names.
    splitString(lowerAscii(readTextRow(store, p + "Wanted_Text")), " ", fWords);
    // Without a wanted hit the type has nothing to describe, so it falls back to the code that
    // accepts any type. This has to follow the reading of both rows.
    if (fWantedHihatPattern == 0)
        fWantedHihatType = 3;
    if (fWantedSnarePattern == 0)
        fWantedSnareType = 2;
}

std::string luaQuotedString(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            // Three digits are always written, so a digit that follows is not drawn into the
            // escape: byte 1 before the character 2 becomes \0012. A zero byte becomes \000, which
            // leaves no NUL inside the literal.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\%03u", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string beatsQueryAnswerText(const cBeatsDB& db, bool gridEnabled)
{
    std::string out = "{\n";
    std::set<std::string> listed;
    for (int32_t index : db.fResult) {
        const cBeatRecord& r = db.recordAt(index);
        // The result runs best first, so the first record seen of a group is its best one. The
        // group name alone is the key, even across products.
        if (!listed.insert(r.Group).second)
            continue;
        // Only the index switches to the main variant; the category and tempo on the line still
        // come from the best match.
        const int32_t shown = gridEnabled ? index : db.getMainVariant(index);
        out += "{ ";
        out += luaQuotedString(r.Group);
        out += ", ";
        out += luaQuotedString(std::to_string(shown));
        out += ", ";
        out += luaQuotedString(r.Category);
        out += ", ";
        out += luaQuotedString(std::to_string(truncToInt32(r.Tempo)));
        out += " },\n";
    }
    out += "}";
    return out;
}

void runBeatsQuery(Model::iStore& store, cBeatsDB& db, const std::string& prefix)
{
    cDBQueryBeats query;
    query.readFromModel(store, prefix);
    db.runQuery(query);
    const std::string answer = beatsQueryAnswerText(db, query.fGridEnabled);
    const int32_t entries = Model::findOrCreateString(store, prefix + "List_Entries", "");
    const int32_t count = Model::findOrCreateFloat(store, prefix + "List_EntryCount", 0.0f);
    store.setData(entries, answer.data(), -1);
    // Counts the matching records, not the lines: three matches in two groups give two lines and a
    // count of 3.
    store.setFloat(count, static_cast<float>(db.fResult.size()));
}
