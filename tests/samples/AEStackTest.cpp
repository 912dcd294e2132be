// Sample stacks: reading stack texts (layouts, options, layers, envelopes, slot table, every
// format error), resolving sample names with loops and jumps, and the choice of layer, gain and
// slot for a hit.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "Alert.h"
#include "SampleTestUtils.h"
#include "VqException.h"

using namespace sampletest;

namespace {

// A manager with named ramp sources; looped and spliced sources come from the real manager.
struct StackFixture {
    // The manager owns the sources registered with it, so the raw pointers kept in this struct
    // stay valid only as long as the manager does.
    std::shared_ptr<scAESampleManager> manager = createSampleManager();
    // Non-owning, in order of first registration; tests rely on that order when they compare a
    // slot with sources[0] or sources[2].
    std::vector<RampSource*> sources;

    RampSource* add(const std::string& name, int length = 10000) {
        // Adding a known name again returns the existing source: the length argument is then
        // ignored and sources does not grow. That lets a test build several texts over one
        // fixture. The cast relies on the name having been registered through add, as a
        // RampSource.
        if (iAESampleDataSupplier* known = manager->findSample(name))
            return static_cast<RampSource*>(known);
        auto source = std::make_unique<RampSource>(length);
        source->fName = name;
        // Taken before the move, because the unique_ptr is empty once the manager has the source.
        RampSource* raw = source.get();
        manager->registerSample(name, std::move(source));
        sources.push_back(raw);
        return raw;
    }
    // The name "test" is what the expected error messages quote. The pitch limit of 16 is
    // exclusive, as the pitch tests show, and a key offset of 0 leaves the key-dependent options
    // without effect.
    std::shared_ptr<iMultiSample> read(const std::string& text, int keyOffset = 0, float maxPitch = 16.0f) {
        return createAEStack("test", text, 1, maxPitch, keyOffset, manager);
    }
};

// A version 6 stack: options, n layers of the given ranges (loudest last in the vector is the
// top layer), and per layer the listed slot rows.
struct StackText {
    // Changing this number alone does not move the rows: str() writes the version 6 layout
    // whatever the version says.
    int version = 6;
    // Written directly before the "Layers" header. Each entry pushes the later rows down by one,
    // which matters to tests that expect a row number in an error.
    std::vector<std::string> options;
    int range = 40;
    std::vector<std::string> layerRows;  // rows after the count row, loudest first
    std::string gains = "0\t0\t0";
    // Follows the gain row directly. A marker opens a layer, and the slot rows after it belong to
    // that layer until the next marker.
    std::vector<std::string> table;      // marker and slot rows

    // Builds the text row by row. Without options the header is row 5 counted from 1, the count
    // row 6, the first layer row 9; with two layers the gains are row 13, the first marker row 14
    // and its slot row 15. The positions in the expected error messages depend on this, including
    // the empty rows.
    std::string str() const {
        std::string t = "Version " + std::to_string(version) + "\n\nProduct 1a2b\n\n";
        for (const std::string& o : options)
            t += o + "\n";
        t += "Layers\n";
        // The first line break ends the count row and the other two leave the two empty rows that
        // come before the layer rows.
        t += std::to_string(layerRows.size()) + "\t" + std::to_string(range) + "\n\n\n";
        for (const std::string& r : layerRows)
            t += r + "\n";
        t += "\n\n" + gains + "\n";
        for (const std::string& r : table)
            t += r + "\n";
        return t;
    }
};

// n layers of vdr dB each, one slot per layer named kick_<layer>_CL..., and the matching files.
StackText simpleStack(StackFixture& f, int n, int slotsPerLayer = 1, int vdr = 10) {
    // The sources are registered while the text is written, so each name in the table resolves
    // when the text is read. With n = 2 and one slot per layer this gives a range of 20 dB, layer
    // rows 2 and 1, and slots 0 and 1 over two close sources.
    StackText s;
    s.range = vdr * n;
    // Layer rows count down from n to 1 while the table below counts up; the reader rejects layer
    // rows in the other order with "invalid layer".
    for (int m = n; m >= 1; --m)
        s.layerRows.push_back(std::to_string(m) + "\t" + std::to_string(vdr));
    // Runs on across the layers, since a slot number may occur once in the whole stack, not once
    // per layer.
    int slot = 0;
    for (int layer = 1; layer <= n; ++layer) {
        s.table.push_back(" --- Layer " + std::to_string(layer) + " ---");
        for (int k = 0; k < slotsPerLayer; ++k, ++slot) {
            char name[64];
            std::snprintf(name, sizeof name, "100001_hit_CL_v%02d_h%d", layer, k);
            f.add(name);
            s.table.push_back(std::to_string(slot) + "\t-1\t-1\t-1\t" + name + ".wav");
        }
    }
    return s;
}

// Turns the outcome of a read into a string, so that success and failure can both be checked by
// one comparison. An exception of another type is not caught here and fails the test.
std::string errorOf(StackFixture& f, const std::string& text, int keyOffset = 0) {
    try {
        f.read(text, keyOffset);
    } catch (const xVqFormatException& e) {
        return e.what();
    }
    return "(no error)";
}

// The alert state and the switch for missing-sample alerts live outside the fixture, so they are
// set to a known state before and after each test. The sources and the manager need no such care:
// gtest makes a new fixture object, and so a new f, for each test.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(true);
    }
    void TearDown() override {
        resetAlertStateForTesting();
        setAEStackNoSampleAlertEnabled(true);
    }
    StackFixture f;
};

// ---- Layouts and options ----

