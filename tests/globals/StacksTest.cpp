// Sample stacks as installed content loads them: kit pieces, sample registration, stack files by
// kit piece and stroke type, transposed copies between sampled stroke types, tuning files, a kit
// that still loads around bad files, and the same kit from a folder and from a content pack.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "AEWavSample.h"
#include "Alert.h"
#include "GlobalsTestSupport.h"
#include "samples/SampleTestUtils.h"

using globalstest::cGlobalsFolders;

namespace {

// A stack of one layer and one slot that plays the given sample.
std::string oneSlotStack(const std::string& sample, const std::string& options = "") {
    // The options text goes in ahead of the "Layers" line, so a caller has to end it with a line
    // break, as "Key2Pitch 0\n" does. The sample name comes without its extension because ".wav"
    // is added here.
    return "Version 4\n\nProduct 1\n\n" + options +
           "Layers\n1\t20\n\n\n1\t20\n\n\n0\n --- Layer 1 ---\n0\t-1\t-1\t-1\t" + sample +
           ".wav\n";
}

// Mono 16-bit sound at 48000 Hz in which each frame holds 1000. The stack tests compare sample
// pointers, names and pitches, so the sound itself does not matter. The bytes come back as a
// string because the folder helper writes file contents from text.
std::string wavBytes(int frames = 100) {
    std::vector<int16_t> data(static_cast<size_t>(frames), 1000);
    const std::vector<uint8_t> bytes = sampletest::makeWav16(1, 48000, data);
    return std::string(bytes.begin(), bytes.end());
}

// Alert state belongs to the process, not to a globals object, so the fixture resets it before and
// after each test. The folder tree is a member and so is new for each test.
class StacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        // Several tests here load stacks without their samples on purpose, so the alert is off by
        // default. TearDown switches it on again, and a test that wants the alert turns it on
        // itself after SetUp.
        setAEStackNoSampleAlertEnabled(false);
    }
    void TearDown() override {
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(true);
    }
    // Looks for a part of a message, so a test can pin the file name and reason without the rest
    // of the line. One match is enough: further errors in the list go unnoticed, and tests that
    // care about those compare the whole list or check that it is empty.
    bool hasError(cPelmorGlobals& globals, const std::string& text) {
        for (const std::string& e : globals.getLoadErrors())
            if (e.find(text) != std::string::npos)
                return true;
        return false;
    }
    cGlobalsFolders fFolders;
};

}  // namespace

TEST(StackFileNames, KitPieceIdAndStrokeOfAFileName) {
    // The stroke is three characters long. In "100001.kpinfo" the dot stands where the underscore
    // would be, so the stroke becomes "kpi", the start of the extension. Letters or blanks ahead
    // of the number are skipped and a minus sign counts ("-00007" gives -7), but a letter inside
    // the number, as in "10x001", fails the name.
    struct Case {
        const char* name;
        bool ok;
        int id;
        const char* stroke;
    } cases[] = {
        {"100001_036.stackv3", true, 100001, "036"},
        {"100001_hit.stackv3", true, 100001, "hit"},
        {"ab--cdefghij100002_ssk.stackdata", true, 100002, "ssk"},
        {"  1234_abc.stackv3", true, 1234, "abc"},
        {"-00007_abc.kpinfo", true, -7, "abc"},
        {"100001.kpinfo", true, 100001, "kpi"},
        {"10x001_036.stackv3", false, 0, ""},
        {"abc", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const Case& c : cases) {
        int32_t id = 0;
        std::string stroke;
        EXPECT_EQ(parseStackFileName(c.name, id, stroke), c.ok) << c.name;
        // The id and stroke are compared for good names alone; what a failed parse leaves in them
        // is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.name;
            EXPECT_EQ(stroke, c.stroke) << c.name;
        }
    }
}

