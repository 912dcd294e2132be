// The formulas of the relation kinds: the curves and gain conversions as functions, then
// every kind through a compiled relation, so that a formula and the place of each operand in
// the text are checked together.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "RelationOps.h"
#include "RelationSpec.h"
#include "RelationTestSupport.h"

using namespace RelationOps;
using reltest::fixed;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(RelationCurves, BendCurveKeepsItsEndsAndPassesMidwayThroughK) {
    struct Case {
        float x, k, expected;
    };
    const Case cases[] = {
        {0.5f, 0.2f, 0.2f},  {0.5f, 0.9f, 0.9f},  {0.3f, 0.5f, 0.3f},     {0.77f, 0.5f, 0.77f},
        {0.25f, 0.75f, 0.5f}, {0.0f, 0.8f, 0.0f}, {1.0f, 0.8f, 1.0f},
        // The formula gives 0/0 at these ends; the ends stay put all the same.
        {0.0f, 1.0f, 0.0f},  {1.0f, 0.0f, 1.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(bendCurve(c.x, c.k), c.expected, 1e-6f) << "x=" << c.x << " k=" << c.k;
    // A zero denominator inside the range gives what float gives (k = 2 at x = 1/3).
    EXPECT_FALSE(std::isfinite(bendCurve(1.0f / 3.0f, 2.0f)));
}

TEST(RelationCurves, GainConversionsInvertTheTapersAndCutOffSmallGains) {
    struct Case {
        const char* what;
        float got, expected;
    };
    // +10 dB as a linear gain, 10^(10/20), about 3.162: the top of the slider taper.
    const float plus10 = std::pow(10.0f, 0.5f);
    const Case cases[] = {
        {"knob taper at 0.5 is 0 dB", Model::taperGain10(0.5f), 1.0f},
        {"slider taper at 1 is +10 dB", Model::taperGain9(1.0f), plus10},
        {"knob of 0 dB", gainToKnob(1.0f), 0.5f},
        {"slider of +10 dB", gainToSlider(plus10), 1.0f},
        {"knob below its cut-off", gainToKnob(4.5e-11f), 0.0f},
        {"knob of NaN", gainToKnob(kNaN), 0.0f},
        {"slider below its cut-off", gainToSlider(3.7e-7f), 0.0f},
        {"slider of NaN", gainToSlider(kNaN), 0.0f},
        {"decibels above +10 limited", dbToSlider(50.0f), 1.0f},
        {"decibels below -600 limited", dbToSlider(-5000.0f), dbToSlider(-600.0f)},
        {"decibels NaN as -600", dbToSlider(kNaN), dbToSlider(-600.0f)},
        {"knob of a huge gain limited to +10 dB", gainToKnob(1e9f), gainToKnob(plus10)},
    };
    // The tolerance is absolute for expected values up to 1 and relative above that. A NaN result
    // fails too, since no comparison with NaN holds.
    for (const Case& c : cases)
        EXPECT_NEAR(c.got, c.expected, 1e-5f * std::max(1.0f, std::fabs(c.expected))) << c.what;

    // Round trip from position to gain and back. v is a running float sum, so rounding decides
    // whether 1.0 itself is reached; for the slider the table above covers that end.
    for (float v = 0.1f; v <= 1.0f; v += 0.05f) {
        EXPECT_NEAR(gainToKnob(Model::taperGain10(v)), v, 1e-4f) << "knob " << v;
        EXPECT_NEAR(gainToSlider(Model::taperGain9(v)), v, 1e-4f) << "slider " << v;
    }
}

// ---------------------------------------------------------------------------
// Every kind through its compiled relation: the inputs are set, the relation is compiled
// with "I " (evaluated at once) and the outputs are read.

enum : int32_t { IN = 10, OUT = 11, A = 12, B = 13, C = 14, LEFT = 15, RIGHT = 16, MOD = 17, STYLE = 18 };

// The spec comes without the "I " prefix, which check() puts in front. Inputs and expected values
// are pairs of row and value, so a kind with two outputs, such as X, lists both.
struct KindCase {
    std::string spec;
    std::vector<std::pair<int32_t, float>> inputs;
    std::vector<std::pair<int32_t, float>> expected;
};

// Spec texts name rows in hex while row names such as "P10.meta" use decimal: row 10 is the digit
// A in a text.
std::string r(int32_t row) { return reltest::hex(row); }
std::string one(char kind) { return std::string(1, kind) + " " + r(IN) + " " + r(OUT) + " "; }
std::string two(char kind) { return std::string(1, kind) + " " + r(A) + " " + r(B) + " " + r(OUT) + " "; }
// The q cases fit two formulas. With a step above 1 the input is scaled first: trunc(0.4 * 4 +
// 0.5) = 2. With a step below 1 the input is rounded first and then scaled: trunc(0.6 + 0.5) *
// 0.25 = 0.25.
std::string q(double step) { return "q " + r(IN) + " " + r(OUT) + " " + fixed(step) + " "; }
// The gains are in decibels and 0 dB sits at input 0.5, with a curve for each half. For -60..6 dB
// and minCurve 0.8, input 0.25 is halfway up the lower half; bent by 1 - 0.8 it becomes 0.2, so
// -60 + 0.2 * 60 = -48 dB, or 10^-2.4.
std::string K(double minGain, double maxGain, double minCurve, double maxCurve) {
    return "K " + r(IN) + " " + r(OUT) + " " + fixed(minGain) + " " + fixed(maxGain) + " " + fixed(minCurve) + " " +
           fixed(maxCurve) + " ";
}
std::string M(double ca, double cb, double cc) {
    return "M " + r(A) + " " + r(B) + " " + r(C) + " " + r(OUT) + " " + fixed(ca) + " " + fixed(cb) + " " + fixed(cc) +
           " ";
}
// One input feeds two outputs: left is min(1, 2 - 2x) and right is min(1, 2x), so both are at full
// level in the middle.
std::string X() { return "X " + r(IN) + " " + r(LEFT) + " " + r(RIGHT) + " "; }
// The input range stands between the input row and the output row, unlike in K and F, where both
// rows come first. The input's place in that range is limited to 0..1, bent by the curve and then
// spread over toMin..toMax: 0.5 in 0..1 with curve 0.2 gives 0.2 * 2 = 0.4.
std::string f(double fromMin, double fromMax, double toMin, double toMax, double curve) {
    return "f " + r(IN) + " " + fixed(fromMin) + " " + fixed(fromMax) + " " + r(OUT) + " " + fixed(toMin) + " " +
           fixed(toMax) + " " + fixed(curve) + " ";
}
// Input 0.5 gives toMid, and each half has its own curve. For 1, 2, 4 with curves 0.2 and 0.8,
// input 0.25 gives 1 + 0.2 * 1 = 1.2 and input 0.75 gives 2 + 0.8 * 2 = 3.6.
std::string F(double toMin, double toMid, double toMax, double minCurve, double maxCurve) {
    return "F " + r(IN) + " " + r(OUT) + " " + fixed(toMin) + " " + fixed(toMid) + " " + fixed(toMax) + " " +
           fixed(minCurve) + " " + fixed(maxCurve) + " ";
}
// The style row comes last, after the output row.
std::string b() { return "b " + r(IN) + " " + r(MOD) + " " + r(OUT) + " " + r(STYLE) + " "; }

std::vector<KindCase> kindCases() {
    const float plus10 = std::pow(10.0f, 0.5f);
    // In the o cases, B at 1 passes A through and B at 0 gives 1 - A, so A = 0.75 becomes 0.25.
    std::vector<KindCase> t = {
        {one('c'), {{IN, 0.3f}}, {{OUT, 0.3f}}},
        {one('k'), {{IN, 0.5f}}, {{OUT, 1.0f}}},
        {one('l'), {{IN, 1.0f}}, {{OUT, 0.5f}}},
        {one('s'), {{IN, 1.0f}}, {{OUT, plus10}}},
        {one('t'), {{IN, plus10}}, {{OUT, 1.0f}}},
        {q(4), {{IN, 0.3f}}, {{OUT, 1.0f}}},
        {q(4), {{IN, 0.4f}}, {{OUT, 2.0f}}},
        {q(0.25), {{IN, 0.4f}}, {{OUT, 0.0f}}},
        {q(0.25), {{IN, 0.6f}}, {{OUT, 0.25f}}},
        {q(1), {{IN, -0.7f}}, {{OUT, 0.0f}}},  // toward zero: trunc(-0.2)
        {K(-60, 6, 0.5, 0.5), {{IN, 0.0f}}, {{OUT, 1e-3f}}},
        {K(-60, 6, 0.5, 0.5), {{IN, 0.5f}}, {{OUT, 1.0f}}},
        {K(-60, 6, 0.5, 0.5), {{IN, 1.0f}}, {{OUT, std::pow(10.0f, 0.3f)}}},
        {K(-60, 6, 0.5, 0.5), {{IN, 0.25f}}, {{OUT, std::pow(10.0f, -1.5f)}}},
        {K(-60, 6, 0.8, 0.5), {{IN, 0.25f}}, {{OUT, std::pow(10.0f, -2.4f)}}},  // lower half bent by 1 - minCurve
        {K(-60, 6, 0.5, 0.8), {{IN, 0.75f}}, {{OUT, std::pow(10.0f, 0.24f)}}},
        {two('a'), {{A, 0.25f}, {B, 0.5f}}, {{OUT, 0.75f}}},
        {two('m'), {{A, 0.5f}, {B, 0.5f}}, {{OUT, 0.25f}}},
        {two('n'), {{A, 0.9f}, {B, 0.0f}}, {{OUT, 0.5f}}},
        {two('n'), {{A, 1.0f}, {B, 0.5f}}, {{OUT, 0.75f}}},
        {two('o'), {{A, 1.0f}, {B, 1.0f}}, {{OUT, 1.0f}}},
        {two('o'), {{A, 0.0f}, {B, 1.0f}}, {{OUT, 0.0f}}},
        {two('o'), {{A, 0.75f}, {B, 0.0f}}, {{OUT, 0.25f}}},
        {two('p'), {{A, 0.7f}, {B, 0.0f}}, {{OUT, 1.0f}}},
        {two('p'), {{A, 0.5f}, {B, 1.0f}}, {{OUT, 0.5f}}},
        {M(0.5, 0.5, 0.5), {{A, 0.5f}, {B, 0.5f}, {C, 0.4f}}, {{OUT, 0.1f}}},
        {M(0.2, 0.5, 0.5), {{A, 0.5f}, {B, 0.5f}, {C, 0.4f}}, {{OUT, 0.04f}}},
        {M(0.5, 0.5, 0.8), {{A, 1.0f}, {B, 1.0f}, {C, 0.5f}}, {{OUT, 0.8f}}},
        {X(), {{IN, 0.0f}}, {{LEFT, 1.0f}, {RIGHT, 0.0f}}},
        {X(), {{IN, 0.25f}}, {{LEFT, 1.0f}, {RIGHT, 0.5f}}},
        {X(), {{IN, 0.5f}}, {{LEFT, 1.0f}, {RIGHT, 1.0f}}},
        {X(), {{IN, 0.75f}}, {{LEFT, 0.5f}, {RIGHT, 1.0f}}},
        {X(), {{IN, 1.0f}}, {{LEFT, 0.0f}, {RIGHT, 1.0f}}},
        {f(0, 1, 0, 2, 0.5), {{IN, 0.25f}}, {{OUT, 0.5f}}},
        {f(0, 1, 0, 2, 0.2), {{IN, 0.5f}}, {{OUT, 0.4f}}},
        {f(0.25, 0.75, 1, 3, 0.5), {{IN, 0.5f}}, {{OUT, 2.0f}}},
        {f(0.25, 0.75, 1, 3, 0.2), {{IN, -4.0f}}, {{OUT, 1.0f}}},  // below the range: toMin for any curve
        {f(0.25, 0.75, 1, 3, 1.0), {{IN, 0.0f}}, {{OUT, 1.0f}}},
        {f(0.25, 0.75, 1, 3, 0.0), {{IN, 9.0f}}, {{OUT, 3.0f}}},  // above: toMax for any curve
        {f(0.5, 0.5, 1, 3, 0.5), {{IN, 0.5f}}, {{OUT, 1.0f}}},  // empty range, 0/0: the bottom
        {f(0.5, 0.5, 1, 3, 0.5), {{IN, 0.7f}}, {{OUT, 3.0f}}},  // empty range, +inf: the top
        {F(1, 2, 4, 0.5, 0.5), {{IN, 0.0f}}, {{OUT, 1.0f}}},
        {F(1, 2, 4, 0.5, 0.5), {{IN, 0.5f}}, {{OUT, 2.0f}}},
        {F(1, 2, 4, 0.5, 0.5), {{IN, 1.0f}}, {{OUT, 4.0f}}},
        {F(1, 2, 4, 0.5, 0.5), {{IN, 0.25f}}, {{OUT, 1.5f}}},
        {F(1, 2, 4, 0.5, 0.5), {{IN, 0.75f}}, {{OUT, 3.0f}}},
        {F(1, 2, 4, 0.2, 0.8), {{IN, 0.25f}}, {{OUT, 1.2f}}},
        {F(1, 2, 4, 0.2, 0.8), {{IN, 0.75f}}, {{OUT, 3.6f}}},
    };
    // b: one case per style and the bounds between styles (v = 0.5, m = 0.4 unless noted).
    struct BCase {
        // The style comes first here but last in the spec text; the loop below assigns each value
        // to its row by name.
        float s, v, m, expected;
    };
    // With v = 0.5 and m = 0.4, styles 0.1 and 0.25 add half of m (0.7), 0.5 subtracts half of it
    // (0.3), 0.55 and 0.6 multiply (0.2), and 0.7 and 0.8 add all of it (0.9). Sums are limited:
    // 0.5 + 0.8 gives 1, and 0.5 - 2 gives -1.
    const BCase bs[] = {
        {0.1f, 0.5f, 0.4f, 0.7f},   {0.25f, 0.5f, 0.4f, 0.7f},  {0.3f, 0.5f, 0.5f, 0.25f},
        {0.5f, 0.5f, 0.4f, 0.3f},   {0.55f, 0.5f, 0.4f, 0.2f},  {0.6f, 0.5f, 0.4f, 0.2f},
        {0.7f, 0.5f, 0.4f, 0.9f},   {0.7f, 0.5f, 0.8f, 1.0f},   {0.8f, 0.5f, 0.4f, 0.9f},
        {0.8f, 0.5f, -2.0f, -1.0f}, {0.88f, 0.5f, 0.4f, 0.1f},  {0.88f, 0.5f, 1.0f, 0.05f},
        {0.88f, 0.5f, -1.0f, 0.5f}, {0.92f, 0.5f, 0.4f, 0.5f},  {0.95f, 0.5f, -0.5f, 0.25f},
        {0.96f, 0.5f, 0.4f, 0.1f},  {0.99f, 0.5f, 0.9f, 0.0f},  {0.1f, 0.9f, 0.4f, 1.0f},
    };
    for (const BCase& c : bs)
        t.push_back({b(), {{IN, c.v}, {MOD, c.m}, {STYLE, c.s}}, {{OUT, c.expected}}});
    return t;
}

class RelationKinds : public reltest::cHandlerTest {
protected:

    // Rows are first filled with -99, so an output that was never written, or an operand read from
    // the wrong row, shows up in the result. The inputs must be set before compiling, because "I "
    // evaluates during the compile. A failed ASSERT leaves only this function, so the caller's
    // loop goes on with the next case.
    void check(const KindCase& c) {
        for (int32_t row = 2; row < reltest::cRowStore::kRows; ++row)
            rows.set(row, -99.0f);
        for (const auto& [row, v] : c.inputs)
            rows.set(row, v);
        const std::string text = "I " + c.spec;
        ASSERT_EQ(handler.relationSpecUpdated(text.c_str(), handle), cRelationSpecHandler::eCompile::kCompiled) << text;
        // Each compile replaces the relations of the one before, so the count stays at one however
        // many cases have run on this handler.
        ASSERT_EQ(handler.getCount(), 1);
        for (const auto& [row, v] : c.expected)
            EXPECT_NEAR(rows.get(row), v, 2e-5f * std::max(1.0f, std::fabs(v)))
                << "spec '" << c.spec << "' row " << row << " in " << c.inputs.front().second;
    }
};

TEST_F(RelationKinds, EveryKindComputesItsFormulaFromItsOperands) {
    for (const KindCase& c : kindCases())
        check(c);
}

TEST_F(RelationKinds, ScaledKindsUseTheTaperCapturedWhenCompiled) {
    // The meta rows must exist before the compile that reads them. This one gives row 10 the range
    // 0 to 10 with 5 in the middle, so S maps 0.3 to 3.
    const int32_t inMeta = rows.textRow("P10.meta", Model::makeMetaString(0.0f, 0, 0.0f, 10.0f, 5.0f));
    // Three list entries with values 1, 2 and 4 lie at positions 0, 0.5 and 1, so U turns 2 into
    // 0.5 and 4 into 1.
    rows.textRow("P11.meta", "{ 0, 28, 0, 1\"A,1\nB,2\nC,4\" }");
    check({one('S'), {{IN, 0.3f}}, {{OUT, 3.0f}}});
    // U maps a value back to its position in OUT's value list.
    check({one('U'), {{IN, 2.0f}}, {{OUT, 0.5f}}});
    check({one('U'), {{IN, 4.0f}}, {{OUT, 1.0f}}});

    // A later change of the meta row is seen only after the next compile.
    ASSERT_EQ(handler.relationSpecUpdated(one('S').c_str(), handle), cRelationSpecHandler::eCompile::kCompiled);
    rows.store->setData(inMeta, Model::makeMetaString(0.0f, 0, 0.0f, 100.0f, 50.0f).c_str(), -1);
    // Compiled without "I ", the relation writes nothing until an input change is flushed. The
    // result 5 is 0.5 on the old range of 10; the new one would give 50.
    rows.set(IN, 0.5f);
    rows.store->flushObserver(handle);
    EXPECT_NEAR(rows.get(OUT), 5.0f, 1e-5f);
    ASSERT_EQ(handler.relationSpecUpdated(one('S').c_str(), handle), cRelationSpecHandler::eCompile::kCompiled);
    // A different input value is needed to queue a change after the recompile. The new range gives
    // 0.25 * 100 = 25, where the old one would give 2.5.
    rows.set(IN, 0.25f);
    rows.store->flushObserver(handle);
    EXPECT_NEAR(rows.get(OUT), 25.0f, 1e-4f);
}

TEST_F(RelationKinds, ReadsTheCurrentValueOfEveryInputWhicheverChanged) {
    // Without "I ", the output is computed only by the flushes below. Both writes are pending at
    // the first flush, which gives 1 + 2 = 3.
    ASSERT_EQ(handler.relationSpecUpdated(two('a').c_str(), handle), cRelationSpecHandler::eCompile::kCompiled);
    rows.set(A, 1.0f);
    rows.set(B, 2.0f);
    rows.store->flushObserver(handle);
    EXPECT_EQ(rows.get(OUT), 3.0f);
    rows.set(B, 5.0f);  // only B changes; A is read as it is now
    rows.store->flushObserver(handle);
    EXPECT_EQ(rows.get(OUT), 6.0f);
}

}  // namespace