TEST_F(StackTest, VersionOneTextHasItsHeaderAtRowZeroAndEvenLayerRanges) {
    // A version 1 text has no version row and no rows per layer, so the range in the count row is
    // shared out evenly: 30 dB over two layers is 15 dB each. The gain row follows the two empty
    // rows directly, and its -6 dB for part 0 becomes a factor of about 0.501.
    f.add("100001_hit_CL_v01_h0");
    f.add("100001_hit_CL_v02_h0");
    const std::string text =
        "Layers\n"
        "2\t30\n"
        "\n\n"
        "-6\t0\t0\n"
        " --- Layer 1 ---\n"
        "0\t-1\t-1\t-1\t100001_hit_CL_v01_h0.wav\n"
        " --- Layer 2 ---\n"
        "1\t-1\t-1\t-1\t100001_hit_CL_v02_h0.wav\n";
    auto stack = f.read(text);
    ASSERT_EQ(stack->getLayerCount(), 2);
    EXPECT_FLOAT_EQ(stack->getDynamicRange(), 30.0f);
    EXPECT_FLOAT_EQ(stack->getLayer(0)->getVdr(), 15.0f);
    EXPECT_FLOAT_EQ(stack->getLayer(1)->getVdr(), 15.0f);
    EXPECT_NEAR(stack->getPartGains()[0], std::pow(10.0f, -6.0f / 20.0f), 1e-6);
    EXPECT_FLOAT_EQ(stack->getPartGains()[1], 1.0f);
    EXPECT_EQ(stack->getLayer(0)->getSlot(0)[0], f.sources[0]);
    EXPECT_EQ(stack->getLayer(1)->getSlot(0)[0], f.sources[1]);
    EXPECT_FALSE(stack->hasAmpEnv());
    EXPECT_DOUBLE_EQ(stack->getPitch(), 1.0);
}

// Both texts have a gain row with a single cell and sample names without an extension, and both
// must be accepted.
TEST_F(StackTest, VersionTwoAndThreeLayouts) {
    f.add("100001_hit_CL_v01_h0");
    // Version 2: header at row 2, layer rows from row 6, gain row at 6 + n + 2.
    const std::string v2 =
        "Version 2\n\nLayers\n1\t20\n\n\n1\t20\n\n\n3\n --- Layer 1 ---\n0\t-1\t-1\t-1\t100001_hit_CL_v01_h0\n";
    auto a = f.read(v2);
    EXPECT_FLOAT_EQ(a->getLayer(0)->getVdr(), 20.0f);
    EXPECT_NEAR(a->getPartGains()[0], std::pow(10.0f, 3.0f / 20.0f), 1e-6);
    // Version 3: the product row at row 2, header at row 4.
    const std::string v3 =
        "Version 3\n\nProduct ff\n\nLayers\n1\t20\n\n\n1\t12\n\n\n0\n --- Layer 1 ---\n0\t-1\t-1\t-1\t100001_hit_CL_v01_h0\n";
    // The count row says 20 dB and the layer row 12 dB. The layer must report 12, which shows that
    // its range comes from its own row and not from a division of the total.
    auto b = f.read(v3);
    EXPECT_FLOAT_EQ(b->getLayer(0)->getVdr(), 12.0f);
}

// The key options are multiplied by the key offset. With an offset of 2, 0.5 semitones per key
// make one semitone, a pitch factor of about 1.0595, and 3 dB per key make 6 dB, a factor of about
// 1.995. An unknown option such as "Whatever" is passed over without an error.
TEST_F(StackTest, OptionsTransposeAndOffsetGains) {
    StackText s = simpleStack(f, 1);
    s.options = {"Key2Pitch 0.5", "Key2Gain 3", "Whatever 7"};
    auto up = f.read(s.str(), 2);
    EXPECT_NEAR(up->getPitch(), std::pow(2.0, 1.0 / 12.0), 1e-12);
    EXPECT_NEAR(up->getPartGains()[0], std::pow(10.0, 6.0 / 20.0), 1e-5);
    auto down = f.read(s.str(), -2);
    // Part 4 is beyond the three cells of the gain row, so this also checks that the offset gain
    // reaches parts the row does not mention.
    EXPECT_NEAR(down->getPartGains()[4], std::pow(10.0, -6.0 / 20.0), 1e-6);
    auto same = f.read(s.str(), 0);
    EXPECT_DOUBLE_EQ(same->getPitch(), 1.0);
    EXPECT_FLOAT_EQ(same->getPartGains()[8], 1.0f);
    // An empty option row ends the options: the next row is the header.
    StackText t = simpleStack(f, 1);
    // With the options ended by the empty row, the header is found by its position and its text no
    // longer matters. That is why the replaced header still reads and the pitch of 2.5 survives.
    t.options = {"Pitch 2.5", ""};
    std::string text = t.str();
    text.replace(text.find("Layers\n"), 7, "Not a header\n");
    EXPECT_DOUBLE_EQ(f.read(text)->getPitch(), 2.5);
    // The tuning factor is the pitch under its other name.
    same->setUserValue(1.5);
    EXPECT_DOUBLE_EQ(same->getPitch(), 1.5);
}

// The accepted pitch lies strictly between 0 and the limit passed to createAEStack, here 16. The
// nan case matters because comparisons with it are false: a check that merely rejects values at or
// below 0 and at or above the limit would let it through.
TEST_F(StackTest, PitchLimits) {
    StackText s = simpleStack(f, 1);
    s.options = {"Pitch 15.9"};
    EXPECT_NEAR(f.read(s.str())->getPitch(), 15.9, 1e-12);
    s.options = {"Pitch 16"};
    EXPECT_EQ(errorOf(f, s.str()), "Invalid stack file (test, invalid pitch adjustment 16)");
    s.options = {"Pitch 0"};
    EXPECT_EQ(errorOf(f, s.str()), "Invalid stack file (test, invalid pitch adjustment 0)");
    s.options = {"Pitch -1"};
    EXPECT_EQ(errorOf(f, s.str()), "Invalid stack file (test, invalid pitch adjustment -1)");
    s.options = {"Pitch nan"};
    EXPECT_EQ(errorOf(f, s.str()), "Invalid stack file (test, invalid pitch adjustment nan)");
}

// For layers of equal range the expected bounds are 128 * (i + 1) / n - 1 cut to a whole number.
// With three layers, 128 / 3 - 1 is 41.67 and gives 41, 256 / 3 - 1 is 84.33 and gives 84, and the
// top layer ends at 127.
TEST_F(StackTest, UpperVelocitiesOfTheLayers) {
    auto four = f.read(simpleStack(f, 4).str());
    std::vector<int> uppers;
    for (int i = 0; i < four->getLayerCount(); ++i)
        uppers.push_back(four->getLayer(i)->getUpperVelocity());
    EXPECT_EQ(uppers, (std::vector<int>{31, 63, 95, 127}));
    StackFixture g;
    auto three = g.read(simpleStack(g, 3).str());
    EXPECT_EQ(three->getLayer(0)->getUpperVelocity(), 41);
    EXPECT_EQ(three->getLayer(1)->getUpperVelocity(), 84);
    EXPECT_EQ(three->getLayer(2)->getUpperVelocity(), 127);
}

