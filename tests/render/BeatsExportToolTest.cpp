// pelmor-beats as a user runs it over the demo groove library: the query table, its messages
// and exit codes, and an exported groove that plays through pelmor-render.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MidiFile.h"
#include "RenderTestSupport.h"
#include "ToolRun.h"

namespace fs = std::filesystem;

namespace {

// Starts the built pelmor-beats binary as a process of its own and judges it by exit code,
// standard output, standard error and the files it leaves. The BeatsTool fixture gives each test
// an empty scratch folder and deletes it afterwards. tableRows cuts the printed table into rows,
// and wavPeak measures a rendered groove. The expected counts and names, such as 72 grooves and
// "Pocket Funk", are those of the demo library, so a change to that content needs matching changes
// here.
std::string beatsTool() { return std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-beats"; }
std::string renderTool() { return std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-render"; }
std::string demoApp() { return std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App"; }
std::string library() { return std::string(PELMOR_SOURCE_DIR) + "/content/demo/beats/MidiDb.csv"; }

using rendertest::readBytes;

// The largest magnitude of the samples of a 32-bit float WAV file; -1 when it has no data.
float wavPeak(const std::vector<uint8_t>& file)
{
    // Walks the RIFF chunks from byte 12, just past "RIFF", the size and "WAVE". A chunk starts
    // with a 4-byte name and a 4-byte size, and the loop condition keeps both reads inside the
    // file.
    for (size_t at = 12; at + 8 <= file.size();) {
        uint32_t size = 0;
        std::memcpy(&size, &file[at + 4], 4);
        if (std::memcmp(&file[at], "data", 4) == 0) {
            float peak = 0.0f;
            // Bounded by the file as well as by the chunk, so a data chunk that claims more bytes
            // than the file holds is read only as far as the file goes.
            for (size_t i = at + 8; i + 4 <= file.size() && i < at + 8 + size; i += 4) {
                float v = 0.0f;
                std::memcpy(&v, &file[i], 4);
                peak = std::max(peak, std::fabs(v));
            }
            return peak;
        }
        // RIFF pads a chunk of odd size to an even length: a chunk of 5 bytes moves on by 8 + 5 +
        // 1 = 14.
        at += 8 + size + (size & 1);
    }
    return -1.0f;
}

class BeatsTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The counter keeps the tests of one process apart, and the process ID keeps processes
        // that run at the same time apart.
        static int counter = 0;
        fDir = (fs::temp_directory_path() /
                ("pelmor-beats-tool-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                   .string();
        // A process ID can come round again, so a folder left by an earlier run that never reached
        // TearDown is cleared first.
        fs::remove_all(fDir);
        fs::create_directories(fDir);
    }
    void TearDown() override { fs::remove_all(fDir); }
    std::string at(const std::string& name) const { return fDir + "/" + name; }
    toolrun::sRun beats(const std::vector<std::string>& args) { return toolrun::runTool(beatsTool(), args, fDir); }

    std::string fDir;
};

// The rows of the table after its title lines.
std::vector<std::string> tableRows(const std::string& out)
{
    std::vector<std::string> rows;
    // Output without a "rank" title gives an empty list, which callers see as a wrong row count.
    size_t start = out.find("rank");
    if (start == std::string::npos)
        return rows;
    start = out.find('\n', start) + 1;
    // A row counts only when a newline ends it; text after the last newline is dropped.
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        rows.push_back(out.substr(start, end - start));
    return rows;
}

}  // namespace

TEST_F(BeatsTool, QueryListsTheBestMatchesFirst)
{
    const toolrun::sRun r = beats({"query", library(), "--style", "Funk", "--tempo", "100", "--swing", "Swing"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("6 of 72 grooves match"), std::string::npos) << r.out;
    const std::vector<std::string> rows = tableRows(r.out);
    // This has to be an ASSERT: rows.back() below is undefined on an empty list.
    ASSERT_EQ(rows.size(), 6u) << r.out;
    for (const std::string& row : rows)
        EXPECT_NE(row.find("Pocket Funk"), std::string::npos) << row;
    // The ending plays no off-beats, so it has no swing and comes last.
    EXPECT_NE(rows.back().find("Ending"), std::string::npos) << r.out;

    // --count limits the table, not the count of matches.
    const toolrun::sRun few = beats({"query", library(), "--count", "3", "--complexity", "0"});
    ASSERT_EQ(few.exitCode, 0) << few.err;
    // A wanted complexity of 0 rules no groove out, so the whole library matches while the table
    // stops at three rows.
    EXPECT_NE(few.out.find("72 of 72 grooves match"), std::string::npos) << few.out;
    EXPECT_EQ(tableRows(few.out).size(), 3u);
}

// Wrong usage exits 2 with the usage; a failure of the work exits 1 with one line saying why, and
// --help prints the usage on standard output and exits 0.
TEST_F(BeatsTool, BadArgumentsAndFilesGiveAMessageAndTheirExitCode)
{
    {
        std::vector<uint8_t> random(2000);
        // A fixed seed gives the same bytes on every run, so a failure can be repeated. The top 8
        // bits of each 32-bit state become one byte.
        uint32_t state = 12345;
        for (uint8_t& b : random)
            b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the tool opens it.
        std::ofstream(at("random.bin"), std::ios::binary).write(reinterpret_cast<const char*>(random.data()),
                                                                  static_cast<std::streamsize>(random.size()));
        // One folder serves as both the unreadable input and the unwritable output below.
        fs::create_directories(at("folder.csv"));
    }
    struct sCase {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // The message is a part that standard error must contain, not the whole text. IDs count from
    // 0, so 72 is the first one past a library of 72 grooves.
    const sCase cases[] = {
        {"no arguments", {}, 2, "usage: pelmor-beats"},
        {"unknown command", {"play", library()}, 2, "usage: pelmor-beats"},
        {"unknown option", {"query", library(), "--colour"}, 2, "Unknown option --colour"},
        {"bad swing", {"query", library(), "--swing", "Lazy"}, 2, "--swing must be Any, Straight or Swing (Lazy)"},
        {"bad tempo", {"query", library(), "--tempo", "fast"}, 2, "--tempo must be a number from 20 to 400 (fast)"},
        {"NaN complexity", {"query", library(), "--complexity", "nan"}, 2, "--complexity must be a number"},
        {"option without value", {"query", library(), "--style"}, 2, "--style needs a value"},
        {"missing file", {"query", at("none.csv")}, 1, "pelmor-beats: Could not open file (" + at("none.csv") + ")"},
        {"a folder", {"query", at("folder.csv")}, 1, "Could not read file (" + at("folder.csv") + "): Is a directory"},
        {"random bytes", {"query", at("random.bin")}, 1, at("random.bin") + " is no groove library"},
        {"random bytes to export", {"export", at("random.bin"), "0", at("x.mid")}, 1, "is no groove library"},
        {"ID beyond the library", {"export", library(), "72", at("x.mid")}, 1, "No groove with ID 72 (the library has 72"},
        {"ID that is no number", {"export", library(), "first", at("x.mid")}, 1, "No groove with ID first"},
        {"unwritable output", {"export", library(), "0", at("no/such/folder/x.mid")}, 1,
         "Could not write file (" + at("no/such/folder/x.mid") + "): No such file or directory"},
        {"output is a folder", {"export", library(), "0", at("folder.csv")}, 1,
         "Could not write file (" + at("folder.csv") + "): Is a directory"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const toolrun::sRun r = beats(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Only failures of the work are held to one line, because wrong usage prints the usage
        // too.
        if (c.exitCode == 1) {
            // One line, and no report of a query that did not run.
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out, "");
        }
    }
    // Checked once after the loop: none of the refused exports to x.mid may have created it.
    EXPECT_FALSE(fs::exists(at("x.mid")));
    for (const char* help : {"--help", "-h"}) {
        const toolrun::sRun r = beats({help});
        EXPECT_EQ(r.exitCode, 0) << help;
        EXPECT_NE(r.out.find("usage: pelmor-beats"), std::string::npos) << help << ": " << r.out;
        EXPECT_EQ(r.err, "") << help;
    }
}

// A write that fails part way (here a file size limit, as a disk that fills) leaves no file and
// says why; an older file of that name stays as it was.
TEST_F(BeatsTool, AFailedExportLeavesNoFile)
{
    // An export without a limit comes first, to show that the groove can be written and how large
    // its file is.
    const toolrun::sRun whole = beats({"export", library(), "0", at("whole.mid")});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    const std::vector<uint8_t> bytes = readBytes(at("whole.mid"));
    // The limit lets the error message through whole, not the file.
    const rlim_t limit = 160;
    // If the whole file fitted within the limit, the export below would succeed and the test would
    // prove nothing.
    ASSERT_GT(bytes.size(), limit);
    const toolrun::sRun cut = toolrun::runTool(beatsTool(), {"export", library(), "0", at("cut.mid")}, fDir, limit);
    EXPECT_EQ(cut.exitCode, 1) << cut.out;
    EXPECT_NE(cut.err.find("Could not write file (" + at("cut.mid") + "): File too large"), std::string::npos)
        << cut.err;
    EXPECT_FALSE(fs::exists(at("cut.mid")));
    std::ofstream(at("old.mid"), std::ios::binary) << "older";
    const toolrun::sRun over = toolrun::runTool(beatsTool(), {"export", library(), "0", at("old.mid")}, fDir, limit);
    EXPECT_EQ(over.exitCode, 1);
    // "older" is 5 bytes long; a replaced or emptied file would have another size.
    EXPECT_EQ(readBytes(at("old.mid")).size(), 5u);
    // An export that fails must not leave a temporary file beside its target either.
    for (const auto& entry : fs::directory_iterator(fDir))
        EXPECT_TRUE(entry.path().extension() != ".tmp") << entry.path();
}

TEST_F(BeatsTool, DamagedRowsAreReportedAndTheRestIsListed)
{
    const std::vector<uint8_t> demo = readBytes(library());
    std::string text(demo.begin(), demo.end());
    // Row 3 loses its MIDI data's second half; the file ends inside row 5.
    const size_t row3 = text.find('\n', text.find('\n') + 1) + 1;
    // The row found above is the file's third line, and the tool is expected to call it row 3, so
    // its numbering includes the first line.
    const size_t row3End = text.find('\n', row3);
    // The MIDI data is the last field, so it starts after the last comma before the row's end.
    const size_t hex = text.rfind(',', row3End) + 1;
    // Dividing by 4 and doubling halves the hex digits and keeps their number even, so no byte is
    // split: 1002 digits leave 500.
    const size_t keep = (row3End - hex) / 4 * 2;
    text.erase(hex + keep, row3End - hex - keep);
    // Searched after the erase, because the cut moved every later row forward.
    size_t row5 = row3;
    for (int i = 0; i < 2; ++i)
        row5 = text.find('\n', row5) + 1;
    // The file now stops 40 characters into row 5, without a newline.
    text.resize(row5 + 40);
    std::ofstream(at("Damaged_MidiDb.csv"), std::ios::binary) << text;
    const toolrun::sRun r = beats({"query", at("Damaged_MidiDb.csv")});
    // Damaged rows are only reported; the query itself still succeeds.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("row 3: MidiData is no readable MIDI file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("row 5: "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("of 3 grooves match"), std::string::npos) << r.out;
}

TEST_F(BeatsTool, AnExportedGroovePlaysThroughTheRenderTool)
{
    ASSERT_TRUE(fs::exists(renderTool())) << "pelmor-render is built with the render tests";
    ASSERT_TRUE(fs::exists(demoApp())) << "the demo content is built with the render tests";
    // The first line of a query for the funk style gives the ID.
    const toolrun::sRun q = beats({"query", library(), "--style", "Funk", "--count", "1"});
    ASSERT_EQ(q.exitCode, 0) << q.err;
    const std::vector<std::string> rows = tableRows(q.out);
    ASSERT_EQ(rows.size(), 1u) << q.out;
    // Skips the four characters of the rank column. std::stoi then passes over leading blanks and
    // stops after the digits, so "  17  Pocket" gives "17".
    const std::string id = std::to_string(std::stoi(rows[0].substr(4)));

    const toolrun::sRun e = beats({"export", library(), id, at("groove.mid")});
    ASSERT_EQ(e.exitCode, 0) << e.err;
    EXPECT_NE(e.out.find("Pocket Funk"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("98.0 bpm"), std::string::npos) << e.out;

    // The exported file is parsed here as well, so a bad export shows up before the render tool is
    // involved.
    const std::vector<uint8_t> bytes = readBytes(at("groove.mid"));
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    ASSERT_EQ(file.read(source), 0);
    EXPECT_TRUE(file.hasNoteOns());
    // Microseconds per quarter note: 60,000,000 / 98 = 612244.9, rounded to 612245.
    EXPECT_EQ(file.fTempo, 612245);  // 98 bpm

    const toolrun::sRun render = toolrun::runTool(renderTool(), {demoApp(), at("groove.mid"), at("groove.wav")}, fDir);
    ASSERT_EQ(render.exitCode, 0) << render.err;
    const float peak = wavPeak(readBytes(at("groove.wav")));
    // The bound also fails on the -1 that wavPeak returns for a file without a data chunk.
    EXPECT_GT(peak, 0.05f);
    EXPECT_TRUE(std::isfinite(peak));
}
