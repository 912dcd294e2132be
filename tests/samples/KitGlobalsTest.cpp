// Sample stacks loaded by the process globals from kit folders: kit pieces, sample
// registration, stack files by kit piece and stroke type, transposed copies between sampled
// stroke types, tuning files, a kit that still loads around bad files; and the resource scan's
// walk of a kit folder.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "Alert.h"
#include "LogUtils.h"
#include "ScanForResources.h"
#include "SampleTestUtils.h"
#include "TempHome.h"
#include "globals/GlobalsTestSupport.h"

using namespace sampletest;

namespace {

// A stack of one layer and one slot that plays the given sample.
std::string oneSlotStack(const std::string& sample, const std::string& options = "") {
    // The options land between the Product and Layers parts, so a non-empty string must end with
    // its own newline, as "Key2Pitch 0\n" does. The sample is given without extension, because
    // ".wav" is appended here while findSample is asked for the bare name.
    return "Version 4\n\nProduct 1\n\n" + options + "Layers\n1\t20\n\n\n1\t20\n\n\n0\n --- Layer 1 ---\n0\t-1\t-1\t-1\t" +
           sample + ".wav\n";
}

// The bytes pass through a std::string because the folder writer takes text. Building it from an
// iterator range keeps the zero bytes of the binary data, where a C string would stop at the first
// one.
std::string sampleWav(int frames = 100) {
    const std::vector<uint8_t> bytes = makeWav16(1, 48000, std::vector<int16_t>(static_cast<size_t>(frames), 1000));
    return std::string(bytes.begin(), bytes.end());
}

// Kits in the domain folders of a temporary tree ("app/..." is the app domain), loaded by real
// globals; the lines traced while loading are kept.
class KitGlobalsTest : public ::testing::Test {
protected:
    // The alert for stacks without samples is switched off because some kits here name samples
    // that have no usable file.
    void SetUp() override {
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(false);
    }
    // The trace callback holds a raw pointer to fTrace, so it must be gone before the fixture is
    // destroyed, even if a load was left early. The alert switch is process state and is put back
    // on for the tests that follow.
    void TearDown() override {
        setTraceCallback(nullptr, 0);
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(true);
    }
    void text(const std::string& path, const std::string& content) { fFolders.write(path, content); }
    void sample(const std::string& path) { fFolders.write(path, sampleWav()); }
    // Builds new globals on each call, replacing the earlier ones, so a returned reference holds
    // only until the next load or the end of the test. The kit files must be written before this
    // call. Tracing is on only around loadStacks, which keeps lines from other work out of fTrace.
    cPelmorGlobals& load(const std::vector<std::string>& domains) {
        fGlobals = fFolders.makeGlobals();
        setTraceCallback(&KitGlobalsTest::keepLine, reinterpret_cast<intptr_t>(&fTrace));
        fGlobals->loadStacks(domains);
        setTraceCallback(nullptr, 0);
        return *fGlobals;
    }
    bool traced(const std::string& text) const { return fTrace.find(text) != std::string::npos; }

    // Static so that it fits a plain function pointer; the user value is the address of the
    // fixture's fTrace, turned back into a string pointer. Lines are appended as they come, with
    // no separator added.
    static void keepLine(const char* line, intptr_t user) { *reinterpret_cast<std::string*>(user) += line; }

    // Declared before fGlobals, so it is destroyed after it and the folders outlive the globals
    // that loaded from them.
    globalstest::cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals;
    std::string fTrace;
};

}  // namespace