// ---- Envelopes ----

TEST_F(StackTest, EnvelopeKeepsTheFirstElevenPointsAndTheLast) {
    // After the layer number and the range come the point count and then three cells per point:
    // time, value and curve. The row holds 15 points with values 600 to 614, of which the layer
    // keeps 12, so points 11 to 13 are dropped and the one with 614 moves up to index 11.
    StackText s = simpleStack(f, 1);
    std::string row = "1\t10\t15";
    for (int k = 0; k < 15; ++k)
        row += "\t" + std::to_string(0.01 * (k + 1)) + "\t" + std::to_string(600 + k) + "\t0.5";
    s.layerRows = {row};
    auto stack = f.read(s.str());
    cAEStackLayer* layer = stack->getLayer(0);
    ASSERT_EQ(layer->getEnvelopeCount(), 12);
    for (int k = 0; k < 11; ++k)
        EXPECT_EQ(layer->getEnvelopePoint(k).value, 600 + k);
    EXPECT_EQ(layer->getEnvelopePoint(11).value, 614);
    // The curve is stored in thousandths, so 0.5 in the text becomes 500.
    EXPECT_EQ(layer->getEnvelopePoint(11).curve, 500);
    // A value counts tenths of a dB above a floor of -90.28511 dB. The peak is the highest kept
    // value, 614, which gives 61.4 - 90.28511, about -28.9 dB.
    EXPECT_NEAR(layer->getPeakLevelDb(), 0.1f * 614 - 90.28511f, 1e-4);
    EXPECT_TRUE(stack->hasAmpEnv());
}

// The first row belongs to the loud layer 2, which is getLayer(1), and the second to the soft
// layer 1, which is getLayer(0).
TEST_F(StackTest, EnvelopeEvaluation) {
    StackText s = simpleStack(f, 2);
    s.layerRows = {"2\t10\t2\t0.1\t800\t0.5\t0.3\t400\t0.5", "1\t10\t1\t0.1\t903\t0.5"};
    auto stack = f.read(s.str());
    cAEStackLayer* soft = stack->getLayer(0);
    // The envelope starts at value 0 at time 0, so halfway to the point at 0.1 the value is 451.5,
    // or 45.15 dB above the floor.
    EXPECT_NEAR(soft->getAmpEnvLevelDb(0.05f), -45.13511f, 1e-3);
    // Past the last point the line runs on towards value 0 at twice the point's time.
    EXPECT_NEAR(soft->getAmpEnvLevelDb(0.3f), -180.58511f, 1e-3);
    // A time before the start gives the value at the start, 0, and so the floor itself.
    EXPECT_NEAR(soft->getAmpEnvLevelDb(-1.0f), -90.28511f, 1e-6);
    // Between two points, going back in time after a later evaluation.
    cAEStackLayer* loud = stack->getLayer(1);
    // From 800 at 0.1 to 400 at 0.3 the midpoint is 600. The next check, at 0.05, is half of the
    // rise from 0 to 800, so 400.
    EXPECT_NEAR(loud->getAmpEnvLevelDb(0.2f), 60.0f * 1.0f - 90.28511f, 1e-3);
    EXPECT_NEAR(loud->getAmpEnvLevelDb(0.05f), 40.0f - 90.28511f, 1e-3);
    // The stack's two levels are its top and bottom layers read at 0.14 s. The loud layer has
    // fallen to 720 there, about -18.3 dB; the soft one is on its run-out from 903 at 541.8, about
    // -36.1 dB.
    EXPECT_NEAR(stack->getLastLayerEnvLevel(), loud->getAmpEnvLevelDb(0.14f), 1e-6);
    EXPECT_NEAR(stack->getFirstLayerEnvLevel(), soft->getAmpEnvLevelDb(0.14f), 1e-6);
    EXPECT_NEAR(soft->getPeakLevelDb(), 0.1f * 903 - 90.28511f, 1e-4);
}

// Interpolating over a segment of no length would divide by zero, and the resulting NaN or
// infinity would spread into the gains computed from it.
TEST_F(StackTest, EnvelopeSegmentsOfZeroLengthGiveTheirEndValue) {
    StackText s = simpleStack(f, 2);
    // Two points at the same time, and a last point at time 0.
    s.layerRows = {"2\t10\t2\t0.1\t800\t0.2\t0.1\t500\t0.7", "1\t10\t1\t0\t700\t0.5"};
    auto stack = f.read(s.str());
    for (float t : {0.0f, 0.1f, 0.15f, 0.5f}) {
        EXPECT_TRUE(std::isfinite(stack->getLayer(0)->getAmpEnvLevelDb(t))) << t;
        EXPECT_TRUE(std::isfinite(stack->getLayer(1)->getAmpEnvLevelDb(t))) << t;
    }
    // The only point of this layer is at time 0, so the run-out to value 0 at twice that time has
    // no length either. Its end value 0 applies at once and the 700 is not seen.
    EXPECT_NEAR(stack->getLayer(0)->getAmpEnvLevelDb(0.0f), -90.28511f, 1e-3);
    // Of the two points at 0.1 the later one, 500, decides.
    EXPECT_NEAR(stack->getLayer(1)->getAmpEnvLevelDb(0.1f), 50.0f - 90.28511f, 1e-3);
}

