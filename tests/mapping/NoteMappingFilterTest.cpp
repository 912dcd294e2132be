// The note-mapping filter on its own: the velocity and controller maps, the
// curves, the kit-piece table, forward and reverse mapping, the second pass
// and the hi-hat pedal tracker.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "MappingTestSupport.h"

using namespace MappingTest;
using namespace NoteMapping;

namespace {

// The calls run while the initializer list is evaluated, so got already holds a result when the
// table reaches expectMaps. Failures are reported from the shared loop there, which leaves what as
// the clue to the row, so keep the texts distinct.
struct cMapCase {
    const char* what;
    int32_t got;
    int32_t expected;
};

// Uses EXPECT_EQ and not ASSERT_EQ, so one wrong value does not hide the rows after it.
void expectMaps(const std::vector<cMapCase>& cases)
{
    for (const cMapCase& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

}  // namespace

// The amount map works on 0 to 126, a velocity less one, which is why it gets v - 1 while the
// others get v. The compensation is tried at position 0, far from the centre 64, because a factor
// other than 1 would show there.
TEST(NoteMappingMaps, NeutralSettingsAreTheIdentity)
{
    for (int32_t v = 1; v <= 127; ++v) {
        EXPECT_EQ(globalRangeMap(v, 0.0f, 1.0f), v) << v;
        EXPECT_EQ(globalRangeReverse(v, 0.0f, 1.0f), v) << v;
        EXPECT_EQ(amountMap(v - 1, 0.5f), v - 1) << v;
        EXPECT_EQ(positionMap(v, 0.0f, 1.0f), v) << v;
        EXPECT_EQ(positionReverse(v, 0.0f, 1.0f), v) << v;
        EXPECT_EQ(velocityCompensation(v, 0.5f, 0), v) << v;
    }
}

// The global range scales the velocity less one and adds the one back: for 0.2 to 0.8, velocity
// 100 gives 1 + 25.2 + 0.6 * 99 = 85.6, rounded to 86. Going back, 86 gives 100.67 and so 101: a
// round trip can be off by one. A flat range cannot be inverted and acts as a threshold instead:
// 0.3 lies at 38.8, so 30 goes to 1 and 40 to 127.
TEST(NoteMappingMaps, WorkedValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Below 0.5 the amount scales towards 0, above it the value moves towards 126: 99 at 0.75 goes
    // half of the remaining 27 up, 112.5, rounded to 113. The compensation results fit a factor of
    // 1 + (2c - 1) * (position - 64) / 127, with the product truncated and held in 1 to 127. For c
    // = 1, position 0 gives 0.496 and so 49, while position 127 gives 149.6, limited to 127.
    expectMaps({
        {"global 0.2..0.8 of 100", globalRangeMap(100, 0.2f, 0.8f), 86},
        {"global 0.5..0.5 squeezes to 64", globalRangeMap(1, 0.5f, 0.5f), 64},
        {"global below 0 gives 1", globalRangeMap(1, 0.0f, 0.0f), 1},
        {"global NaN gives 127", globalRangeMap(50, nan, 1.0f), 127},
        {"global reverse of 86", globalRangeReverse(86, 0.2f, 0.8f), 101},
        {"global reverse flat, below", globalRangeReverse(30, 0.3f, 0.3f), 1},
        {"global reverse flat, above", globalRangeReverse(40, 0.3f, 0.3f), 127},
        {"amount 0.25", amountMap(100, 0.25f), 50},
        {"amount 0.75", amountMap(99, 0.75f), 113},
        {"amount 0", amountMap(126, 0.0f), 0},
        {"amount 1", amountMap(0, 1.0f), 126},
        {"amount 5 stays in range", amountMap(60, 5.0f), 126},
        {"amount -2 stays in range", amountMap(60, -2.0f), 0},
        {"amount NaN stays in range", amountMap(60, nan), 0},
        {"amount reverse 0.25", amountReverse(50, 0.25f), 100},
        {"amount reverse 0.75", amountReverse(113, 0.75f), 100},
        {"amount reverse 0", amountReverse(90, 0.0f), 0},
        {"amount reverse 1", amountReverse(3, 1.0f), 126},
        {"amount reverse limited to 126", amountReverse(126, 0.25f), 126},
        {"position 0.25..0.75 of 64", positionMap(64, 0.25f, 0.75f), 65},
        {"position below the range", positionMap(0, 0.25f, 0.75f), 0},
        {"position flat, below", positionMap(63, 0.5f, 0.5f), 0},
        {"position flat, above", positionMap(64, 0.5f, 0.5f), 127},
        {"position reverse 0.25..0.75 of 65", positionReverse(65, 0.25f, 0.75f), 64},
        {"position reverse huge range", positionReverse(127, -1.0e30f, 1.0e30f), 127},
        {"compensation 1 at the edge", velocityCompensation(100, 1.0f, 127), 127},
        {"compensation 1 at the centre", velocityCompensation(100, 1.0f, 64), 100},
        {"compensation 1 at the other edge", velocityCompensation(100, 1.0f, 0), 49},
        {"compensation 0 at the edge", velocityCompensation(100, 0.0f, 127), 50},
        // The factor 1.248 scales the velocity; truncating the factor alone would give 100.
        {"compensation 0.75 scales the velocity", velocityCompensation(100, 0.75f, 127), 124},
        {"compensation never below 1", velocityCompensation(1, 0.0f, 127), 1},
        {"compensation NaN gives 1", velocityCompensation(100, nan, 127), 1},
    });
}

// The curve runs in straight segments from (0, 0) through its points to (end, end), where end is
// the second argument of apply, and results are rounded. With the bent curve, 47 gives 63 + 16 *
// 31 / 32 = 78.5, so 79, and 99 gives 94 + 36 * 32 / 63 = 112.3, so 112. Backwards, 112 comes to
// 98.4 and gives 98, not 99, because the last segment is flatter than the identity.
TEST(NoteMappingCurve, PointsShapeTheCurveBothWays)
{
    cTransformCurve identity;
    cTransformCurve bent;
    bent.x[0] = 31;
    bent.y[0] = 63;
    bent.x[1] = 63;
    bent.y[1] = 94;
    expectMaps({
        {"identity 0", identity.apply(0, 126), 0},
        {"identity 5", identity.apply(5, 126), 5},
        {"identity end", identity.apply(126, 126), 126},
        {"identity 127 range", identity.apply(127, 127), 127},
        {"first segment", bent.apply(19, 126), 39},
        {"middle segment", bent.apply(47, 126), 79},
        {"last segment", bent.apply(99, 126), 112},
        {"at a point", bent.apply(31, 126), 63},
        {"end", bent.apply(126, 126), 126},
        {"backwards first segment", bent.apply(39, 126, true), 19},
        {"backwards last segment", bent.apply(112, 126, true), 98},
        {"past the end is limited", bent.apply(200, 126), 126},
    });
    // A point past the end value and a vertical segment stay in range.
    cTransformCurve odd;
    // The two points also run backwards, x 255 and then 10, so no particular shape is expected.
    // Only the limits are checked, for each input from 0 to 127.
    odd.x[0] = 255;
    odd.y[0] = 255;
    odd.x[1] = 10;
    odd.y[1] = 0;
    for (int32_t a = 0; a <= 127; ++a) {
        const int32_t r = odd.apply(a, 127);
        EXPECT_GE(r, 0) << a;
        EXPECT_LE(r, 127) << a;
    }
}

// The numbering is a contract between the k constants and the row names: 128 key-map values, 18
// slots of 4 curve values (128 to 199), then the hi-hat, learn, position, choke, global and
// internal values up to 245. Velocity modifiers come last, one per table entry, so adding entries
// does not move the other numbers. Slots count from 1 in the names but from 0 in the numbers.
TEST(NoteMappingParameters, NamesAndCount)
{
    // With a null store the filter still handles parameters, names and events. There are just no
    // rows to look at, so this test and others like it check through getters and output.
    cVqMidiFilterEdrummingandCustomMapping filter(nullptr, "");
    EXPECT_EQ(filter.getParamCount(), 246);
    for (int32_t i = 0; i < 3; ++i)
        filter.addCustomEntry(36 + i, 0, 0);
    // Three entries take 246 to 248, which makes 249 the first number past the end; it must give
    // an empty name, as -1 does.
    EXPECT_EQ(filter.getParamCount(), 249);
    const std::vector<std::pair<int32_t, const char*>> names{
        {0, "MAP_KeyMap_000"},
        {127, "MAP_KeyMap_127"},
        {128, "MAP_KPS01_TransformX1"},
        {129, "MAP_KPS01_TransformY1"},
        {130, "MAP_KPS01_TransformX2"},
        {131, "MAP_KPS01_TransformY2"},
        {199, "MAP_KPS18_TransformY2"},
        {200, "MAP_CCHihat_ReverseInput"},
        {201, "MAP_CCHihat_PedalControllerNumber"},
        {202, "MAP_CCHihat_PedalControllerNumber2"},
        {203, "MAP_CCHihat_ChickSensitivity"},
        {204, "MAP_CCHihat_SplashSensitivity"},
        {205, "MAP_CCHihat_TransformX1"},
        {206, "MAP_CCHihat_TransformY1"},
        {214, "MAP_CCHihat_TransformY5"},
        {215, "MAP_CCLearnActive"},
        {216, "MAP_CCLearnKey"},
        {217, "MAP_PosSnare_ReverseInput"},
        {218, "MAP_PosSnare_ControllerNumber"},
        {221, "MAP_PosSnare_VelComp"},
        {222, "MAP_PosRide1_ReverseInput"},
        {229, "MAP_PosRide2_TransitionRangeLo"},
        {231, "MAP_PosRide2_VelComp"},
        {232, "MAP_ChokeStyle_Cym1"},
        {237, "MAP_ChokeStyle_Cym6"},
        {238, "MAP_ChokeStyle_Ride1"},
        {239, "MAP_ChokeStyle_Ride2"},
        {240, "MAP_Global_Vel_Lo"},
        {241, "MAP_Global_Vel_Hi"},
        {242, "MAP_Internal_NoProcessing"},
        {243, "MAP_Internal_IgnoreAllMidi"},
        {244, "MAP_Internal_SampleRate"},
        {245, "MAP_Internal_BPM"},
        {246, "MAP_ST000_Vel_Modifier"},
        {248, "MAP_ST002_Vel_Modifier"},
        {249, ""},
        {-1, ""},
    };
    for (const auto& n : names)
        EXPECT_EQ(filter.getParamName(n.first), n.second) << n.first;
    // A short buffer is cut, never overrun.
    char small[8];
    // The buffer is filled with a visible byte and the call is told of only 5 of its 8 bytes. Four
    // characters and the terminator fit, so the byte at index 5 must still be an x.
    std::memset(small, 'x', sizeof small);
    filter.getParamName(200, small, 5);
    EXPECT_STREQ(small, "MAP_");
    EXPECT_EQ(small[5], 'x');
}

// Guards against the table of defaults and the constructor's starting values drifting apart: both
// filters get the same events and must give the same output.
TEST(NoteMappingParameters, DefaultsLeaveTheFilterAsItStarts)
{
    // A fresh filter and one given every default map the same way.
    cVqMidiFilterEdrummingandCustomMapping fresh(nullptr, "");
    cVqMidiFilterEdrummingandCustomMapping set(nullptr, "");
    for (auto* f : {&fresh, &set}) {
        f->addCustomEntry(0, 2, 0);
        f->addCustomEntry(36, 0, 0);
        f->addCustomEntry(5, 1, 0);
        f->setParam(kKeyMap + 35, 1.0f);
        f->setParam(kKeyMap + 38, 2.0f);
    }
    // The two mapped keys are skipped because writing their defaults would replace the mappings
    // made above, and the notes below need those. The loop runs up to getParamCount, so the
    // velocity modifiers of the three entries are covered too.
    for (int32_t i = 0; i < set.getParamCount(); ++i)
        if (i != kKeyMap + 35 && i != kKeyMap + 38)
            set.setParam(i, cVqMidiFilterEdrummingandCustomMapping::getParamDefault(i));
    const std::vector<cMidiEvent> in{ev(0, 0xB0, 16, 100), ev(1, 0x90, 35, 1),  ev(2, 0x90, 35, 64),
                                     ev(3, 0x90, 38, 127), ev(4, 0xB0, 4, 127), ev(5, 0xB0, 1, 3),
                                     ev(6, 0xB0, 17, 30),  ev(7, 0xB0, 18, 30), ev(8, 0xB0, 19, 30)};
    for (auto* f : {&fresh, &set}) {
        // processEvents rewrites the list in place, so each filter needs its own copy of the
        // input.
        std::vector<cMidiEvent> events = in;
        f->processEvents(64, events, false);
        // Two inputs leave nothing: the pedal's jump to 127 at time 4 and controller 19 at time 8.
        // The position controllers 16 to 18 come out at 127 whether 100 or 30 went in, as a flat
        // range does for values above it. Controller 1 also works as a pedal here and leaves as
        // controller 4.
        EXPECT_EQ(tups(events), (std::vector<tEvent>{{0, 0xBF, 16, 127},
                                                     {1, 0x9F, 36, 1},
                                                     {2, 0x9F, 36, 64},
                                                     {3, 0x9F, 5, 127},
                                                     {5, 0xBF, 4, 3},  // closing fast, no chick
                                                     {6, 0xBF, 17, 127},
                                                     {7, 0xBF, 18, 127}}))
            << (f == &fresh ? "fresh" : "defaults");
    }
}

TEST(NoteMappingParameters, CurveCoordinatesAndSampleRate)
{
    cVqMidiFilterEdrummingandCustomMapping filter(nullptr, "");
    filter.setParam(kSlotTransform + 4 + 0, 0.25f);  // slot 1 point 1 x
    filter.setParam(kSlotTransform + 4 + 1, 0.5f);   // y
    filter.setParam(kSlotTransform + 4 + 2, 0.75f);  // point 2 x
    filter.setParam(kSlotTransform + 4 + 3, 1.0f);   // y
    filter.setParam(kHihatTransform + 8, 1.0f);      // hi-hat point 5 x
    filter.setParam(kHihatTransform + 9, 0.5f);      // y
    filter.setParam(kSlotTransform, 1.0e30f);        // huge: limited to a byte
    filter.setParam(kSlotTransform + 2, -5.0f);
    EXPECT_EQ(filter.getCurve(1).x[0], 31);
    EXPECT_EQ(filter.getCurve(1).y[0], 63);
    EXPECT_EQ(filter.getCurve(1).x[1], 94);
    EXPECT_EQ(filter.getCurve(1).y[1], 126);
    EXPECT_EQ(filter.getCurve(kHihatCurve).x[4], 127);
    EXPECT_EQ(filter.getCurve(kHihatCurve).y[4], 63);
    EXPECT_EQ(filter.getCurve(0).x[0], 255);
    EXPECT_EQ(filter.getCurve(0).x[1], 0);

    // The window is 0.13 of the sample rate: 44100 gives 5733 samples and 96000 gives 12480. Very
    // high rates stop at 49920. The -3 comes after that limited rate on purpose: its 5733 then
    // shows a fall back to the 44100 window, not a value kept from the step before.
    const std::vector<std::pair<float, int32_t>> windows{
        {44100.0f, 5733}, {0.0f, 5733}, {48000.0f, 6240}, {96000.0f, 12480}, {1.0e7f, 49920}, {-3.0f, 5733}};
    for (const auto& w : windows) {
        filter.setParam(kSampleRate, w.first);
        EXPECT_EQ(filter.getTracker().getWindow(), w.second) << w.first;
    }
    // Values that are not numbers change nothing.
    filter.setParam(kSampleRate, std::numeric_limits<float>::quiet_NaN());
    filter.setParam(kKeyMap + 3, 2.0f);
    filter.setParam(kKeyMap + 3, std::numeric_limits<float>::infinity());
    EXPECT_EQ(filter.getTracker().getWindow(), 5733);
    EXPECT_EQ(filter.getKeyMap(3), 2);
}

// A false result does not mean an empty table: the entries before the unknown slot stay loaded and
// usable, and the rest of the table is not read.
TEST(NoteMappingTable, LoadingStopsAtAnUnknownSlotAndKeepsWhatCameBefore)
{
    struct cCase {
        const char* what;
        std::string text;
        bool result;
        std::vector<std::tuple<int, int, int>> entries;  // note, slot, choke note
    };
    // Slot names are matched exactly, so kps_snare counts as unknown. Numbers outside the byte
    // range end at a limit: 300 becomes 255 and does not wrap to the playable note 44. In the
    // choke column case the first header cell is not exactly MasterMapNoteNr either, and the entry
    // gets note 0 although its cell says 38. Text without entries loads as a success.
    const std::vector<cCase> cases{
        {"slot names and codes",
         kitTable({{0, "KPS_None", 0}, {36, "KPS_Kick", 0}, {51, "KPS_Ride1", 53}, {40, "KPS_Flex2", 0},
                   {55, "KPS_Ride2", 0}}),
         true,
         {{0, 2, 0}, {36, 0, 0}, {51, 11, 53}, {40, 12, 0}, {55, 17, 0}}},
        {"unknown first slot", kitTable({{36, "KPS_Bongo", 0}, {38, "KPS_Snare", 0}}), false, {}},
        {"unknown later slot", kitTable({{36, "KPS_Kick", 0}, {38, "kps_snare", 0}, {40, "KPS_Tom1", 0}}), false,
         {{36, 0, 0}}},
        {"empty slot cell", kitTable({{36, "KPS_Kick", 0}, {38, "", 0}}), false, {{36, 0, 0}}},
        {"notes out of range are kept unusable, not wrapped",
         kitTable({{300, "KPS_Kick", 0}, {-5, "KPS_Kick", 999}}), true, {{255, 0, 0}, {-1, 0, 255}}},
        {"no choke column", "MasterMapNoteNr;x,KitPieceSlot\n-,-\n38,KPS_Snare\n", true, {{0, 1, 0}}},
        {"only a header", "MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\n", true, {}},
        {"empty text", "", true, {}},
    };
    for (const cCase& c : cases) {
        cVqMidiFilterEdrummingandCustomMapping filter(nullptr, "");
        EXPECT_EQ(filter.loadKitPieceSlotTable(cCSVTable(c.text.c_str())), c.result) << c.what;
        std::vector<std::tuple<int, int, int>> got;
        for (const auto& e : filter.getEntries())
            got.emplace_back(e.note, e.slot, e.chokeNote);
        EXPECT_EQ(got, c.entries) << c.what;
        // The parameter count follows the entries that were kept, also after a load that returned
        // false.
        EXPECT_EQ(filter.getParamCount(), 246 + static_cast<int32_t>(c.entries.size())) << c.what;
    }
}

// Choke styles are tied to fixed entry numbers, not to the slot of an entry. Every row here is a
// kick, and entry 34 still takes the choke mode of Cym1. Reordering a kit table therefore changes
// which pieces can be choked.
TEST(NoteMappingTable, AtMost128EntriesAndChokeStylesNeedTheirEntries)
{
    std::vector<cRow> rows(130, cRow{36, "KPS_Kick", 0});
    cVqMidiFilterEdrummingandCustomMapping big(nullptr, "");
    big.loadKitPieceSlotTable(cCSVTable(kitTable(rows).c_str()));
    EXPECT_EQ(big.getEntries().size(), 128u);
    EXPECT_EQ(big.getParamName(246 + 127), "MAP_ST127_Vel_Modifier");

    // Forty rows give entries 0 to 39, so each style's entry number is either clearly inside or
    // clearly past the end, and a style for a missing entry must be ignored.
    rows.resize(40);
    cVqMidiFilterEdrummingandCustomMapping forty(nullptr, "");
    forty.loadKitPieceSlotTable(cCSVTable(kitTable(rows).c_str()));
    forty.setParam(kChokeStyleCym1 + 3, 1.0f);  // entry 67: not there
    forty.setParam(kChokeStyleCym1, 1.0f);      // entry 34
    forty.setParam(kChokeStyleRide1, 1.0f);     // entries 21, 22, 23 (44 is not there)
    forty.setParam(kVelModifier + 200, 0.1f);   // no entry 200
    for (size_t i = 0; i < forty.getEntries().size(); ++i) {
        const bool choked = i == 34 || i == 21 || i == 22 || i == 23;
        EXPECT_EQ(forty.getEntries()[i].chokeMode, choked ? 1 : 0) << i;
    }
}

namespace {

// An empty subclass is enough: TEST_F takes the suite name from the class, and the filter, its
// store and the batch helper are inherited.
class NoteMappingEvents : public cFilterFixture {};

}  // namespace

// What passes leaves on channel 16 whatever channel it came in on, so 0x90 turns into 0x9F and
// 0xC3 into 0xCF. Input that is already on channel 16 skips the key map, which is why note 35
// stays 35 there. In a system message the low four bits belong to the message type, so 0xF8 must
// not be given a channel.
TEST_F(NoteMappingEvents, ForwardMappingOfSingleEvents)
{
    // An empty out means that the event has to be dropped.
    struct cCase {
        const char* what;
        cMidiEvent in;
        std::vector<tEvent> out;
    };
    const std::vector<cCase> cases{
        {"note-on to the target on channel 16", ev(3, 0x90, 35, 100), {{3, 0x9F, 36, 100}}},
        {"velocity 0 becomes a note-off", ev(4, 0x99, 40, 0), {{4, 0x8F, 38, 0}}},
        {"note-off", ev(5, 0x80, 35, 64), {{5, 0x8F, 36, 64}}},
        {"unmapped note", ev(0, 0x90, 60, 100), {}},
        {"target past the note range", ev(0, 0x90, 50, 100), {}},
        {"pressure without choke mode", ev(0, 0xA0, 57, 100), {}},
        {"controller 7", ev(0, 0xB0, 7, 100), {}},
        {"program change passes on channel 16", ev(2, 0xC3, 5, 0), {{2, 0xCF, 5, 0}}},
        {"pitch bend passes on channel 16", ev(0, 0xE2, 0, 64), {{0, 0xEF, 0, 64}}},
        {"channel 16 is not remapped", ev(1, 0x9F, 35, 90), {{1, 0x9F, 35, 90}}},
        {"system messages keep their status", ev(0, 0xF8, 0, 0), {{0, 0xF8, 0, 0}}},
        {"data bytes above 127 lose their top bit", ev(0, 0x90, 35 + 128, 100 + 128), {{0, 0x9F, 36, 100}}},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(batch({c.in}), c.out) << c.what;
}

// Values are truncated, so 1.9 selects entry 1, and whatever does not name one of the entries 1 to
// 7 maps the key to nothing. The order of the table matters: NaN must follow 1.9, because it is
// expected to keep that entry in force.
TEST_F(NoteMappingEvents, KeyMapValuesOfAnySizeSelectOnlyLoadedEntries)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Entries 1 to 7 are loaded; 0 means none.
    const std::vector<std::pair<float, std::vector<tEvent>>> cases{
        {7.0f, {{0, 0x9F, 5, 90}}}, {0.0f, {}},     {-1.0f, {}},   {-1000.0f, {}}, {8.0f, {}},
        {9.5f, {}},                 {127.0f, {}},   {1.0e9f, {}},  {1.0e30f, {}},  {-1.0e30f, {}},
        {1.9f, {{0, 0x9F, 36, 90}}}, {nan, {{0, 0x9F, 36, 90}}},  // NaN keeps the value before
    };
    for (const auto& c : cases) {
        fFilter->setParam(kKeyMap + 70, c.first);
        EXPECT_EQ(batch({ev(0, 0x90, 70, 90), ev(1, 0x80, 70, 0)}).size(), c.second.empty() ? 0u : 2u) << c.first;
        EXPECT_EQ(batch({ev(0, 0x90, 70, 90)}), c.second) << c.first;
        // Releases the stroke made just above. The filter remembers where a sounding note went
        // until its note-off arrives, so this keeps one value's note out of the next value's
        // count.
        batch({ev(0, 0x80, 70, 0)});
        // The reverse map is rebuilt from the same values without reading past the entries.
        cMidiEvent back = ev(0, 0x9F, 5, 90);
        fFilter->reverseMapEvent(back);
    }
}

// The order is global range, slot curve, entry amount, and the last two work on the velocity less
// one. With all three set, 100 goes through the range to 86, then 85 through the curve to 105,
// then 105 at amount 0.25 to 52.5, rounded to 53, and the one added back gives 54. Another order
// would give another number, and reverse mapping relies on this one.
TEST_F(NoteMappingEvents, VelocityShapingAndFeedbackRows)
{
    struct cCase {
        const char* what;
        std::vector<std::pair<int32_t, float>> params;
        int velocity;
        int expected;
    };
    const int32_t kickCurve = kSlotTransform;  // slot 0
    const std::vector<cCase> cases{
        {"neutral", {}, 100, 100},
        {"amount 0.25", {{kVelModifier + 1, 0.25f}}, 100, 51},
        {"amount 0.75", {{kVelModifier + 1, 0.75f}}, 100, 114},
        {"global range 0.2 to 0.8", {{kGlobalVelLo, 0.2f}, {kGlobalVelHi, 0.8f}}, 100, 86},
        {"kick curve", {{kickCurve, 0.25f}, {kickCurve + 1, 0.5f}, {kickCurve + 2, 0.5f}, {kickCurve + 3, 0.75f}},
         100, 113},
        {"kick curve, low velocity",
         {{kickCurve, 0.25f}, {kickCurve + 1, 0.5f}, {kickCurve + 2, 0.5f}, {kickCurve + 3, 0.75f}}, 20, 40},
        {"range, curve and amount in that order",
         {{kGlobalVelLo, 0.2f},
          {kGlobalVelHi, 0.8f},
          {kickCurve, 0.25f},
          {kickCurve + 1, 0.5f},
          {kickCurve + 2, 0.5f},
          {kickCurve + 3, 0.75f},
          {kVelModifier + 1, 0.25f}},
         100, 54},
        {"another slot's curve does not apply", {{kSlotTransform + 4, 0.25f}, {kSlotTransform + 5, 0.9f}}, 100, 100},
    };
    for (const cCase& c : cases) {
        // Starts each case with a new store and a new filter. Without it the settings of earlier
        // cases would add up, and the feedback rows would still show earlier strokes.
        SetUp();
        for (const auto& p : c.params)
            fFilter->setParam(p.first, p.second);
        EXPECT_EQ(batch({ev(0, 0x90, 35, c.velocity)}), (std::vector<tEvent>{{0, 0x9F, 36, c.expected}})) << c.what;
        EXPECT_FLOAT_EQ(row("M_MAP_KPS01_PreVel"), c.velocity / 127.0f) << c.what;
        EXPECT_FLOAT_EQ(row("M_MAP_KPS01_PostVel"), c.expected / 127.0f) << c.what;
        // -1 is the value of a slot that has not been struck since the filter was made; 0 would be
        // a real velocity.
        EXPECT_FLOAT_EQ(row("M_MAP_KPS02_PostVel"), -1.0f) << c.what;
    }
}

// A position controller does two things: it goes out under its fixed number (16 for the snare, 17
// for the first ride) and it is remembered for the velocity of later strokes. Within a group the
// offsets are reverse, controller, low end, high end and compensation.
TEST_F(NoteMappingEvents, PositionControllersAndVelocityCompensation)
{
    fFilter->setParam(kPosSnare + 1, 20.0f);  // snare controller
    fFilter->setParam(kPosSnare + 3, 1.0f);   // range 0..1
    fFilter->setParam(kPosSnare + 4, 0.75f);  // compensation
    fFilter->setParam(kPosRide1 + 1, 21.0f);
    fFilter->setParam(kPosRide1 + 2, 0.25f);
    fFilter->setParam(kPosRide1 + 3, 0.75f);
    fFilter->setParam(kPosRide1 + 4, 0.75f);
    fFilter->setParam(kPosRide2 + 1, -1.0f);  // no controller: CC 18 from the kit is dropped

    struct cCase {
        const char* what;
        std::vector<cMidiEvent> in;
        std::vector<tEvent> out;
    };
    // At compensation 0.75 the snare edge gives a factor of 1.248, so 100 becomes 124, and ride
    // position 0 gives 0.748, so 100 becomes 74. The ride value 64 is first stretched through 0.25
    // to 0.75 and becomes 65. The last case also sends controller 127, the number that -1 would
    // turn into if cut to seven bits.
    const std::vector<cCase> cases{
        {"snare at the edge raises the snare head",
         {ev(0, 0xB0, 20, 127), ev(1, 0x90, 41, 100)},
         {{0, 0xBF, 16, 127}, {1, 0x9F, 5, 124}}},
        {"snare in the centre leaves it", {ev(0, 0xB0, 20, 64), ev(1, 0x90, 41, 100)}, {{0, 0xBF, 16, 64}, {1, 0x9F, 5, 100}}},
        {"the kick is not compensated", {ev(0, 0xB0, 20, 127), ev(1, 0x90, 35, 100)}, {{0, 0xBF, 16, 127}, {1, 0x9F, 36, 100}}},
        {"ride position through its range",
         {ev(0, 0xB1, 21, 64), ev(1, 0x90, 51, 100)},
         {{0, 0xBF, 17, 65}, {1, 0x9F, 4, 100}}},
        {"ride at its low end lowers the bell", {ev(0, 0xB1, 21, 0), ev(1, 0x90, 51, 100)}, {{0, 0xBF, 17, 0}, {1, 0x9F, 4, 74}}},
        {"a controller number of -1 matches nothing", {ev(0, 0xB0, 18, 5), ev(0, 0xB0, 127, 5)}, {}},
    };
    for (const cCase& c : cases)
        EXPECT_EQ(batch(c.in), c.out) << c.what;
    // These rows hold the last position each controller had in the table above: ride 0 from the
    // bell case and snare 127 from the kick case. Reordering or adding cases changes what has to
    // be expected here.
    EXPECT_FLOAT_EQ(row("M_MAP_CCRide1Fb"), 0.0f);
    EXPECT_FLOAT_EQ(row("M_MAP_CCSnareFb"), 1.0f);

    fFilter->setParam(kPosSnare, 1.0f);  // reversed input
    EXPECT_EQ(batch({ev(0, 0xB0, 20, 127)}), (std::vector<tEvent>{{0, 0xBF, 16, 0}}));
    EXPECT_FLOAT_EQ(row("M_MAP_CCSnareFb"), 0.0f);
}

// The notes 7, 8 and 9 stand for hi-hat strokes whose real note depends on the pedal. Notes 7 and
// 8 move through several steps as it opens, while note 9 only changes between 53 and 58 in these
// cases.
TEST_F(NoteMappingEvents, PlaceholderNotesFollowTheOpenness)
{
    struct cCase {
        int openness;
        int note8, note7, note9;
    };
    const std::vector<cCase> cases{{0, 49, 50, 53}, {40, 51, 52, 53}, {64, 54, 54, 58}, {100, 56, 56, 58}, {127, 57, 57, 58}};
    for (const cCase& c : cases) {
        // Takes both routes to a placeholder: directly on channel 16, and through key 46, whose
        // entry has note 8. The second pass runs after the key map, so both must end on the same
        // note.
        const auto out = batch({ev(0, 0xBF, 4, c.openness), ev(1, 0x9F, 8, 90), ev(2, 0x9F, 7, 90),
                                ev(3, 0x9F, 9, 90), ev(4, 0x8F, 8, 0), ev(4, 0x8F, 7, 0), ev(4, 0x8F, 9, 0),
                                ev(5, 0x90, 46, 80), ev(6, 0x80, 46, 0)});
        EXPECT_EQ(out, (std::vector<tEvent>{{0, 0xBF, 4, c.openness},
                                            {1, 0x9F, c.note8, 90},
                                            {2, 0x9F, c.note7, 90},
                                            {3, 0x9F, c.note9, 90},
                                            {4, 0x8F, c.note8, 0},
                                            {4, 0x8F, c.note7, 0},
                                            {4, 0x8F, c.note9, 0},
                                            {5, 0x9F, c.note8, 80},
                                            {6, 0x8F, c.note8, 0}}))
            << c.openness;
    }
    // Without the second pass a placeholder stays as it is.
    cMidiEvent e = ev(0, 0x9F, 8, 90);
    bool addNoteOff = false;
    EXPECT_TRUE(fFilter->processEvent(e, addNoteOff, false));
    EXPECT_EQ(e.data1, 8);
}

// The filter keeps the target of each sounding key and sends the note-off there, not to where the
// map or the pedal points now. Otherwise key 35, struck as 36 and then mapped to 38, would release
// 38 and leave 36 sounding.
TEST_F(NoteMappingEvents, NoteOffsReachTheNoteTheirNoteOnWentTo)
{
    // The map changes while the kick is down; the hi-hat opens while the bow is down.
    EXPECT_EQ(batch({ev(0, 0x90, 35, 100), ev(1, 0xBF, 4, 0), ev(2, 0x90, 46, 90)}),
              (std::vector<tEvent>{{0, 0x9F, 36, 100}, {1, 0xBF, 4, 0}, {2, 0x9F, 49, 90}}));
    fFilter->setParam(kKeyMap + 35, 2.0f);
    EXPECT_EQ(batch({ev(0, 0xBF, 4, 100), ev(1, 0x80, 35, 0), ev(2, 0x90, 46, 0)}),
              (std::vector<tEvent>{{0, 0xBF, 4, 100}, {1, 0x8F, 36, 0}, {2, 0x8F, 49, 0}}));
    // The next strokes take the new settings.
    EXPECT_EQ(batch({ev(0, 0x90, 35, 100), ev(1, 0x90, 46, 90)}),
              (std::vector<tEvent>{{0, 0x9F, 38, 100}, {1, 0x9F, 56, 90}}));
    // A note-off whose note was dropped to an unmapped key is dropped too.
    fFilter->setParam(kKeyMap + 35, 0.0f);
    // The last stroke went to 38, so its note-off still goes there although the key is now
    // unmapped. That uses up the remembered target; the second note-off has only the current map
    // to go by and is dropped.
    EXPECT_EQ(batch({ev(0, 0x80, 35, 0)}), (std::vector<tEvent>{{0, 0x8F, 38, 0}}));
    EXPECT_EQ(batch({ev(0, 0x80, 35, 0)}), std::vector<tEvent>{});
}

TEST_F(NoteMappingEvents, SwitchesLearnAndTheGuiFeed)
{
    uint64_t items[200];
    // A null pointer with count 0 empties the feed, so that the counts below include only what
    // this test causes.
    fFilter->popOutputEvents(nullptr, 0);

    fFilter->setParam(kIgnoreAllMidi, 1.0f);
    EXPECT_EQ(batch({ev(0, 0x90, 35, 100)}), std::vector<tEvent>{});
    EXPECT_FLOAT_EQ(row("M_MAP_KPS01_PreVel"), 100 / 127.0f) << "the feedback rows still move";
    // The GUI feed gets the mapped event even while the switch keeps it out of the MIDI output.
    ASSERT_EQ(fFilter->popOutputEvents(items, 10), 1);
    uint8_t bytes[8];
    // Copies the packed item out as bytes in memory order, the order a reader of the feed sees:
    // the status is byte 3 and the data bytes are 4 and 5.
    std::memcpy(bytes, &items[0], 8);
    EXPECT_EQ((std::vector<int>{bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]}),
              (std::vector<int>{0, 0, 0, 0x9F, 36, 100, 0, 0}));
    fFilter->setParam(kIgnoreAllMidi, 0.0f);

    fFilter->setParam(kNoProcessing, 1.0f);
    EXPECT_EQ(batch({ev(0, 0x90, 35, 100), ev(0, 0xB0, 7, 1)}),
              (std::vector<tEvent>{{0, 0x90, 35, 100}, {0, 0xB0, 7, 1}}));
    // Without processing, the way back has to leave events alone as well; otherwise note 36 would
    // turn into 35.
    cMidiEvent back = ev(0, 0x9F, 36, 100);
    EXPECT_TRUE(fFilter->reverseMapEvent(back));
    EXPECT_EQ(tup(back), (tEvent{0, 0x9F, 36, 100}));
    fFilter->setParam(kNoProcessing, 0.0f);

    // Learn: the controller passes, its number goes to the learn row, learning ends.
    fFilter->setParam(kCCLearnActive, 1.0f);
    // Raises the row by hand, so that the 0 expected below proves that the filter wrote it when
    // learning ended.
    fStore->setFloat(fStore->find("M_MAP_CCLearnActive"), 1.0f);
    // Learning ends with the first controller, 77, which passes although it is not configured.
    // Controller 78 one sample later is dropped again like other unknown controllers.
    EXPECT_EQ(batch({ev(0, 0xB2, 77, 5), ev(1, 0xB0, 78, 5)}), (std::vector<tEvent>{{0, 0xBF, 77, 5}}));
    EXPECT_FLOAT_EQ(row("M_MAP_CCLearnKey"), 77.0f);
    EXPECT_FLOAT_EQ(row("M_MAP_CCLearnActive"), 0.0f);

    // The feed holds at most 128 items; popping takes what fits and drops the rest.
    fFilter->popOutputEvents(nullptr, 0);
    std::vector<cMidiEvent> many(150, ev(0, 0xC0, 1, 0));
    batch(many);
    EXPECT_EQ(fFilter->popOutputEvents(items, 10), 10);
    EXPECT_EQ(fFilter->popOutputEvents(items, 200), 0);
}

// Pressure on a key plays the choke note of its entry, followed by a note-off, but only if that
// entry's choke style is on. The first batch shows that a choke note in the table is not enough.
TEST_F(NoteMappingEvents, ChokesNeedTheirChokeStyle)
{
    std::vector<cRow> rows(72, cRow{40, "KPS_Tom1", 0});
    rows[34] = cRow{49, "KPS_Cym1", 60};
    rows[36] = cRow{57, "KPS_Cym2", 200};  // a choke note past the range plays nothing
    // The new filter knows nothing of the key map from SetUp, so the keys are set again. The table
    // has to be loaded before the choke styles, since a style for an entry that does not exist yet
    // has no effect.
    fFilter.reset(new cVqMidiFilterEdrummingandCustomMapping(fStore, "M_"));
    fFilter->loadKitPieceSlotTable(cCSVTable(kitTable(rows).c_str()));
    fFilter->setParam(kKeyMap + 57, 34.0f);
    fFilter->setParam(kKeyMap + 58, 36.0f);
    EXPECT_EQ(batch({ev(3, 0xA0, 57, 90)}), std::vector<tEvent>{});
    fFilter->setParam(kChokeStyleCym1, 1.0f);
    fFilter->setParam(kChokeStyleCym1 + 1, 1.0f);
    // Pressure 0 still chokes, with velocity 1: a note-on with velocity 0 would count as a
    // note-off and the choke would not be heard.
    EXPECT_EQ(batch({ev(3, 0xA0, 57, 0), ev(4, 0xA0, 58, 90)}),
              (std::vector<tEvent>{{3, 0x9F, 60, 1}, {4, 0x8F, 60, 1}}));
    EXPECT_EQ(batch({ev(3, 0xA5, 57, 70)}), (std::vector<tEvent>{{3, 0x9F, 60, 70}, {4, 0x8F, 60, 70}}));
}

// Here the added note-off is sorted into the list by time, while the batch helper puts it right
// behind its event. The choke at time 5 ends at 6, so the note-off goes after the kick at 5 but
// before the kick at 6. Dropped events (controller 7 and the unmapped key 99) are taken out of the
// list.
TEST_F(NoteMappingEvents, EventListsInsertNoteOffsAfterEventsOfTheSameTime)
{
    std::vector<cRow> rows(40, cRow{40, "KPS_Tom1", 0});
    rows[1] = cRow{36, "KPS_Kick", 0};
    rows[34] = cRow{49, "KPS_Cym1", 60};
    fFilter.reset(new cVqMidiFilterEdrummingandCustomMapping(fStore, "M_"));
    fFilter->loadKitPieceSlotTable(cCSVTable(kitTable(rows).c_str()));
    fFilter->setParam(kKeyMap + 57, 34.0f);
    fFilter->setParam(kKeyMap + 35, 1.0f);
    fFilter->setParam(kChokeStyleCym1, 1.0f);
    std::vector<cMidiEvent> events{ev(5, 0xA0, 57, 90), ev(5, 0x90, 35, 100), ev(5, 0xB0, 7, 1), ev(6, 0x90, 35, 90),
                                   ev(9, 0x90, 99, 1)};
    fFilter->processEvents(1000, events, false);
    EXPECT_EQ(tups(events), (std::vector<tEvent>{{5, 0x9F, 60, 90}, {5, 0x9F, 36, 100}, {6, 0x8F, 60, 90}, {6, 0x9F, 36, 90}}));

    std::vector<cMidiEvent> back{ev(0, 0x9F, 36, 100), ev(1, 0x9F, 37, 100), ev(2, 0xBF, 4, 30), ev(3, 0xBF, 7, 1)};
    fFilter->processEvents(64, back, true);
    EXPECT_EQ(tups(back), (std::vector<tEvent>{{0, 0x90, 35, 100}, {2, 0xB0, 4, 30}}));
}

// The way back finds the input note for a kit note and the configured controller for a fixed one,
// and channel events leave on channel 1. What has no source is refused with false, and then the
// content of the event is not looked at.
TEST_F(NoteMappingEvents, ReverseMapping)
{
    fFilter->setParam(kPosSnare + 1, 20.0f);
    fFilter->setParam(kPosSnare + 3, 1.0f);
    fFilter->setParam(kPedalController, 11.0f);
    fFilter->setParam(kPosRide1 + 1, -1.0f);
    fFilter->setParam(kKeyMap + 90, 200.0f);  // past the entries: ignored
    fFilter->setParam(kKeyMap + 91, -5.0f);
    struct cCase {
        const char* what;
        cMidiEvent in;
        bool keep;
        tEvent out;
    };
    const std::vector<cCase> cases{
        {"kick back to its input note", ev(0, 0x9F, 36, 100), true, {0, 0x90, 35, 100}},
        {"note-off", ev(1, 0x8F, 38, 0), true, {1, 0x80, 40, 0}},
        {"velocity 0 becomes a note-off", ev(2, 0x95, 38, 0), true, {2, 0x80, 40, 0}},
        {"a note nothing maps to", ev(0, 0x9F, 37, 100), false, {}},
        {"pedal back to its controller", ev(0, 0xBF, 4, 90), true, {0, 0xB0, 11, 90}},
        {"snare position back", ev(0, 0xBF, 16, 64), true, {0, 0xB0, 20, 64}},
        {"ride without a controller", ev(0, 0xBF, 17, 64), false, {}},
        {"another controller", ev(0, 0xBF, 7, 64), false, {}},
        {"program change loses its channel", ev(0, 0xCF, 3, 0), true, {0, 0xC0, 3, 0}},
        {"clock unchanged", ev(0, 0xF8, 0, 0), true, {0, 0xF8, 0, 0}},
    };
    for (const cCase& c : cases) {
        cMidiEvent e = c.in;
        EXPECT_EQ(fFilter->reverseMapEvent(e), c.keep) << c.what;
        if (c.keep) {
            EXPECT_EQ(tup(e), c.out) << c.what;
        }
    }
    // The later input note wins; a key-map change makes the map stale.
    fFilter->setParam(kKeyMap + 42, 1.0f);
    // Keys 35 and 42 now both lead to the kick at 36, and the higher key is the one returned. The
    // change was made after the map had already been used, so this also shows that it is built
    // again.
    cMidiEvent e = ev(0, 0x9F, 36, 100);
    EXPECT_TRUE(fFilter->reverseMapEvent(e));
    EXPECT_EQ(e.data1, 42);
    // Reversed input and shaped velocities go back the other way.
    fFilter->setParam(kPosSnare, 1.0f);
    fFilter->setParam(kVelModifier + 1, 0.25f);
    fFilter->setParam(kSlotTransform, 0.25f);
    fFilter->setParam(kSlotTransform + 1, 0.5f);
    fFilter->setParam(kSlotTransform + 2, 0.5f);
    fFilter->setParam(kSlotTransform + 3, 0.75f);
    fFilter->setParam(kGlobalVelLo, 0.2f);
    fFilter->setParam(kGlobalVelHi, 0.8f);
    // Reversing turns the position round at 127: 127 - 64 = 63.
    e = ev(0, 0xBF, 16, 64);
    EXPECT_TRUE(fFilter->reverseMapEvent(e));
    EXPECT_EQ(tup(e), (tEvent{0, 0xB0, 20, 63}));
    // Amount, curve and range undone in the reverse order: 54 -> 107 -> 88 -> 104.
    e = ev(0, 0x9F, 36, 54);
    EXPECT_TRUE(fFilter->reverseMapEvent(e));
    // With the same settings the forward direction turns 100 into 54, yet 54 comes back as 104.
    // Amount 0.25 halves the scale, so neighbouring velocities share one result, and the later
    // steps enlarge that loss.
    EXPECT_EQ(tup(e), (tEvent{0, 0x90, 42, 104}));
}

// ---- the hi-hat pedal ----------------------------------------------------------

namespace {

class HihatPedal : public cFilterFixture {
protected:
    // Empty batches until the tracker has forgotten everything.
    void age(int batches = 100)
    {
        // 100 batches of 64 samples are 6400, more than the tracker's window of 5733 at 44100 Hz.
        // Fewer than 90 batches would leave old movements in the window.
        for (int i = 0; i < batches; ++i)
            batch({});
    }
    // One pedal value per batch at time 0; the outputs of all batches.
    std::vector<tEvent> pedal(const std::vector<int>& values, int channel = 0)
    {
        // Successive values lie 64 samples apart, so a handful of them falls well inside the
        // window and counts as one fast movement.
        std::vector<tEvent> out;
        for (int v : values)
            for (const tEvent& e : batch({ev(0, 0xB0 | channel, 4, v)}))
                out.push_back(e);
        return out;
    }
};

}  // namespace

// A chick takes the place of the controller event that sets it off: the value 20 leaves as note 48
// and its note-off, not as controller 4. The first move to 127 is an opening, and ageing
// afterwards removes it, so that only the closing movement is measured.
TEST_F(HihatPedal, ClosingFastPlaysOneChick)
{
    fFilter->setParam(kChickSensitivity, 0.5f);
    EXPECT_EQ(pedal({127}), std::vector<tEvent>{}) << "no closing movement yet";
    age();
    EXPECT_EQ(pedal({100, 60, 20, 5}), (std::vector<tEvent>{{0, 0xBF, 4, 100},
                                                             {0, 0xBF, 4, 60},
                                                             {0, 0x9F, 48, 90},
                                                             {1, 0x8F, 48, 90},
                                                             {0, 0xBF, 4, 5}}));
    EXPECT_FLOAT_EQ(row("M_MAP_CCHihat_CurrValIn"), 5 / 127.0f);
    EXPECT_FLOAT_EQ(row("M_MAP_CCHihat_CurrValOut"), 5 / 127.0f);
    // Half-open again (not above 45) and closed fast: no second chick.
    EXPECT_EQ(pedal({40, 2}), (std::vector<tEvent>{{0, 0xBF, 4, 40}, {0, 0xBF, 4, 2}}));
    // Opened past 45 the next fast close chicks again.
    age();
    EXPECT_EQ(pedal({127}), std::vector<tEvent>{});
    age();
    EXPECT_EQ(pedal({60, 10}), (std::vector<tEvent>{{0, 0xBF, 4, 60}, {0, 0x9F, 48, 109}, {1, 0x8F, 48, 109}}));
}

// Both moves lie in one batch, so the tracker has to count time by event and not by block. The
// second close starts at 12, not above 45, so no new chick is allowed and the values pass as
// controllers.
TEST_F(HihatPedal, ChickSensitivityOneWithinAFewSamples)
{
    fFilter->setParam(kChickSensitivity, 1.0f);
    EXPECT_EQ(batch({ev(0, 0xB0, 4, 127), ev(3, 0xB0, 4, 10)}),
              (std::vector<tEvent>{{3, 0x9F, 48, 127}, {4, 0x8F, 48, 127}}));
    EXPECT_EQ(batch({ev(0, 0xB0, 4, 12), ev(3, 0xB0, 4, 1)}), (std::vector<tEvent>{{0, 0xBF, 4, 12}, {3, 0xBF, 4, 1}}));
}

TEST_F(HihatPedal, StompAndLiftPlaysASplashThenDropsThePedalUntilClosed)
{
    fFilter->setParam(kSplashSensitivity, 1.0f);
    pedal({127});
    age();
    // The lift to 100 is replaced by the splash note 59. The values 127 and 90 then leave nothing
    // at all, because after a splash the pedal is ignored until it has been closed.
    EXPECT_EQ(pedal({60, 100, 127, 90}),
              (std::vector<tEvent>{{0, 0xBF, 4, 60}, {0, 0x9F, 59, 82}, {1, 0x8F, 59, 82}}));
    // Closed below 25 the flag clears; the next stomp and lift splashes again.
    pedal({10});
    age();
    EXPECT_EQ(pedal({127}), std::vector<tEvent>{});
    age();
    EXPECT_EQ(pedal({60, 110}), (std::vector<tEvent>{{0, 0xBF, 4, 60}, {0, 0x9F, 59, 110}, {1, 0x8F, 59, 110}}));
}

TEST_F(HihatPedal, SlowMovesOnlyMoveTheOpenness)
{
    fFilter->setParam(kChickSensitivity, 1.0f);
    fFilter->setParam(kSplashSensitivity, 1.0f);
    pedal({127});
    age();
    // Down 2 every 32 batches (about 46 ms): too slow for a chick or a splash.
    std::vector<tEvent> out;
    // One step takes 32 batches, 2048 samples, so the window of 5733 holds at most three steps, a
    // movement of 6.
    for (int v = 125; v >= 5; v -= 2) {
        for (const tEvent& e : pedal({v}))
            out.push_back(e);
        age(31);
    }
    // Not even controller 4 goes out during the slow moves. The position of the pedal shows only
    // in the note chosen for the hi-hat below: 49 when nearly closed, 56 at 101.
    EXPECT_EQ(out, std::vector<tEvent>{});
    EXPECT_EQ(batch({ev(0, 0x90, 46, 90), ev(1, 0x80, 46, 0)}), (std::vector<tEvent>{{0, 0x9F, 49, 90}, {1, 0x8F, 49, 0}}));
    for (int v = 7; v <= 101; v += 2) {
        for (const tEvent& e : pedal({v}))
            out.push_back(e);
        age(31);
    }
    EXPECT_EQ(out, std::vector<tEvent>{});
    EXPECT_EQ(batch({ev(0, 0x90, 46, 90)}), (std::vector<tEvent>{{0, 0x9F, 56, 90}}));
}

// The input is turned round first and then goes through the curve: 0 becomes 127 and then 63, and
// 127 becomes 0. The closing movement is therefore 63, not 127, and the chick comes out at
// velocity 95 where a full close would reach 127.
TEST_F(HihatPedal, SecondControllerReversedInputAndCurve)
{
    fFilter->setParam(kChickSensitivity, 1.0f);
    fFilter->setParam(kHihatReverse, 1.0f);
    fFilter->setParam(kPedalController2, 64.0f);
    // A curve that halves the pedal: (127, 63) as its last point.
    for (int32_t p = 0; p < 5; ++p) {
        fFilter->setParam(kHihatTransform + 2 * p, 1.0f);
        fFilter->setParam(kHihatTransform + 2 * p + 1, 0.5f);
    }
    EXPECT_EQ(batch({ev(0, 0xB0, 64, 0), ev(10, 0xB0, 64, 127)}),
              (std::vector<tEvent>{{10, 0x9F, 48, 95}, {11, 0x8F, 48, 95}}));
    // This row holds the pedal value after it was turned round, so the raw 127 shows as 0.
    EXPECT_FLOAT_EQ(row("M_MAP_CCHihat_CurrValIn"), 0.0f);
    EXPECT_FLOAT_EQ(row("M_MAP_CCHihat_CurrValOut"), 0.0f);
    // A pedal event at time -1 is not a pedal event: an unconfigured controller.
    EXPECT_EQ(batch({ev(-1, 0xB0, 64, 50)}), std::vector<tEvent>{});
}

// A reversed pedal (as e-kits send it) through a curve maps back to the value it came from,
// within the curve's rounding: the reverse map undoes the curve before turning the pedal round.
TEST_F(HihatPedal, AReversedPedalThroughACurveMapsBackToItsValue)
{
    fFilter->setParam(kHihatReverse, 1.0f);
    for (int32_t p = 0; p < 5; ++p) {
        fFilter->setParam(kHihatTransform + 2 * p, 1.0f);
        fFilter->setParam(kHihatTransform + 2 * p + 1, 0.5f);
    }
    for (int v = 0; v <= 127; ++v) {
        batch({ev(0, 0xB0, 4, v)});
        // The row holds the value divided by 127. Rounding gets the exact integer back; a plain
        // cast could land one lower.
        const int out = static_cast<int>(std::lround(row("M_MAP_CCHihat_CurrValOut") * 127.0f));
        cMidiEvent back = ev(0, 0xBF, 4, out);
        ASSERT_TRUE(fFilter->reverseMapEvent(back));
        EXPECT_EQ(back.data1, 4);
        // The curve maps two inputs to about one output, hence the tolerance: 27 turns into 100,
        // the curve gives 49.6, so 50, and backwards 50 gives 101, which turns round to 26.
        EXPECT_NEAR(back.data2, v, 1) << "pedal " << v << " -> " << out;
        age();
    }
}

// Each record is a change from the value before it, and the amounts add up the changes still in
// the window. Time is added as pending and is taken into account when an amount is asked for, even
// if no new value has come.
TEST(HihatPedalTracker, WindowAgeingAndLimits)
{
    cHihatPedalTracker t;
    t.setSampleRate(44100);
    t.record(100);  // rises 100 from the base 0
    EXPECT_EQ(t.openingAmount(), 100);
    t.addPending(1000);
    t.record(40);
    EXPECT_EQ(t.closingAmount(), 60);
    t.record(40);  // the same value adds nothing
    EXPECT_EQ(t.getRecordCount(), 2);
    // The first record leaves after the window; the second one stays a while.
    t.addPending(5733 - 1000);
    EXPECT_EQ(t.openingAmount(), 0);
    EXPECT_EQ(t.closingAmount(), 60);
    t.addPending(5733);
    EXPECT_EQ(t.closingAmount(), 0);
    EXPECT_EQ(t.getRecordCount(), 0);
    // Negative pending time is dropped; huge times are bounded.
    t.record(70);
    t.addPending(-50);
    // The old records are gone, but the last value 40 is kept as the base, so 70 is a rise of 30
    // and not of 70.
    EXPECT_EQ(t.openingAmount(), 30);
    t.addPending(std::numeric_limits<int32_t>::max());
    // A second maximum would overflow a plain 32-bit sum, which is why it is added twice.
    t.addPending(std::numeric_limits<int32_t>::max());
    EXPECT_EQ(t.openingAmount(), 0);

    // A full ring drops further values.
    cHihatPedalTracker full;
    full.setSampleRate(10000000);
    // At this rate the limited window is as many samples as the ring has places, so one change per
    // sample can fill it. The values alternate because a repeated value would add no record.
    ASSERT_EQ(full.getWindow(), kMaxPedalRecords);
    for (int32_t i = 0; i < kMaxPedalRecords + 100; ++i) {
        full.addPending(1);
        full.record(i % 2 == 0 ? 10 : 20);
    }
    EXPECT_EQ(full.getRecordCount(), kMaxPedalRecords);
}

// A sweep for the rule that controllers leave in only two forms: one of the fixed controllers 4,
// 16, 17 and 18 on channel 16, or a pedal note 48 or 59 with its note-off.
TEST_F(HihatPedal, EveryControllerAndValueLeavesAsAControllerOrAPedalNote)
{
    fFilter->setParam(kChickSensitivity, 1.0f);
    fFilter->setParam(kSplashSensitivity, 1.0f);
    for (int c = 0; c < 128; ++c) {
        for (int half = 0; half < 2; ++half) {
            std::vector<cMidiEvent> in;
            // 37 is odd, so 64 steps give 64 different values modulo 128, and the second half,
            // shifted by 64, gives the other 64. Each controller thus sees every value once, in
            // jumps large enough to set off the pedal notes.
            for (int i = 0; i < 64; ++i)
                in.push_back(ev(i, 0xB0 | (c % 15), c, (half * 64 + i * 37) % 128));  // not channel 16
            for (const tEvent& e : batch(in)) {
                const int status = std::get<1>(e), d1 = std::get<2>(e), d2 = std::get<3>(e);
                SCOPED_TRACE(c);
                EXPECT_LT(d2, 128);
                if (status == 0xBF) {
                    EXPECT_TRUE(d1 == 4 || d1 == 16 || d1 == 17 || d1 == 18) << d1;
                    // By default only the two pedal controllers, 4 and 1, and the position
                    // controllers 16 to 18 may produce a controller; the others must be dropped.
                    EXPECT_TRUE(c == 4 || c == 1 || c == 16 || c == 17 || c == 18) << d1;
                } else {
                    EXPECT_TRUE(status == 0x9F || status == 0x8F) << status;
                    EXPECT_TRUE(d1 == 48 || d1 == 59) << d1;
                    // A pedal note with velocity 0 would be read as a note-off, so even the
                    // weakest one needs at least 1.
                    EXPECT_GE(d2, 1);
                }
            }
        }
    }
}
