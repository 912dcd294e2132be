/*
 * Holds beat records in memory, loads them from CSV text, writes them back, and ranks those that
 * match a query. A record is known by its position in fRecords; the last result (fResult,
 * fInResult) and the group index store such positions, so code that moves records must renumber
 * both. Loading runs from parseBeatCsvs through parseBeatCsvText to addBeat, and runQuery then
 * fills the result. getMainVariant and getVariants combine the group index with that result, so
 * their answers change with each query. removeRecords renumbers the result itself but leaves the
 * group index to rebuildGroupIndex.
 */
#include "BeatsDatabase.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale.h>
#include <utility>

#include "CSVTable.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"
#include "StringUtils.h"

namespace {

// The parser reads cells by literal position and its messages spell out 22, so a new column means
// changing this count, both tables below, the parser and the writer together.
constexpr int kColumnCount = 22;
// This column holds no record data: the header check accepts any name here, the parser skips the
// cell and the writer fills in a constant.
constexpr int kReservedColumn = 19;  // counted from 0
// Beyond this many problems in one file only their count is traced.
constexpr int kTracedProblemsPerFile = 20;

// Position in this table is the cell number used in parsing. The header row is compared with these
// names exactly, case included, and they also label the problem messages.
const char* const kColumnNames[kColumnCount] = {
    "FileName", "Group",  "Variant", "IsMainVariant", "Library",    "ProductId", "Category", "TimeSign",
    "Tempo",    "IsBeat", "IsFill",  "Swing",         "Complexity", "Intensity", "HH_Type",  "SN_Type",
    "HH_Vel",   "SN_Vel", "KK_Vel",  "Reserved",      "MidiMD5",    "MidiData"};
// Written as the second row of a file, in the same order as the names. On reading, that row is
// skipped without a check.
const char* const kColumnTypes[kColumnCount] = {
    "string", "string", "string", "bool", "string", "string", "string", "string", "float", "bool", "bool",
    "float",  "float",  "float",  "int",  "int",    "int",    "int",    "int",    "bool",  "string", "string"};

// Number parsing goes through this locale so that "120.5" reads the same even when the process
// locale uses a decimal comma. It is created on the first call and kept for the life of the
// process.
locale_t cLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool isBlank(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    return *text == 0;
}

// Collects the problems of one file and traces the first few.
struct cProblemLog {
    // Held by reference, so the name must outlive the log.
    const std::string& source;
    // May be null, in which case problems are only counted and traced.
    std::vector<sBeatsCsvProblem>* out;
    int count = 0;

    // The trace stops after the first 20 problems, but the list, if given, receives all of them.
    void add(int32_t row, const std::string& text)
    {
        if (count++ < kTracedProblemsPerFile)
            tracePrintf("MidiDb %s row %d: %s", source.c_str(), static_cast<int>(row), text.c_str());
        if (out)
            out->push_back({source, row, text});
    }
    // Call once after the last row. With 25 problems it traces "5 more problems"; with 20 or fewer
    // it stays silent.
    void finish() const
    {
        if (count > kTracedProblemsPerFile)
            tracePrintf("MidiDb %s: %d more problems", source.c_str(), count - kTracedProblemsPerFile);
    }
};

// Float cells: decimal text as strtod reads it in the C locale; trailing text is ignored.
float readFloatCell(const char* text, int column, int32_t row, cProblemLog& log)
{
    // An empty cell counts as zero and is not reported as a problem.
    if (isBlank(text))
        return 0.0f;
    char* end = nullptr;
    const double value = strtod_l(text, &end, cLocale());
    if (end == text) {
        log.add(row, std::string(kColumnNames[column]) + " \"" + text + "\" is no number");
        return 0.0f;
    }
    // The second test catches values that fit a double but not a float, such as 1e39; casting
    // those directly would be undefined behaviour.
    if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) {
        log.add(row, std::string(kColumnNames[column]) + " \"" + text + "\" is no finite number");
        // NaN is logged yet still stored, so code that compares these values has to cope with it,
        // as beatsRankBefore does for scores.
        if (std::isnan(value))
            return static_cast<float>(value);
        return value > 0 ? HUGE_VALF : -HUGE_VALF;
    }
    return static_cast<float>(value);
}