// The curve cell belongs to the segment that ends at its point, and 0.5 is a straight line. Here
// the level rises to 1000 with 0.8, falls to 0 with 0.2 and goes to 500 with 1.
TEST_F(StackTest, EnvelopeCurves) {
    StackText s = simpleStack(f, 1);
    // Curves above and below linear bend the segment; 1 jumps to the end at once.
    s.layerRows = {"1\t10\t3\t0.1\t1000\t0.8\t0.2\t0\t0.2\t0.3\t500\t1"};
    auto stack = f.read(s.str());
    cAEStackLayer* layer = stack->getLayer(0);
    const float linearMid = 0.5f * 1000 * 0.1f - 90.28511f;
    const float rising = layer->getAmpEnvLevelDb(0.05f);
    EXPECT_LT(rising, linearMid);  // above 0.5 the curve starts slowly
    // With a curve of 0.8, k is about 0.0508 and the expression below comes to 20 dB above the
    // floor: halfway in time only a fifth of the 100 dB rise is done, where a straight line would
    // have done half.
    const double k = 2.0 * (0.8 - std::sqrt(0.6));
    EXPECT_NEAR(rising, 100.0 * k * (std::pow(k, -0.5) - 0.5) - 90.28511, 1e-3);
    EXPECT_NEAR(layer->getAmpEnvLevelDb(0.1f), 100.0f - 90.28511f, 1e-3);
    const float falling = layer->getAmpEnvLevelDb(0.15f);
    EXPECT_LT(falling, linearMid);  // below 0.5 it moves fast first
    // Halfway through the last segment the value is already the full 500 and not 250, since a
    // curve of 1 jumps.
    EXPECT_NEAR(layer->getAmpEnvLevelDb(0.25f), 50.0f - 90.28511f, 1e-3);
}

// ---- Format errors ----