TEST_F(StacksTest, SampledStrokeTypesSpreadToTheirNeighbours) {
    fFolders.write("app/pieces/100001.kpinfo", "Name\tTom\n");
    fFolders.write("app/stacks/100001_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
    fFolders.write("app/stacks/100001_048.stackv3", oneSlotStack("100001_048_CL_v1_h1"));
    fFolders.write("app/stacks/100001_abc.stackv3", oneSlotStack("100001_abc_CL_v1_h1"));
    // No kit-piece file: not installed.
    fFolders.write("app/stacks/100002_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
    fFolders.write("app/samples/100001_036_CL_v1_h1.wav", wavBytes());
    fFolders.write("app/samples/100001_048_CL_v1_h1.wav", wavBytes());
    fFolders.write("app/samples/100001_abc_CL_v1_h1.wav", wavBytes());

    // Making the globals loads no stacks. Until loadStacks runs there is no sample manager, and
    // even a numeric stroke name such as "036" has no id.
    auto globals = fFolders.makeGlobals();
    EXPECT_EQ(globals->getSampleManager(), nullptr);
    EXPECT_EQ(globals->strokeTypeNameToId("036"), -1);
    globals->loadStacks({"app"});
    EXPECT_TRUE(globals->getLoadErrors().empty()) << globals->getLoadErrors().front();
    ASSERT_NE(globals->getSampleManager(), nullptr);

    // Numeric names map to their own number, also "000" and "126", which have no stack file here.
    // A name in letters gets an id from 127 upwards when a stack file brings it, so "abc" is 127,
    // while "xyz" occurs in no file and gives -1.
    EXPECT_EQ(globals->strokeTypeNameToId("036"), 36);
    EXPECT_EQ(globals->strokeTypeNameToId("000"), 0);
    EXPECT_EQ(globals->strokeTypeNameToId("126"), 126);
    EXPECT_EQ(globals->strokeTypeNameToId("abc"), 127);
    EXPECT_EQ(globals->strokeTypeNameToId("xyz"), -1);

    // The ids must come back in rising order, since whole vectors are compared. The generated
    // range starts at 12 and ends at 93, which is 45 above the highest sampled id 48. The letters
    // stroke takes no part in the spreading and follows as the single id 127.
    std::vector<int32_t> expected;
    for (int32_t id = 12; id <= 93; ++id)
        expected.push_back(id);
    expected.push_back(127);
    EXPECT_EQ(globals->getStrokeIds(100001), expected);
    // A stack file whose kit piece has no .kpinfo file leaves no trace: the piece has no stroke
    // ids and its lookup gives null, even for the stroke its file names.
    EXPECT_TRUE(globals->getStrokeIds(100002).empty());
    EXPECT_EQ(globals->getMultiSample(100002, 36), nullptr);
    // 94 and 11 are the first ids outside the generated range on either side, so they pin both of
    // its ends.
    EXPECT_EQ(globals->getMultiSample(100001, 94), nullptr);
    EXPECT_EQ(globals->getMultiSample(100001, 11), nullptr);

    // Copies below 36 come from 36, 37..40 too (x < 0.34), 41..47 from 48, the rest from 48.
    struct Case {
        int id, from;
    } cases[] = {{12, 36}, {35, 36}, {36, 36}, {37, 36}, {40, 36},
                 {41, 48}, {47, 48}, {48, 48}, {49, 48}, {93, 48}};
    // Between two sampled strokes the fraction is the distance from the lower one over the gap.
    // For 40 it is 4/12 = 0.333, still below 0.34, so the copy comes from 36. For 41 it is 5/12 =
    // 0.417, so the copy comes from 48 and is tuned down by 7 semitones.
    for (const Case& c : cases) {
        auto stack = globals->getMultiSample(100001, c.id);
        ASSERT_NE(stack, nullptr) << c.id;
        // The pitch is a playback ratio, 12 stroke ids to the octave. Id 12 made from 36 gives
        // 2^(-24/12) = 0.25, and id 93 made from 48 gives 2^(45/12), about 13.45. A stack at its
        // own id has ratio 1.
        EXPECT_NEAR(stack->getPitch(), std::pow(2.0, (c.id - c.from) / 12.0), 1e-9) << c.id;
        const std::string source = c.from == 36 ? "100001_036.stackv3" : "100001_048.stackv3";
        EXPECT_EQ(stack->getName(), c.id == c.from ? source : source + " Ranged generated") << c.id;
        const std::string sample = c.from == 36 ? "100001_036_CL_v1_h1" : "100001_048_CL_v1_h1";
        // A transposed copy points at the very sample object of its source, so spreading a stroke
        // over many ids loads no further sound.
        EXPECT_EQ(stack->getLayer(0)->getSlot(0)[0],
                  globals->getSampleManager()->findSample(sample));
        // Needed next to the comparison above: two null pointers would also be equal, and a kit
        // whose samples failed to load would pass.
        EXPECT_NE(stack->getLayer(0)->getSlot(0)[0], nullptr);
    }
    auto letters = globals->getMultiSample(100001, 127);
    ASSERT_NE(letters, nullptr);
    // A letters stroke has no place on the numeric scale, so it stays at its recorded pitch, and
    // its name lacks the suffix of the generated copies.
    EXPECT_DOUBLE_EQ(letters->getPitch(), 1.0);
    EXPECT_EQ(letters->getName(), "100001_abc.stackv3");
}

TEST_F(StacksTest, ASingleSampledStrokeCoversTheWholeRangeAndHighOnesStay) {
    fFolders.write("app/100001.kpinfo", "");
    fFolders.write("app/100002.kpinfo", "");
    fFolders.write("app/100001_100.stackv3", oneSlotStack("100001_100_CL_v1_h1"));
    // The stack of piece 100002 plays a sample named after piece 100001. A stack finds its samples
    // by the file name in its rows, not by its own id.
    fFolders.write("app/100002_125.stackv3", oneSlotStack("100001_100_CL_v1_h1"));
    fFolders.write("app/100001_100_CL_v1_h1.wav", wavBytes());
    auto globals = fFolders.makeGlobals();
    globals->loadStacks({"app"});
    const std::vector<int32_t> ids = globals->getStrokeIds(100001);
    // Ids 12 to 120 make 109 entries. One sampled stroke serves both directions here, and the top
    // end stops at 120, which is 20 above the sampled id 100, where the earlier test reached 45
    // above its highest one.
    ASSERT_EQ(ids.size(), 109u);
    EXPECT_EQ(ids.front(), 12);
    EXPECT_EQ(ids.back(), 120);
    // Id 12 lies 88 semitones below 100, which gives a ratio of about 0.0062. The tolerance is far
    // smaller than that, so a wrong small ratio cannot slip through.
    EXPECT_NEAR(globals->getMultiSample(100001, 12)->getPitch(), std::pow(2.0, -88.0 / 12.0),
                1e-12);
    // A sampled id above the generated range is still made under its own id.
    EXPECT_EQ(globals->getStrokeIds(100002).back(), 125);
    ASSERT_NE(globals->getMultiSample(100002, 125), nullptr);
    EXPECT_DOUBLE_EQ(globals->getMultiSample(100002, 125)->getPitch(), 1.0);
}

TEST_F(StacksTest, TuningFilesScaleThePitchByCents) {
    fFolders.write("app/100001.kpinfo", "");
    fFolders.write("app/100002.kpinfo", "");
    fFolders.write("app/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    // With "Key2Pitch 0" a copy keeps ratio 1 however far it lies from its source. What getPitch
    // returns for ids 37 to 39 is then the effect of the tuning file and nothing else.
    fFolders.write("app/100001_036.stackv3", oneSlotStack("100001_hit_CL_v1_h1", "Key2Pitch 0\n"));
    fFolders.write("app/100002_036.stackv3", oneSlotStack("100001_hit_CL_v1_h1", "Key2Pitch 0\n"));
    fFolders.write("app/100001_hit_CL_v1_h1.wav", wavBytes());
    // Found by name anywhere in the app domain.
    fFolders.write("app/tuning/100001_mods.txt",
                   "Stroke,Cents\r\n036,100\r\n037,-1200\r\n127,50\r\n128,50\r\n-1,50\r\n038\r\n,"
                   "100\r\n039,0\r\n");
    // The header decides whether a table is used. This one has a single cell, so the row "036,100"
    // below it has no effect, although the same row tunes the other kit piece.
    fFolders.write("app/100002_mods.txt", "Stroke only\n036,100\n");
    auto globals = fFolders.makeGlobals();
    globals->loadStacks({"app"});
    // Rows outside the ids 0 to 127 and rows that lack a cell ("128,50", "-1,50", "038" and
    // ",100") are passed over without a load error. Text that is not a number is treated
    // differently, as the test of bad files shows.
    EXPECT_TRUE(globals->getLoadErrors().empty());
    // The factor is 2^(cents / 1200): 100 cents give 2^(1/12), about 1.0595, and -1200 cents give
    // 0.5. Id 37 is a generated copy, so tuning reaches copies as well as sampled strokes.
    EXPECT_NEAR(globals->getMultiSample(100001, 36)->getPitch(), std::pow(2.0, 1.0 / 12.0), 1e-12);
    EXPECT_NEAR(globals->getMultiSample(100001, 37)->getPitch(), 0.5, 1e-12);
    // Id 38 has a row without cents and id 39 has a row of 0 cents. Both end at ratio 1.
    EXPECT_DOUBLE_EQ(globals->getMultiSample(100001, 38)->getPitch(), 1.0);
    EXPECT_DOUBLE_EQ(globals->getMultiSample(100001, 39)->getPitch(), 1.0);
    // The letters stroke got id 127, the last one a tuning row reaches.
    EXPECT_NEAR(globals->getMultiSample(100001, 127)->getPitch(), std::pow(2.0, 50.0 / 1200.0),
                1e-12);
    // A header of one cell changes nothing.
    EXPECT_DOUBLE_EQ(globals->getMultiSample(100002, 36)->getPitch(), 1.0);
}

// The sampler asks for stacks on the audio thread, also while the first load still runs: it
// finds a finished stack (tuned by its mods file) or none, never a table being filled.
TEST_F(StacksTest, AReaderDuringTheFirstLoadFindsAFinishedStackOrNone) {
    const std::vector<int32_t> pieces = {100001, 100002, 100003, 100004};
    // 36 is sampled and tuned, 60 is sampled, and 12 and 100 exist as generated copies. The reader
    // therefore asks for the several kinds of entry that the load puts in place.
    const std::vector<int32_t> strokes = {12, 36, 60, 100};
    for (int32_t piece : pieces) {
        const std::string id = std::to_string(piece);
        fFolders.write("app/" + id + ".kpinfo", "");
        fFolders.write("app/" + id + "_036.stackv3", oneSlotStack(id + "_036_CL_v1_h1"));
        fFolders.write("app/" + id + "_060.stackv3", oneSlotStack(id + "_036_CL_v1_h1"));
        fFolders.write("app/" + id + "_036_CL_v1_h1.wav", wavBytes());
        fFolders.write("app/" + id + "_mods.txt", "Stroke,Cents\n036,100\n");
    }
    // A later domain keeps the load busy after the stacks of the first are made.
    fFolders.addDomain("more");
    // The files belong to a kit piece that has no .kpinfo file, so they add reading work to the
    // load but no stack that the reader could find.
    for (int i = 0; i < 400; ++i)
        fFolders.write("more/200001_036_CL_v" + std::to_string(i) + "_h1.wav", wavBytes());
    const double tuned = std::pow(2.0, 1.0 / 12.0);
    auto globals = fFolders.makeGlobals();

    // The two flags order the threads: "reading" tells the main thread that the reader has
    // started, and "loaded" ends the reader's loop. The counters are atomic because the reader
    // writes them while the load is still running on the main thread.
    std::atomic<bool> reading{false}, loaded{false};
    std::atomic<int64_t> found{0}, untuned{0};
    std::thread reader([&] {
        reading.store(true);
        while (!loaded.load()) {
            for (int32_t piece : pieces)
                for (int32_t stroke : strokes) {
                    // The shared pointer is held for the whole loop step, so the stack stays alive
                    // while its pitch is read, whatever the loading thread does with its tables.
                    const std::shared_ptr<iMultiSample> stack = globals->getMultiSample(piece, stroke);
                    if (!stack)
                        continue;
                    ++found;
                    // Stroke 36 is the one id with a tuning row. Seen too early its ratio would be
                    // 1 instead of about 1.0595, a difference far above the tolerance. Untuned ids
                    // look the same before and after the tuning, so they cannot reveal an early
                    // reader.
                    if (stroke == 36 && std::fabs(stack->getPitch() - tuned) > 1e-9)
                        ++untuned;
                }
        }
    });
    // The load must not start before the reader runs. Otherwise it could be finished before the
    // first lookup, and the test would pass without any overlap.
    while (!reading.load())
        std::this_thread::yield();
    globals->loadStacks({"app", "more"});
    loaded.store(true);
    // The join comes before the checks, so both counters are final when they are read. How many
    // stacks the reader found depends on timing, so that number is printed on failure but not
    // tested.
    reader.join();
    EXPECT_EQ(untuned.load(), 0) << "of " << found.load() << " stacks found during the load";
    for (int32_t piece : pieces) {
        for (int32_t stroke : strokes)
            EXPECT_NE(globals->getMultiSample(piece, stroke), nullptr) << piece << " " << stroke;
        EXPECT_NEAR(globals->getMultiSample(piece, 36)->getPitch(), tuned, 1e-9);
    }
    EXPECT_TRUE(globals->getLoadErrors().empty());
}

TEST_F(StacksTest, BadFilesAreReportedByNameAndTheRestOfTheKitPlays) {
    fFolders.write("app/100001.kpinfo", "");
    fFolders.write("app/1x0003.kpinfo", "");
    fFolders.write("app/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    // The first line alone decides here: a version that the reader does not know rejects the whole
    // stack file.
    fFolders.write("app/100001_rim.stackv3", "Version 9\n");
    fFolders.write("app/100001_ssk.stackv3", oneSlotStack("100001_ssk_CL_v1_h1"));
    // This stack is well formed, but its sample file below is four bytes long. The error asked for
    // is therefore that of the sample file and names the .wav, not the stack.
    fFolders.write("app/100001_cls.stackv3", oneSlotStack("100001_bad_CL_v1_h1"));
    fFolders.write("app/1y0001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    fFolders.write("app/100001_hit_CL_v1_h1.wav", wavBytes());
    fFolders.write("app/100001_bad_CL_v1_h1.wav", "RIFF");
    // Both rows carry text where a number belongs. A stroke written in letters is refused here
    // even though "hit" is a stroke type of this kit, because tuning rows take numeric ids.
    fFolders.write("app/100001_mods.txt", "Stroke,Cents\n036,loud\nhit,100\n");
    auto globals = fFolders.makeGlobals();
    globals->loadStacks({"app"});
    EXPECT_TRUE(hasError(*globals, "1x0003.kpinfo: Invalid id in stack file name: 1x0003.kpinfo"));
    EXPECT_TRUE(
        hasError(*globals, "1y0001_hit.stackv3: Invalid id in stack file name: 1y0001_hit.stackv3"));
    EXPECT_TRUE(hasError(*globals,
                         "100001_rim.stackv3: Invalid stack file (100001_rim.stackv3, unknown version 9)"));
    EXPECT_TRUE(hasError(*globals, "100001_ssk.stackv3: kit piece 100001, stroke ssk: no sample file in any layer, "
                                   "it stays silent; looked for 100001_ssk_CL_v1_h1.wav (or .qesp)"));
    // The check stops after the colon, so the test does not depend on how the sample reader words
    // its complaint.
    EXPECT_TRUE(hasError(*globals, "100001_bad_CL_v1_h1.wav: "));
    // Rows are counted from the header as row 0, so the first row of values is row 1.
    EXPECT_TRUE(hasError(*globals, "100001_mods.txt: row 1: bad tuning loud"));
    EXPECT_TRUE(hasError(*globals, "100001_mods.txt: row 2: bad stroke type hit"));
    // Everything else loaded and plays.
    auto hit = globals->getMultiSample(100001, globals->strokeTypeNameToId("hit"));
    ASSERT_NE(hit, nullptr);
    EXPECT_NE(hit->getLayer(0)->getSlot(0)[0], nullptr);
    // A stack without its sample still exists and is merely silent, while "rim" has no stack at
    // all because its file could not be read.
    EXPECT_NE(globals->getMultiSample(100001, globals->strokeTypeNameToId("ssk")), nullptr);
    EXPECT_EQ(globals->getMultiSample(100001, globals->strokeTypeNameToId("rim")), nullptr);
}

// What the kit's files lack is told once per stack file (its transposed copies say nothing),
// by the real names looked for: a microphone the rest of the kit has but a stack has in no
// layer, a stack without any file, and hits without any file. The kit plays what it has, and
// one alert lists it all.
TEST_F(StacksTest, WhatTheKitLacksIsToldOnceByTheFileNamesLookedFor) {
    struct RecordingHandler : iAlertHandler {
        std::vector<std::string> texts;
        // Returning false is the answer of the Cancel button. The check near the end of the test
        // relies on it, because that answer switches further alerts off.
        bool showAlert(const std::string&, const std::string& text) override {
            texts.push_back(text);
            return false;
        }
    } handler;
    setAlertHandler(&handler);
    // The fixture has switched this alert off, so it has to be turned on again before the load.
    setAEStackNoSampleAlertEnabled(true);
    // Two hits in one layer, with rows that name the CL files alone. The OH files are looked for
    // because other files of the kit have that microphone, and their names come from exchanging CL
    // for OH.
    auto twoHits = [](const std::string& stroke) {
        return "Version 4\n\nProduct 1\n\nLayers\n1\t20\n\n\n1\t20\n\n\n0\n --- Layer 1 ---\n0\t-1\t-1\t-1\t" + stroke +
               "_CL_v1_h1.wav\n1\t-1\t-1\t-1\t" + stroke + "_CL_v1_h2.wav\n";
    };
    for (const char* piece : {"100001", "100002", "100003"})
        fFolders.write("app/" + std::string(piece) + ".kpinfo", "");
    // Four cases: 100001_hit has its files for both microphones and must give no message,
    // 100001_ssk lacks its second hit in both, 100002_036 has no OH file, and 100003_hit has no
    // file whatsoever.
    fFolders.write("app/100001_hit.stackv3", twoHits("100001_hit"));
    fFolders.write("app/100001_ssk.stackv3", twoHits("100001_ssk"));
    fFolders.write("app/100002_036.stackv3", twoHits("100002_036"));  // and its transposed copies
    fFolders.write("app/100003_hit.stackv3", twoHits("100003_hit"));
    for (const char* file : {"100001_hit_CL_v1_h1", "100001_hit_CL_v1_h2", "100001_hit_OH_v1_h1", "100001_hit_OH_v1_h2",
                             "100001_ssk_CL_v1_h1", "100001_ssk_OH_v1_h1", "100002_036_CL_v1_h1", "100002_036_CL_v1_h2"})
        fFolders.write("app/Samples/" + std::string(file) + ".wav", wavBytes());
    auto globals = fFolders.makeGlobals();
    globals->loadStacks({"app"});

    const std::vector<std::string> expected = {
        "100001_ssk.stackv3: kit piece 100001, stroke ssk: no sample file for 1 of its 2 hits; looked for "
        "100001_ssk_CL_v1_h2.wav and 100001_ssk_OH_v1_h2.wav (or .qesp)",
        "100002_036.stackv3: kit piece 100002, stroke 036: no file of microphone OH (overheads) in any layer, it "
        "stays silent; looked for 100002_036_OH_v1_h1.wav and 100002_036_OH_v1_h2.wav (or .qesp)",
        "100003_hit.stackv3: kit piece 100003, stroke hit: no sample file in any layer, it stays silent; looked for "
        "100003_hit_CL_v1_h1.wav, 100003_hit_OH_v1_h1.wav, 100003_hit_CL_v1_h2.wav and 100003_hit_OH_v1_h2.wav "
        "(or .qesp)",
    };
    std::vector<std::string> errors = globals->getLoadErrors();
    // The order in which the load reports is left open. The list is sorted to match the expected
    // texts, which are written in sorted order.
    std::sort(errors.begin(), errors.end());
    // Comparing the whole list also proves what must be absent: no message for the complete stack
    // 100001_hit and no repeats for the many transposed copies of 100002_036.
    EXPECT_EQ(errors, expected);
    ASSERT_EQ(handler.texts.size(), 1u);
    for (const std::string& message : expected)
        EXPECT_NE(handler.texts[0].find(message), std::string::npos) << handler.texts[0];
    EXPECT_FALSE(isAEStackNoSampleAlertEnabled()) << "Cancel mutes it for the process";
    // What was found plays.
    auto copy = globals->getMultiSample(100002, 40);
    ASSERT_NE(copy, nullptr);
    // The index into a slot is the microphone: 0 is CL, which was found, and 1 is OH, which was
    // not. Stroke 40 is a copy made from 36 and has the same gap as its source.
    EXPECT_NE(copy->getLayer(0)->getSlot(0)[0], nullptr);
    EXPECT_EQ(copy->getLayer(0)->getSlot(0)[1], nullptr);
    // The handler is a local object whose address was handed out, so it has to be withdrawn before
    // the function returns.
    setAlertHandler(nullptr);
}

TEST_F(StacksTest, OnlyTheFirstLoadDoesAnythingAndKitPiecesReachLaterDomains) {
    fFolders.addDomain("first");
    fFolders.addDomain("second");
    fFolders.addDomain("third");
    fFolders.write("first/100001.kpinfo", "");
    // The kit piece found in the first domain makes the second domain's stack count.
    fFolders.write("second/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    fFolders.write("second/100001_hit_CL_v1_h1.wav", wavBytes());
    fFolders.write("third/100002.kpinfo", "");
    fFolders.write("third/100002_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    auto globals = fFolders.makeGlobals();
    // A domain without a folder loads nothing and is no error.
    globals->loadStacks({"first", "second", "nowhere"});
    auto manager = globals->getSampleManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_NE(globals->getMultiSample(100001, globals->strokeTypeNameToId("hit")), nullptr);
    // A second call returns without looking at its domains: the manager stays the same object, and
    // piece 100002, complete with its stack in "third", remains unknown.
    globals->loadStacks({"third"});
    EXPECT_EQ(globals->getSampleManager(), manager);
    EXPECT_TRUE(globals->getStrokeIds(100002).empty());
    EXPECT_EQ(globals->getKitPieceIds(), (std::set<int32_t>{100001}));
}

TEST_F(StacksTest, WithoutKitPiecesTheManagerIsMadeButNotStarted) {
    fFolders.write("app/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    auto globals = fFolders.makeGlobals();
    globals->loadStacks({"app"});
    // After a load the manager exists even if no kit piece was found, so a caller cannot take a
    // manager as proof that there is something to play.
    ASSERT_NE(globals->getSampleManager(), nullptr);
    EXPECT_TRUE(globals->getKitPieceIds().empty());
    EXPECT_EQ(globals->getMultiSample(100001, globals->strokeTypeNameToId("hit")), nullptr);
}

// ---- The demo kit from its folder and from its pack ----

namespace {

std::string demoKitFolder(const char* variant) {
    return std::string(PELMOR_BINARY_DIR) + "/demo-kit/" + variant;
}
// The wav pack lies in the demo app's folder, the other beside it.
std::string demoKitPack(const char* variant) {
    // The comparison goes through std::string because == on two char pointers would compare
    // addresses, not text.
    if (std::string(variant) == "wav")
        return std::string(PELMOR_BINARY_DIR) +
               "/demo-content/Vemora Audio/Brontal 2/App/DemoKit-wav.tarnbox";
    return std::string(PELMOR_BINARY_DIR) + "/demo-packs/DemoKit-" + variant + ".tarnbox";
}

}  // namespace

TEST_F(StacksTest, TheDemoKitLoadsTheSameFromItsPackAsFromItsFolder) {
    for (const char* variant : {"wav", "qesp"}) {
        SCOPED_TRACE(variant);
        // The demo content is made by a separate build step, so its absence skips the test instead
        // of failing it. The skip leaves the whole test, so without the wav variant the qesp
        // variant is not tried either.
        if (access(demoKitPack(variant).c_str(), R_OK) != 0 ||
            access((demoKitFolder(variant) + "/kit.txt").c_str(), R_OK) != 0)
            GTEST_SKIP() << "demo content not generated in this build";
        // New trees for each variant, so the domain names "kit" and "installed" can be used again
        // and nothing carries over from the round before.
        cGlobalsFolders folderTree, packTree;
        folderTree.addDomain("kit", demoKitFolder(variant));
        // A pack file as the domain itself, and a pack inside a domain's folder.
        packTree.addDomain("kit", demoKitPack(variant));
        packTree.addDomain("installed");
        std::filesystem::copy_file(demoKitPack(variant),
                                   packTree.folder("installed") + "DemoKit.tarnbox");
        auto fromFolder = folderTree.makeGlobals();
        fromFolder->loadStacks({"kit"});
        for (const char* domain : {"kit", "installed"}) {
            SCOPED_TRACE(domain);
            auto fromPack = packTree.makeGlobals();
            fromPack->loadStacks({domain});
            ASSERT_TRUE(fromPack->getLoadErrors().empty()) << fromPack->getLoadErrors().front();
            // Two empty kits would compare as equal in everything below, so the folder must first
            // be shown to hold kit pieces.
            ASSERT_FALSE(fromFolder->getKitPieceIds().empty());
            EXPECT_EQ(fromPack->getKitPieceIds(), fromFolder->getKitPieceIds());
            EXPECT_EQ(fromPack->getStrokeTypes(), fromFolder->getStrokeTypes());
            for (int32_t kitPiece : fromFolder->getKitPieceIds()) {
                EXPECT_EQ(fromPack->getStrokeIds(kitPiece), fromFolder->getStrokeIds(kitPiece));
                for (int32_t stroke : fromFolder->getStrokeIds(kitPiece)) {
                    // The ids come from the folder's own list, so the folder's stack is taken as
                    // given and the pack's is tested for null. Equal names also show that each
                    // transposed copy was made from the same source file.
                    auto a = fromFolder->getMultiSample(kitPiece, stroke);
                    auto b = fromPack->getMultiSample(kitPiece, stroke);
                    ASSERT_NE(b, nullptr);
                    EXPECT_EQ(b->getLayerCount(), a->getLayerCount());
                    EXPECT_EQ(b->getName(), a->getName());
                }
            }
            // The kit's own tables are reached by name in both.
            std::string a, b;
            // The pack is asked under the domain it was loaded from, the folder under "kit". For
            // "installed" this shows that a table inside a pack is reached through the domain
            // whose folder holds the pack.
            EXPECT_EQ(fromPack->getTextResource(domain, "Sampler.txt", true, b),
                      fromFolder->getTextResource("kit", "Sampler.txt", true, a));
        }
    }
}

TEST_F(StacksTest, ADamagedPackIsReportedAndOtherDomainsStillLoad) {
    if (access(demoKitPack("wav").c_str(), R_OK) != 0)
        GTEST_SKIP() << "demo content not generated in this build";
    // The pack cut short: its table of contents is gone.
    std::string bytes;
    std::ifstream in(demoKitPack("wav"), std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fFolders.addDomain("broken", fFolders.root() + "/broken.tarnbox");
    // Half of a real pack keeps a genuine beginning, so the load gets past a first look at the
    // file and must cope with the missing end.
    fFolders.write("broken.tarnbox", bytes.substr(0, bytes.size() / 2));
    fFolders.write("app/100001.kpinfo", "");
    fFolders.write("app/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    fFolders.write("app/100001_hit_CL_v1_h1.wav", wavBytes());
    auto globals = fFolders.makeGlobals();
    // The damaged domain is listed first on purpose. A load that gave up at the first bad domain
    // would not get to "app", and the lookup below would fail.
    globals->loadStacks({"broken", "app"});
    EXPECT_TRUE(hasError(*globals, "broken: "));
    EXPECT_NE(globals->getMultiSample(100001, globals->strokeTypeNameToId("hit")), nullptr);
}

// The user's "Settings/sample_cache_mb.txt" sets the ceiling of the streamed-WAV cache; text
// that is not a usable number keeps the default, and numbers out of range are clamped.
TEST_F(StacksTest, TheUserSettingSetsTheSampleCacheCeiling) {
    const int64_t kDefault = cAEWavCache::defaultCeiling();
    // Worked cases: "64" is 64 << 20 = 67108864 bytes, and " 96.5 \r\n" is 101187584 bytes, so
    // fractions and surrounding blanks are accepted. "0" is a number and is raised to the minimum,
    // but "-5" and "nan" count as unusable and give the default. The large value goes through
    // clampCeiling, so the upper limit is not repeated here.
    struct sCase {
        const char* text;  // null: no setting file
        int64_t ceiling;
    } cases[] = {
        {nullptr, kDefault},
        {"64", int64_t(64) << 20},
        {" 96.5 \r\n", static_cast<int64_t>(96.5 * 1048576.0)},
        {"0", cAEWavCache::kMinimumCeiling},
        {"1e9", cAEWavCache::clampCeiling(int64_t(1e9 * 1048576.0))},
        {"lots", kDefault},
        {"-5", kDefault},
        {"nan", kDefault},
        {"", kDefault},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        // Each case has its own tree instead of the fixture's, because a setting file left by one
        // case would still be found by the next.
        cGlobalsFolders folders;
        folders.write("app/pieces/100001.kpinfo", "Name\tTom\n");
        folders.write("app/stacks/100001_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
        folders.write("app/samples/100001_036_CL_v1_h1.wav", wavBytes());
        // An empty text still writes a file, so the empty file and the missing file are two
        // separate cases. Both end at the default.
        if (c.text)
            folders.write("user/Settings/sample_cache_mb.txt", c.text);
        auto globals = folders.makeGlobals();
        globals->loadStacks({"app"});
        std::shared_ptr<iAESampleManager> manager = globals->getSampleManager();
        ASSERT_NE(manager, nullptr);
        ASSERT_NE(manager->getWavCache(), nullptr);
        EXPECT_EQ(manager->getWavCache()->getCeiling(), c.ceiling);
    }
}
