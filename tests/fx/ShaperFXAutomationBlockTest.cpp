// The shaper automation block: the "sfx_" controls written out to the shaper, crossover, gain
// and limiter rows as its tables say, bypass, unknown modes, bad row values, and audio that
// passes through untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "FxTestSupport.h"
#include "ShaperFXAutomationBlock.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

using tRows = std::map<std::string, float>;

// The same 21 rows that mapped() returns, so that allTargets() takes a full snapshot. The exact
// comparisons under bypass and unknown modes look only at these names, and a new target left out
// here would go unnoticed there.
const char* const kTargets[] = {
    "MaShaper_Attack",      "MaShaper_Sustain",    "MaShaper_AttackTime",  "MaShaper_SustainTime",
    "MaShaper_Natural",     "MaShaper_Nat_D1",     "Crossover_Enable",     "Crossover_Freq",
    "LoShaper_Attack",      "LoShaper_Sustain",    "LoShaper_AttackTime",  "LoShaper_SustainTime",
    "LoShaper_Nat_D1",      "HiShaper_Attack",     "HiShaper_Sustain",     "HiShaper_AttackTime",
    "HiShaper_SustainTime", "HiShaper_Nat_D1",     "LoShaperGain",         "OutGain",
    "Limiter_Enable",
};

// Every target of a mapped (not bypassed) setting, from the mode's table.
tRows mapped(float algo, float mode, float atk, float sus, float kick, float snare, float presence, float out,
             float limiter)
{
    // Algorithms other than 0 count as natural, and an amount of exactly 0.5 belongs to the high
    // side.
    const bool nat = algo != 0.0f, atkHi = atk >= 0.5f, susHi = sus >= 0.5f;
    // These values stand wherever a branch below does not set its own: the kick keeps this
    // crossover, loD1 and hiD1, while the snare keeps hiAtk, hiSus, st and at.
    double crossover = 0.37, loD1 = 0.36, hiAtk = 0.5, hiSus = 0.5, hiD1 = 0.5, st = 0.35, at = 0.4;
    double C = 0, D = 0, loSus = 0.5, loGain = 1;
    if (mode == 0.0f) {
        // k runs from 1 at kick 0 to -1 at kick 1, and exactly 0.5 takes the first branch. A kick
        // of 0.25 gives k = 0.5, so hiAtk 0.465, loGain 0.9 and st 0.25.
        const double k = (0.5 - kick) * 2;
        C = susHi ? (nat ? 0.63 : 0.48) : (nat ? 0.45 : 0.41);
        D = nat ? 0.65 : (atkHi ? 0.56 : 0.67);
        if (k >= 0) {
            hiAtk = 0.5 - 0.07 * k;
            loGain = 1 - 0.2 * k;
            loSus = 0.9;
            st = 0.5 * k;
            at = 0.82;
            hiSus = 0.54;
        } else {
            // k is negative here, so subtracting it raises attack and gain: a kick of 0.6 gives k
            // = -0.2, hiAtk 0.516, loGain 1.09 and loSus 0.3. The two halves do not meet at 0.5,
            // where loSus jumps away from 0.9.
            hiAtk = 0.5 - 0.08 * k;
            loGain = 1 - 0.45 * k;
            loSus = k + 0.5;
            st = 0.81;
            at = 0.7;
        }
    } else if (mode == 0.5f) {
        crossover = 0.68;
        loD1 = 0.34;
        D = nat ? (atkHi ? 0.65 : 0.71) : (atkHi ? 0.6 : 0.7);
        C = nat ? (susHi ? 0.6 : 0.52) : (susHi ? 0.59 : 0.48);
        // b runs from -1 to 1. Less body means less low sustain but more low gain: a snare of 0.7
        // gives b = 0.4, loSus 0.684 and loGain 0.94.
        const double b = (snare - 0.5) * 2;
        loSus = 0.46 * b + 0.5;
        loGain = b >= 0 ? 1 - 0.15 * b : 1 - 0.2 * b;
    } else {
        // Whatever is neither 0 nor 0.5 lands here, so callers must pass only the three known
        // modes. Unknown modes are checked against a snapshot instead.
        D = nat ? (atkHi ? 0.65 : 0.75) : (atkHi ? 0.55 : 0.8);
        C = nat ? (susHi ? 0.69 : 0.41) : (susHi ? 0.51 : 0.49);
        hiAtk = presence;
        crossover = 0.66;
        loD1 = 0.5;
        hiD1 = 0.29;
        st = 0.33;
        at = 0.68;
    }
    // The table is worked out in double and narrowed once, when the row values are built.
    auto f = [](double v) { return static_cast<float>(v); };
    // Both bands share the times at and st. MaShaper_Nat_D1 drops to 0.23 only for an algorithm of
    // exactly 1, so 0.7 is natural with 0.5. The output level spans 24 dB around 0.5: 0.75 is +6
    // dB, a gain of about 1.995. The limiter needs more than 0.5, not 0.5 itself.
    return {{"MaShaper_Natural", nat ? 1.0f : 0.0f},
            {"MaShaper_Nat_D1", algo == 1.0f ? 0.23f : 0.5f},
            {"MaShaper_Attack", atk},
            {"MaShaper_Sustain", sus},
            {"MaShaper_AttackTime", f(D)},
            {"MaShaper_SustainTime", f(C)},
            {"Crossover_Enable", 1.0f},
            {"Crossover_Freq", f(crossover)},
            {"LoShaper_Attack", 0.5f},
            {"LoShaper_Sustain", f(loSus)},
            {"LoShaper_AttackTime", f(at)},
            {"LoShaper_SustainTime", f(st)},
            {"LoShaper_Nat_D1", f(loD1)},
            {"HiShaper_Attack", f(hiAtk)},
            {"HiShaper_Sustain", f(hiSus)},
            {"HiShaper_AttackTime", f(at)},
            {"HiShaper_SustainTime", f(st)},
            {"HiShaper_Nat_D1", f(hiD1)},
            {"LoShaperGain", f(loGain)},
            {"OutGain", f(std::pow(10.0, (out - 0.5) * 24 * 0.05))},
            {"Limiter_Enable", limiter > 0.5f ? 1.0f : 0.0f}};
}