TEST(KitGlobalsScan, ReportsEntriesOfTheTreeByExtensionInFolderThenNameOrder) {
    TempFolder kit;
    // mkdir makes one level at a time, so "b" has to exist before "b/c".
    mkdir(kit.file("b").c_str(), 0755);
    mkdir(kit.file("b/c").c_str(), 0755);
    // The names are created out of order, so the expected lists can't come from creation order
    // alone. The upper-case KPINFO checks that the extension matches regardless of case.
    for (const char* name : {"b/c/x.KPINFO", "a.kpinfo", "z.txt", "b/y.stackv3"})
        kit.write(name, {});
    struct Recorder : iScanForResourcesAction {
        std::vector<std::string> seen;
        // For a folder entry the last path part is cut out of the folder string, slash included.
        // With "b/c/" the search starts at index 2, finds the slash at 1 and leaves "c/". With
        // "b/" it finds none, and npos + 1 wraps to 0, which keeps the whole string.
        void onResourceFound(const std::string& folder, const std::string& name, const sResourceEntryRef& entry) override {
            seen.push_back(folder + name);
            EXPECT_TRUE(entry.hasCatalog());
            // A folder entry has no name of its own; its catalog entry is the folder.
            const std::string expected =
                name.empty() ? folder.substr(folder.rfind('/', folder.size() - 2) + 1, std::string::npos) : name;
            EXPECT_EQ(wideToUtf8(entry.getName()) + (name.empty() ? "/" : ""), expected);
        }
    } kpinfo, all;
    auto scanner = createScanForResources();
    scanner->addAction(&kpinfo, "kpinfo");
    // An empty extension takes everything, folders included, while the "kpinfo" action receives
    // files only.
    scanner->addAction(&all, "");
    scanner->scanFolder(kit.path(), false, true, true);
    EXPECT_EQ(kpinfo.seen, (std::vector<std::string>{"a.kpinfo", "b/c/x.KPINFO"}));
    // A folder's own files come before its subfolders, so "z.txt" precedes "b/", and each folder
    // is reported ahead of its contents.
    EXPECT_EQ(all.seen, (std::vector<std::string>{"a.kpinfo", "z.txt", "b/", "b/y.stackv3", "b/c/", "b/c/x.KPINFO"}));
    // A missing folder has nothing in it.
    all.seen.clear();
    scanner->scanFolder(kit.path() + "/missing", false, true, true);
    EXPECT_TRUE(all.seen.empty());
}