TEST_F(StackTest, EveryFormatErrorNamesItsCause) {
    // Each case changes one place in a text that is otherwise valid, so the message can only come
    // from that change. Rows and columns in the messages count from 1.
    const std::string ok = simpleStack(f, 2).str();
    struct Case {
        const char* what;
        std::string text;
        std::string expected;
    };
    // Replaces the first occurrence only. A pattern that no longer occurs in the text is reported
    // as a failure and the text is left as it is, because std::string::replace would throw for a
    // position of npos.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string t = ok;
        const size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos)
            t.replace(at, from.size(), to);
        return t;
    };
    // The slot row of layer 1, row 15 of the text. Its cells are the slot number, the frame at
    // which to leave the sample, the slot to go on with, the frame to enter there, and the file
    // name; -1 in the middle three means no jump.
    const std::string slot0 = "0\t-1\t-1\t-1\t100001_hit_CL_v01_h0.wav";
    // Jump cells are valid together or not at all: a leave frame of 5000 without a target is an
    // error, and so is a loop of slot 5 from 5000 to 5000, which would have no length. The missing
    // target and the cycles have the wording "Invalid stack file format", unlike the other cases.
    const std::vector<Case> cases = {
        {"unknown version", replaced("Version 6", "Version 7"), "Invalid stack file (test, unknown version 7)"},
        {"version 0", replaced("Version 6", "Version 0"), "Invalid stack file (test, unknown version 0)"},
        {"layer count", replaced("Layers\n2\t20", "Layers\nx\t20"),
         "Invalid stack file (test, invalid / missing layer count column) (row 6, column 1)"},
        {"dynamic range", replaced("Layers\n2\t20", "Layers\n2"),
         "Invalid stack file (test, invalid / missing dynamic range column) (row 6, column 2)"},
        {"no layers", replaced("Layers\n2\t20", "Layers\n0\t20"), "Invalid stack file (test, no layers defined)"},
        {"layer number", replaced("2\t10\n1\t10", "2\t10\n\t10"),
         "Invalid stack file (test, invalid / missing layer number column) (row 10, column 1)"},
        {"layer order", replaced("2\t10\n1\t10", "1\t10\n2\t10"), "Invalid stack file (test, invalid layer 1)"},
        {"vdr", replaced("2\t10\n1\t10", "2\tloud\n1\t10"),
         "Invalid stack file (test, invalid / missing VDR column) (row 9, column 2)"},
        {"envelope time", replaced("2\t10\n", "2\t10\t1\t\t500\t0.5\n"),
         "Invalid stack file (test, missing AmpEnv time) (row 9, column 4)"},
        {"envelope value", replaced("2\t10\n", "2\t10\t1\t0.1\t5.5\t0.5\n"),
         "Invalid stack file (test, Missing AmpEnv value) (row 9, column 5)"},
        {"envelope curve", replaced("2\t10\n", "2\t10\t2\t0.1\t500\t0.5\t0.2\t400\n"),
         "Invalid stack file (test, missing AmpEnv curve) (row 9, column 9)"},
        {"marker number", replaced(" --- Layer 2 ---", " --- Layer 0 ---"), "Invalid stack file (test, invalid layer 0)"},
        {"marker above 128", replaced(" --- Layer 2 ---", " --- Layer 129 ---"),
         "Invalid stack file (test, invalid layer 129)"},
        {"marker above count", replaced(" --- Layer 2 ---", " --- Layer 3 ---"), "Invalid stack file (test, invalid layer 3)"},
        {"duplicate marker", replaced(" --- Layer 2 ---", " --- Layer 1 ---"),
         "Invalid stack file (test, duplicate layer 1)"},
        {"missing layer", replaced(" --- Layer 2 ---\n", ""), "Invalid stack file (test, missing layer 2)"},
        {"slot column", replaced(slot0, "x\t-1\t-1\t-1\tname"),
         "Invalid stack file (test, invalid / missing slot column) (row 15, column 1)"},
        {"slot range", replaced(slot0, "2001\t-1\t-1\t-1\t100001_hit_CL_v01_h0"), "Invalid stack file (test, invalid slot 2001)"},
        {"negative slot", replaced(slot0, "-1\t-1\t-1\t-1\t100001_hit_CL_v01_h0"), "Invalid stack file (test, invalid slot -1)"},
        {"duplicate slot", replaced("1\t-1\t-1\t-1\t100001_hit_CL_v02", "0\t-1\t-1\t-1\t100001_hit_CL_v02"),
         "Invalid stack file (test, duplicate slot 0)"},
        {"jump definition", replaced(slot0, "5\t5000\t-1\t100\t100001_hit_CL_v01_h0"),
         "Invalid stack file (test, slot 5 has invalid jump definition)"},
        {"loop point", replaced(slot0, "5\t5000\t5\t5000\t100001_hit_CL_v01_h0"),
         "Invalid stack file (test, slot 5, invalid loop point)"},
        {"file name", replaced(slot0, "0\t-1\t-1\t-1"),
         "Invalid stack file (test, invalid / missing sample file name) (row 15, column 5)"},
        {"short name", replaced(slot0, "0\t-1\t-1\t-1\t100001_hit_CL_v1.wav"),
         "Invalid stack file (test, sample name too short: 100001_hit_CL_v1)"},
        {"short name with dashes", replaced(slot0, "0\t-1\t-1\t-1\tab--cdefghijklmnop.wav"),
         "Invalid stack file (test, sample name too short: ab--cdefghijklmnop)"},
        // Long enough by length but too short to hold the code where it belongs.
        {"code beyond the name", replaced(slot0, "0\t-1\t-1\t-1\tab-cdefghijklmnopq.wav"),
         "Invalid stack file (test, sample name too short: ab-cdefghijklmnopq)"},
        {"code beyond a plain name", replaced(slot0, "0\t-1\t-1\t-1\tabcdefghijklmnopqrstuv.wav"),
         "Invalid stack file (test, sample name too short: abcdefghijklmnopqrstuv)"},
        {"missing jump target", replaced(slot0, "0\t100\t9\t0\t100001_hit_CL_v01_h0"),
         "Invalid stack file format (test, missing slot 9)"},
        {"cyclic jumps", replaced(slot0 + "\n", "0\t100\t3\t0\t100001_hit_CL_v01_h0\n3\t50\t0\t0\t100001_hit_CL_v02_h0\n"),
         "Invalid stack file format (test, contains cyclic jump references)"},
        {"jump into itself at 0", replaced(slot0, "0\t0\t0\t0\t100001_hit_CL_v01_h0"),
         "Invalid stack file format (test, contains cyclic jump references)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(errorOf(f, c.text), c.expected) << c.what;
    // The unchanged text must read without an error; otherwise the cases above would prove nothing
    // about their edits.
    EXPECT_EQ(errorOf(f, ok), "(no error)");
    // With 2 in place of the 1 passed elsewhere, a text that has just been read without error is
    // refused, and the message names neither the stack nor a cause.
    try {
        createAEStack("test", ok, 2, 16.0f, 0, f.manager);
        ADD_FAILURE();
    } catch (const xVqFormatException& e) {
        EXPECT_STREQ(e.what(), "Invalid stack file");
    }
}

// Counts in the text must not decide how much memory is reserved or how long a loop runs before
// the rows behind them have been seen.
TEST_F(StackTest, HugeCountsCostNothingBeforeTheyFail) {
    // Version 1 needs no layer rows: a billion layers must fail on the first missing marker.
    const std::string text = "Layers\n1000000000\t40\n\n\n0\n --- Layer 1 ---\n0\t-1\t-1\t-1\t100001_hit_CL_v01_h0\n";
    f.add("100001_hit_CL_v01_h0");
    EXPECT_EQ(errorOf(f, text), "Invalid stack file (test, missing layer 2)");
    StackText s = simpleStack(f, 1);
    // The single point fills columns 4 to 6, so the second of the claimed two billion points is
    // missing its time in column 7 and the read stops there.
    s.layerRows = {"1\t10\t2000000000\t0.1\t500\t0.5"};
    EXPECT_EQ(errorOf(f, s.str()), "Invalid stack file (test, missing AmpEnv time) (row 9, column 7)");
}

// ---- Sample names, loops and jumps ----

TEST_F(StackTest, PartsAreFoundByNamedAndNumericCodes) {
    // A table row gives one file name for the whole slot. The reader puts the code of each part in
    // the place of the one written there and looks the result up, so the row with RM finds the CL
    // and OH sources too. A part may also be registered under its two-digit number, as 02 and 05
    // are here.
    RampSource* close = f.add("100001_hit_CL_v01_h0");
    RampSource* overhead = f.add("100001_hit_OH_v01_h0");
    RampSource* room = f.add("100001_hit_02_v01_h0");  // numeric code for part 2
    RampSource* extra = f.add("100001_hit_05_v01_h0");
    // Dashed names keep their code at 17; names without "_" at 13 and "-" at 2 at 24.
    RampSource* dashed = f.add("ab-cdefghijklmnopCLxyz");
    RampSource* plain = f.add("abcdefghijklmnopqrstuvwx00");
    StackText s;
    s.range = 10;
    s.layerRows = {"1\t10"};
    s.table = {" --- Layer 1 ---", "0\t-1\t-1\t-1\t100001_hit_RM_v01_h0.wav", "1\t\t\t\tab-cdefghijklmnopOHxyz.wav",
               "2\t-1\t-1\t-1\tabcdefghijklmnopqrstuvwxCL.qesp"};
    auto stack = f.read(s.str());
    const tAESampleSlot& slot = stack->getLayer(0)->getSlot(0);
    EXPECT_EQ(slot[0], close);
    EXPECT_EQ(slot[1], overhead);
    EXPECT_EQ(slot[2], room);
    EXPECT_EQ(slot[5], extra);
    // A part without a source stays null, even between parts that were found.
    EXPECT_EQ(slot[3], nullptr);
    EXPECT_EQ(stack->getLayer(0)->getSlot(1)[0], dashed);
    // The row names CL and only the numeric 00 exists; both stand for part 0. The extension is cut
    // off before the lookup, .qesp like .wav.
    EXPECT_EQ(stack->getLayer(0)->getSlot(2)[0], plain);
    EXPECT_EQ(scAEStack::partCodePosition("100001_hit_CL_v01_h0"), 11);
    EXPECT_EQ(scAEStack::partCodePosition("ab-cdefghijklmnopCLxyz"), 17);
    EXPECT_EQ(scAEStack::partCodePosition("abcdefghijklmnopqrstuvwx00"), 24);
    // A code takes two characters. This name is 25 long, so at position 24 there is room for one,
    // and the result is -1.
    EXPECT_EQ(scAEStack::partCodePosition("abcdefghijklmnopqrstuvwx0"), -1);
}

// A slot whose jump target is itself becomes a loop; a jump to another slot becomes a splice onto
// that slot's source. XX in the names shows that the code written in a row need not be that of a
// real part.
TEST_F(StackTest, LoopsAndJumpsBecomeLoopedAndSplicedSources) {
    RampSource* a = f.add("100001_hit_CL_v01_h5", 6000);
    RampSource* b = f.add("100001_hit_CL_v01_h7", 3000);
    f.add("100001_hit_OH_v01_h5", 6000);  // the target has no overhead part
    StackText s;
    s.range = 10;
    s.layerRows = {"1\t10"};
    s.table = {" --- Layer 1 ---", "5\t5000\t7\t100\t100001_hit_XX_v01_h5", "7\t2000\t7\t100\t100001_hit_XX_v01_h7"};
    auto stack = f.read(s.str());
    cAEStackLayer* layer = stack->getLayer(0);
    // Slots are stored without gaps in table order, so the numbers 5 and 7 become the indices 0
    // and 1.
    ASSERT_EQ(layer->getSlotCount(), 2);
    // Slot 7 loops from 100 to 2000.
    iAESampleDataSupplier* looped = layer->getSlot(1)[0];
    ASSERT_NE(looped, nullptr);
    EXPECT_NE(looped, static_cast<iAESampleDataSupplier*>(b));
    // Slot 5 plays a up to 5000, then slot 7's (looped) source from 100.
    iAESampleDataSupplier* spliced = layer->getSlot(0)[0];
    ASSERT_NE(spliced, nullptr);
    EXPECT_NE(spliced, static_cast<iAESampleDataSupplier*>(a));
    float left[64], right[64];
    // The read starts 10 frames before the splice and may return fewer frames than asked for, so
    // only the first frame is compared. The next read starts right at the splice and must give
    // frame 100 of slot 7's sample.
    const int n = spliced->ReadStereo(4990, 64, left, right);
    ASSERT_GT(n, 0);
    EXPECT_FLOAT_EQ(left[0], rampValue(4990, 6000));
    const int m = spliced->ReadStereo(5000, 8, left, right);
    ASSERT_GT(m, 0);
    EXPECT_FLOAT_EQ(left[0], rampValue(100, 3000));
    // The overhead part has nothing to splice onto and plays unspliced.
    EXPECT_EQ(layer->getSlot(0)[1], f.sources[2]);
}

// Each slot keeps the parts found for it (by named or numbered code) under its real-name
// pattern, so that what a kit lacks can be told by file name; reading alerts no one.
TEST_F(StackTest, SlotsKeepThePartsFoundForThem) {
    // Counts the alerts shown during the read; the last checks expect none, although slot 2 has no
    // sample at all.
    struct CountingHandler : iAlertHandler {
        int shown = 0;
        bool showAlert(const std::string&, const std::string&) override { return ++shown, true; }
    } handler;
    // The handler is a local object, so its registration must not outlive this scope.
    setAlertHandler(&handler);
    StackText s = simpleStack(f, 1);
    f.add("100001_hit_04_v01_h0");
    f.add("100001_hit_00_v01_h1");
    f.add("100001_hit_RM_v01_h1");
    s.table.push_back("1\t-1\t-1\t-1\t100001_hit_CL_v01_h1.wav");
    s.table.push_back("2\t-1\t-1\t-1\t100001_hit_CL_v01_gone.wav");
    auto stack = createAEStack("kick hit", s.str(), 1, 16.0f, 0, f.manager);
    ASSERT_NE(stack, nullptr);  // the stack is still made
    auto* real = dynamic_cast<scAEStack*>(stack.get());
    ASSERT_NE(real, nullptr);
    const std::vector<scAEStack::sSlotParts>& slots = real->getSlotParts();
    ASSERT_EQ(slots.size(), 3u);
    // Bit p is set when part p was found. Slot 0 has CL and 04, bits 0 and 4, which is 17; slot 1
    // has 00 and RM, bits 0 and 2, which is 5.
    EXPECT_EQ(slots[0].found, 1u | 1u << 4);
    EXPECT_EQ(slots[1].found, 1u | 1u << 2);
    EXPECT_EQ(slots[2].found, 0u);
    // The stored name is a pattern from which the file name of a part is made, whether or not that
    // part exists. Parts 0 and 1 get their letter codes, while part 7 gets its number.
    EXPECT_EQ(scAEStack::partSampleName(slots[2].name, 0), "100001_hit_CL_v01_gone");
    EXPECT_EQ(scAEStack::partSampleName(slots[2].name, 1), "100001_hit_OH_v01_gone");
    EXPECT_EQ(scAEStack::partSampleName(slots[2].name, 7), "100001_hit_07_v01_gone");
    // The slot without samples still counts, so a hit can choose it.
    EXPECT_EQ(stack->getLayer(0)->getSlotCount(), 3);
    EXPECT_EQ(handler.shown, 0);
    setAlertHandler(nullptr);
}

// ---- Layer choice ----

TEST_F(StackTest, LayerByLevel) {
    // Four layers of 10 dB make a range of 40 dB, and the level runs linearly through it in dB.
    // 0.7 is 12 dB below the top: that falls in layer 2, whose own top is at -10 dB, and leaves a
    // rest of -2 dB. Levels above 1 count as 1, and NaN counts as 0.
    auto stack = f.read(simpleStack(f, 4).str());
    struct Case {
        float level;
        int layer;
        float gainDb, restDb;
    } cases[] = {{1.0f, 3, 0, 0}, {0.8f, 3, 0, -8}, {0.7f, 2, -10, -2}, {0.0f, 0, -30, -10}, {2.0f, 3, 0, 0}, {NAN, 0, -30, -10}};
    for (const Case& c : cases) {
        cAEStackLayer* layer = nullptr;
        float gain = 1, rest = 1;
        ASSERT_TRUE(stack->selectLayerByLevel(c.level, layer, &gain, &rest)) << c.level;
        EXPECT_EQ(layer, stack->getLayer(c.layer)) << c.level;
        EXPECT_NEAR(gain, c.gainDb, 1e-4) << c.level;
        EXPECT_NEAR(rest, c.restDb, 1e-4) << c.level;
    }
    // Both gain outputs are optional.
    cAEStackLayer* layer = nullptr;
    EXPECT_TRUE(stack->selectLayerByLevel(0.5f, layer, nullptr, nullptr));
}

// The layers end at velocities 31, 63, 95 and 127. Without the flag the gain is relative to the
// chosen layer's own top: 64 is the lowest velocity of layer 2 and gives -10 dB, 31 is the highest
// of layer 0 and gives 1. With the flag the top layer is used throughout and covers the full 40
// dB, so velocity 0 gives 0.01. Velocities outside 0 to 127 are clamped.
TEST_F(StackTest, LayerByVelocity) {
    auto stack = f.read(simpleStack(f, 4).str());
    struct Case {
        int velocity;
        bool top;
        int layer;
        float gain;
    } cases[] = {
        {64, false, 2, std::pow(10.0f, -10.0f / 20)}, {127, false, 3, 1.0f},
        {0, false, 0, std::pow(10.0f, -10.0f / 20)},  {31, false, 0, 1.0f},
        {200, false, 3, 1.0f},                          {-5, false, 0, std::pow(10.0f, -10.0f / 20)},
        {127, true, 3, 1.0f},                           {0, true, 3, std::pow(10.0f, -40.0f / 20)},
    };
    for (const Case& c : cases) {
        cAEStackLayer* layer = nullptr;
        float gain = 0;
        ASSERT_TRUE(stack->selectLayerByVelocity(c.velocity, c.top, gain, layer)) << c.velocity;
        EXPECT_EQ(layer, stack->getLayer(c.layer)) << c.velocity;
        EXPECT_NEAR(gain, c.gain, 1e-5) << c.velocity;
    }
}

// The first velocity picks the layer and the slot; the second one and the mix only shape the gain,
// which can therefore exceed 1.
TEST_F(StackTest, LayerBetweenTwoVelocities) {
    auto stack = f.read(simpleStack(f, 4, 4).str());
    cAEStackLayer* layer = nullptr;
    float gain = 0;
    // Equal velocities and no mix: the velocity gain.
    ASSERT_TRUE(stack->selectLayerBetween(64, 64, false, 0.0f, gain, layer));
    EXPECT_EQ(layer, stack->getLayer(2));
    EXPECT_NEAR(gain, std::pow(10.0f, -10.0f / 20), 1e-5);
    EXPECT_EQ(layer->getCurrentSlotIndex(), 0);  // slot by position: trunc(4 * 0)
    ASSERT_TRUE(stack->selectLayerBetween(95, 95, false, 0.0f, gain, layer));
    // The position in layer 2 is 1 here, so 4 * 1 would be slot 4; the index is held at the last
    // slot, 3.
    EXPECT_EQ(layer->getCurrentSlotIndex(), 3);
    // Full mix: the layer's own top level, whatever velocity B.
    ASSERT_TRUE(stack->selectLayerBetween(64, 127, false, 1.0f, gain, layer));
    EXPECT_EQ(layer, stack->getLayer(2));
    EXPECT_NEAR(gain, std::pow(10.0f, 10.0f / 20), 1e-4);  // -r1 = 10 dB below the top
    // No mix: velocity B's level (0 dB at the top) relative to layer A's top.
    ASSERT_TRUE(stack->selectLayerBetween(64, 127, false, 0.0f, gain, layer));
    EXPECT_NEAR(gain, std::pow(10.0f, 10.0f / 20), 1e-4);
    ASSERT_TRUE(stack->selectLayerBetween(32, 127, true, 0.5f, gain, layer));
    EXPECT_EQ(layer, stack->getLayer(1));
    EXPECT_TRUE(std::isfinite(gain));
}

// Choosing a layer only proposes a slot. markCurrentSlot records it as played, and the next choice
// avoids the recorded one. A new layer starts with slot 0 as the last played, which is why two
// slots alternate from 1.
TEST_F(StackTest, RotationNeverRepeatsThePlayedSlot) {
    auto stack = f.read(simpleStack(f, 1, 2).str());
    cAEStackLayer* layer = nullptr;
    float gain;
    std::vector<int> played;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(stack->selectLayerByVelocity(100, false, gain, layer));
        played.push_back(layer->markCurrentSlot());
    }
    EXPECT_EQ(played, (std::vector<int>{1, 0, 1, 0}));

    StackFixture g;
    auto three = g.read(simpleStack(g, 1, 3).str());
    // Matches the starting state of a new layer, so the first choice is already checked against
    // slot 0.
    int last = 0;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(three->selectLayerByVelocity(100, false, gain, layer));
        const int slot = layer->markCurrentSlot();
        EXPECT_NE(slot, last);
        EXPECT_GE(slot, 0);
        EXPECT_LT(slot, 3);
        last = slot;
    }
    // Unmarked choices keep rotating away from the same last slot.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(three->selectLayerByLevel(1.0f, layer, nullptr, nullptr));
        EXPECT_NE(layer->getCurrentSlotIndex(), last);
    }
}