// Tests call build() for a prepared graph, change() to move controls, then compare the rows in the
// store with mapped(), with literal numbers or with an earlier allTargets() snapshot.
class ShaperFXAutomationTest : public fxtest::cFxGraphFixture {
protected:
    // Starts a new graph with tick and levels reset, and wires the block between a test source and
    // the output. Preparing comes last, once everything is connected; the first test relies on
    // that alone to create and fill the rows.
    void build(const std::string& conf = "")
    {
        freshGraph();
        fTick = 0;
        fLevels.clear();
        fSource = addTest<cSignalSource>("Src");
        add("A", "cShaperFXAutomation", conf, "A_");
        connect("Src.out", "A.in");
        connect("A.out", "outAudio");
        prepare(48000.0f);
    }
    // Sets the rows and lets the block hear of them (the engine flushes before each batch).
    void change(const tRows& rows)
    {
        // All rows are set before the single batch runs, so related controls such as mode and
        // attack arrive together.
        for (const auto& kv : rows)
            set(kv.first, kv.second);
        std::vector<float> out[2];
        runFrames(64, out);
    }
    // Checks only the rows listed in want. A missing row ends this helper before get() is called
    // on it, but the calling test carries on, since a gtest ASSERT returns from its own function
    // only.
    void expectRows(const tRows& want, float tolerance = 1e-6f)
    {
        for (const auto& kv : want) {
            ASSERT_GE(fStore->find(kv.first), 0) << kv.first;
            EXPECT_NEAR(get(kv.first), kv.second, tolerance) << kv.first;
        }
    }
    // Returns a map so that two snapshots can be compared exactly with EXPECT_EQ. A NaN in any
    // target makes that comparison fail, as NaN never equals itself.
    tRows allTargets()
    {
        tRows r;
        for (const char* t : kTargets)
            r[t] = get(t);
        return r;
    }
};

}  // namespace