// Reads a leading decimal integer and ignores what follows, so "12.7" gives 12. Values outside 32
// bits are logged and clamped: "3000000000" becomes 2147483647.
int32_t readIntCell(const char* text, int column, int32_t row, cProblemLog& log)
{
    if (isBlank(text))
        return 0;
    char* end = nullptr;
    // strtoll_l sets errno only on failure, so a leftover ERANGE from an earlier call would make a
    // good value look out of range.
    errno = 0;
    const long long value = strtoll_l(text, &end, 10, cLocale());
    if (end == text) {
        log.add(row, std::string(kColumnNames[column]) + " \"" + text + "\" is no number");
        return 0;
    }
    if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN) {
        log.add(row, std::string(kColumnNames[column]) + " \"" + text + "\" is out of range");
        return value > 0 ? INT32_MAX : INT32_MIN;
    }
    return static_cast<int32_t>(value);
}

// Texts are always quoted; a quote inside is doubled, line breaks stay inside the quotes.
void appendQuoted(std::string& out, const std::string& text)
{
    // For example, the text 5" tom is written as "5"" tom".
    out += '"';
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// The digest is written bare, as readers expect; only a text that would break the row is
// quoted.
void appendBareOrQuoted(std::string& out, const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        out += text;
    else
        appendQuoted(out, text);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

void appendFloat(std::string& out, float value) { out += formatNumberC("%f", value); }

}  // namespace

// Strict ordering for std::sort: higher score first, then Group, then Variant, then the lower
// index. The index makes the order total, so equal-looking records come out the same way on each
// run.
bool beatsRankBefore(const cBeatRecord& a, int32_t indexA, float scoreA, const cBeatRecord& b, int32_t indexB,
                     float scoreB)
{
    if (indexA == indexB)
        return false;
    // NaN compares false with everything, which would break the ordering std::sort relies on.
    // Treated as minus infinity it goes last: scores 2, NaN, 5 rank as 5, 2, NaN.
    const float sa = std::isnan(scoreA) ? -HUGE_VALF : scoreA;
    const float sb = std::isnan(scoreB) ? -HUGE_VALF : scoreB;
    if (sa != sb)
        return sa > sb;
    if (a.Group != b.Group)
        return a.Group < b.Group;
    if (a.Variant != b.Variant)
        return a.Variant < b.Variant;
    return indexA < indexB;
}

// The code is the position in the table, so "Ride" gives 2. The match is case-sensitive and an
// unknown name gives -1. hihatTypeName holds the same table and must keep the same order.
int32_t hihatTypeFromName(const std::string& name)
{
    static const char* const names[] = {"HH", "OpenHH", "Ride", "NoData"};
    for (int32_t i = 0; i < 4; ++i)
        if (name == names[i])
            return i;
    return -1;
}

// Works like hihatTypeFromName with its own table: "SideStick" gives 1 and an unknown name -1.
// Keep the order equal to that in snareTypeName.
int32_t snareTypeFromName(const std::string& name)
{
    static const char* const names[] = {"Snare", "SideStick", "NoData"};
    for (int32_t i = 0; i < 3; ++i)
        if (name == names[i])
            return i;
    return -1;
}

// Codes outside the table, including the -1 for unknown names, give an empty string instead of
// reading past the array.
std::string hihatTypeName(int32_t code)
{
    static const char* const names[] = {"HH", "OpenHH", "Ride", "NoData"};
    return code >= 0 && code < 4 ? names[code] : "";
}

std::string snareTypeName(int32_t code)
{
    static const char* const names[] = {"Snare", "SideStick", "NoData"};
    return code >= 0 && code < 3 ? names[code] : "";
}

// The sink collects the written file in the local vector, which is then copied into the returned
// string.
std::string beatMidiToHex(const cMidiFile& file)
{
    std::vector<char> text;
    cMidiParserWriteTextMem sink(text);
    file.write(&sink, 0, nullptr);
    return std::string(text.begin(), text.end());
}

// Succeeds only if the text has an even number of characters, all of them hex digits, and the
// reader reports 0. The read is attempted even when the first checks fail, so file may have been
// changed although false is returned.
bool beatMidiFromHex(const std::string& hex, cMidiFile& file)
{
    bool whole = hex.size() % 2 == 0;
    for (char c : hex)
        whole = whole && hexDigitValue(c) >= 0;
    cMidiParserReadTextMem source(hex.c_str());
    const int result = file.read(source);
    return whole && result == 0;
}

// Makes a copy and hands it to the moving overload, so storing and indexing happen in one place.
int32_t cBeatsDB::addBeat(const cBeatRecord& record) { return addBeat(cBeatRecord(record)); }

// Returns the index of the new record. The last result is not extended, so isInResult says false
// for this record until the next query.
int32_t cBeatsDB::addBeat(cBeatRecord&& record)
{
    fRecords.push_back(std::move(record));
    const int32_t index = static_cast<int32_t>(fRecords.size()) - 1;
    // The group is taken from the stored record because the parameter has already been moved from.
    if (fGroupIndexEnabled)
        fGroupIndex[fRecords.back().Group].push_back(index);
    return index;
}

// Builds the index anew from fRecords, with ascending indices within each group. Needed after
// removeRecords, which shifts records without touching the index.
void cBeatsDB::rebuildGroupIndex()
{
    if (!fGroupIndexEnabled)
        return;
    fGroupIndex.clear();
    for (size_t i = 0; i < fRecords.size(); ++i)
        fGroupIndex[fRecords[i].Group].push_back(static_cast<int32_t>(i));
}

void cBeatsDB::removeRecord(int32_t index)
{
    if (index < 0 || index >= getRecordCount())
        return;
    // Only the last flag is set, so index 2 gives {0, 0, 1}; removeRecords keeps records beyond
    // the end of the flags.
    std::vector<uint8_t> removed(static_cast<size_t>(index) + 1);
    removed.back() = 1;
    removeRecords(removed);
}

// Drops the flagged records and closes the gaps while keeping the order. With four records and
// record 1 flagged, newIndex becomes {0, -1, 1, 2}, and a last result of {3, 1, 0} turns into {2,
// 0}. Indices held by callers are outdated afterwards.
void cBeatsDB::removeRecords(const std::vector<uint8_t>& removed)
{
    // Each record moves at most once; the old -> new index map then moves the last result.
    const size_t count = fRecords.size();
    // Can be smaller than count when records were added after the last query; those have no result
    // flag to move.
    const size_t flagged = fInResult.size();
    std::vector<int32_t> newIndex(count, -1);
    size_t kept = 0, keptFlagged = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i < removed.size() && removed[i] != 0)
            continue;
        newIndex[i] = static_cast<int32_t>(kept);
        // The test avoids moving a record onto itself, which could lose its contents.
        if (kept != i)
            fRecords[kept] = std::move(fRecords[i]);
        if (i < flagged)
            fInResult[keptFlagged++] = fInResult[i];
        ++kept;
    }
    if (kept == count)
        return;
    fRecords.erase(fRecords.begin() + static_cast<std::ptrdiff_t>(kept), fRecords.end());
    fInResult.resize(keptFlagged);
    // Compacts fResult in place: w never passes the element being read, so no unread entry is
    // overwritten, and the ranking order survives.
    size_t w = 0;
    for (int32_t i : fResult)
        if (i >= 0 && static_cast<size_t>(i) < count && newIndex[static_cast<size_t>(i)] >= 0)
            fResult[w++] = newIndex[static_cast<size_t>(i)];
    fResult.resize(w);
}