// Repeats one step of the rotation by hand: twice a multiplication, a subtraction and a rotation
// left by one bit, all in 32-bit unsigned arithmetic that wraps.
TEST_F(StackTest, RotationFollowsItsHash) {
    auto stack = f.read(simpleStack(f, 1, 5).str());
    auto* real = dynamic_cast<scAEStack*>(stack.get());
    real->setRotationState(12345u);
    uint32_t s = 12345u;
    s = s * 0x2E7B04D9u - 0x3A51B97u;
    s = (s << 1) | (s >> 31);
    s = s * 842499503u - 905105367u;
    s = (s << 1) | (s >> 31);
    // With five slots the step away from the last played one is 1 to 4, never 0, so the same slot
    // cannot come again. The last one is slot 0 here, so the step is itself the index.
    const int expected = static_cast<int>((s >> 7) % 4 + 1);
    cAEStackLayer* layer = nullptr;
    ASSERT_TRUE(stack->selectLayerByLevel(1.0f, layer, nullptr, nullptr));
    EXPECT_EQ(layer->getCurrentSlotIndex(), expected);
    // One choice advances the state exactly once; otherwise the sequence after a given state would
    // differ.
    EXPECT_EQ(real->getRotationState(), s);
}

// With a single slot there is nothing to avoid: slot 0 repeats, and the state must stay untouched
// because no step is drawn.
TEST_F(StackTest, OneSlotNeverRotates) {
    auto stack = f.read(simpleStack(f, 1, 1).str());
    auto* real = dynamic_cast<scAEStack*>(stack.get());
    const uint32_t before = real->getRotationState();
    cAEStackLayer* layer = nullptr;
    float gain;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(stack->selectLayerByVelocity(90, false, gain, layer));
        EXPECT_EQ(layer->markCurrentSlot(), 0);
    }
    EXPECT_EQ(real->getRotationState(), before);
}

