// pelmor-beats query DB.csv [--style NAME] [--tempo BPM] [--swing Any|Straight|Swing]
//                           [--complexity 0..1] [--count N]
// pelmor-beats export DB.csv ID OUT.mid
//
// Looks through a groove library file: lists the best matches of a query, and writes one
// groove (by the ID that the list shows) as a MIDI file. Exit status: 0 done, 1 the work failed
// (unreadable input, a file that is no groove library, a failed write: no file left), 2 wrong
// usage; --help prints the usage and exits with 0.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/WholeFile.h"
#include "BeatsQuery.h"
#include "StringUtils.h"
#include "ToolSupport.h"

namespace {

// Turns a command line into one of two jobs on a groove library held in memory. parseArguments
// checks the words and fills an sArguments, which main's lambda hands to runQuery or runExport;
// each loads the library afresh through loadDatabase. The two jobs share the record index:
// runQuery prints it as the ID, and runExport takes it back as its argument. Helpers report bad
// input by throwing, so the job functions return only 0.
const char* const kUsage =
    "usage: pelmor-beats query DB.csv [--style NAME] [--tempo BPM] [--swing Any|Straight|Swing]\n"
    "                                 [--complexity 0..1] [--count N]\n"
    "       pelmor-beats export DB.csv ID OUT.mid\n"
    "  query: the best matching grooves, best first (--style is the category)\n"
    "  export: the groove with that ID as a Standard MIDI File\n"
    "Exit status: 0 done, 1 the work failed, 2 wrong usage.\n";

// Goes to stderr, unlike the text main prints for --help, so that wrong usage does not mix with a
// listing on stdout.
int usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// The defaults of tempo (0) and complexity (-1) lie outside what parseArguments accepts (20 to
// 400, 0 to 1), so runQuery can tell an option that was not given from a given one. Keep them
// outside if those ranges change.
struct sArguments {
    std::string command, dbPath, id, outPath, style = "All", swing = "Any";
    double tempo = 0.0, complexity = -1.0;
    int count = 10;
};

double numberArgument(const std::string& option, const std::string& text, double low, double high)
{
    double value = 0.0;
    // The range test is negated as a whole so that NaN, which fails every comparison, is refused
    // too; value < low || value > high would let it through.
    if (!stringToDouble(text, value) || !(value >= low && value <= high))
        throw std::runtime_error(option + " must be a number from " + floatToString(low) + " to " +
                                 floatToString(high) + " (" + text + ")");
    return value;
}

sArguments parseArguments(int argc, char** argv)
{
    sArguments a;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return kitrender::optionValue(argc, argv, i); };
        if (arg == "--style") {
            a.style = value();
        } else if (arg == "--tempo") {
            a.tempo = numberArgument(arg, value(), 20, 400);
        } else if (arg == "--swing") {
            a.swing = value();
            if (swingModeFromName(a.swing) < 0)
                throw std::runtime_error("--swing must be Any, Straight or Swing (" + a.swing + ")");
        } else if (arg == "--complexity") {
            a.complexity = numberArgument(arg, value(), 0, 1);
        } else if (arg == "--count") {
            // The cast drops a fraction: 2.9 gives 2. The lower bound of 1 keeps the result at 1
            // or more, which the cast to size_t in runQuery needs.
            a.count = static_cast<int>(numberArgument(arg, value(), 1, 100000));
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::runtime_error("Unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.empty())
        throw std::runtime_error("no command");
    a.command = positional[0];
    // The sizes include the command word itself: query plus one, export plus three. The later
    // branches are reached with a known command only when its word count is wrong.
    if (a.command == "query" && positional.size() == 2) {
        a.dbPath = positional[1];
    } else if (a.command == "export" && positional.size() == 4) {
        a.dbPath = positional[1];
        a.id = positional[2];
        a.outPath = positional[3];
    } else if (a.command == "query") {
        throw std::runtime_error("query needs DB.csv");
    } else if (a.command == "export") {
        throw std::runtime_error("export needs DB.csv, ID and OUT.mid");
    } else {
        throw std::runtime_error("unknown command " + a.command);
    }
    return a;
}

// The library file; its row problems go to stderr, the grooves stay loaded. A file whose header
// does not name the library's columns is no library: one line, and nothing is loaded.
void loadDatabase(const std::string& path, cBeatsDB& db)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("Could not open file (" + path + "): " + std::strerror(errno));
    // Checked before readFile opens the path, because opening a named pipe for reading would wait
    // until something writes to it.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("Could not read file (" + path + "): " +
                                 std::strerror(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    const std::vector<uint8_t> bytes = kitrender::readFile(path);
    std::vector<sBeatsCsvProblem> problems;
    db.parseBeatCsvText(std::string(bytes.begin(), bytes.end()), path, &problems);
    // A pass of its own before anything is printed: with problems in rows 1 and 7, the throw for
    // row 1 comes first and row 7 is never listed.
    for (const sBeatsCsvProblem& p : problems)
        if (p.row == 1)
            throw std::runtime_error(path + " is no groove library (" + p.text + ")");
    for (const sBeatsCsvProblem& p : problems)
        std::fprintf(stderr, "%s row %d: %s\n", p.source.c_str(), static_cast<int>(p.row), p.text.c_str());
}

// Texts of user files may hold line breaks; a table cell shows them as blanks.
std::string cell(const std::string& text)
{
    std::string out = text;
    // Each character is replaced one for one, so "\r\n" becomes two blanks and the length stays
    // the same.
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return out;
}

int runQuery(const sArguments& a)
{
    cBeatsDB db;
    loadDatabase(a.dbPath, db);
    cDBQueryBeats query;
    query.fWantedLibrary = "All";
    query.fWantedCategory = a.style;
    query.fWantedTimeSign = "All";
    query.fBeatsWanted = query.fFillsWanted = true;
    // Without --tempo the window is off, and the limits computed below from a tempo of 0 belong to
    // a disabled filter.
    query.fTempoWindowEnabled = a.tempo > 0;
    query.fHostTempo = static_cast<float>(a.tempo);
    // Both limits derive from fHostTempo, so it must be set first; the half width is the query's
    // own default.
    query.fTempoUpper = query.fHostTempo + query.fTempoHalfWidth;
    query.fTempoLower = query.fHostTempo - query.fTempoHalfWidth;
    query.fSwingMode = swingModeFromName(a.swing);
    // Tests >= 0 rather than > 0, since 0 is a complexity the user may ask for.
    query.fComplexityEnabled = a.complexity >= 0;
    query.fWantedComplexity = static_cast<float>(a.complexity);
    db.runQuery(query);
    const std::vector<int32_t>& result = db.getResultIndexes();
    // Gives the full number of matches, even when --count shortens the table below. No match is
    // still a success with status 0.
    std::printf("%zu of %d grooves match\n", result.size(), db.getRecordCount());
    if (result.empty())
        return 0;
    std::printf("%4s  %5s  %-24s  %-10s  %-10s  %6s  %5s  %5s  %6s\n", "rank", "ID", "Group", "Variant", "Category",
                "Tempo", "Swing", "Cplx", "Score");
    // Keeps the order of the result list and stops at the shorter of the list and --count: 3
    // matches with a count of 10 print 3 rows.
    for (size_t i = 0; i < result.size() && i < static_cast<size_t>(a.count); ++i) {
        const cBeatRecord& r = db.recordAt(result[i]);
        // Rank counts from 1, but the ID is the record's index and counts from 0; export needs the
        // ID, not the rank.
        std::printf("%4zu  %5d  %-24s  %-10s  %-10s  %6.1f  %5.2f  %5.2f  %6.3f\n", i + 1,
                    static_cast<int>(result[i]), cell(r.Group).c_str(), cell(r.Variant).c_str(),
                    cell(r.Category).c_str(), static_cast<double>(r.Tempo), static_cast<double>(r.Swing),
                    static_cast<double>(r.Complexity), static_cast<double>(query.score(r)));
    }
    return 0;
}

int runExport(const sArguments& a)
{
    // Done before the library is loaded, so an unusable output path fails without the cost of
    // parsing.
    toolfiles::checkOutputPath(a.outPath);
    cBeatsDB db;
    loadDatabase(a.dbPath, db);
    int id = -1;
    // Valid IDs run from 0 to the record count less one: with 10 records, 9 passes and 10 is
    // refused. An empty library refuses every ID, so recordAt is reached only with an index in
    // range.
    if (!stringToInt(a.id, id) || id < 0 || id >= db.getRecordCount())
        throw std::runtime_error("No groove with ID " + a.id + " (the library has " +
                                 std::to_string(db.getRecordCount()) + ", IDs from 0)");
    const cBeatRecord& r = db.recordAt(id);
    if (!r.MidiFile.hasNoteOns())
        throw std::runtime_error("Groove " + a.id + " (" + cell(r.Group) + " " + cell(r.Variant) +
                                 ") has no notes to export");
    // The MIDI data is built in memory first, so a groove that cannot be encoded fails before the
    // output file is touched.
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    if (r.MidiFile.write(&sink, 0, nullptr) != 0)
        throw std::runtime_error("Groove " + a.id + " could not be written as a MIDI file");
    toolfiles::writeWholeFile(a.outPath, bytes.data(), bytes.size());
    std::printf("wrote %s: %s %s, %.1f bpm, %zu bytes\n", a.outPath.c_str(), cell(r.Group).c_str(),
                cell(r.Variant).c_str(), static_cast<double>(r.Tempo), bytes.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Looks at every word before any parsing, so help wins over errors elsewhere on the line, and
    // even over a value: "--style -h" prints the usage.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    return kitrender::toolMain("pelmor-beats", argc, argv, parseArguments,
                               [](const sArguments& a) { return a.command == "query" ? runQuery(a) : runExport(a); },
                               usage);
}
