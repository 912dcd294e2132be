// Process globals over a kit folder: kit pieces, sample registration, stack files by kit piece
// and stroke type, transposed copies between sampled stroke types, tuning files, and a kit that
// still loads around bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "Alert.h"
#include "KitFolderGlobals.h"
#include "ScanForResources.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

// A stack of one layer and one slot that plays the given sample.
std::string oneSlotStack(const std::string& sample, const std::string& options = "") {
    return "Version 4\n\nProduct 1\n\n" + options + "Layers\n1\t20\n\n\n1\t20\n\n\n0\n --- Layer 1 ---\n0\t-1\t-1\t-1\t" +
           sample + ".wav\n";
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class KitFolder {
public:
    KitFolder() = default;
    void dir(const std::string& name) const { mkdir(fFolder.file(name).c_str(), 0755); }
    void text(const std::string& name, const std::string& content) const { fFolder.write(name, bytesOf(content)); }
    void sample(const std::string& name, int frames = 100) const {
        std::vector<int16_t> data(static_cast<size_t>(frames), 1000);
        fFolder.write(name, makeWav16(1, 48000, data));
    }
    const std::string& path() const { return fFolder.path(); }

private:
    TempFolder fFolder;
};

class KitGlobalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(false);
    }
    void TearDown() override {
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(true);
    }
};

}  // namespace

TEST(KitGlobalsNames, KitPieceIdAndStrokeOfAFileName) {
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
        EXPECT_EQ(cKitFolderGlobals::parseStackFileName(c.name, id, stroke), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.name;
            EXPECT_EQ(stroke, c.stroke) << c.name;
        }
    }
}

TEST(KitGlobalsScan, ReportsEntriesOfTheTreeByExtensionInFolderThenNameOrder) {
    KitFolder kit;
    kit.dir("b");
    kit.dir("b/c");
    kit.text("b/c/x.KPINFO", "");
    kit.text("a.kpinfo", "");
    kit.text("z.txt", "");
    kit.text("b/y.stackv3", "");
    struct Recorder : iScanForResourcesAction {
        std::vector<std::string> seen;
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
    scanner->addAction(&all, "");
    scanner->scanFolder(kit.path(), false, true, true);
    EXPECT_EQ(kpinfo.seen, (std::vector<std::string>{"a.kpinfo", "b/c/x.KPINFO"}));
    EXPECT_EQ(all.seen, (std::vector<std::string>{"a.kpinfo", "z.txt", "b/", "b/y.stackv3", "b/c/", "b/c/x.KPINFO"}));
    // A missing folder has nothing in it.
    all.seen.clear();
    scanner->scanFolder(kit.path() + "/missing", false, true, true);
    EXPECT_TRUE(all.seen.empty());
}

TEST_F(KitGlobalsTest, SampledStrokeTypesSpreadToTheirNeighbours) {
    KitFolder kit;
    kit.dir("pieces");
    kit.dir("stacks");
    kit.dir("samples");
    kit.text("pieces/100001.kpinfo", "Name\tTom\n");
    kit.text("stacks/100001_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
    kit.text("stacks/100001_048.stackv3", oneSlotStack("100001_048_CL_v1_h1"));
    kit.text("stacks/100001_abc.stackv3", oneSlotStack("100001_abc_CL_v1_h1"));
    // No kit-piece file: not installed.
    kit.text("stacks/100002_036.stackv3", oneSlotStack("100001_036_CL_v1_h1"));
    kit.sample("samples/100001_036_CL_v1_h1.wav");
    kit.sample("samples/100001_048_CL_v1_h1.wav");
    kit.sample("samples/100001_abc_CL_v1_h1.wav");

    cKitFolderGlobals globals(kit.path());
    EXPECT_EQ(globals.getSampleManager(), nullptr);
    EXPECT_EQ(globals.strokeTypeNameToId("036"), -1);
    globals.loadAll();
    EXPECT_TRUE(globals.getLoadErrors().empty()) << globals.getLoadErrors().front();
    ASSERT_NE(globals.getSampleManager(), nullptr);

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
    for (const Case& c : cases) {
        auto stack = globals.getMultiSample(100001, c.id);
        ASSERT_NE(stack, nullptr) << c.id;
        EXPECT_NEAR(stack->getPitch(), std::pow(2.0, (c.id - c.from) / 12.0), 1e-9) << c.id;
        const std::string name = stack->getName();
        const std::string source = c.from == 36 ? "100001_036.stackv3" : "100001_048.stackv3";
        EXPECT_EQ(name, c.id == c.from ? source : source + " Ranged generated") << c.id;
        const std::string sample = c.from == 36 ? "100001_036_CL_v1_h1" : "100001_048_CL_v1_h1";
        EXPECT_EQ(stack->getLayer(0)->getSlot(0)[0], globals.getSampleManager()->findSample(sample));
        EXPECT_NE(stack->getLayer(0)->getSlot(0)[0], nullptr);
    }
    auto letters = globals.getMultiSample(100001, 127);
    ASSERT_NE(letters, nullptr);
    EXPECT_DOUBLE_EQ(letters->getPitch(), 1.0);
    EXPECT_EQ(letters->getName(), "100001_abc.stackv3");
}

TEST_F(KitGlobalsTest, ASingleSampledStrokeCoversTheWholeRangeAndHighOnesStay) {
    KitFolder kit;
    kit.text("100001.kpinfo", "");
    kit.text("100002.kpinfo", "");
    kit.text("100001_100.stackv3", oneSlotStack("100001_100_CL_v1_h1"));
    kit.text("100002_125.stackv3", oneSlotStack("100001_100_CL_v1_h1"));
    kit.sample("100001_100_CL_v1_h1.wav");
    cKitFolderGlobals globals(kit.path());
    globals.loadAll();
    const std::vector<int32_t> ids = globals.getStrokeIds(100001);
    ASSERT_EQ(ids.size(), 109u);
    EXPECT_EQ(ids.front(), 12);
    EXPECT_EQ(ids.back(), 120);
    EXPECT_NEAR(globals.getMultiSample(100001, 12)->getPitch(), std::pow(2.0, -88.0 / 12.0), 1e-12);
    // A sampled id above the generated range is still made under its own id.
    EXPECT_EQ(globals.getStrokeIds(100002).back(), 125);
    ASSERT_NE(globals.getMultiSample(100002, 125), nullptr);
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100002, 125)->getPitch(), 1.0);
}