TEST_F(KitGlobalsTest, SampledStrokeTypesSpreadToTheirNeighbours) {
    text("app/pieces/100001.kpinfo", "Name\tTom\n");
    text("app/stacks/100001_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
    text("app/stacks/100001_048.stackv3", oneSlotStack("100001_048_CL_v1_h1"));
    text("app/stacks/100001_abc.stackv3", oneSlotStack("100001_abc_CL_v1_h1"));
    // No kit-piece file: not installed.
    text("app/stacks/100002_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
    sample("app/samples/100001_036_CL_v1_h1.wav");
    sample("app/samples/100001_048_CL_v1_h1.wav");
    sample("app/samples/100001_abc_CL_v1_h1.wav");

    // Globals that have not loaded anything have no sample manager and know no stroke names. The
    // load below replaces this object.
    fGlobals = fFolders.makeGlobals();
    EXPECT_EQ(fGlobals->getSampleManager(), nullptr);
    EXPECT_EQ(fGlobals->strokeTypeNameToId("036"), -1);
    cPelmorGlobals& globals = load({"app"});
    ASSERT_NE(globals.getSampleManager(), nullptr);

    // Three-digit names map to their number even without a stack file, as "000" and "126" show. A
    // letters name gets an id only when a stack uses it, so "abc" is 127 and "xyz" is unknown.
    EXPECT_EQ(globals.strokeTypeNameToId("036"), 36);
    EXPECT_EQ(globals.strokeTypeNameToId("000"), 0);
    EXPECT_EQ(globals.strokeTypeNameToId("126"), 126);
    EXPECT_EQ(globals.strokeTypeNameToId("abc"), 127);
    EXPECT_EQ(globals.strokeTypeNameToId("xyz"), -1);

    std::vector<int32_t> expected;
    for (int32_t id = 12; id <= 93; ++id)
        expected.push_back(id);
    expected.push_back(127);
    EXPECT_EQ(globals.getStrokeIds(100001), expected);
    EXPECT_TRUE(globals.getStrokeIds(100002).empty());
    EXPECT_EQ(globals.getMultiSample(100002, 36), nullptr);
    EXPECT_EQ(globals.getMultiSample(100001, 94), nullptr);
    EXPECT_EQ(globals.getMultiSample(100001, 11), nullptr);

    // Copies below 36 come from 36, 37..40 too (x < 0.34), 41..47 from 48, the rest from 48.
    struct Case {
        int id, from;
    } cases[] = {{12, 36}, {35, 36}, {36, 36}, {37, 36}, {40, 36}, {41, 48}, {47, 48}, {48, 48}, {49, 48}, {93, 48}};
    // Between 36 and 48 the limit falls after 40: 4/12 = 0.333 is below 0.34, while 41 gives 5/12
    // = 0.417 and so takes the upper stroke.
    for (const Case& c : cases) {
        auto stack = globals.getMultiSample(100001, c.id);
        ASSERT_NE(stack, nullptr) << c.id;
        // Each id step is a semitone from the source: 12 made from 36 plays at 2^-2 = 0.25, and a
        // sampled id keeps pitch 1.
        EXPECT_NEAR(stack->getPitch(), std::pow(2.0, (c.id - c.from) / 12.0), 1e-9) << c.id;
        const std::string name = stack->getName();
        const std::string source = c.from == 36 ? "100001_036.stackv3" : "100001_048.stackv3";
        EXPECT_EQ(name, c.id == c.from ? source : source + " Ranged generated") << c.id;
        const std::string sample = c.from == 36 ? "100001_036_CL_v1_h1" : "100001_048_CL_v1_h1";
        EXPECT_EQ(stack->getLayer(0)->getSlot(0)[0], globals.getSampleManager()->findSample(sample));
        // Needed beside the comparison above, which would also hold if both the slot and the
        // lookup were null.
        EXPECT_NE(stack->getLayer(0)->getSlot(0)[0], nullptr);
    }
    auto letters = globals.getMultiSample(100001, 127);
    ASSERT_NE(letters, nullptr);
    EXPECT_DOUBLE_EQ(letters->getPitch(), 1.0);
    EXPECT_EQ(letters->getName(), "100001_abc.stackv3");
}

TEST_F(KitGlobalsTest, ASingleSampledStrokeCoversTheWholeRangeAndHighOnesStay) {
    text("app/100001.kpinfo", "");
    text("app/100002.kpinfo", "");
    text("app/100001_100.stackv3", oneSlotStack("100001_100_CL_v1_h1"));
    // The stack belongs to 100002 by its file name, although the sample it plays carries the other
    // piece's number.
    text("app/100002_125.stackv3", oneSlotStack("100001_100_CL_v1_h1"));
    sample("app/100001_100_CL_v1_h1.wav");
    cPelmorGlobals& globals = load({"app"});
    const std::vector<int32_t> ids = globals.getStrokeIds(100001);
    // Ids 12 to 120 inclusive make 109.
    ASSERT_EQ(ids.size(), 109u);
    EXPECT_EQ(ids.front(), 12);
    EXPECT_EQ(ids.back(), 120);
    // 12 lies 88 semitones below 100, which gives a pitch of about 0.0062.
    EXPECT_NEAR(globals.getMultiSample(100001, 12)->getPitch(), std::pow(2.0, -88.0 / 12.0), 1e-12);
    // A sampled id above the generated range is still made under its own id.
    ASSERT_FALSE(globals.getStrokeIds(100002).empty());
    EXPECT_EQ(globals.getStrokeIds(100002).back(), 125);
    ASSERT_NE(globals.getMultiSample(100002, 125), nullptr);
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100002, 125)->getPitch(), 1.0);
}

TEST_F(KitGlobalsTest, TuningFilesOfTheAppDomainScaleThePitchByCents) {
    text("app/100001.kpinfo", "");
    text("app/100002.kpinfo", "");
    text("app/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    // Key2Pitch 0 turns off the transposition of copies, so the pitches below show the tuning
    // alone. With it on, 38 copied from 36 would play at 2^(2/12), about 1.122.
    text("app/100001_036.stackv3", oneSlotStack("100001_hit_CL_v1_h1", "Key2Pitch 0\n"));
    text("app/100002_036.stackv3", oneSlotStack("100001_hit_CL_v1_h1", "Key2Pitch 0\n"));
    sample("app/100001_hit_CL_v1_h1.wav");
    // Besides valid rows there are ids just outside the range (128 and -1), a row without cents
    // and one without a stroke; the load must get past all of them. The lines end in CRLF.
    text("app/Tuning/100001_mods.txt",
         "Stroke,Cents\r\n036,100\r\n037,-1200\r\n127,50\r\n128,50\r\n-1,50\r\n038\r\n,100\r\n039,0\r\n");
    text("app/100002_mods.txt", "Stroke only\n036,100\n");
    cPelmorGlobals& globals = load({"app"});
    // 100 cents are 100/1200 of an octave, so the pitch is 2^(1/12), about 1.0595; the -1200 of
    // stroke 37 halves it.
    EXPECT_NEAR(globals.getMultiSample(100001, 36)->getPitch(), std::pow(2.0, 1.0 / 12.0), 1e-12);
    EXPECT_NEAR(globals.getMultiSample(100001, 37)->getPitch(), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100001, 38)->getPitch(), 1.0);
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100001, 39)->getPitch(), 1.0);
    // The letters stroke got id 127, the last one a tuning row reaches.
    EXPECT_NEAR(globals.getMultiSample(100001, 127)->getPitch(), std::pow(2.0, 50.0 / 1200.0), 1e-12);
    // A header of one cell changes nothing.
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100002, 36)->getPitch(), 1.0);
}