// No batch runs between build() and the checks, so both the control rows and the mapped targets
// must already be there after prepare.
TEST_F(ShaperFXAutomationTest, PrepareMakesTheRowsAndAppliesTheDefaults)
{
    build();
    const tRows sources = {{"sfx_Algo", 0.5f},        {"sfx_Mode", 1.0f},          {"sfx_Attack", 0.5f},
                           {"sfx_Sustain", 0.5f},      {"sfx_KickTightness", 0.5f}, {"sfx_SnareBody", 0.5f},
                           {"sfx_BusPresence", 0.5f},  {"sfx_OutLevel", 0.5f},      {"sfx_Limiter", 0.0f},
                           {"sfx_Bypass", 0.0f}};
    expectRows(sources);
    // The defaults give the bus mode, natural algorithm.
    expectRows(mapped(0.5f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f));
    // Literal numbers back up the helper: with the natural algorithm an attack of 0.5 counts as
    // high, which picks 0.65 in the bus table.
    EXPECT_NEAR(get("MaShaper_AttackTime"), 0.65f, 1e-6f);
    EXPECT_NEAR(get("HiShaper_Nat_D1"), 0.29f, 1e-6f);
}

TEST_F(ShaperFXAutomationTest, EachModeWritesItsTable)
{
    struct sCase {
        const char* name;
        float algo, mode, atk, sus, kick, snare, presence, out, limiter;
    };
    // The cases cover both algorithms in each mode and both signs of k and b. Controls that a
    // mode's table does not read stay at 0.5.
    const sCase cases[] = {
        {"kick, tight, classic", 0.0f, 0.0f, 0.7f, 0.2f, 0.0f, 0.5f, 0.5f, 0.5f, 0.0f},
        {"kick, tight, natural", 0.5f, 0.0f, 0.3f, 0.8f, 0.25f, 0.5f, 0.5f, 0.5f, 0.0f},
        {"kick, loose, fast natural release", 1.0f, 0.0f, 0.5f, 0.5f, 1.0f, 0.5f, 0.5f, 1.0f, 1.0f},
        {"kick, a little loose, classic", 0.0f, 0.0f, 0.1f, 0.9f, 0.6f, 0.5f, 0.5f, 0.0f, 0.6f},
        {"snare, full body, classic", 0.0f, 0.5f, 0.6f, 0.6f, 0.5f, 1.0f, 0.5f, 0.25f, 0.0f},
        {"snare, no body, natural", 0.5f, 0.5f, 0.2f, 0.1f, 0.5f, 0.0f, 0.5f, 0.75f, 0.0f},
        {"snare, attack high only, natural", 1.0f, 0.5f, 0.9f, 0.3f, 0.5f, 0.7f, 0.5f, 0.5f, 0.0f},
        {"bus, classic, low amounts", 0.0f, 1.0f, 0.2f, 0.2f, 0.5f, 0.5f, 0.9f, 0.5f, 0.0f},
        {"bus, classic, high amounts", 0.0f, 1.0f, 0.8f, 0.8f, 0.5f, 0.5f, 0.1f, 0.5f, 1.0f},
        {"bus, natural, low amounts", 0.7f, 1.0f, 0.4f, 0.4f, 0.5f, 0.5f, 0.0f, 0.5f, 0.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a graph of its own, so no row written by the previous mode can hide a
        // missing write.
        build();
        change({{"sfx_Algo", c.algo},
                {"sfx_Mode", c.mode},
                {"sfx_Attack", c.atk},
                {"sfx_Sustain", c.sus},
                {"sfx_KickTightness", c.kick},
                {"sfx_SnareBody", c.snare},
                {"sfx_BusPresence", c.presence},
                {"sfx_OutLevel", c.out},
                {"sfx_Limiter", c.limiter}});
        expectRows(mapped(c.algo, c.mode, c.atk, c.sus, c.kick, c.snare, c.presence, c.out, c.limiter), 1e-5f);
    }
}

// Unlike the table test, this one compares with numbers worked out by hand, so an error shared by
// the block and mapped() would show. The changes build on one another in a single graph.
TEST_F(ShaperFXAutomationTest, WorkedValuesOfTheKickAndTheOutputLevel)
{
    build();
    change({{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.0f}});
    // Kick 0 gives k = 1: 0.5 - 0.07 = 0.43 and 1 - 0.2 = 0.8.
    expectRows({{"HiShaper_Attack", 0.43f}, {"LoShaperGain", 0.8f}, {"LoShaper_Sustain", 0.9f}});
    change({{"sfx_OutLevel", 1.0f}});
    // A level of 1 is +12 dB, 10 to the power 0.6; a level of 0 is the inverse of that gain.
    EXPECT_NEAR(get("OutGain"), 3.981f, 1e-3f);
    change({{"sfx_OutLevel", 0.0f}});
    EXPECT_NEAR(get("OutGain"), 0.2512f, 1e-4f);
    // A snare body of 0 lowers the low band's sustain to 0.04.
    change({{"sfx_Mode", 0.5f}, {"sfx_SnareBody", 0.0f}});
    // b is -1 here: 0.5 - 0.46 = 0.04 for the sustain and 1 + 0.2 = 1.2 for the gain.
    expectRows({{"LoShaper_Sustain", 0.04f}, {"LoShaperGain", 1.2f}});
}

TEST_F(ShaperFXAutomationTest, BypassWritesNeutralValuesAndHoldsThemUntilReleased)
{
    build();
    change({{"sfx_Mode", 0.0f}, {"sfx_Attack", 0.9f}, {"sfx_OutLevel", 0.8f}, {"sfx_Limiter", 1.0f}});
    // Taken with the kick mapping in force, to tell the rows that bypass overwrites from those it
    // leaves alone.
    const tRows before = allTargets();
    change({{"sfx_Bypass", 1.0f}});
    // Neutral means 0.5 for the amounts, 1 for the gains and 0 for the crossover and limiter
    // switches.
    expectRows({{"MaShaper_Attack", 0.5f},
                {"MaShaper_Sustain", 0.5f},
                {"LoShaper_Attack", 0.5f},
                {"LoShaper_Sustain", 0.5f},
                {"HiShaper_Attack", 0.5f},
                {"HiShaper_Sustain", 0.5f},
                {"Crossover_Enable", 0.0f},
                {"LoShaperGain", 1.0f},
                {"OutGain", 1.0f},
                {"Limiter_Enable", 0.0f}});
    // The rest stays as mapped before.
    for (const char* t : {"MaShaper_AttackTime", "MaShaper_Natural", "Crossover_Freq", "HiShaper_SustainTime"})
        EXPECT_EQ(get(t), before.at(t)) << t;
    // Controls moved during bypass must not reach any target, not even the ones bypass did not
    // overwrite itself.
    const tRows bypassed = allTargets();
    change({{"sfx_Attack", 0.1f}, {"sfx_Mode", 1.0f}, {"sfx_OutLevel", 0.0f}});
    EXPECT_EQ(allTargets(), bypassed);
    // A prepare while bypassed writes the neutral values again.
    set("OutGain", 7.0f);
    // The 7 put into OutGain by hand can only become 1 again if prepare itself writes it, since no
    // batch runs before the check.
    prepare(48000.0f);
    EXPECT_EQ(get("OutGain"), 1.0f);
    // Released: the mapping of the current controls.
    change({{"sfx_Bypass", 0.0f}});
    // Attack 0.1, bus mode and output level 0 were set during bypass and take effect now. The
    // limiter is still on from the first change, and the other controls have their defaults.
    expectRows(mapped(0.5f, 1.0f, 0.1f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 1.0f), 1e-5f);
}

TEST_F(ShaperFXAutomationTest, UnknownModesAndBadValuesLeaveTheRowsSafe)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    build();
    change({{"sfx_Mode", 0.0f}, {"sfx_KickTightness", 0.2f}});
    // The reference for the loop: no unknown mode may alter any target from this kick setting.
    const tRows kick = allTargets();
    for (float mode : {0.3f, 2.0f, -1.0f, nan, inf}) {
        SCOPED_TRACE(mode);
        // The attack moves together with the mode because MaShaper_Attack follows it directly in
        // known modes, so any write under an unknown mode would show.
        change({{"sfx_Mode", mode}, {"sfx_Attack", 0.9f}});
        EXPECT_EQ(allTargets(), kick);
        // Puts the attack back, so that the next mode again comes with a real change to 0.9.
        change({{"sfx_Attack", kick.at("MaShaper_Attack")}});
    }
    struct sCase {
        const char* name;
        tRows rows;
        tRows want;
    };
    // NaN gives the result of the control's default, while infinite and out-of-range values go to
    // the nearer end: a NaN output level acts as 0.5 and an infinite one as 1. The cases run in
    // order on one graph, so the kick case sets the output level back to 0.5 after the infinite
    // one.
    const sCase cases[] = {
        {"amounts not numbers",
         {{"sfx_Mode", 1.0f}, {"sfx_Attack", nan}, {"sfx_Sustain", -inf}, {"sfx_BusPresence", nan}},
         {{"MaShaper_Attack", 0.5f}, {"MaShaper_Sustain", 0.0f}, {"HiShaper_Attack", 0.5f}}},
        {"amounts beyond their ranges",
         {{"sfx_Mode", 1.0f}, {"sfx_Attack", 7.0f}, {"sfx_Sustain", -2.0f}, {"sfx_BusPresence", 3.0f}},
         {{"MaShaper_Attack", 1.0f}, {"MaShaper_Sustain", 0.0f}, {"HiShaper_Attack", 1.0f}}},
        {"output level not a number", {{"sfx_OutLevel", nan}}, {{"OutGain", 1.0f}}},
        {"output level infinite", {{"sfx_OutLevel", inf}}, {{"OutGain", 3.9810717f}}},
        {"kick tightness beyond its range",
         {{"sfx_Mode", 0.0f}, {"sfx_KickTightness", -5.0f}, {"sfx_OutLevel", 0.5f}},
         {{"HiShaper_Attack", 0.43f}, {"LoShaperGain", 0.8f}}},
        {"snare body not a number", {{"sfx_Mode", 0.5f}, {"sfx_SnareBody", nan}}, {{"LoShaper_Sustain", 0.5f}}},
        {"algorithm and limiter not numbers",
         {{"sfx_Mode", 1.0f}, {"sfx_Algo", nan}, {"sfx_Limiter", nan}},
         {{"MaShaper_Natural", 1.0f}, {"MaShaper_Nat_D1", 0.5f}, {"Limiter_Enable", 0.0f}}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        change(c.rows);
        expectRows(c.want, 1e-5f);
        // Looks at every target, as a NaN could also leak into a row that the case does not list.
        for (const auto& kv : allTargets())
            EXPECT_TRUE(std::isfinite(kv.second)) << kv.first;
    }
}

TEST_F(ShaperFXAutomationTest, AudioPassesThroughUntouched)
{
    for (const char* conf : {"", "mono"}) {
        SCOPED_TRACE(conf);
        build(conf);
        // The offset of 0.3 tells the channels apart, and the ramp's period of 997 does not fit
        // the 64-frame batch, so swapped channels or a shift by a batch would show.
        fSource->fGen = [](int64_t n, int c) { return 0.001f * static_cast<float>(n % 997) - 0.3f * c; };
        change({{"sfx_Attack", 0.9f}});
        std::vector<float> out[2];
        runFrames(64 * 4, out);
        const int channels = std::string(conf) == "mono" ? 1 : 2;
        // The batch run by change() used up frames 0 to 63, so out[ch][0] belongs to source frame
        // 64. In mono only the first channel is compared.
        for (int ch = 0; ch < channels; ++ch)
            for (int n = 0; n < 64 * 4; ++n)
                ASSERT_EQ(out[ch][n], fSource->fGen(64 + n, ch)) << ch << " " << n;
    }
}