TEST_F(KitGlobalsTest, TuningFilesScaleThePitchByCents) {
    KitFolder kit;
    kit.text("100001.kpinfo", "");
    kit.text("100002.kpinfo", "");
    kit.text("100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    kit.text("100001_036.stackv3", oneSlotStack("100001_hit_CL_v1_h1", "Key2Pitch 0\n"));
    kit.text("100002_036.stackv3", oneSlotStack("100001_hit_CL_v1_h1", "Key2Pitch 0\n"));
    kit.sample("100001_hit_CL_v1_h1.wav");
    kit.text("100001_mods.txt", "Stroke,Cents\r\n036,100\r\n037,-1200\r\n127,50\r\n128,50\r\n-1,50\r\n038\r\n,100\r\n039,0\r\n");
    kit.text("100002_mods.txt", "Stroke only\n036,100\n");
    cKitFolderGlobals globals(kit.path());
    globals.loadAll();
    EXPECT_TRUE(globals.getLoadErrors().empty());
    EXPECT_NEAR(globals.getMultiSample(100001, 36)->getPitch(), std::pow(2.0, 1.0 / 12.0), 1e-12);
    EXPECT_NEAR(globals.getMultiSample(100001, 37)->getPitch(), 0.5, 1e-12);
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100001, 38)->getPitch(), 1.0);
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100001, 39)->getPitch(), 1.0);
    // The letters stroke got id 127, the last one a tuning row reaches.
    EXPECT_NEAR(globals.getMultiSample(100001, 127)->getPitch(), std::pow(2.0, 50.0 / 1200.0), 1e-12);
    // A header of one cell changes nothing.
    EXPECT_DOUBLE_EQ(globals.getMultiSample(100002, 36)->getPitch(), 1.0);
}