// Replaces the previous result. fResult lists the matching indices by rank, while fInResult holds
// one flag per record for quick lookup; both must describe the same set.
void cBeatsDB::runQuery(iDBQuery& query)
{
    fResult.clear();
    fInResult.assign(fRecords.size(), 0);
    // Each match's score is computed once, so the sort compares fixed keys.
    std::vector<std::pair<int32_t, float>> matches;
    for (size_t i = 0; i < fRecords.size(); ++i)
        if (query.matches(fRecords[i]))
            matches.emplace_back(static_cast<int32_t>(i), query.rankScore(fRecords[i]));
    std::sort(matches.begin(), matches.end(),
              [this](const std::pair<int32_t, float>& x, const std::pair<int32_t, float>& y) {
                  return beatsRankBefore(recordAt(x.first), x.first, x.second, recordAt(y.first), y.first,
                                         y.second);
              });
    fResult.reserve(matches.size());
    for (const auto& m : matches) {
        fResult.push_back(m.first);
        fInResult[static_cast<size_t>(m.first)] = 1;
    }
    // Purely diagnostic: neighbours in the ranked result that agree in group, variant, digest and
    // file name are traced, and both stay in the result.
    if (isTraceEnabled())
        for (size_t i = 1; i < fResult.size(); ++i) {
            const cBeatRecord& a = recordAt(fResult[i - 1]);
            const cBeatRecord& b = recordAt(fResult[i]);
            if (a.Group == b.Group && a.Variant == b.Variant && a.MidiMD5 == b.MidiMD5 && a.FileName == b.FileName)
                tracePrintf("Duplicate beat: %s %s", b.Group.c_str(), b.Variant.c_str());
        }
}

// The size check also covers records added since the last query, and the time before any query,
// when there are no flags.
bool cBeatsDB::isInResult(int32_t index) const
{
    return index >= 0 && static_cast<size_t>(index) < fInResult.size() && fInResult[static_cast<size_t>(index)];
}