// A hit that falls in an empty layer is refused by all three ways of choosing. It is not moved to
// the neighbouring layer, although that one has a slot here.
TEST_F(StackTest, LayersWithoutSlotsAreNeverChosen) {
    StackText s = simpleStack(f, 2);
    s.table = {" --- Layer 1 ---", " --- Layer 2 ---", "0\t-1\t-1\t-1\t100001_hit_CL_v01_h0"};
    auto stack = f.read(s.str());
    cAEStackLayer* layer = nullptr;
    float gain = 0, db = 0;
    EXPECT_FALSE(stack->selectLayerByLevel(0.0f, layer, &db, nullptr));
    EXPECT_FALSE(stack->selectLayerByVelocity(10, false, gain, layer));
    EXPECT_FALSE(stack->selectLayerBetween(10, 10, true, 0.0f, gain, layer));
    EXPECT_TRUE(stack->selectLayerByLevel(1.0f, layer, &db, nullptr));
    cAEStackLayer* empty = stack->getLayer(0);
    // The index is a uint8_t, so these 256 calls cover each value it can take; an empty layer must
    // answer them all with a slot without sources.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(empty->getSlot(static_cast<uint8_t>(i))[0], nullptr);
    EXPECT_EQ(empty->getCurrentSlot()[0], nullptr);
    EXPECT_EQ(stack->getLayer(2), nullptr);
    EXPECT_EQ(stack->getLayer(-1), nullptr);
}