TEST_F(KitGlobalsTest, BadFilesAreReportedByNameAndTheRestOfTheKitPlays) {
    KitFolder kit;
    kit.text("100001.kpinfo", "");
    kit.text("1x0003.kpinfo", "");
    kit.text("100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    kit.text("100001_rim.stackv3", "Version 9\n");
    kit.text("100001_ssk.stackv3", oneSlotStack("100001_ssk_CL_v1_h1"));
    kit.text("100001_cls.stackv3", oneSlotStack("100001_bad_CL_v1_h1"));
    kit.text("1y0001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    kit.sample("100001_hit_CL_v1_h1.wav");
    kit.text("100001_bad_CL_v1_h1.wav", "RIFF");
    cKitFolderGlobals globals(kit.path());
    globals.loadAll();
    const std::vector<std::string> errors = globals.getLoadErrors();
    auto has = [&](const std::string& text) {
        for (const std::string& e : errors)
            if (e.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("1x0003.kpinfo: Invalid id in stack file name: 1x0003.kpinfo"));
    EXPECT_TRUE(has("1y0001_hit.stackv3: Invalid id in stack file name: 1y0001_hit.stackv3"));
    EXPECT_TRUE(has("100001_rim.stackv3: Invalid stack file (100001_rim.stackv3, unknown version 9)"));
    EXPECT_TRUE(has("100001_ssk.stackv3: no sample found for 100001_ssk_XX_v1_h1"));
    EXPECT_TRUE(has("100001_bad_CL_v1_h1.wav: "));
    EXPECT_EQ(errors.size(), 6u) << ::testing::PrintToString(errors);
    // Everything else loaded and plays.
    auto hit = globals.getMultiSample(100001, globals.strokeTypeNameToId("hit"));
    ASSERT_NE(hit, nullptr);
    EXPECT_NE(hit->getLayer(0)->getSlot(0)[0], nullptr);
    EXPECT_NE(globals.getMultiSample(100001, globals.strokeTypeNameToId("ssk")), nullptr);
    EXPECT_EQ(globals.getMultiSample(100001, globals.strokeTypeNameToId("rim")), nullptr);
}

TEST_F(KitGlobalsTest, OnlyTheFirstLoadDoesAnything) {
    KitFolder a, b;
    a.text("100001.kpinfo", "");
    a.text("100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    a.sample("100001_hit_CL_v1_h1.wav");
    b.text("100002.kpinfo", "");
    b.text("100002_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    cKitFolderGlobals globals({{"first", a.path()}, {"second", b.path()}, {"empty", b.path() + "/none"}});
    globals.loadStacks({"first", "nowhere"});
    auto manager = globals.getSampleManager();
    ASSERT_NE(manager, nullptr);
    globals.loadStacks({"second"});
    EXPECT_EQ(globals.getSampleManager(), manager);
    EXPECT_TRUE(globals.getStrokeIds(100002).empty());
    EXPECT_EQ(globals.getLoadErrors(), (std::vector<std::string>{"nowhere: unknown domain"}));
    EXPECT_EQ(globals.getDomainFolder("second"), b.path());
    EXPECT_EQ(globals.getDomainFolder("third"), "");
}

TEST_F(KitGlobalsTest, KitPiecesOfAllDomainsAndStacksAddedByHand) {
    KitFolder a, b;
    a.text("100001.kpinfo", "");
    b.text("100001_hit.stackv3", oneSlotStack("100001_hit_CL_v1_h1"));
    b.sample("100001_hit_CL_v1_h1.wav");
    cKitFolderGlobals globals({{"app", a.path()}, {"content", b.path()}});
    globals.loadAll();
    // The kit piece found in the first domain makes the second domain's stack count.
    EXPECT_EQ(globals.getKitPieceIds().count(100001), 1u);
    EXPECT_NE(globals.getMultiSample(100001, globals.strokeTypeNameToId("hit")), nullptr);

    const int32_t id = globals.addStrokeType("zzz");
    EXPECT_EQ(globals.addStrokeType("zzz"), id);
    auto stack = globals.getMultiSample(100001, globals.strokeTypeNameToId("hit"));
    globals.addMultiSample(990101, id, stack);
    EXPECT_EQ(globals.getMultiSample(990101, id), stack);
    EXPECT_EQ(globals.strokeTypeNameToId("zzz"), id);
}
