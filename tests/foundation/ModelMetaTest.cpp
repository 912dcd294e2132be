/*
 * Checks the meta text that describes a parameter: its numbers, its quoted part with format and
 * value list, the tapers chosen by it, and the text shown for a value. Parsing updates a cMetaData
 * record in place and picks its taper function. Tests that fill the taper fields by hand must call
 * selectTaper before toValue for the same effect. Most tests run tables of cases with expected
 * results, and the last one feeds in damaged texts and checks limits instead of exact results.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "LogUtils.h"
#include "Model.h"

namespace {

using Model::cMetaData;

// Always starts from a new record. Tests of how a second text changes an existing record call
// cMetaData::parse themselves.
cMetaData parsedMeta(const std::string& text, bool parseStrings = true) {
    cMetaData m;
    cMetaData::parse(text.c_str(), m, parseStrings);
    return m;
}

TEST(ModelMetaNumbers, Parsing) {
    struct Case {
        const char* text;
        int32_t count;
        // Offset of the first character not consumed. In "{ 1, 2, 3 }" the 3 stands at offset 8,
        // so reading ends at 9. A number with an empty exponent such as "7e" still counts as 7,
        // and a lone "-" reads as 0.
        int32_t end;
        std::vector<float> numbers;
    } cases[] = {
        {"{ 1, 2, 3 }", 3, 9, {1, 2, 3}},
        {"{ 0.5, 1, 20, 20000 }", 4, 19, {0.5f, 1, 20, 20000}},
        {"{ -1.5e2, 3E-2, 7e, 4e+1 }", 4, 24, {-150, 0.03f, 7, 40}},
        {"{ 1,2 }", 1, 3, {1}},  // the separator is ", " exactly
        {"{ +1 }", 0, 2, {}},    // no leading '+'
        {"{ .5 }", 0, 2, {}},    // nor '.'
        {"{1, 2}", 0, 0, {}},    // no "{ "
        {"", 0, 0, {}},
        {"{ ", 0, 2, {}},
        {"{ 1, 2, 3, 4, 5, 6, 7, 8, 9 }", 7, 23, {1, 2, 3, 4, 5, 6, 7}},  // stops at the maximum
        {"{ -, 5\"x\"", 2, 6, {0, 5}},
        {"{ 12345678901234567890 }", 1, 22, {12345678901234567890.0f}},
        {"{ 1e999999999999, 1e-999999999999, 0.00000000000000000001e20 }", 3, 60, {INFINITY, 0, 1}},
    };
    for (const Case& c : cases) {
        float numbers[7] = {};
        // Preset to a value no case expects, so a parser that fails to report the end is noticed.
        int32_t end = -1;
        EXPECT_EQ(Model::parseMetaNumbers(c.text, numbers, 7, &end), c.count) << c.text;
        EXPECT_EQ(end, c.end) << c.text;
        for (size_t i = 0; i < c.numbers.size(); ++i) {
            // Infinity is checked apart because the difference of two infinities is NaN, which no
            // tolerance accepts.
            if (std::isinf(c.numbers[i]))
                EXPECT_TRUE(std::isinf(numbers[i])) << c.text;
            else
                EXPECT_NEAR(numbers[i], c.numbers[i], std::fabs(c.numbers[i]) * 1e-5f + 1e-6f) << c.text << " #" << i;
        }
    }
    float one[1];
    int32_t end;
    EXPECT_EQ(Model::parseMetaNumbers("{ 4, 5", one, 1, &end), 1);
    // With room for one number the separator behind it is still consumed: the 4 ends at offset 3
    // and ", " takes it to 5.
    EXPECT_EQ(end, 5);
    // The cast selects the overload for C strings; a null text counts as one without numbers.
    EXPECT_EQ(Model::parseMetaNumbers(static_cast<const char*>(nullptr), one, 1, &end), 0);
}

TEST(ModelMeta, ParseNumbersIntoTheRecord) {
    cMetaData m = parsedMeta("{ 0.5, 1, 20, 20000 }");
    EXPECT_FLOAT_EQ(m.defaultValue, 0.5f);
    EXPECT_EQ(m.taper.kind, 1);
    EXPECT_EQ(m.taper.min, 20.0f);
    EXPECT_EQ(m.taper.max, 20000.0f);
    // The text stops after the maximum, so the middle, low and high values keep their defaults.
    EXPECT_EQ(m.taper.mid, 0.5f);
    EXPECT_EQ(m.taper.lo, 0.25f);
    EXPECT_EQ(m.taper.hi, 0.75f);
    EXPECT_NEAR(m.toValue(0.5f), 632.456f, 0.01f);
    EXPECT_FALSE(m.hasFromValue());

    // Not a whole kind from 0 to 28: kind 24 and the range stays.
    for (const char* text : {"{ 0.5, 2.5, 0, 1 }", "{ 0.5, 29 }", "{ 0.5, -1 }", "{ 0.5 }"}) {
        // The record first gets kind 0 and the range 3 to 7. A bad kind then falls back to 24,
        // which returns x unchanged, and the range in that text is ignored as well: "{ 0.5, 2.5,
        // 0, 1 }" leaves the minimum at 3.
        cMetaData k = parsedMeta("{ 0, 0, 3, 7 }");
        cMetaData::parse(text, k, true);
        EXPECT_EQ(k.taper.kind, 24) << text;
        EXPECT_EQ(k.taper.min, 3.0f) << text;
        EXPECT_EQ(k.toValue(0.3f), 0.3f);
    }

    cMetaData none = parsedMeta("\"@def,Text\" no numbers");
    EXPECT_EQ(none.defaultValue, 0.0f);
    EXPECT_EQ(none.taper.kind, 24);
    ASSERT_TRUE(none.defaultText);  // a quoted part at the very first character is read
    EXPECT_EQ(*none.defaultText, "Text");
}

TEST(ModelMeta, QuotedPart) {
    cMetaData m = parsedMeta("{ 1, 28, 0, 1\"@def,Medium\n@format,%0.1f Hz\nLow,0\nMid,5\nHigh,10\" }");
    // Rows that start with @def or @format fill the two texts; the remaining rows become list
    // entries with a label and a value.
    ASSERT_TRUE(m.defaultText && m.format && m.taper.valueList);
    EXPECT_EQ(*m.defaultText, "Medium");
    EXPECT_EQ(*m.format, "%0.1f Hz");
    ASSERT_EQ(m.taper.valueList->size(), 3u);
    EXPECT_EQ((*m.taper.valueList)[2].label, "High");
    EXPECT_EQ((*m.taper.valueList)[2].value, 10.0f);

    // Backslash escapes and a CSV-quoted cell; rows without a value read 0.
    cMetaData e = parsedMeta(R"({ 0, 28"@format,\"%f, \"\"q\"\"\"
A
B" })");
    ASSERT_TRUE(e.format);
    // Decoded in two steps: the backslashes go first, which leaves a quoted CSV cell, and its
    // doubled quotes then become single ones. The comma inside the quotes doesn't split the cell.
    EXPECT_EQ(*e.format, "%f, \"q\"");
    ASSERT_EQ(e.taper.valueList->size(), 2u);
    EXPECT_EQ((*e.taper.valueList)[1].label, "B");
    EXPECT_EQ((*e.taper.valueList)[1].value, 0.0f);

    // Without the parse-strings flag the quoted part is ignored.
    cMetaData plain = parsedMeta("{ 1, 28\"A,1\nB,2\"", false);
    EXPECT_FALSE(plain.taper.valueList);

    // The record is updated, not rebuilt: what a new text lacks stays.
    cMetaData::parse("{ 2, 0, 0, 100 }", m, true);
    EXPECT_EQ(m.defaultValue, 2.0f);
    EXPECT_EQ(m.taper.kind, 0);
    ASSERT_TRUE(m.format);
    EXPECT_EQ(*m.format, "%0.1f Hz");
    EXPECT_EQ(m.taper.valueList->size(), 3u);
}

TEST(ModelMeta, ValueListTaper) {
    cMetaData m = parsedMeta("{ 0, 28, 0, 1\"A,0\nB,5\nC,10\"");
    // The position picks the nearest entry: with three entries x is scaled by 2, so 0.74 gives
    // 1.48 and entry 1, while 0.76 gives 1.52 and entry 2. Positions outside 0..1 stop at the
    // first or last entry, and NaN gives the first.
    EXPECT_EQ(m.toValue(0.5f), 5.0f);
    EXPECT_EQ(m.toValue(0.74f), 5.0f);
    EXPECT_EQ(m.toValue(0.76f), 10.0f);
    EXPECT_EQ(m.toValue(-3.0f), 0.0f);
    EXPECT_EQ(m.toValue(7.0f), 10.0f);
    EXPECT_EQ(m.toValue(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    ASSERT_TRUE(m.hasFromValue());
    EXPECT_EQ(m.fromValue(10.0f), 1.0f);
    // The inverse returns the entry's position, here 1 of 2, and tolerates a small difference from
    // the listed value.
    EXPECT_EQ(m.fromValue(5.00005f), 0.5f);

    std::vector<std::string> lines;
    // The callback appends to a local vector, and no fixture resets the log here, so the test has
    // to remove the callback itself before the vector goes out of scope.
    setTraceCallback([](const char* line, intptr_t user) { reinterpret_cast<std::vector<std::string>*>(user)->push_back(line); },
                     reinterpret_cast<intptr_t>(&lines));
    setTraceEnabled(true);
    // A value that isn't in the list gives position 0 and leaves a line in the trace.
    EXPECT_EQ(m.fromValue(7.0f), 0.0f);
    setTraceEnabled(false);
    setTraceCallback(nullptr, 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("MSOR not found!"), std::string::npos);

    cMetaData single = parsedMeta("{ 0, 28\"Only,3\"");
    EXPECT_EQ(single.toValue(0.7f), 0.7f);  // fewer than 2 entries: x unchanged
    EXPECT_EQ(single.fromValue(3.0f), 0.0f);
    cMetaData labels = parsedMeta("{ 0, 28\"X\nY\"");  // one column: every value 0
    ASSERT_EQ(labels.taper.valueList->size(), 2u);
    EXPECT_EQ(labels.toValue(1.0f), 0.0f);
    cMetaData empty = parsedMeta("{ 0, 28 }");
    EXPECT_EQ(empty.toValue(0.7f), 0.7f);
}

TEST(ModelMeta, AllTaperKinds) {
    struct Case {
        int kind;
        // The role of mid depends on the kind: kind 5 takes it as the shape of the curve, with 0.5
        // being linear, while kind 11 takes it as the value to reach at x = 0.5, such as 1000
        // between 20 and 20000.
        float min, max, mid;
        float x;
        // Kind 3 fits a line between signed square roots: -4 and 9 give -2 and 3, halfway lies
        // 0.5, and its square is 0.25. Kind 4 does the same with cube roots: -8 and 27 also give
        // -2 and 3, and 0.5 cubed is 0.125.
        double expected;
    } cases[] = {
        {0, 2, 4, 0.5f, 0.25f, 2.5},
        {1, 20, 20000, 0.5f, 0.5f, 632.455532},
        {1, 20, 20000, 0.5f, 1.0f, 20000},
        {2, 1, 100, 0.5f, 0.5f, 5},       // w = x
        {2, 1, 100, 0.5f, 0.0f, 0},
        {2, 100, 1, 0.5f, 0.5f, 5},       // w = 1 - x
        {2, 1, 100, 0.5f, 1.5f, 100},     // limited to the larger end
        {2, -1, -100, 0.5f, 0.5f, -5},    // max < 0
        {2, -1, -100, 0.5f, 1.5f, -100},
        {3, -4, 9, 0.5f, 0.5f, 0.25},
        {3, -4, 9, 0.5f, 0.0f, -4},
        {3, -4, 9, 0.5f, 1.0f, 9},
        {4, -8, 27, 0.5f, 0.5f, 0.125},
        {4, -8, 27, 0.5f, 1.0f, 27},
        {4, 0, 8, 0.5f, 0.5f, 1},
        {5, 0, 10, 0.5f, 0.3f, 3},        // shape 0.5 is linear
        {5, 0, 10, 0.25f, 0.5f, 2.5},
        {6, 20, 20000, 0.5f, 0.0f, 20 * std::pow(1000.0, -0.184)},
        {6, 20, 20000, 0.5f, 1.0f, 20 * std::pow(1000.0, 1.092)},
        {6, 20, 20000, 0.5f, 0.5f, 632.455532},
        {7, 0, 1, 0.5f, 0.0f, 0},
        {7, 0, 1, 0.5f, 0.5f, 0.0875 / 0.575},
        {7, 3, 5, 0.5f, 1.0f, 5},
        {8, 0, 1, 0.5f, 1.0f, 1},
        {8, 0, 1, 0.5f, 0.5f, std::pow(10.0, -0.675)},
        {8, 0, 1, 0.5f, 0.019f, 0},
        {9, 0, 1, 0.5f, 1.0f, std::pow(10.0, 0.5)},
        {9, 0, 1, 0.5f, 0.0099f, 0},
        {9, 0, 1, 0.5f, 10.0f, std::pow(10.0, 0.05 * (160 - 29 - 0.25))},  // x limited to 4
        {10, 0, 1, 0.5f, 0.5f, 1},
        {10, 0, 1, 0.5f, 1.0f, std::pow(10.0, 0.5)},
        {10, 0, 1, 0.5f, 0.004f, 0},
        {11, 20, 20000, 1000, 0.5f, 1000},
        {11, 20, 20000, 1000, 0.0f, 20},
        {11, 20, 20000, 1000, 1.0f, 20000},
        {11, 10, 0, 8, 0.5f, 8},          // a descending range
        {24, 5, 9, 0.5f, 0.3f, 0.3},
        {26, 5, 9, 0.5f, 0.3f, 0.3},
        {25, 5, 9, 0.5f, 0.75f, 0.5},     // min and max become -1 and 1
        {27, 5, 9, 0.5f, 0.0f, -1},
    };
    for (const Case& c : cases) {
        cMetaData m;
        m.taper.kind = c.kind;
        m.taper.min = c.min;
        m.taper.max = c.max;
        m.taper.mid = c.mid;
        // Setting the fields doesn't choose a function; this call does, and it may also correct
        // the kind or the range.
        m.selectTaper();
        const double got = m.toValue(c.x);
        // The tolerance grows with the expected value, since results run from 0 to 20000 and
        // beyond; the constant part covers the zeros.
        EXPECT_NEAR(got, c.expected, std::fabs(c.expected) * 2e-5 + 1e-6) << "kind " << c.kind << " x " << c.x;
        EXPECT_FALSE(m.hasFromValue());
    }

    // Kinds 12 to 23 are kinds 0 to 11 over lo + (hi - lo) x.
    for (int k = 0; k < 12; ++k) {
        cMetaData base, shifted;
        for (cMetaData* m : {&base, &shifted}) {
            m->taper.min = 2;
            m->taper.max = 50;
            // Lies between the ends because kind 11 needs a middle value inside its range.
            m->taper.mid = 10;
            m->taper.lo = 0.2f;
            m->taper.hi = 0.6f;
        }
        base.taper.kind = k;
        shifted.taper.kind = k + 12;
        base.selectTaper();
        shifted.selectTaper();
        for (float x : {0.0f, 0.3f, 0.5f, 1.0f}) {
            // With 0.2 and 0.6 the position 0.5 becomes 0.4, so kind 13 at 0.5 must equal kind 1
            // at 0.4.
            const float xs = base.taper.lo + (base.taper.hi - base.taper.lo) * x;
            EXPECT_FLOAT_EQ(shifted.toValue(x), base.toValue(xs)) << "kind " << k + 12 << " x " << x;
        }
    }

    cMetaData k25;
    k25.taper.kind = 25;
    // Kind 25 works on a fixed range, so choosing it overwrites min and max in the record.
    k25.selectTaper();
    EXPECT_EQ(k25.taper.min, -1.0f);
    EXPECT_EQ(k25.taper.max, 1.0f);
    cMetaData bad;
    bad.taper.kind = 99;
    // A kind outside the known range is replaced by 24, so the record never keeps a number without
    // a taper behind it.
    bad.selectTaper();
    EXPECT_EQ(bad.taper.kind, 24);

    // Degenerate ranges give a number or a NaN, never a crash.
    for (int k = 0; k <= 28; ++k) {
        cMetaData m;
        m.taper.kind = k;
        m.taper.min = 0;
        m.taper.max = 0;
        m.taper.mid = 0;
        m.selectTaper();
        for (float x : {0.0f, 0.5f, 1.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()})
            (void)m.toValue(x);
    }
}

TEST(ModelMeta, GainTapers) {
    // NaN has to end as silence, because the results are used as gains.
    EXPECT_EQ(Model::taperGain8(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(Model::taperGain9(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(Model::taperGain10(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_NEAR(Model::taperGain8(1.0f), 1.0f, 1e-6f);
    // The gain is turned into decibels: at position 1 it is the square root of 10, which is 10 dB.
    EXPECT_NEAR(20 * std::log10(Model::taperGain9(1.0f)), 10.0f, 1e-4f);
    EXPECT_NEAR(20 * std::log10(Model::taperGain10(0.5f)), 0.0f, 1e-4f);
    // Positions above 4 are held at 4, which keeps the gain finite and bounded.
    EXPECT_EQ(Model::taperGain10(100.0f), Model::taperGain10(4.0f));
}

TEST(ModelMeta, DisplayText) {
    // Without a usable format the value is shown with two decimals and " dB". Kinds 9 and 10 turn
    // their gain into decibels first, and a gain of zero reads "-oo dB". A format counts as usable
    // if it takes at most one floating point value, so "Off" passes, while "%s", "%d" and "%f %f"
    // don't.
    struct Case {
        const char* meta;
        float x;
        const char* text;
    } cases[] = {
        {"{ 0, 9 }", 0.004f, "-oo dB"},
        {"{ 0, 9 }", 1.0f, "10.00 dB"},
        {"{ 0, 10 }", 0.5f, "0.00 dB"},
        {"{ 0, 10\"@format,%0.1f\"", 0.5f, "0.0"},  // dB value in the meta format
        {"{ 0, 10\"@format,%0.1f\"", 0.001f, "0.0"},
        {"{ 0, 0, 0, 10 }", 0.25f, "2.50 dB"},
        {"{ 0, 1, 20, 20000\"@format,%0.0f Hz\"", 0.5f, "632 Hz"},
        {"{ 0, 0, 0, 100\"@format,%.1f%%\"", 0.5f, "50.0%"},
        {"{ 0, 0, 0, 100\"@format,Off\"", 0.5f, "Off"},
        {"{ 0, 28\"Off,0\nOn 50%,1\"", 1.0f, "On 50%"},  // labels are shown as they stand
        {"{ 0, 28\"%s,0\n%n,1\"", 1.0f, "%n"},
        // Formats that would read arguments that are not there fall back.
        {"{ 0, 0, 0, 1\"@format,%s\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%n\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%d\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%f %f\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%*f\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%Lf\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%999999f\"", 0.5f, "0.50 dB"},
        {"{ 0, 0, 0, 1\"@format,%\"", 0.5f, "0.50 dB"},
        {"{ 0, 9\"@format,%s\"", 0.001f, "-oo dB"},
        {"{ 0, 0, 0, 1\"@format,%08.3lf|%%\"", 0.5f, "0000.500|%"},
    };
    for (const Case& c : cases) {
        cMetaData m = parsedMeta(c.meta);
        std::string out;
        cMetaData::formatValue(m, out, c.x);
        EXPECT_EQ(out, c.text) << c.meta;
    }
}

TEST(ModelMeta, DisplayTextIgnoresTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // Copied at once, because the buffer behind the returned pointer may be overwritten by the
    // next setlocale call.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8") && !std::setlocale(LC_NUMERIC, "fr_FR.UTF-8"))
        GTEST_SKIP() << "no locale with a decimal comma installed";
    // Parsing, display and writing all run while the decimal sign is a comma. A conversion that
    // followed the locale would stop at the point in "1.5" or write "0,50".
    cMetaData m = parsedMeta("{ 0.5, 0, 0, 1\"A,0.5\nB,1.5\"");
    const std::string text = parsedMeta("{ 0.5, 0, 0, 1\"@format,%0.2f\"").formatValue(0.5f);
    const std::string meta = Model::makeMetaString(0.5f, 0, 0, 1, 0.5f);
    // Restored before the checks, so that a failing one doesn't leave the comma locale to later
    // tests.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(text, "0.50");
    EXPECT_EQ((*m.taper.valueList)[1].value, 1.5f);
    EXPECT_EQ(meta.substr(0, 10), "{ 0.500000");
}

TEST(ModelMeta, MakeMetaString) {
    EXPECT_EQ(Model::makeMetaString(0, 24, 0, 1, 0.5f), "{ 0.000000, 24, 0.000000, 1.000000, 0.500000, \"@format,%f\" }");
    // The middle is the second argument but comes after the maximum in the text, and the kind is
    // set to 11.
    EXPECT_EQ(Model::makeMidMetaString(20, 1000, 20000, 0.5f, "%0.0f Hz"),
              "{ 0.500000, 11, 20.000000, 20000.000000, 1000.000000, \"@format,%0.0f Hz\" }");
    // Every format comes back from the text it was written into.
    for (const char* format : {"%f", "%0.1f Hz", "%.2f, left", "say \"%f\"", "back\\slash %f", "a\nb"}) {
        cMetaData m = parsedMeta(Model::makeMetaString(0.25f, 11, -3, 3, 1, format));
        ASSERT_TRUE(m.format) << format;
        EXPECT_EQ(*m.format, format);
        EXPECT_EQ(m.taper.kind, 11);
        EXPECT_EQ(m.taper.min, -3.0f);
        EXPECT_EQ(m.taper.mid, 1.0f);
        EXPECT_FLOAT_EQ(m.defaultValue, 0.25f);
        // If the line break in "a\nb" weren't protected by quoting, the "b" would come back as a
        // list entry.
        EXPECT_FALSE(m.taper.valueList);
    }
    // Written with %f style digits, values near the float limit need 39 places before the point;
    // the text must still be long enough to hold them and parse.
    const std::string huge = Model::makeMetaString(3e38f, 0, -3e38f, 3e38f, 0);
    EXPECT_EQ(parsedMeta(huge).taper.kind, 0);
}

// Truncated and corrupted meta texts: no crash, no endless loop, a record
// inside its limits and nothing bigger than the input.
TEST(ModelMeta, DamagedTexts) {
    const std::vector<std::string> seeds = {
        Model::makeMetaString(0.5f, 1, 20, 20000, 0.5f, "%0.0f Hz"),
        "{ 0.5, 28, 0, 1, 0.5, 0.25, 0.75\"@def,Medium\n@format,%0.1f %%\nLow,0\nMid,5\nHigh,10\" }",
        R"({ 1, 28"\"a,b\",1.5\r\n\"c\"\"d\",-2e3\nlast" })",
        "{ 1e38, 9, -1e-38, 3.4e38, 5, 0.1, 0.9 }",
        "\"@format,%e\n@def,x\" trailing",
        "{ -, -, -\"\\",
    };
    // Positions inside, outside and at the edge of 0..1, and two that aren't finite, since host or
    // store values can be anything a float holds.
    const float xs[] = {-1, 0, 0.004f, 0.5f, 1, 2, std::numeric_limits<float>::quiet_NaN(),
                        std::numeric_limits<float>::infinity()};
    auto check = [&](const std::string& text) {
        cMetaData fresh;
        // The string_view passes the full length, so characters behind an inner NUL are parsed
        // here but not in the C string call below.
        cMetaData::parse(std::string_view(text), fresh, true);
        cMetaData viaC;
        cMetaData::parse(text.c_str(), viaC, true);  // stops at an inner NUL
        for (cMetaData* m : {&fresh, &viaC}) {
            // An ASSERT that fails in this lambda leaves the lambda, not the test, so the
            // remaining texts are still tried.
            ASSERT_GE(m->taper.kind, 0);
            ASSERT_LE(m->taper.kind, 28);
            ASSERT_TRUE(m->taper.toValue);
            if (m->taper.valueList) {
                // Nothing read from a text may outgrow it; a larger list or label would mean
                // memory taken up without input to match.
                ASSERT_LE(m->taper.valueList->size(), text.size());
                for (const auto& e : *m->taper.valueList)
                    ASSERT_LE(e.label.size(), text.size());
            }
            if (m->format) {
                ASSERT_LE(m->format->size(), text.size());
            }
            if (m->defaultText) {
                ASSERT_LE(m->defaultText->size(), text.size());
            }
            for (float x : xs) {
                std::string out;
                cMetaData::formatValue(*m, out, x);
                // Allows for a long number printed through a format and for the literal text
                // around it, which comes from the input.
                ASSERT_LE(out.size(), 400 + text.size());
                (void)m->fromValue(m->toValue(x));
            }
        }
    };
    for (const std::string& seed : seeds) {
        // Runs up to and including the full size, so both the empty and the whole seed are tried.
        for (size_t n = 0; n <= seed.size(); ++n)
            check(seed.substr(0, n));
        for (size_t i = 0; i < seed.size(); ++i) {
            // Flipping single bits gives near misses, such as "0" turned into "1" by 0x01; 0x80
            // turns ASCII into bytes above 127. The cast to unsigned char keeps the XOR free of
            // sign extension.
            for (unsigned mask : {0x01u, 0x04u, 0x20u, 0x80u, 0xFFu}) {
                std::string damaged = seed;
                damaged[i] = static_cast<char>(static_cast<unsigned char>(damaged[i]) ^ mask);
                check(damaged);
            }
            // Characters with a meaning in the numbers, the quoted part, the CSV rows or the
            // format, put at every place, so quotes and escapes open or close where they
            // shouldn't.
            for (char c : {'\0', '"', '\\', '%', ',', '\n', '{', '-', 'e'}) {
                std::string damaged = seed;
                damaged[i] = c;
                check(damaged);
            }
        }
    }
    // The quoted part is read up to 4095 characters.
    std::string longText = "{ 0, 28\"" + std::string(10000, 'x') + ",1\"";
    cMetaData m = parsedMeta(longText);
    ASSERT_TRUE(m.taper.valueList);
    // The cut falls inside the label, so the ",1" behind it is lost and the label alone fills the
    // 4095 characters.
    EXPECT_EQ((*m.taper.valueList)[0].label.size(), 4095u);
}

}  // namespace