TEST_F(KitGlobalsTest, BadFilesAreTracedByNameAndTheRestOfTheKitPlays) {
    text("app/100001.kpinfo", "");
    text("app/1x0003.kpinfo", "");
    text("app/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    text("app/100001_rim.stackv3", "Version 9\n");
    // No sample file is written for this stack, and the next one names a sample whose file holds
    // just the four bytes "RIFF".
    text("app/100001_ssk.stackv3", oneSlotStack("100001_ssk_CL_v1_h1"));
    text("app/100001_cls.stackv3", oneSlotStack("100001_bad_CL_v1_h1"));
    text("app/1y0001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    sample("app/100001_hit_CL_v1_h1.wav");
    text("app/100001_bad_CL_v1_h1.wav", "RIFF");
    cPelmorGlobals& globals = load({"app"});
    for (const char* name : {"1x0003.kpinfo", "1y0001_hit.stackv3", "100001_rim.stackv3"})
        EXPECT_TRUE(traced(name)) << name << " in\n" << fTrace;
    // Everything else loaded and plays.
    auto hit = globals.getMultiSample(100001, globals.strokeTypeNameToId("hit"));
    ASSERT_NE(hit, nullptr);
    EXPECT_NE(hit->getLayer(0)->getSlot(0)[0], nullptr);
    // A stack whose sample is missing or unreadable is still made; only the stack file with the
    // refused version yields none.
    EXPECT_NE(globals.getMultiSample(100001, globals.strokeTypeNameToId("ssk")), nullptr);
    EXPECT_NE(globals.getMultiSample(100001, globals.strokeTypeNameToId("cls")), nullptr);
    EXPECT_EQ(globals.getMultiSample(100001, globals.strokeTypeNameToId("rim")), nullptr);
    ASSERT_NE(globals.getSampleManager(), nullptr);
    EXPECT_NE(globals.getSampleManager()->findSample("100001_hit_CL_v1_h1"), nullptr);
}

TEST_F(KitGlobalsTest, KitPiecesOfAllDomainsCountAndOnlyTheFirstLoadDoesAnything) {
    fFolders.addDomain("pieces");
    fFolders.addDomain("stacks");
    fFolders.addDomain("later");
    text("pieces/100001.kpinfo", "");
    text("stacks/100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    sample("stacks/100001_hit_CL_v1_h1.wav");
    text("later/100002.kpinfo", "");
    text("later/100002_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    // The kit piece, its stack and its sample are spread over two domains, loaded in one call.
    cPelmorGlobals& globals = load({"pieces", "stacks"});
    // The kit piece found in the first domain makes the second domain's stack count.
    EXPECT_EQ(globals.getKitPieceIds(), (std::set<int32_t>{100001}));
    EXPECT_NE(globals.getMultiSample(100001, globals.strokeTypeNameToId("hit")), nullptr);

    auto manager = globals.getSampleManager();
    ASSERT_NE(manager, nullptr);
    // Called directly, since load() would build new globals. The "later" domain holds a kit piece
    // and a stack for it, so a second load that did any work would show up as strokes of 100002.
    globals.loadStacks({"later"});
    EXPECT_EQ(globals.getSampleManager(), manager);
    EXPECT_EQ(globals.getKitPieceIds(), (std::set<int32_t>{100001}));
    EXPECT_TRUE(globals.getStrokeIds(100002).empty());
}
