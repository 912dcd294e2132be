// Typed parameters: tapers, display texts, steps, names, the request/confirm cycle with the
// host's automation, and values from a host that are not finite.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AAX_CBinaryDisplayDelegate.h"
#include "AAX_CBinaryTaperDelegate.h"
#include "AAX_CLinearTaperDelegate.h"
#include "AAX_CNumberDisplayDelegate.h"
#include "AAX_CParameter.h"
#include "AaxTestHost.h"
#include "AaxTestSupport.h"

namespace {

using aaxtest::kInf;
using aaxtest::kNaN;

using cLinear = AAX_CLinearTaperDelegate<float, 0>;
using cNumber = AAX_CNumberDisplayDelegate<float, 3, 0>;
using cFloatParameter = AAX_CParameter<float>;
using cBoolParameter = AAX_CParameter<bool>;

// With the default arguments the range is 0 to 1, so real and normalized values are the same
// number and a test can compare either one directly. Tests that need the two to differ install
// another taper.
std::unique_ptr<cFloatParameter> makeFloat(const char* id = "7", float defaultValue = 0.5f, float lo = 0.f, float hi = 1.f)
{
    return std::make_unique<cFloatParameter>(id, AAX_CString("Snare Level"), defaultValue, cLinear(lo, hi), cNumber(), true);
}

// A two-state parameter that starts at false. The display delegate takes the text for false first,
// so a fresh one reads "bypass" and a set one reads "on".
std::unique_ptr<cBoolParameter> makeBypass()
{
    return std::make_unique<cBoolParameter>("MasterBypassID", AAX_CString("Master Bypass"), false,
        AAX_CBinaryTaperDelegate<bool>(), AAX_CBinaryDisplayDelegate<bool>("bypass", "on"), true);
}

// Stands in for the host's automation and writes down the calls in order. It does not call the
// parameter back, so a request stays unconfirmed until the test itself calls
// UpdateNormalizedValue. A parameter unregisters through it on destruction, so it has to outlive
// the parameter.
struct cRecordingAutomation : AAX_IAutomationDelegate {
    std::vector<std::string> calls;
    // Returns 0, the success code, so the parameter sees its calls accepted.
    AAX_Result Log(const std::string& call)
    {
        calls.push_back(call);
        return 0;
    }
    // Three fixed decimals, independent of the process locale, keep the recorded lines comparable
    // as plain strings: 0.075 is logged as "0.075".
    static std::string Number(double v)
    {
        AAX_CString text;
        text.AppendNumber(v, 3);
        return text.StdString();
    }
    AAX_Result RegisterParameter(const char* id) override { return Log(std::string("register ") + id); }
    AAX_Result UnregisterParameter(const char* id) override { return Log(std::string("unregister ") + id); }
    AAX_Result RequestValueChange(const char* id, double v) override { return Log(std::string("request ") + id + " " + Number(v)); }
    AAX_Result ReportCurrentValue(const char* id, double v) override { return Log(std::string("report ") + id + " " + Number(v)); }
    AAX_Result RequestTouch(const char* id) override { return Log(std::string("touch ") + id); }
    AAX_Result RequestRelease(const char* id) override { return Log(std::string("release ") + id); }
};

TEST(AaxTaper, LinearMapsBothWaysInsideItsRange)
{
    // The formula is lo + n * (hi - lo) with n limited to 0..1: for -10..10 at 0.25 that is -10 +
    // 0.25 * 20 = -5. A reversed range runs downwards, so 1..0 at 0.25 gives 0.75. NaN lands on
    // the low position, and a range of zero width returns its one value.
    struct {
        float lo, hi;
        double normalized;
        float real;
    } toReal[] = {
        {0, 1, 0.0, 0.f}, {0, 1, 0.5, 0.5f}, {0, 1, 1.5, 1.f}, {0, 1, -0.2, 0.f}, {0, 1, kNaN, 0.f}, {0, 1, kInf, 1.f},
        {0, 1, 1e300, 1.f}, {-10, 10, 0.25, -5.f}, {1, 1, 0.7, 1.f}, {1, 0, 0.0, 1.f}, {1, 0, 1.0, 0.f}, {1, 0, 0.25, 0.75f},
    };
    for (const auto& c : toReal) {
        EXPECT_EQ(cLinear(c.lo, c.hi).NormalizedToReal(c.normalized), c.real) << c.lo << ".." << c.hi << " at " << c.normalized;
    }
    // The way back is (real - lo) / (hi - lo): 5 in -10..10 gives 15 / 20 = 0.75. A zero-width
    // range cannot be divided by and answers 0.5. In the reversed range 5 is first pulled to the
    // nearer end, 1, which is position 0.
    struct {
        float lo, hi;
        float real;
        double normalized;
    } toNormalized[] = {
        {0, 1, 0.25f, 0.25}, {0, 1, 3.f, 1.0}, {0, 1, -3.f, 0.0}, {0, 1, NAN, 0.0}, {-10, 10, 5.f, 0.75},
        {1, 1, 9.f, 0.5}, {1, 0, 0.f, 1.0}, {1, 0, 5.f, 0.0},
    };
    for (const auto& c : toNormalized) {
        EXPECT_EQ(cLinear(c.lo, c.hi).RealToNormalized(c.real), c.normalized) << c.lo << ".." << c.hi << " at " << c.real;
    }
    // The limits may come in either order, so constraining has to sort out which is the smaller
    // before it clamps: 5 goes to 1 and -1 goes to 0.
    EXPECT_EQ(cLinear(1, 0).ConstrainRealValue(5.f), 1.f);
    EXPECT_EQ(cLinear(1, 0).ConstrainRealValue(-1.f), 0.f);

    const AAX_CBinaryTaperDelegate<bool> binary;
    // The switch point is zero, not the middle: anything greater than zero is true, even 1e-9. NaN
    // fails that comparison and so counts as false.
    for (double n : {0.0, -1.0, kNaN})
        EXPECT_FALSE(binary.NormalizedToReal(n)) << n;
    for (double n : {1e-9, 1.0, 1.5})
        EXPECT_TRUE(binary.NormalizedToReal(n)) << n;
    EXPECT_EQ(binary.RealToNormalized(true), 1.0);
    EXPECT_EQ(binary.RealToNormalized(false), 0.0);
}

TEST(AaxDisplay, NumberTexts)
{
    const cNumber display;
    // The text is formatted with three decimals and then shortened from the right. A cut that
    // would end in the decimal point loses the point too: "0.500" limited to 2 becomes "0", and
    // "-12.250" limited to 4 becomes "-12". A limit of zero or less gives an empty text and still
    // succeeds.
    struct {
        float value;
        int32_t maxChars; // -100: unlimited
        const char* text;
    } cases[] = {
        {0.5f, -100, "0.500"}, {0.5f, 4, "0.50"}, {0.5f, 2, "0"}, {0.5f, 1, "0"}, {0.5f, 0, ""}, {0.5f, -3, ""},
        {0.5f, 100, "0.500"}, {-12.25f, 4, "-12"}, {1234.5f, 5, "1234"},
    };
    for (const auto& c : cases) {
        // The old content shows that the result replaces the string and is not appended to it,
        // also when the result is empty.
        AAX_CString text("old");
        // The marker -100 selects the unlimited call here, whereas -3 in the table is passed on as
        // a real negative limit.
        const bool ok = c.maxChars == -100 ? display.ValueToString(c.value, &text)
                                           : display.ValueToStringLimited(c.value, c.maxChars, &text);
        EXPECT_TRUE(ok);
        EXPECT_STREQ(text.Get(), c.text) << c.value << " limited to " << c.maxChars;
    }
    // A leading number is enough and the rest is ignored. 1e300 fits a double but not a float, so
    // it is clamped to FLT_MAX instead of becoming infinite.
    struct {
        const char* text;
        bool ok;
        float value;
    } parses[] = {
        {"0.25xyz", true, 0.25f}, {"abc", false, 0.f}, {"-3", true, -3.f}, {"1e300", true, FLT_MAX}, {"-1e300", true, -FLT_MAX},
    };
    for (const auto& c : parses) {
        // Starting from 9 shows that a failed parse stores 0 and does not leave the caller's
        // variable alone.
        float value = 9;
        EXPECT_EQ(display.StringToValue(AAX_CString(c.text), &value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(AaxDisplay, BinaryTextsAndShortenedPairs)
{
    AAX_CBinaryDisplayDelegate<bool> display("bypass", "on");
    AAX_CString text;
    display.ValueToString(false, &text);
    EXPECT_STREQ(text.Get(), "bypass");
    display.ValueToString(true, &text);
    EXPECT_STREQ(text.Get(), "on");
    // The texts must match exactly, including case. A text that matches neither fails and stores
    // false.
    struct {
        const char* text;
        bool ok, value;
    } parses[] = {{"on", true, true}, {"bypass", true, false}, {"On", false, false}, {"Bypass", false, false}, {"", false, false}};
    for (const auto& c : parses) {
        // Preset to the opposite of the expected result, so a parser that forgets to write its
        // output is caught.
        bool value = !c.value;
        EXPECT_EQ(display.StringToValue(AAX_CString(c.text), &value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }

    // Each pair is added with the length of its longer text, 3 for "byp" and "on". A limited
    // request takes the longest text that fits: 5 is too short for "bypass" and gives "byp". When
    // nothing fits, as with 0 or -1, the shortest one is returned although it exceeds the limit.
    display.AddShortenedStrings("b", "1", 1);
    display.AddShortenedStrings("byp", "on", 3);
    struct {
        int32_t maxChars;
        const char* falseText;
    } limited[] = {{10, "bypass"}, {6, "bypass"}, {5, "byp"}, {3, "byp"}, {2, "b"}, {1, "b"}, {0, "b"}, {-1, "b"}};
    for (const auto& c : limited) {
        EXPECT_TRUE(display.ValueToStringLimited(false, c.maxChars, &text));
        EXPECT_STREQ(text.Get(), c.falseText) << c.maxChars;
    }
    // The clone must carry the shortened pairs along. The caller owns it. With room for one
    // character "on" is too long, so the true side of the one-character pair answers.
    std::unique_ptr<AAX_IDisplayDelegate<bool>> copy(display.Clone());
    copy->ValueToStringLimited(true, 1, &text);
    EXPECT_STREQ(text.Get(), "1");
}

TEST(AaxParameter, ConstructionIdentifierStepsAndDefault)
{
    // The recorder has to be installed before the parameter is built, because the overlong
    // identifier is reported during construction.
    cRecordingHostServices host;
    const std::string longId(40, 'x');
    const auto parameter = makeFloat(longId.c_str(), 2.0f);
    EXPECT_EQ(std::string(parameter->Identifier()), std::string(31, 'x'));
    // ASSERT stops the test here if nothing was recorded; the lines below would otherwise index an
    // empty vector.
    ASSERT_EQ(host.asserts.size(), 1u);
    EXPECT_EQ(host.asserts[0].file, "AAX_CParameter");
    // File, line and text are compared literally, so they are part of the expected behaviour and
    // do not follow from where the check stands in the source.
    EXPECT_EQ(host.asserts[0].line, 195);
    EXPECT_EQ(host.asserts[0].text, "len < eParemeterDefaultMaxIdentifierSize");

    // A snapshot copies the already cut identifier without another report.
    std::unique_ptr<AAX_IParameterValue> snapshot(parameter->CloneValue());
    std::unique_ptr<AAX_IParameterValue> again(snapshot->Clone());
    EXPECT_STREQ(again->Identifier(), parameter->Identifier());
    EXPECT_EQ(host.asserts.size(), 1u);

    EXPECT_EQ(parameter->GetNumberOfSteps(), 128u);
    EXPECT_EQ(parameter->GetType(), 1);
    // A step count of zero is refused and reported, and the previous count of 128 stays in force.
    parameter->SetNumberOfSteps(0);
    EXPECT_EQ(parameter->GetNumberOfSteps(), 128u);
    ASSERT_EQ(host.asserts.size(), 2u);
    EXPECT_EQ(host.asserts[1].line, 835);
    EXPECT_EQ(host.asserts[1].text, "0 < numSteps");

    // The default is kept as given; the value is the default as the taper constrains it.
    EXPECT_EQ(parameter->GetValue(), 1.0f);
    EXPECT_EQ(parameter->GetNormalizedDefaultValue(), 1.0);
    EXPECT_EQ(makeFloat("1", 0.25f)->GetValue(), 0.25f);
    EXPECT_EQ(makeFloat("1", NAN)->GetValue(), 0.0f);
}

TEST(AaxParameter, StepsAndNormalisedValues)
{
    const auto parameter = makeFloat();
    // Positions outside 0..1 are limited first, so 1.2 gives the last step, 127 of 128. Two steps
    // divide at the middle: 0.49 is step 0 and 0.5 is step 1. With 0xFFFFFFFF steps the last index
    // does not fit an int32_t and saturates at INT32_MAX.
    struct {
        uint32_t steps;
        double normalized;
        int32_t step;
    } toStep[] = {
        {128, 0.5, 64}, {128, 1.2, 127}, {128, -0.1, 0}, {128, kNaN, 0}, {128, kInf, 127}, {128, -kInf, 0},
        {1, 0.7, 0}, {2, 0.49, 0}, {2, 0.5, 1}, {0xFFFFFFFFu, 1.0, INT32_MAX},
    };
    for (const auto& c : toStep) {
        parameter->SetNumberOfSteps(c.steps);
        EXPECT_EQ(parameter->GetStepValueFromNormalizedValue(c.normalized), c.step) << c.steps << " steps at " << c.normalized;
    }
    // Three steps have two intervals, so step 1 lies at 1 / 2 = 0.5. A single step has no interval
    // to divide by and answers 0. Steps outside the range are limited to its ends.
    struct {
        uint32_t steps;
        int32_t step;
        double normalized;
    } fromStep[] = {{128, 200, 1.0}, {128, -5, 0.0}, {3, 1, 0.5}, {1, 1, 0.0}};
    for (const auto& c : fromStep) {
        parameter->SetNumberOfSteps(c.steps);
        EXPECT_EQ(parameter->GetNormalizedValueFromStep(c.step), c.normalized) << c.steps << " steps, step " << c.step;
    }
    // Five steps have four intervals, so step 3 is 3 / 4 = 0.75, and reading the step back returns
    // 3. No delegate is set, so the value changes at once.
    parameter->SetNumberOfSteps(5);
    parameter->SetStepValue(3);
    EXPECT_EQ(parameter->GetValue(), 0.75f);
    EXPECT_EQ(parameter->GetStepValue(), 3);
}

TEST(AaxParameter, ValuesThatAreNotFiniteAreIgnored)
{
    for (double bad : {kNaN, kInf, -kInf}) {
        SCOPED_TRACE(bad);
        // Declared before the parameter so that it is destroyed after it; the parameter still
        // unregisters through this object in its destructor.
        cRecordingAutomation automation;
        const auto parameter = makeFloat("3", 0.25f);
        parameter->SetAutomationDelegate(&automation);
        // Drops the "register 3" entry, so that an empty list below means none of the bad values
        // reached the host.
        automation.calls.clear();
        parameter->SetNormalizedValue(bad);
        parameter->UpdateNormalizedValue(bad);
        parameter->SetNormalizedDefaultValue(bad);
        // The cast to float keeps NaN and both infinities, so the typed entry point meets the same
        // bad values as the normalized ones.
        EXPECT_FALSE(parameter->SetValueWithFloat(static_cast<float>(bad)));
        EXPECT_TRUE(automation.calls.empty());
        EXPECT_EQ(parameter->GetValue(), 0.25f);
        EXPECT_EQ(parameter->GetNormalizedDefaultValue(), 0.25);
        // On refusal the output keeps its old content, unlike the display delegate's parser, which
        // stores 0 when it fails.
        float asFloat = 9;
        EXPECT_FALSE(parameter->GetFloatFromNormalizedValue(bad, &asFloat));
        EXPECT_EQ(asFloat, 9);
        double normalized = 9;
        EXPECT_FALSE(parameter->GetNormalizedValueFromFloat(static_cast<float>(bad), &normalized));
        AAX_CString text("old");
        EXPECT_FALSE(parameter->GetStringFromNormalizedValue(bad, text));
        EXPECT_FALSE(parameter->GetStringFromNormalizedValueLimited(bad, 4, text));
    }
    // Finite values beyond the range are constrained.
    const auto parameter = makeFloat();
    // The parameter filters non-finite input before the taper sees it. The taper alone would turn
    // infinity into the upper end, which is what happens to the finite 1.5 here.
    parameter->SetNormalizedValue(1.5);
    EXPECT_EQ(parameter->GetValue(), 1.0f);
    parameter->UpdateNormalizedValue(-7);
    EXPECT_EQ(parameter->GetValue(), 0.0f);
    const auto bypass = makeBypass();
    bypass->SetNormalizedValue(1.5);
    bool on = false;
    EXPECT_TRUE(bypass->GetValueAsBool(&on));
    EXPECT_TRUE(on);
}

TEST(AaxParameter, RequestsGoToTheHostAndConfirmationsChangeTheValue)
{
    cRecordingAutomation automation;
    auto parameter = makeFloat("7", 0.5f);
    parameter->SetNormalizedValue(0.25); // no delegate yet: at once
    EXPECT_EQ(parameter->GetValue(), 0.25f);

    parameter->SetAutomationDelegate(&automation);
    // With a delegate installed this sends touch, request and release and leaves the value alone.
    // The change happens when the host confirms through UpdateNormalizedValue.
    parameter->SetNormalizedValue(0.75);
    EXPECT_EQ(parameter->GetValue(), 0.25f);
    parameter->UpdateNormalizedValue(0.75);
    EXPECT_EQ(parameter->GetValue(), 0.75f);
    parameter->UpdateNormalizedValue(0.75); // the same value again: nothing to report
    parameter->SetTaperDelegate(cLinear(0, 10), false); // keeps the position, stores 7.5 and reports
    EXPECT_EQ(parameter->GetValue(), 7.5f);
    parameter->SetTaperDelegate(AAX_CBinaryTaperDelegate<bool>(), false); // another value type: ignored
    parameter->SetTaperDelegate(cLinear(0, 100), true); // keeps 7.5: a request for its new position
    EXPECT_EQ(parameter->GetValue(), 7.5f);
    // Changing the display leaves the value as it is but reports the current position again, which
    // accounts for the "report 7 0.075" line below.
    parameter->SetDisplayDelegate(cNumber());
    // Destroyed by hand so that the unregister call is recorded before the comparison.
    parameter.reset();
    // The two equal reports have different causes: the first is the confirmed 0.75, the second the
    // new taper at an unchanged position. The repeated update and the ignored bool taper leave no
    // line. The request for 0.075 comes from keeping 7.5 on a range of 0 to 100.
    const std::vector<std::string> expected = {
        "register 7",
        "touch 7", "request 7 0.750", "release 7",
        "report 7 0.750",
        "report 7 0.750",
        "touch 7", "request 7 0.075", "release 7",
        "report 7 0.075",
        "unregister 7",
    };
    EXPECT_EQ(automation.calls, expected);
}

TEST(AaxParameter, NamesAndTexts)
{
    const auto parameter = makeFloat();
    parameter->AddShortenedName(AAX_CString("SnLv"));
    // "Snare Level" has 11 characters, so 10 falls back to the short name. A length of 2 is too
    // small for both and still gets the shortest name, while -1 returns the full one.
    struct {
        int32_t length;
        const char* name;
    } names[] = {{10, "SnLv"}, {4, "SnLv"}, {2, "SnLv"}, {11, "Snare Level"}, {50, "Snare Level"}, {-1, "Snare Level"}};
    for (const auto& c : names)
        EXPECT_STREQ(parameter->ShortenedName(c.length).Get(), c.name) << c.length;
    parameter->AddShortenedName(AAX_CString("SL"));
    parameter->AddShortenedName(AAX_CString("Snar")); // same length: replaces SnLv
    // Of the two-character and four-character names, length 3 has room for "SL" alone, and length
    // 4 picks the longer "Snar".
    EXPECT_STREQ(parameter->ShortenedName(3).Get(), "SL");
    EXPECT_STREQ(parameter->ShortenedName(4).Get(), "Snar");
    // Without short names the full name is the only answer, however small the requested length.
    parameter->ClearShortenedNames();
    EXPECT_STREQ(parameter->ShortenedName(2).Get(), "Snare Level");

    AAX_CString text;
    // A finite position above 1 is constrained before it is formatted, so 1.5 reads "1.000".
    EXPECT_TRUE(parameter->GetStringFromNormalizedValue(1.5, text));
    EXPECT_STREQ(text.Get(), "1.000");
    EXPECT_TRUE(parameter->GetStringFromNormalizedValueLimited(0.5, 4, text));
    EXPECT_STREQ(text.Get(), "0.50");
    EXPECT_TRUE(parameter->GetValueString(&text));
    EXPECT_STREQ(text.Get(), "0.500");
    EXPECT_FALSE(parameter->GetValueString(nullptr));
    EXPECT_TRUE(parameter->SetValueFromString(AAX_CString("0.25xyz")));
    EXPECT_EQ(parameter->GetValue(), 0.25f);
    // Text without a leading number is refused, and the value set just before survives.
    EXPECT_FALSE(parameter->SetValueFromString(AAX_CString("loud")));
    EXPECT_EQ(parameter->GetValue(), 0.25f);
    double normalized = 0;
    // The text is parsed to 7, then limited to the range 0..1, which gives position 1.0.
    EXPECT_TRUE(parameter->GetNormalizedValueFromString(AAX_CString("7"), &normalized));
    EXPECT_EQ(normalized, 1.0);
    AAX_CString host;
    EXPECT_TRUE(parameter->GetValueAsString(&host));
    EXPECT_STREQ(host.Get(), "0.250");
    EXPECT_TRUE(parameter->SetValueWithString(AAX_CString("0.125")));
    EXPECT_EQ(parameter->GetValue(), 0.125f);

    const auto bypass = makeBypass();
    EXPECT_TRUE(bypass->GetValueString(&text));
    EXPECT_STREQ(text.Get(), "bypass");
    EXPECT_TRUE(bypass->SetValueFromString(AAX_CString("on")));
    EXPECT_TRUE(bypass->GetValueString(&text));
    EXPECT_STREQ(text.Get(), "on");
    EXPECT_FALSE(bypass->SetValueFromString(AAX_CString("On")));
}

TEST(AaxParameter, OnlyTheOwnValueTypeConverts)
{
    const auto number = makeFloat("5", 0.5f);
    const auto bypass = makeBypass();
    bool b = false;
    int32_t i = 0;
    float f = 0;
    double d = 0;
    // A parameter answers the calls of its own value type and refuses the others; even int32 and
    // double do not convert to float. The lambdas share the output variables by reference, and the
    // table checks the return value, not what is stored.
    struct {
        const char* name;
        bool floatAnswer, boolAnswer;
        std::function<bool(AAX_IParameter&)> call;
    } cases[] = {
        {"GetValueAsBool", false, true, [&](AAX_IParameter& p) { return p.GetValueAsBool(&b); }},
        {"GetValueAsInt32", false, false, [&](AAX_IParameter& p) { return p.GetValueAsInt32(&i); }},
        {"GetValueAsFloat", true, false, [&](AAX_IParameter& p) { return p.GetValueAsFloat(&f); }},
        {"GetValueAsDouble", false, false, [&](AAX_IParameter& p) { return p.GetValueAsDouble(&d); }},
        {"GetNormalizedValueFromBool", false, true, [&](AAX_IParameter& p) { return p.GetNormalizedValueFromBool(true, &d); }},
        {"GetNormalizedValueFromInt32", false, false, [&](AAX_IParameter& p) { return p.GetNormalizedValueFromInt32(1, &d); }},
        {"GetNormalizedValueFromFloat", true, false, [&](AAX_IParameter& p) { return p.GetNormalizedValueFromFloat(0.5f, &d); }},
        {"GetNormalizedValueFromDouble", false, false, [&](AAX_IParameter& p) { return p.GetNormalizedValueFromDouble(0.5, &d); }},
        {"GetBoolFromNormalizedValue", false, true, [&](AAX_IParameter& p) { return p.GetBoolFromNormalizedValue(1, &b); }},
        {"GetInt32FromNormalizedValue", false, false, [&](AAX_IParameter& p) { return p.GetInt32FromNormalizedValue(1, &i); }},
        {"GetFloatFromNormalizedValue", true, false, [&](AAX_IParameter& p) { return p.GetFloatFromNormalizedValue(1, &f); }},
        {"GetDoubleFromNormalizedValue", false, false, [&](AAX_IParameter& p) { return p.GetDoubleFromNormalizedValue(1, &d); }},
        {"SetValueWithBool", false, true, [&](AAX_IParameter& p) { return p.SetValueWithBool(false); }},
        {"SetValueWithInt32", false, false, [&](AAX_IParameter& p) { return p.SetValueWithInt32(1); }},
        {"SetValueWithFloat", true, false, [&](AAX_IParameter& p) { return p.SetValueWithFloat(0.5f); }},
        {"SetValueWithDouble", false, false, [&](AAX_IParameter& p) { return p.SetValueWithDouble(0.5); }},
    };
    // The one write the float parameter accepts sets 0.5, the value it already had, so the
    // snapshot taken afterwards can expect 0.5.
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(*number), c.floatAnswer) << c.name << " on float";
        EXPECT_EQ(c.call(*bypass), c.boolAnswer) << c.name << " on bool";
    }
    // The table stored 1 in f when it converted position 1, so reading 0.5 now proves that the
    // snapshot wrote it.
    std::unique_ptr<AAX_IParameterValue> snapshot(number->CloneValue());
    EXPECT_TRUE(snapshot->GetValueAsFloat(&f));
    EXPECT_EQ(f, 0.5f);
    EXPECT_FALSE(snapshot->GetValueAsBool(&b));
    AAX_CString text;
    // A snapshot holds the bare value and has no display delegate to format it, so a float
    // snapshot does not answer as a string.
    EXPECT_FALSE(snapshot->GetValueAsString(&text));
}

} // namespace