// Members share both Group and ProductId, so equally named groups of different products stay
// apart. The result includes the record itself when it is indexed, and is empty for a bad index or
// a group absent from the index.
std::vector<int32_t> cBeatsDB::groupMembers(int32_t index) const
{
    std::vector<int32_t> members;
    if (index < 0 || index >= getRecordCount())
        return members;
    const cBeatRecord& record = recordAt(index);
    const auto entry = fGroupIndex.find(record.Group);
    if (entry == fGroupIndex.end())
        return members;
    // The range check skips index entries that lie past the end after records were removed.
    for (int32_t member : entry->second)
        if (member >= 0 && member < getRecordCount() && recordAt(member).ProductId == record.ProductId)
            members.push_back(member);
    return members;
}

// Prefers the member marked as main if the last query matched it, then the matching member with
// the lowest Variant, then the lowest Variant overall. If C is main but filtered out, and of A and
// B only B matched, the answer is B; if none matched, it is A. An invalid index gives -1, and a
// record without known members stands for itself.
int32_t cBeatsDB::getMainVariant(int32_t index) const
{
    if (index < 0 || index >= getRecordCount())
        return -1;
    std::vector<int32_t> members = groupMembers(index);
    if (members.empty())
        return index;
    for (int32_t member : members)
        if (recordAt(member).IsMainVariant) {
            if (isInResult(member))
                return member;
            // Only the first member marked as main is considered; if it is filtered out, the
            // choice falls to the Variant order.
            break;
        }
    // Variants compare as text, not as numbers, so "10" comes before "2".
    std::sort(members.begin(), members.end(),
              [this](int32_t a, int32_t b) { return recordAt(a).Variant < recordAt(b).Variant; });
    for (int32_t member : members)
        if (isInResult(member))
            return member;
    return members.front();
}

// Appends to out without clearing it. The bool tells whether the last query matched that member.
void cBeatsDB::getVariants(int32_t index, std::vector<std::pair<int32_t, bool>>& out) const
{
    for (int32_t member : groupMembers(index))
        out.emplace_back(member, isInResult(member));
}

// Appends one record per data row and returns how many were added. Problems are reported but do
// not drop a row, so the count includes rows with bad cells. Row numbers count parsed rows, header
// included, from 1.
int32_t cBeatsDB::parseBeatCsvText(const std::string& text, const std::string& source,
                                   std::vector<sBeatsCsvProblem>* problems)
{
    cProblemLog log{source, problems};
    int32_t added = 0;
    cCSVTable row;
    const char* pos = text.data();
    ptrdiff_t left = static_cast<ptrdiff_t>(text.size());
    for (int32_t rowNumber = 1; left > 0; ++rowNumber) {
        row.clear();
        const ptrdiff_t used = csvParseChunk(row, pos, left, ',', '"', '\r', '\n');
        // Each call consumes one chunk and returns its length. Stopping at zero, a negative or an
        // oversized length prevents an endless loop or reading past the text.
        if (used <= 0 || used > left)
            break;
        pos += used;
        left -= used;
        const int cells = row.getNumColumns();
        if (rowNumber == 1) {
            bool same = cells == kColumnCount;
            for (int c = 0; same && c < kColumnCount; ++c)
                same = c == kReservedColumn || std::strcmp(row.getCell(0, c), kColumnNames[c]) == 0;
            // A wrong header is only logged; the cells are still read by position.
            if (!same)
                log.add(rowNumber, "the header does not name the 22 columns");
            continue;
        }
        // The second row holds the column types, not a beat.
        if (rowNumber == 2)
            continue;
        if (cells <= 1 && isBlank(row.getCell(0, 0)))
            continue;  // a blank line
        if (cells != kColumnCount)
            log.add(rowNumber, std::to_string(cells) + " cells instead of 22");

        cBeatRecord r;
        auto cell = [&row](int c) { return row.getCell(0, c); };
        // Only the exact text "true" sets a flag; "TRUE", "1" or an empty cell mean false.
        auto flag = [&](int c) { return std::strcmp(cell(c), "true") == 0; };
        r.FileName = cell(0);
        r.Group = cell(1);
        r.Variant = cell(2);
        r.IsMainVariant = flag(3);
        r.Library = cell(4);
        r.ProductId = cell(5);
        r.Category = cell(6);
        r.TimeSign = cell(7);
        r.Tempo = readFloatCell(cell(8), 8, rowNumber, log);
        r.IsBeat = flag(9);
        r.IsFill = flag(10);
        r.Swing = readFloatCell(cell(11), 11, rowNumber, log);
        r.Complexity = readFloatCell(cell(12), 12, rowNumber, log);
        r.Intensity = readFloatCell(cell(13), 13, rowNumber, log);
        r.HH_Type = readIntCell(cell(14), 14, rowNumber, log);
        r.SN_Type = readIntCell(cell(15), 15, rowNumber, log);
        r.HH_Vel = readIntCell(cell(16), 16, rowNumber, log);
        r.SN_Vel = readIntCell(cell(17), 17, rowNumber, log);
        r.KK_Vel = readIntCell(cell(18), 18, rowNumber, log);
        r.MidiMD5 = cell(20);
        const char* midi = cell(21);
        // An empty cell is accepted as a beat without MIDI data. Unreadable data is logged and the
        // record is still added.
        if (*midi && !beatMidiFromHex(midi, r.MidiFile))
            log.add(rowNumber, "MidiData is no readable MIDI file");
        addBeat(std::move(r));
        ++added;
    }
    log.finish();
    return added;
}

