#pragma once
// The groove library in memory: one record per groove with its MIDI file, an index of the
// groove families ("groups"), the result of the last query, and the "MidiDb.csv" files it is
// read from and written to. GUI thread only.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "MidiFile.h"

class iPelmorGlobals;

// One groove. The fields carry the names of the CSV columns.
struct cBeatRecord {
    std::string FileName;
    std::string Group;
    std::string Variant;
    bool IsMainVariant = false;
    std::string Library;
    std::string ProductId;
    std::string Category;
    std::string TimeSign;
    float Tempo = 0.0f;
    bool IsBeat = false;
    bool IsFill = false;
    float Swing = 0.0f;
    float Complexity = 0.0f;
    float Intensity = 0.0f;
    int32_t HH_Type = 0;  // 0 "HH", 1 "OpenHH", 2 "Ride", 3 "NoData"
    int32_t SN_Type = 0;  // 0 "Snare", 1 "SideStick", 2 "NoData"
    int32_t HH_Vel = 0;   // 16-step hit patterns of the first bar
    int32_t SN_Vel = 0;
    int32_t KK_Vel = 0;
    bool IsFavorite = false;  // set by the user; not stored in the CSV file
    cMidiFile MidiFile;
    std::string MidiMD5;
};

// The query interface that cBeatsDB::runQuery drives.
class iDBQuery {
public:
    virtual bool matches(const cBeatRecord& record) = 0;
    // a comes before b. A total order; ties of score fall back to Group, Variant and then the
    // position in the database, so a and b must be records of the same database.
    virtual bool isBetter(const cBeatRecord& a, const cBeatRecord& b) = 0;
    // The score that orders the matches, best first, with a NaN counting as the lowest.
    // runQuery asks once per matching record, so the sort sees consistent keys.
    virtual float rankScore(const cBeatRecord& record) = 0;

protected:
    ~iDBQuery() = default;
};

// The order of two records of one database given their ranking scores (NaN lowest): higher
// score, then smaller Group, smaller Variant, lower index.
bool beatsRankBefore(const cBeatRecord& a, int32_t indexA, float scoreA, const cBeatRecord& b, int32_t indexB,
                     float scoreB);

// One thing a CSV reader noticed in a row: the row stays loaded with what could be read.
struct sBeatsCsvProblem {
    std::string source;  // the file name
    int32_t row = 0;     // counted from 1, the two header rows included
    std::string text;
};

class cBeatsDB {
public:
    explicit cBeatsDB(bool groupIndexEnabled = true) : fGroupIndexEnabled(groupIndexEnabled) {}

    int32_t addBeat(const cBeatRecord& record);
    int32_t addBeat(cBeatRecord&& record);
    void runQuery(iDBQuery& query);
    // The caller guarantees 0 <= index < getRecordCount().
    const cBeatRecord& recordAt(int32_t index) const { return fRecords[static_cast<size_t>(index)]; }
    cBeatRecord& recordAt(int32_t index) { return fRecords[static_cast<size_t>(index)]; }
    int32_t getRecordCount() const { return static_cast<int32_t>(fRecords.size()); }

    // The variations of the record's group that come from the same product (itself included).
    std::vector<int32_t> groupMembers(int32_t index) const;
    // The variation to show for the record's group; -1 for an index out of range.
    int32_t getMainVariant(int32_t index) const;
    // Appends (member, in the last result) for every group member.
    void getVariants(int32_t index, std::vector<std::pair<int32_t, bool>>& out) const;
    void rebuildGroupIndex();
    // Removes one record; later records move down one index, and so do their places in the
    // last result. The group index is the caller's to rebuild.
    void removeRecord(int32_t index);
    // Removes the records whose flag is set (indexes past the flags stay) in one pass: the rest
    // keep their order and the last result follows them. The group index is the caller's.
    void removeRecords(const std::vector<uint8_t>& removed);
    template <class tPredicate>
    void removeRecordsIf(tPredicate remove)
    {
        std::vector<uint8_t> removed(fRecords.size());
        for (size_t i = 0; i < fRecords.size(); ++i)
            removed[i] = remove(static_cast<const cBeatRecord&>(fRecords[i])) ? 1 : 0;
        removeRecords(removed);
    }
    // The indexes of the last query's matches, best first.
    const std::vector<int32_t>& getResultIndexes() const { return fResult; }
    bool isInResult(int32_t index) const;

    // Appends the records of every file of the domain whose name contains "MidiDb.csv", in the
    // domain's list order. Problems of rows are traced and, when asked, appended to problems.
    void parseBeatCsvs(const std::string& domain, std::vector<sBeatsCsvProblem>* problems = nullptr);
    void parseBeatCsvs(iPelmorGlobals& globals, const std::string& domain,
                       std::vector<sBeatsCsvProblem>* problems = nullptr);
    // Appends the records of one file's text; returns how many were added.
    int32_t parseBeatCsvText(const std::string& text, const std::string& source,
                             std::vector<sBeatsCsvProblem>* problems = nullptr);

    // Writes the database (without the user's recordings) as a MidiDb.csv file; with append
    // the rows go to the end of an existing file, which then gets no header.
    void writeBeatCsv(const std::string& domain, const std::string& path, bool append);
    void writeBeatCsv(iPelmorGlobals& globals, const std::string& domain, const std::string& path, bool append);
    // The text that writeBeatCsv saves.
    std::string beatCsvText(bool withHeader) const;

    std::vector<cBeatRecord> fRecords;
    std::vector<int32_t> fResult;
    std::vector<uint8_t> fInResult;
    bool fGroupIndexEnabled = true;
    std::map<std::string, std::vector<int32_t>> fGroupIndex;
};

// The names of the hi-hat and snare kinds; -1 for any other name.
int32_t hihatTypeFromName(const std::string& name);
int32_t snareTypeFromName(const std::string& name);
// The reverse: "" for a code without a name.
std::string hihatTypeName(int32_t code);
std::string snareTypeName(int32_t code);

// The groove's MIDI file as upper-case hex text (the MidiData cell).
std::string beatMidiToHex(const cMidiFile& file);
// Reads MidiData hex text into the file; false when the text is no whole hex text of a
// readable MIDI file (the file then keeps what could be read).
bool beatMidiFromHex(const std::string& hex, cMidiFile& file);
