// The demo content in one note layout: the library's feel columns are what its own analysis
// measures, every note of the demo grooves and library sounds the kit piece that the groove
// grid and the transforms take it for, and the grid inserts stamp in the strokes they name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BeatsDatabase.h"
#include "BeatsTestSupport.h"
#include "GrooveAnalysis.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"
#include "SequencerData.h"
#include "ToolRun.h"
#include "tools/demokit/DemoKit.cpp"

namespace {

using tStroke = std::pair<std::string, std::string>;  // kit-piece slot, stroke type

// The first keymap row of each note in the demo kit's sampler set-up (the stroke a note plays).
std::map<int, tStroke> demoKitKeymap()
{
    // Counts the "---" separators and reads rows only after the second one. Each row splits at
    // tabs into note, slot and stroke type.
    std::map<int, tStroke> keymap;
    std::istringstream lines(demokit::samplerConfigText());
    std::string line;
    int sections = 0;
    while (std::getline(lines, line)) {
        if (line == "---") {
            ++sections;
            continue;
        }
        // The empty check comes before line[0] is read. A line that does not start with a digit,
        // such as a column heading, is not a note row.
        if (sections < 2 || line.empty() || line[0] < '0' || line[0] > '9')
            continue;
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, '\t');)
            cells.push_back(cell);
        // emplace keeps the entry that is already there, so a later row for the same note changes
        // nothing. at() throws on a row with fewer than three cells instead of reading past the
        // end.
        keymap.emplace(std::stoi(cells.at(0)), tStroke(cells.at(1), cells.at(2)));
    }
    return keymap;
}

// The kit pieces that may sound each groove-grid row.
bool rowPlaysSlot(int row, const std::string& slot)
{
    // Row numbers are those of noteToDrumRow and of fGrid in the groove analysis. Any number
    // outside 0 to 4 falls to the default and passes for the kick alone.
    switch (row) {
    case 0: return slot == "Crash";
    case 1: return slot == "Ride";
    case 2: return slot.compare(0, 3, "Tom") == 0;
    case 3: return slot == "HiHat";
    case 4: return slot == "Snare";
    default: return slot == "Kick";
    }
}

// A failed read is reported with EXPECT because gtest's ASSERT macros need a function that returns
// void. The caller then goes on with whatever was read.
cMidiFile readMidi(const std::string& path)
{
    const std::string bytes = toolrun::readText(path);
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    EXPECT_EQ(file.read(source), 0) << path;
    return file;
}