// Uses the global instance; the other overload takes the globals as an argument.
void cBeatsDB::parseBeatCsvs(const std::string& domain, std::vector<sBeatsCsvProblem>* problems)
{
    parseBeatCsvs(*getPelmorGlobals(), domain, problems);
}

void cBeatsDB::parseBeatCsvs(iPelmorGlobals& globals, const std::string& domain,
                             std::vector<sBeatsCsvProblem>* problems)
{
    std::vector<std::string> files;
    globals.getFlatFileList(domain, "csv", true, false, false, files);
    std::string text;
    for (const std::string& name : files) {
        // The name may contain this text anywhere, so files in subfolders and names with a prefix
        // are read too. Records and problems of all of them accumulate, and each problem carries
        // its file name.
        if (name.find("MidiDb.csv") == std::string::npos)
            continue;
        VEMORA_TRACE("Starting midi db parsing in %s...", domain.c_str());
        globals.getTextResource(domain, name, true, text);
        parseBeatCsvText(text, name, problems);
    }
    VEMORA_TRACE("Finished parsing midi db!");
}

// Produces the layout parseBeatCsvText reads: names row, types row, then one row per record in
// column order. Texts and booleans are quoted, numbers are bare.
std::string cBeatsDB::beatCsvText(bool withHeader) const
{
    std::string out;
    if (withHeader) {
        for (int c = 0; c < kColumnCount; ++c)
            (out += c ? "," : "") += kColumnNames[c];
        out += '\n';
        for (int c = 0; c < kColumnCount; ++c)
            (out += c ? "," : "") += kColumnTypes[c];
        out += '\n';
    }
    for (const cBeatRecord& r : fRecords) {
        // Records of the "Recording" library without a product id are left out of the file.
        if (r.ProductId.empty() && r.Library == "Recording")
            continue;
        for (const std::string* t : {&r.FileName, &r.Group, &r.Variant}) {
            appendQuoted(out, *t);
            out += ',';
        }
        appendQuoted(out, boolText(r.IsMainVariant));
        out += ',';
        for (const std::string* t : {&r.Library, &r.ProductId, &r.Category, &r.TimeSign}) {
            appendQuoted(out, *t);
            out += ',';
        }
        appendFloat(out, r.Tempo);
        out += ',';
        appendQuoted(out, boolText(r.IsBeat));
        out += ',';
        appendQuoted(out, boolText(r.IsFill));
        for (float v : {r.Swing, r.Complexity, r.Intensity}) {
            out += ',';
            appendFloat(out, v);
        }
        for (int32_t v : {r.HH_Type, r.SN_Type, r.HH_Vel, r.SN_Vel, r.KK_Vel}) {
            out += ',';
            out += std::to_string(v);
        }
        // Fills the reserved column 19; without it the digest and MIDI data would move one cell to
        // the left and be misread.
        out += ",\"false\",";
        appendBareOrQuoted(out, r.MidiMD5);
        out += ',';
        out += beatMidiToHex(r.MidiFile);
        out += '\n';
    }
    return out;
}

void cBeatsDB::writeBeatCsv(const std::string& domain, const std::string& path, bool append)
{
    writeBeatCsv(*getPelmorGlobals(), domain, path, append);
}

void cBeatsDB::writeBeatCsv(iPelmorGlobals& globals, const std::string& domain, const std::string& path,
                            bool append)
{
    // A header goes in only when the file starts afresh. In the middle of an appended file its two
    // rows would be parsed as beats, since only rows 1 and 2 are treated specially.
    const bool header = !append || !globals.resourceExists(domain, path, true);
    if (header)
        VEMORA_TRACE("%s in %s does not exist, creating header...", path.c_str(), domain.c_str());
    globals.saveTextResource(domain, path, true, beatCsvText(header), append);
    VEMORA_TRACE("Done updating Midi db.");
}