// With about 1.28 velocities per layer, a gain interpolated across a layer's velocity span could
// divide by zero. The loop goes one step beyond the valid range at both ends, and 127 - v does the
// same for the second velocity, from 128 down to -1.
TEST_F(StackTest, ManyLayersGiveFiniteGainsForEveryVelocity) {
    // 100 layers: layer 0 ends at velocity 0 and later spans are one velocity or empty.
    auto stack = f.read(simpleStack(f, 100, 1, 1).str());
    for (int v = -1; v <= 128; ++v) {
        cAEStackLayer* layer = nullptr;
        float gain = NAN;
        ASSERT_TRUE(stack->selectLayerByVelocity(v, false, gain, layer)) << v;
        EXPECT_TRUE(std::isfinite(gain)) << v;
        EXPECT_GT(gain, 0.0f) << v;
        ASSERT_TRUE(stack->selectLayerBetween(v, 127 - v, false, 0.3f, gain, layer)) << v;
        EXPECT_TRUE(std::isfinite(gain)) << v;
    }
}

// ---- Users and loading ----

TEST_F(StackTest, UsersLoadRequestsAndLoadStatusFollowTheMask) {
    // Five layers of three slots with three parts each give 45 sources, 15 of them close ones; the
    // expected counts below follow from these.
    for (int layer = 1; layer <= 5; ++layer)
        for (int hit = 0; hit < 3; ++hit)
            for (const char* code : {"CL", "OH", "RM"}) {
                char name[64];
                std::snprintf(name, sizeof name, "100001_hit_%s_v%02d_h%d", code, layer, hit);
                f.add(name);
            }
    StackText s;
    s.range = 50;
    for (int m = 5; m >= 1; --m)
        s.layerRows.push_back(std::to_string(m) + "\t10");
    int slot = 0;
    for (int layer = 1; layer <= 5; ++layer) {
        s.table.push_back(" --- Layer " + std::to_string(layer) + " ---");
        for (int hit = 0; hit < 3; ++hit, ++slot) {
            char name[64];
            std::snprintf(name, sizeof name, "100001_hit_XX_v%02d_h%d", layer, hit);
            s.table.push_back(std::to_string(slot) + "\t-1\t-1\t-1\t" + name);
        }
    }
    auto stack = f.read(s.str());
    // One entry per part; a part with 0 is left out of the call. A null pointer in its place means
    // that no part is left out.
    const int32_t closeOnly[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    stack->addUsers(2, closeOnly);
    int closeUsers = 0, otherUsers = 0;
    // The conditional picks which of the two sums to add to, so a user that reached a masked part
    // would show up in otherUsers.
    for (RampSource* source : f.sources)
        (source->fName.find("_CL_") != std::string::npos ? closeUsers : otherUsers) += source->users;
    EXPECT_EQ(closeUsers, 2 * 15);
    EXPECT_EQ(otherUsers, 0);
    stack->requestLoad(3, 0, 32768, nullptr);
    int requests = 0;
    for (RampSource* source : f.sources)
        for (const RampSource::Request& r : source->requests) {
            ++requests;
            EXPECT_EQ(r.priority, 3);
            EXPECT_EQ(r.count, 32768);
        }
    EXPECT_EQ(requests, 45);

    // Starting at -1 shows that the call really writes the three outputs.
    int32_t head = -1, full = -1, total = -1;
    stack->getLoadStatus(head, full, total, nullptr, false);
    EXPECT_EQ(total, 45);
    EXPECT_EQ(head, 45);
    EXPECT_EQ(full, 45);
    stack->getLoadStatus(head, full, total, closeOnly, false);
    EXPECT_EQ(total, 15);
    // Sparse: layers 0 and 4, slots 0 and 2 of each.
    stack->getLoadStatus(head, full, total, nullptr, true);
    // Two layers with two slots of three parts each, 12 of the 45 sources.
    EXPECT_EQ(total, 2 * 2 * 3);
}

}  // namespace