// Every demo groove: the two song grooves and the library's rows.
std::vector<std::pair<std::string, cMidiFile>> demoGrooves()
{
    // The string of each pair serves as the trace label in a failing test.
    std::vector<std::pair<std::string, cMidiFile>> grooves;
    for (const char* name : {"pop", "dense"})
        grooves.emplace_back(name, readMidi(std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/" + name + ".mid"));
    cBeatsDB db;
    db.parseBeatCsvText(toolrun::readText(beatstest::demoLibraryPath()), "MidiDb.csv");
    // The pair takes its own copy of the MIDI file, since db is gone when the function returns.
    for (const cBeatRecord& r : db.fRecords)
        grooves.emplace_back(r.Group + " " + r.Variant, r.MidiFile);
    return grooves;
}

}  // namespace

// Runs the analysis again on each row's MIDI and compares it with the columns stored beside it, so
// a change to the analysis shows up here until the library's columns are written anew.
TEST(DemoLayout, ReanalysingTheLibraryChangesNoColumn)
{
    cBeatsDB db;
    db.parseBeatCsvText(toolrun::readText(beatstest::demoLibraryPath()), "MidiDb.csv");
    // Without a minimum row count, a library that failed to load would pass with nothing compared.
    ASSERT_GE(db.getRecordCount(), 60);
    int differing = 0;
    for (const cBeatRecord& r : db.fRecords) {
        SCOPED_TRACE(r.Group + " " + r.Variant);
        cGrooveAnalysis a;
        analyseBeatGroove(a, r.MidiFile, 16, 2);
        ASSERT_TRUE(a.fValid);
        // HH_Vel holds the pattern of the leading cymbal: grid row 1 when the ride leads, row 3
        // for either kind of hi-hat.
        const int32_t hatRow = a.fHiHatType == kGrooveRide ? 1 : 3;
        // The float columns were read back from text, so they get a small tolerance. Types and
        // patterns are integers and must match exactly.
        const bool same = std::abs(a.fSwing - r.Swing) < 1e-5f && std::abs(a.fOffBeatRatio - r.Complexity) < 1e-5f &&
                          std::abs(a.fIntensity - r.Intensity) < 1e-5f && a.fHiHatType == r.HH_Type &&
                          a.fSnareType == r.SN_Type && gridHitsToPattern(a.fGrid[hatRow]) == r.HH_Vel &&
                          gridHitsToPattern(a.fGrid[4]) == r.SN_Vel && gridHitsToPattern(a.fGrid[5]) == r.KK_Vel;
        differing += !same;
        EXPECT_TRUE(same) << "stored HH " << r.HH_Type << " SN " << r.SN_Type << " hh " << r.HH_Vel << " sn "
                          << r.SN_Vel << "; analysed HH " << a.fHiHatType << " SN " << a.fSnareType << " hh "
                          << gridHitsToPattern(a.fGrid[hatRow]) << " sn " << gridHitsToPattern(a.fGrid[4]);
    }
    EXPECT_EQ(differing, 0) << "of " << db.getRecordCount() << " rows";
}

// Compares two separate note tables, noteToDrumRow and the kit's keymap. Only the slot is checked
// here; the stroke type is left to the grid insert test.
TEST(DemoLayout, EveryDemoNoteSoundsThePieceOfItsGridRow)
{
    const std::map<int, tStroke> keymap = demoKitKeymap();
    int notes = 0;
    for (const auto& groove : demoGrooves()) {
        SCOPED_TRACE(groove.first);
        cMidiPlayerData data;
        ASSERT_TRUE(midiFileToPlayerData(groove.second, data));
        for (const PlugWrap::cMidiEvent& e : data.fEvents) {
            // A note-on with velocity 0 ends a note in MIDI, so it sounds nothing and is skipped.
            if ((e.status & 0xF0) != 0x90 || e.data2 == 0)
                continue;
            ++notes;
            // Channel 16: the app's note map passes it unchanged.
            EXPECT_EQ(e.status & 0x0F, 0x0F) << "note " << int(e.data1);
            const auto stroke = keymap.find(e.data1);
            // This has to be an ASSERT, because the next check dereferences the iterator.
            ASSERT_NE(stroke, keymap.end()) << "the kit does not play note " << int(e.data1);
            EXPECT_TRUE(rowPlaysSlot(noteToDrumRow(e.data1), stroke->second.first))
                << "note " << int(e.data1) << " is grid row " << noteToDrumRow(e.data1) << " but the kit plays "
                << stroke->second.first;
        }
    }
    // Guards against a pass on grooves that came out empty.
    EXPECT_GT(notes, 1000);
}

// Stamps one pattern at a time into a nearly empty bar, then looks up the inserted note in the
// kit's keymap.
TEST(DemoLayout, GridInsertsStampInTheStrokesTheyName)
{
    const std::map<int, tStroke> keymap = demoKitKeymap();
    const struct {
        const char* parameter;
        tStroke stroke;
    } cases[] = {
        {"GridInsert_Kick", {"Kick", "hit"}},       {"GridInsert_Snare", {"Snare", "hit"}},
        {"GridInsert_SideStick", {"Snare", "ssk"}}, {"GridInsert_ClosedHH", {"HiHat", "cls"}},
        {"GridInsert_OpenHH", {"HiHat", "opn"}},    {"GridInsert_Ride", {"Ride", "hit"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameter);
        cSequencerParams params;
        ASSERT_TRUE(params.set("Enable", 1.0f));
        ASSERT_TRUE(params.set(c.parameter, 1.0f));  // step 0
        // The transform leaves an empty list alone, so one event is needed. A note-off at 960
        // cannot be mistaken for the inserted note-on at 0.
        std::vector<PlugWrap::cMidiEvent> events(1);
        events[0].time = 960;
        events[0].status = 0x8F;
        events[0].data1 = 36;
        float length = 7680.0f;
        // 7680 ticks are one bar of 4/4 at 1920 ticks per quarter note.
        cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, 4, 4);
        int inserted = -1;
        for (const PlugWrap::cMidiEvent& e : events)
            if ((e.status & 0xF0) == 0x90 && e.time == 0)
                inserted = e.data1;
        ASSERT_GE(inserted, 0);
        const auto stroke = keymap.find(inserted);
        ASSERT_NE(stroke, keymap.end()) << "the kit does not play note " << inserted;
        // Slot and stroke type must both match, so a side stick that plays the plain snare hit
        // fails even though the slot is right.
        EXPECT_EQ(stroke->second, c.stroke) << "note " << inserted;
    }
}

TEST(DemoLayout, TheGrooveColumnsToolMeasuresAsTheLibrary)
{
    // The generator's columns come from this tool; a groove with a side stick on the backbeat
    // and an open hi-hat leading.
    const std::string tool = (std::filesystem::canonical("/proc/self/exe").parent_path() / "pelmor-groove-columns").string();
    // The tool is looked for beside the running test binary. A build without it skips the test
    // instead of failing it.
    if (!std::filesystem::exists(tool))
        GTEST_SKIP() << "pelmor-groove-columns not built";
    // Four quarter notes fill one bar: 56 twice, 42 on the second beat and 36 on the fourth.
    cMidiFile file = beatstest::makeMidi({56, 42, 56, 36});
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    ASSERT_EQ(file.write(&sink, 0, nullptr), 0);
    std::string hex;
    // The tool reads one file per line as hex text, high digit first.
    for (uint8_t b : bytes) {
        static const char digits[] = "0123456789ABCDEF";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    // The process id in the name keeps test runs at the same time out of each other's files.
    const std::string scratch =
        (std::filesystem::temp_directory_path() / ("pelmor-groove-columns-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(scratch);
    // The shell is there only to redirect standard input. Paths go in as $0 and $1, so spaces in
    // them do no harm. The temporary ofstream closes at the end of its statement, so the file is
    // complete before the tool starts.
    auto runOn = [&](const std::string& input) {
        std::ofstream(scratch + "/in.txt") << input;
        return toolrun::runTool("/bin/sh", {"-c", "\"$0\" < \"$1\"", tool, scratch + "/in.txt"}, scratch);
    };
    const toolrun::sRun run = runOn(hex + "\n");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    cGrooveAnalysis a;
    analyseBeatGroove(a, file, 16, 2);
    std::istringstream answer(run.out);
    float swing = 0, complexity = 0, intensity = 0;
    // -1 is no 24-bit pattern, so an answer that breaks off early cannot match by chance.
    int hh = -1, sn = -1, hhPattern = -1, snPattern = -1, kkPattern = -1;
    // The order is that of the tool's output. Swing and complexity are read to get to the fields
    // behind them and are not compared.
    answer >> swing >> complexity >> intensity >> hh >> sn >> hhPattern >> snPattern >> kkPattern;
    EXPECT_EQ(hh, kGrooveOpenHiHat);
    EXPECT_EQ(sn, kGrooveSideStick);
    EXPECT_NEAR(intensity, a.fIntensity, 1e-5f);
    EXPECT_EQ(hhPattern, gridHitsToPattern(a.fGrid[3]));
    EXPECT_EQ(snPattern, gridHitsToPattern(a.fGrid[4]));
    EXPECT_EQ(kkPattern, gridHitsToPattern(a.fGrid[5]));
    // Text that is not hex has to end in exit code 1.
    EXPECT_EQ(runOn("not midi\n").exitCode, 1);
    std::filesystem::remove_all(scratch);
}
