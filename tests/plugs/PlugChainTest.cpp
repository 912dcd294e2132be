// Plug chains read from their tab-separated text, over small recording plugs of the test's own
// (the chain is given them through its plug-maker overload).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "AEPlugChain.h"
#include "LogUtils.h"
#include "Model.h"
#include "VqException.h"

namespace {

// The kind fixes a cTestPlug's parameter names, range and processing. Only kGain, kAdd and kMono
// change the buffers; the others pass sound through and serve for their ranges or feedbacks.
enum class eKind { kGain, kAdd, kMono, kWide, kNarrow, kNoRange, kMeter };

// One process call as the plug received it. The pointers are kept to compare with the test's
// buffers, not to be read through later.
struct cCall {
    const float* left;
    const float* right;
    bool bypass;
    // Taken on entry, before the plug can clear the flag.
    bool silentIn;
};

// Shared by the plugs of a test, so that events shows the order of calls across plugs, which the
// separate fCalls of each plug cannot.
struct cPlugLog {
    std::vector<std::string> events;
    std::set<std::string> quiet;  // instance ids that stay silent on silent input
};

// Gain: x·gain·10^(db/20). Add: x + offset (sounds on silence when offset is not 0).
// Mono: mono-only, adds freq/1000 to its one buffer. Wide/Narrow/NoRange: one free parameter
// "p" with the ranges -1e6..1e6, 2..5 and none. Meter: two feedbacks, level·1 and level·2.
class cTestPlug : public abcAEPlug {
public:
    // The log is borrowed, not owned, and must outlive the plug. In the fixture it is declared
    // before the plug map, so it is destroyed after it.
    cTestPlug(std::string id, eKind kind, cPlugLog* log) : fId(std::move(id)), fKind(kind), fLog(log)
    {
        // Gain 1 and 0 dB, which leaves the signal as it is. Only kGain keeps this pair; every
        // other kind replaces it with its single parameter's start value.
        fParams = {1.0f, 0.0f};
        if (kind == eKind::kGain)
            fNames = {"gain", "db"};
        else if (kind == eKind::kAdd)
            fNames = {"offset"}, fParams = {0.0f};
        else if (kind == eKind::kMono)
            fNames = {"freq"}, fParams = {1000.0f};
        else if (kind == eKind::kMeter)
            fNames = {"level"}, fParams = {0.0f};
        else
            fNames = {"p"}, fParams = {0.0f};
    }
    // A false answer makes a stereo chain ask for a second plug of the same keyword to run the
    // right channel.
    bool isStereo() override { return fKind != eKind::kMono; }
    int getNumParams() override { return static_cast<int>(fNames.size()); }
    int getNumFeedbacks() override { return fKind == eKind::kMeter ? 2 : 0; }
    // An exact, case-sensitive match: "DB" does not find "db" and gives -1, which ends up as the
    // chain's unknown-param error.
    int findParam(const std::string& name) override
    {
        for (size_t i = 0; i < fNames.size(); ++i)
            if (fNames[i] == name)
                return static_cast<int>(i);
        return -1;
    }
    // The index is ignored: both parameters of kGain share -100..100, which is why a constant of
    // -120 dB is refused.
    void getParamRange(int, float* min, float* max) override
    {
        switch (fKind) {
        case eKind::kGain:
            *min = -100.0f, *max = 100.0f;
            break;
        case eKind::kAdd:
            *min = -10.0f, *max = 10.0f;
            break;
        case eKind::kMono:
            *min = 20.0f, *max = 20000.0f;
            break;
        case eKind::kWide:
            *min = -1e6f, *max = 1e6f;
            break;
        case eKind::kNarrow:
            *min = 2.0f, *max = 5.0f;
            break;
        case eKind::kMeter:
            *min = 0.0f, *max = 10.0f;
            break;
        // Leaves the caller's values as they were, so the range that shows is the 0..1 preset by
        // the chain: a row value of 0.25 reaches the parameter as 0.25.
        case eKind::kNoRange:
            break;
        }
    }
    void prepare(float rate, int blockSize, bool stereo) override
    {
        // The rate is cut to an integer so that the expected text can hold a plain "48000".
        fLog->events.push_back("prepare " + fId + " " + std::to_string(static_cast<int>(rate)) + " " +
                               std::to_string(blockSize) + (stereo ? " stereo" : " mono"));
    }
    void reset() override { fLog->events.push_back("reset " + fId); }
    void setParam(int index, float value) override
    {
        // at() throws on an index the plug does not have, so a wrongly resolved parameter fails
        // the test instead of writing out of bounds.
        fParams.at(static_cast<size_t>(index)) = value;
        ++fSetCount;
    }
    // With a level of 3, feedback 0 reads 3 and feedback 1 reads 6, so a binding to the wrong
    // index shows in the value.
    float getFeedback(int index) override { return fKind == eKind::kMeter ? fParams[0] * (index + 1) : 0.0f; }
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        // Recorded ahead of the bypass and silence exits, so a call that does nothing to the sound
        // still counts.
        fCalls.push_back({left, right, bypass, *silent});
        fLog->events.push_back("process " + fId);
        if (bypass)
            return;
        // A mono caller passes one buffer twice; without this test a gain of 3 would hit each
        // sample twice and act as 9. A kMono plug leaves the right pointer alone even if it
        // differs.
        const bool both = right != left && fKind != eKind::kMono;
        switch (fKind) {
        case eKind::kGain: {
            // Gain cannot make sound out of silence, so the buffer and the flag stay as they are.
            if (*silent)
                return;
            // Both parameters multiply: gain 2 at -20 dB is 2 · 0.1 = 0.2.
            const float g = fParams[0] * std::pow(10.0f, fParams[1] / 20.0f);
            for (int i = 0; i < frames; ++i) {
                left[i] *= g;
                if (both)
                    right[i] *= g;
            }
            return;
        }
        case eKind::kAdd:
        case eKind::kMono: {
            // The quiet list and a zero parameter matter only on silent input. Once the input
            // sounds, the value is added whatever the list says.
            if (*silent && (fLog->quiet.count(fId) != 0 || fParams[0] == 0.0f))
                return;
            // An offset is added as it is, while a freq is scaled down: 500 adds 0.5.
            const float add = fKind == eKind::kAdd ? fParams[0] : fParams[0] / 1000.0f;
            for (int i = 0; i < frames; ++i) {
                left[i] += add;
                if (both)
                    right[i] += add;
            }
            *silent = false;
            return;
        }
        // Neither buffers nor flag change, so silence stays silence through these plugs.
        default:
            return;
        }
    }

    // The keyword, '#' and a running number, such as "tmono#2"; tests find the plug by it.
    std::string fId;
    eKind fKind;
    cPlugLog* fLog;
    std::vector<std::string> fNames;
    std::vector<float> fParams;
    int fSetCount = 0;
    std::vector<cCall> fCalls;
};

// The header is row 1 of the text, so a test's first row is row 2 in error messages.
const std::string kAllColumnsHeader = "plug\tparam\tvalue\tmin\tmax\tscale\tcurve";

// Puts a newline before each row and none at the end; an empty list gives the bare header.
std::string textOf(const std::vector<std::string>& rows)
{
    std::string text = kAllColumnsHeader;
    for (const std::string& row : rows)
        text += "\n" + row;
    return text;
}

// GoogleTest builds a new fixture for each test, so the store, the log and the plug numbers start
// afresh. Tests write model rows with set, which flushes the observer, and then read what arrived
// in the recording plugs.
class PlugChainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every refused text traces its throw; back-traces of a thousand of them say nothing.
        capture = isStackTraceCaptureEnabled();
        // The setting outlives the test, hence the saved value that TearDown puts back.
        setStackTraceCapture(false);
        // Rows stay in the store when a chain is refused, so the damaged-text test, with its many
        // altered names, needs plenty of room.
        store = Model::createStore(65536);
        // With false, changes wait until flushObserver; true delivers them during setFloat itself.
        handle = store->createObserverHandle(nullptr, false);
    }

    void TearDown() override
    {
        setStackTraceCapture(capture);
    }

    // The returned function captures the fixture, so it must not be called after the test ends. A
    // nullptr for an unknown keyword becomes the chain's "cannot find plug" error.
    scAEPlugChain::tPlugMaker maker()
    {
        return [this](const std::string& keyword, const std::shared_ptr<Model::iStore>&) -> std::shared_ptr<iAEPlug> {
            static const std::map<std::string, eKind> kinds = {
                {"tgain", eKind::kGain},   {"tadd", eKind::kAdd},         {"tmono", eKind::kMono},
                {"twide", eKind::kWide},   {"tnarrow", eKind::kNarrow},   {"tnorange", eKind::kNoRange},
                {"tmeter", eKind::kMeter}};
            const auto found = kinds.find(keyword);
            if (found == kinds.end())
                return nullptr;
            // Numbers run per keyword and go on from chain to chain within a test. One "tmono" row
            // in a stereo chain takes #1 and #2, the second being the right twin.
            auto plug = std::make_shared<cTestPlug>(keyword + "#" + std::to_string(++counts[keyword]), found->second,
                                                    &log);
            // Sharing ownership keeps the plug readable after its chain has failed or been
            // destroyed.
            plugs[plug->fId] = plug;
            return plug;
        };
    }

    std::shared_ptr<scAEPlugChain> build(const std::vector<std::string>& rows, bool stereo = true,
                                         bool addToPrefixSet = true, bool addToStateSet = false)
    {
        return buildText(textOf(rows), stereo, addToPrefixSet, addToStateSet);
    }
    std::shared_ptr<scAEPlugChain> buildText(const std::string& text, bool stereo = true, bool addToPrefixSet = true,
                                             bool addToStateSet = false)
    {
        return scAEPlugChain::create(u"fx", text, stereo, "FX_", store, handle, addToPrefixSet, addToStateSet,
                                     maker());
    }
    // The message of the failing text ("" when it builds).
    std::string errorOf(const std::vector<std::string>& rows)
    {
        // Just the chain's format error is turned into text; an exception of an unrelated type
        // escapes and fails the test.
        try {
            build(rows);
        } catch (const xVqFormatException& e) {
            return e.what();
        }
        return "";
    }

    cTestPlug& plug(const std::string& id) { return *plugs.at(id); }
    float param(const std::string& id, int index) { return plug(id).fParams.at(static_cast<size_t>(index)); }
    void set(const std::string& name, float value)
    {
        store->setFloat(Model::requireRow(store, name), value);
        // The handle is deferred, so without the flush the chain would not have seen the value
        // when set returns.
        store->flushObserver(handle);
    }
    // The ids held by a set row, or an empty list when no such row has been made.
    std::vector<int32_t> setRows(const std::string& setName)
    {
        std::vector<int32_t> rows;
        const int32_t row = store->find(setName);
        if (row >= 0)
            Model::getRawDataInts(store, row, rows);
        return rows;
    }

    bool capture = false;
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<Model::iObserverHandle> handle;
    cPlugLog log;
    std::map<std::string, int> counts;
    std::map<std::string, std::shared_ptr<cTestPlug>> plugs;
};

TEST_F(PlugChainTest, EveryRowKindBuildsItsChain)
{
    // A "-" carries on with the plug of the row before, so eight rows make four plugs. They cover
    // a constant, a bound row, a name in parentheses, a switch, a feedback and a global row.
    auto chain = build({
        "tgain\tdb\t-6",
        "-\tgain\tLevel",
        "tmono\tfreq\t(Cutoff)",
        "-\t[enabled]\tCutOn",
        "tmeter\t<1\tMeter\t0\t20",
        "-\tlevel\t^GlobalLevel\t0\t10",
        "tadd\toffset\t0.25",
        "-\t[enabled]\t0",
    });
    ASSERT_EQ(chain->getPlugCount(), 4);

    EXPECT_FLOAT_EQ(param("tgain#1", 1), -6.0f);
    // A new row starts at 0: the bottom of the plug's range -100..100.
    EXPECT_FLOAT_EQ(param("tgain#1", 0), -100.0f);
    set("FX_Level", 0.75f);
    // Three quarters of the way up the range: -100 + 0.75 · 200 = 50.
    EXPECT_FLOAT_EQ(param("tgain#1", 0), 50.0f);

    // The mono-only plug has a twin for the right channel; both follow the row.
    EXPECT_NE(chain->getLeftPlug(1), chain->getRightPlug(1));
    EXPECT_EQ(chain->getLeftPlug(0), chain->getRightPlug(0));
    set("FX_Cutoff", 1.0f);
    // The text gives no bounds, so 1 maps to the top of the plug's own 20..20000.
    EXPECT_FLOAT_EQ(param("tmono#1", 0), 20000.0f);
    EXPECT_FLOAT_EQ(param("tmono#2", 0), 20000.0f);
    // The switch's new row holds 0, below its default range 0.5..1.
    EXPECT_EQ(chain->getBypassCount(1), 1);
    set("FX_CutOn", 1.0f);
    // 1 is inside 0.5..1, because a whole-number max is included.
    EXPECT_EQ(chain->getBypassCount(1), 0);

    ASSERT_EQ(chain->getFeedbackCount(), 1);
    const cPlugFeedbackBinding& feedback = chain->getFeedbackBinding(0);
    EXPECT_EQ(feedback.row, store->find("FX_Meter"));
    // plugIndex counts plugs, not text rows: the meter stands in row 6 but is the third plug.
    EXPECT_EQ(feedback.plugIndex, 2);
    EXPECT_EQ(feedback.feedbackIndex, 1);
    const int32_t toGui = store->find("FX_Meter.AudioToGui");
    ASSERT_GE(toGui, 0);
    EXPECT_FLOAT_EQ(store->getFloat(toGui), 1.0f);

    // A global row: no prefix, no set, no ".Default".
    EXPECT_GE(store->find("GlobalLevel"), 0);
    EXPECT_LT(store->find("FX_GlobalLevel"), 0);
    EXPECT_LT(store->find("GlobalLevel.Default"), 0);
    set("GlobalLevel", 0.5f);
    EXPECT_FLOAT_EQ(param("tmeter#1", 0), 5.0f);

    EXPECT_FLOAT_EQ(param("tadd#1", 0), 0.25f);
    EXPECT_EQ(chain->getBypassCount(3), 1);  // a constant switch out of range, for good

    // Parameter and switch rows with the prefix join the set; the meter's row and the global row
    // do not.
    std::set<int32_t> expected;
    for (const char* name : {"FX_Level", "FX_Cutoff", "FX_CutOn"}) {
        expected.insert(store->find(name));
        const int32_t def = store->find(std::string(name) + ".Default");
        ASSERT_GE(def, 0) << name;
        EXPECT_EQ(store->getFloat(def), 0.0f);
    }
    const std::vector<int32_t> inSet = setRows("Set_FX");
    // Compared as sets, so the order of the ids in the row does not matter.
    EXPECT_EQ(std::set<int32_t>(inSet.begin(), inSet.end()), expected);
    // addToStateSet is false by default, and then the state set's row is not even created.
    EXPECT_LT(store->find("Set_State"), 0);
}

TEST_F(PlugChainTest, SetFlagsChooseTheSetsButEveryBoundRowGetsItsDefault)
{
    auto stateChain = build({"twide\tp\tA"}, true, true, true);
    EXPECT_EQ(setRows("Set_State"), std::vector<int32_t>{store->find("FX_A")});
    EXPECT_EQ(setRows("Set_FX"), std::vector<int32_t>{store->find("FX_A")});

    // With addToPrefixSet false the state flag has no effect either: FX_B joins neither set, and
    // both still hold FX_A alone from the first chain.
    auto noSetChain = build({"twide\tp\tB"}, true, false, true);
    EXPECT_EQ(setRows("Set_State"), std::vector<int32_t>{store->find("FX_A")});
    EXPECT_EQ(setRows("Set_FX"), std::vector<int32_t>{store->find("FX_A")});
    EXPECT_GE(store->find("FX_B.Default"), 0);
}

TEST_F(PlugChainTest, ParenthesesAndGlobalNamesPickTheirRows)
{
    auto chain = build({"twide\tp\t(Same)", "twide\tp\tSame", "twide\tp\t(^Glob)", "twide\tp\t("});
    const auto& bindings = chain->getBindings();
    const int32_t same = store->find("FX_Same");
    ASSERT_GE(same, 0);
    // Bindings are keyed by row and may repeat a key: "(Same)" and "Same" meet at FX_Same.
    EXPECT_EQ(bindings.count(same), 2u);
    EXPECT_EQ(bindings.count(store->find("Glob")), 1u);
    // A lone "(" is an ordinary name.
    EXPECT_EQ(bindings.count(store->find("FX_(")), 1u);
}

TEST_F(PlugChainTest, OneRowDrivingTwoPlugsListensOnceAndReachesBoth)
{
    auto chain = build({"twide\tp\tShared\t0\t10", "tnarrow\tp\tShared"});
    store->setFloat(store->find("FX_Shared"), 0.5f);
    // One delivered change for two bound plugs: the chain listens to the row once and passes the
    // value on itself.
    EXPECT_EQ(store->flushObserver(handle), 1);
    EXPECT_FLOAT_EQ(param("twide#1", 0), 5.0f);
    // The same 0.5 is mapped separately for each binding: 2 + 0.5 · 3 = 3.5 here, 5 on the 0..10
    // row above.
    EXPECT_FLOAT_EQ(param("tnarrow#1", 0), 3.5f);
}

TEST_F(PlugChainTest, PlugStartsAtTheRowsCurrentValue)
{
    // Written before the chain exists and not flushed afterwards, so the 0.25 · 8 = 2 below must
    // come from the chain reading the row while it is built.
    store->setFloat(Model::findOrCreateFloat(store, "FX_Pre", 0.0f), 0.25f);
    auto chain = build({"twide\tp\tPre\t0\t8"});
    EXPECT_FLOAT_EQ(param("twide#1", 0), 2.0f);
}

TEST_F(PlugChainTest, ConstantsGoUnscaledToBothTwins)
{
    // Constants are already in the plug's units, so the log scale leaves 500 alone. The "0" in the
    // second row is a parameter index in place of a name.
    auto chain = build({"tmono\tfreq\t500\t20\t20000\tlog", "tmono\t0\t700"});
    EXPECT_FLOAT_EQ(param("tmono#1", 0), 500.0f);
    EXPECT_FLOAT_EQ(param("tmono#2", 0), 500.0f);
    EXPECT_FLOAT_EQ(param("tmono#3", 0), 700.0f);
    EXPECT_FLOAT_EQ(param("tmono#4", 0), 700.0f);
    // A mono chain makes no twins.
    auto mono = scAEPlugChain::create(u"fx", textOf({"tmono\tfreq\t300"}), false, "FX_", store, handle, true, false,
                                      maker());
    EXPECT_EQ(mono->getLeftPlug(0), mono->getRightPlug(0));
}

struct cScaleCase {
    const char* plug;  // twide (free range), tnarrow (2..5), tnorange (caller's presets 0..1)
    const char* bounds;  // min, max, scale, curve as the text's columns 3-6
    float x;
    double expected;
};

TEST_F(PlugChainTest, ModelValuesFollowTheScaleCurvesAndTheirClamps)
{
    // The middle of a log scale is the geometric mean: 20 · 1000^0.5 = √(20 · 20000), about 632.5.
    const double log20k = 20.0 * std::pow(1000.0, 0.5);
    // How the less obvious rows come out: plog multiplies the log value by x, so 0.5 on 1..100
    // gives 10 · 0.5 = 5. sqr runs linearly between the signed roots: -4..9 has the roots -2..3, x
    // = 0.5 lands on 0.5, and its square is 0.25. cube does the same with cube roots: -8..27 gives
    // -2..3, and 0.8 lands on 2, hence 8. logcut equals log at the middle but stretches the
    // exponent near the ends, from 0 to -0.184 at x = 0 and from 1 to 1.092 at x = 1.
    const cScaleCase cases[] = {
        // linear, also spelled "-" and "lin"; clamped to min..max and to the plug's range
        {"twide", "10\t20", 0.25f, 12.5},
        {"twide", "10\t20\t-", 0.25f, 12.5},
        {"twide", "10\t20\tlin", 1.5f, 20.0},
        {"twide", "10\t20\tlin", -1.0f, 10.0},
        {"twide", "20\t10", -0.5f, 20.0},  // reversed bounds clamp the same way
        {"twide", "20\t10", 0.5f, 15.0},
        {"tnarrow", "0\t10", 0.1f, 2.0},
        {"tnarrow", "0\t10", 0.9f, 5.0},
        {"tnarrow", "", 0.5f, 3.5},  // the plug's range is the default mapping range
        {"tnorange", "", 0.25f, 0.25},
        // log
        {"twide", "20\t20000\tlog", 0.5f, log20k},
        {"twide", "20\t20000\tlog", 0.0f, 20.0},
        {"twide", "20\t20000\tlog", 2.0f, 20000.0},
        {"twide", "-1\t-100\tlog", 0.5f, -10.0},
        {"tnarrow", "1\t100\tlog", 0.5f, 5.0},
        // plog: clamped to 0..max (or min..0), the plug's range ignored
        {"twide", "1\t100\tplog", 0.5f, 5.0},
        {"twide", "100\t1\tplog", 0.5f, 5.0},
        {"tnarrow", "1\t100\tplog", 0.8f, std::pow(100.0, 0.8) * 0.8},
        {"twide", "1\t100\tplog", 1.5f, 100.0},
        {"twide", "1\t100\tplog", -0.5f, 0.0},
        {"twide", "-1\t-100\tplog", 0.5f, -5.0},
        {"twide", "-1\t-100\tplog", 1.5f, -100.0},
        // signed square and cube
        {"twide", "-4\t9\tsqr", 0.5f, 0.25},
        {"twide", "-4\t9\tsqr", 0.0f, -4.0},
        {"twide", "0\t9\tsqr", 2.0f, 9.0},
        {"twide", "-8\t27\tcube", 0.4f, 0.0},
        {"twide", "-8\t27\tcube", 0.8f, 8.0},
        {"twide", "-8\t27\tcube", 1.2f, 27.0},
        // sym: curve 0.5 is linear, 0.25 bends toward min
        {"twide", "0\t1\tsym\t0.25", 0.5f, 0.25},
        {"twide", "0\t1\tsym\t0.75", 0.5f, 0.75},
        {"twide", "10\t20\tsym\t0.5", 0.3f, 13.0},
        {"twide", "0\t1\tsym\t0.25", 1.5f, 1.0},
        // logcut: stretched ends, never clamped (not even by the plug's range)
        {"twide", "20\t20000\tlogcut", 0.5f, log20k},
        {"twide", "20\t20000\tlogcut", 0.0f, 20.0 * std::pow(1000.0, -0.184)},
        {"twide", "20\t20000\tlogcut", 1.0f, 20.0 * std::pow(1000.0, 1.092)},
        {"twide", "20\t20000\tlogcut", 0.02f, 20.0 * std::pow(1000.0, -0.072)},
        {"tnarrow", "1\t100\tlogcut", 1.0f, std::pow(100.0, 1.092)},
    };
    for (const cScaleCase& c : cases) {
        SCOPED_TRACE(std::string(c.plug) + " " + c.bounds + " x=" + std::to_string(c.x));
        // Restarts the numbering so that each case's plug is #1 again. Otherwise the lookup below
        // would read the plug of an earlier case, which the map keeps alive.
        plugs.clear();
        counts.clear();
        // Empty bounds add no tab, so the row ends at its value column. After the first case,
        // FX_Row still holds the previous x here and gets the new one from set.
        auto chain = build({std::string(c.plug) + "\tp\tRow" + (*c.bounds ? "\t" : "") + c.bounds});
        set("FX_Row", c.x);
        const float got = param(std::string(c.plug) + "#1", 0);
        // The tolerance grows with the value because float rounding does: 1e-5 for results up to
        // 1, and 0.2 at 20000.
        EXPECT_NEAR(got, c.expected, 1e-5 * std::max(1.0, std::fabs(c.expected)));
    }
}

TEST_F(PlugChainTest, UnusableModelValuesLeaveTheParameter)
{
    // Lin is clamped and Cut, being logcut, is not; that decides what an infinite input does to
    // each.
    auto chain = build({"twide\tp\tLin\t0\t10", "twide\tp\tCut\t1\t100\tlogcut"});
    set("FX_Lin", 0.5f);
    set("FX_Cut", 0.5f);
    set("FX_Lin", std::numeric_limits<float>::quiet_NaN());
    // Still the 5 from the valid 0.5: a NaN is dropped rather than passed to the plug.
    EXPECT_FLOAT_EQ(param("twide#1", 0), 5.0f);
    set("FX_Lin", std::numeric_limits<float>::infinity());  // clamped
    EXPECT_FLOAT_EQ(param("twide#1", 0), 10.0f);
    set("FX_Cut", std::numeric_limits<float>::infinity());  // unclamped: dropped
    // The parameter keeps 100^0.5 = 10 from the earlier write.
    EXPECT_FLOAT_EQ(param("twide#2", 0), 10.0f);
}

struct cSwitchCase {
    const char* bounds;
    float x;
    bool bypassed;
};

TEST_F(PlugChainTest, EnableSwitchRangeHasAnExclusiveFractionalMax)
{
    // A whole-number max is included and a fractional one is not: 1 enables under the default max
    // of 1 and 2 under a max of 2, yet 1.5 under a max of 1.5 bypasses. Bounds that start with a
    // tab leave the min column empty. A NaN bypasses.
    const cSwitchCase cases[] = {
        {"", 0.0f, true},       {"", 0.49f, true},     {"", 0.5f, false},      {"", 1.0f, false},
        {"", 1.01f, true},      {"\t1.5", 1.49f, false}, {"\t1.5", 1.5f, true}, {"\t2", 2.0f, false},
        {"0\t0.5", 0.5f, true}, {"0\t0.5", 0.0f, false}, {"", std::numeric_limits<float>::quiet_NaN(), true},
    };
    for (const cSwitchCase& c : cases) {
        SCOPED_TRACE(std::string("bounds '") + c.bounds + "' x=" + std::to_string(c.x));
        auto chain = build({"twide\t[enabled]\tOn" + std::string(*c.bounds ? "\t" : "") + c.bounds});
        set("FX_On", c.x);
        EXPECT_EQ(chain->getBypassCount(0), c.bypassed ? 1 : 0);
        // The same value again changes nothing.
        chain->applyModelValue(store->find("FX_On"), c.x);
        // The bypass count moves only when the switch changes state; counting every value that
        // arrives would give 2 here for a bypassed case.
        EXPECT_EQ(chain->getBypassCount(0), c.bypassed ? 1 : 0);
        store->setFloat(store->find("FX_On"), 0.0f);  // back to the start for the next case
        store->flushObserver(handle);
    }
}

TEST_F(PlugChainTest, SwitchesCountAndBypassOnlyTheirPlug)
{
    auto chain = build({
        "tadd\toffset\t1",
        "-\t[enabled]\tOnA",
        "-\t[enabled]\tOnB",
        "tadd\toffset\t2",
        "-\t[enabled]\t1.5\t0\t1.5",  // a fractional max is exclusive for constants too
        "tadd\toffset\t4",
        "-\t[enabled]\t1",
    });
    // Each switch that is off adds one, and a plug runs only at 0. OnA and OnB are new rows
    // holding 0, below the default min of 0.5.
    EXPECT_EQ(chain->getBypassCount(0), 2);
    EXPECT_EQ(chain->getBypassCount(1), 1);
    EXPECT_EQ(chain->getBypassCount(2), 0);
    set("FX_OnA", 1.0f);
    EXPECT_EQ(chain->getBypassCount(0), 1);
    set("FX_OnB", 1.0f);
    EXPECT_EQ(chain->getBypassCount(0), 0);

    alignas(16) float left[8] = {}, right[8] = {};
    bool silent = false;
    chain->process(8, false, &silent, left, right);
    EXPECT_FLOAT_EQ(left[0], 5.0f);  // 1 + 4: the second plug is bypassed
    EXPECT_FLOAT_EQ(right[7], 5.0f);
    // A bypassed plug is still called, with bypass set, rather than skipped.
    EXPECT_TRUE(plug("tadd#2").fCalls.back().bypass);
    EXPECT_FALSE(plug("tadd#3").fCalls.back().bypass);
}

struct cErrorCase {
    std::vector<std::string> rows;
    const char* message;  // after "Invalid plug-chain file: fx "
};

TEST_F(PlugChainTest, EveryTextErrorNamesItsRowAndColumn)
{
    // Columns count from 1 at the plug name. A constant must fit both ranges: -120 is outside the
    // plug's -100..100, while 5 fits the plug but not the row's own 0..4. A meter has feedbacks 0
    // and 1, so "<2" is refused, and a gain has none at all.
    const cErrorCase cases[] = {
        {{"\tdb\t-6"}, "(missing plug column) (row 2, column 1)"},
        {{"tgain\t\t-6"}, "(missing param column) (row 2, column 2)"},
        {{"tgain\tdb"}, "(missing value column) (row 2, column 3)"},
        {{"tgain\tdb\t1\tabc"}, "(invalid min value) (row 2, column 4)"},
        {{"tgain\tdb\t1\tnan"}, "(invalid min value) (row 2, column 4)"},
        {{"tgain\tdb\t1\t0\t1x"}, "(invalid max value) (row 2, column 5)"},
        {{"twide\tp\tX\t\t10\tlog"}, "(log scale min or max cannot be 0) (row 2)"},
        {{"twide\tp\tX\t1\t0\tlogcut"}, "(log scale min or max cannot be 0) (row 2)"},
        {{"twide\tp\tX\t-1\t10\tlog"}, "(log scale min and max must have same sign) (row 2)"},
        {{"twide\tp\tX\t0\t10\tplog"}, "(plog scale min or max cannot be 0) (row 2)"},
        {{"twide\tp\tX\t1\t-10\tplog"}, "(plog scale min and max must have same sign) (row 2)"},
        {{"twide\tp\tX\t0\t1\tsym"}, "(expected curve value) (row 2, column 7)"},
        {{"twide\tp\tX\t0\t1\tsym\tsoft"}, "(expected curve value) (row 2, column 7)"},
        {{"twide\tp\tX\t0\t1\tLog"}, "(unknown scale) (row 2, column 6)"},
        {{"Tgain\tdb\t1"}, "(cannot find plug: Tgain) (row 2, column 1)"},
        {{"-\tdb\t1"}, "(missing first plug-name) (row 2, column 1)"},
        {{"tmeter\t<0\tM\t\t\tsqr"}, "(scale on feedback not supported) (row 2, column 6)"},
        {{"tmeter\t<2\tM"}, "(invalid feedback number: <2) (row 2, column 2)"},
        {{"tmeter\t<-1\tM"}, "(invalid feedback number: <-1) (row 2, column 2)"},
        {{"tmeter\t<\tM"}, "(invalid feedback number: <) (row 2, column 2)"},
        {{"tgain\t<0\tM"}, "(invalid feedback number: <0) (row 2, column 2)"},
        {{"tmeter\t<0\t^"}, "('^' feedback not a global feedback: ) (row 2, column 2)"},
        {{"tgain\tDB\t1"}, "(unknown param: DB) (row 2, column 2)"},
        {{"tgain\t2\t1"}, "(unknown param: 2) (row 2, column 2)"},
        {{"tgain\t-1\t1"}, "(unknown param: -1) (row 2, column 2)"},
        {{"tgain\tdb\t-120"}, "(constant value out of range: -120) (row 2, column 3)"},
        {{"tgain\tdb\t5\t0\t4"}, "(constant value out of range: 5) (row 2, column 3)"},
        {{"tgain\tdb\tnan"}, "(constant value out of range: nan) (row 2, column 3)"},
        {{"tgain\tdb\t^"}, "('^' parameter not a global parameter: ) (row 2, column 4)"},
        {{"tgain\tdb\t(^)"}, "('^' parameter not a global parameter: ) (row 2, column 4)"},
        // Row numbers count every line: comments and empty lines too.
        {{"; a comment", "", "tgain\tdb\t1", "// another", "tgain\tdb\t200"},
         "(constant value out of range: 200) (row 6, column 3)"},
        // A block comment hides its plug: "-" then has none to refer to.
        {{"/* block", "tgain\tdb\t1", "*/", "-\tdb\t1"}, "(missing first plug-name) (row 5, column 1)"},
    };
    for (const cErrorCase& c : cases) {
        // The faulty row is the last one in every case, so it is the one traced.
        SCOPED_TRACE(c.rows.back());
        EXPECT_EQ(errorOf(c.rows), std::string("Invalid plug-chain file: fx ") + c.message);
    }
}

TEST_F(PlugChainTest, TheChainsNameAppearsInUtf8)
{
    try {
        // U+00E9 is one UTF-16 unit in the name and the two bytes c3 a9 in the message.
        scAEPlugChain::create(u"Kick \u00e9", textOf({"nope\t0\t0"}), true, "", store, handle, true, false, maker());
        FAIL();
    } catch (const xVqFormatException& e) {
        EXPECT_STREQ(e.what(), "Invalid plug-chain file: Kick \xc3\xa9 (cannot find plug: nope) (row 2, column 1)");
    }
}

TEST_F(PlugChainTest, GlobalRowsThatCannotBeMadeAreTextErrors)
{
    store = Model::createStore(2);  // already full with its own two rows
    // The first handle came from the store just replaced, so the chains below need one from the
    // new store.
    handle = store->createObserverHandle(nullptr, false);
    // A new global row needs room that the full store lacks. A parameter reports this at column 4,
    // a feedback at column 2.
    EXPECT_EQ(errorOf({"tgain\tdb\t^Missing"}),
              "Invalid plug-chain file: fx ('^' parameter not a global parameter: Missing) (row 2, column 4)");
    EXPECT_EQ(errorOf({"tmeter\t<0\t^Missing"}),
              "Invalid plug-chain file: fx ('^' feedback not a global feedback: Missing) (row 2, column 2)");
    // An existing global row binds; a prefixed row the store cannot hold is the store's error.
    EXPECT_NO_THROW(build({"tgain\tdb\t^InstanceId"}));
    EXPECT_THROW(build({"tgain\tdb\tLocal"}), std::runtime_error);
}

TEST_F(PlugChainTest, AHeaderOnlyTextGivesAnEmptyChainThatTouchesNothing)
{
    // Three texts without a plug row: a header alone, no text at all, and a header followed by
    // blank lines and a comment.
    for (const std::string& text : {kAllColumnsHeader, std::string(), kAllColumnsHeader + "\n\n; nothing\n"}) {
        auto chain = buildText(text);
        EXPECT_EQ(chain->getPlugCount(), 0);
        alignas(16) float left[4] = {1, 2, 3, 4}, right[4] = {5, 6, 7, 8};
        for (const bool bypass : {false, true}) {
            bool silent = true;
            // process hands back the bypass flag it was given, even with no plug to run.
            EXPECT_EQ(chain->process(4, bypass, &silent, left, right), bypass);
            EXPECT_TRUE(silent);
            silent = false;
            // Passing one buffer twice is the mono call; here the flag for sounding input must
            // come back unchanged as well.
            chain->process(4, bypass, &silent, left, left);
            EXPECT_FALSE(silent);
        }
        EXPECT_EQ(left[3], 4.0f);
        EXPECT_EQ(right[0], 5.0f);
    }
}

TEST_F(PlugChainTest, PrepareAndResetReachEveryPlugAndTwinInOrder)
{
    auto chain = build({"tgain\tdb\t0", "tmono\tfreq\t100", "tadd\toffset\t0"});
    chain->prepare(48000.0f, 64, true);
    chain->reset();
    // The twin comes straight after its left plug, and both get the chain's stereo flag unchanged
    // although each runs one channel.
    const std::vector<std::string> expected = {
        "prepare tgain#1 48000 64 stereo", "prepare tmono#1 48000 64 stereo", "prepare tmono#2 48000 64 stereo",
        "prepare tadd#1 48000 64 stereo",  "reset tgain#1",                   "reset tmono#1",
        "reset tmono#2",                   "reset tadd#1"};
    EXPECT_EQ(log.events, expected);
}

TEST_F(PlugChainTest, ProcessRunsThePlugsInOrderOnMonoAndStereoBuffers)
{
    // The order shows in the numbers: a left sample of 2 becomes 3, then 9, then 9.5, and a right
    // one of -2 becomes -1, -3 and -2.5.
    auto chain = build({"tadd\toffset\t1", "tgain\tgain\t3", "tmono\tfreq\t500"});
    alignas(16) float left[8], right[8];
    for (int i = 0; i < 8; ++i)
        left[i] = static_cast<float>(i), right[i] = -static_cast<float>(i);

    bool silent = false;
    EXPECT_FALSE(chain->process(8, false, &silent, left, right));
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(left[i], (i + 1.0f) * 3.0f + 0.5f);
        EXPECT_FLOAT_EQ(right[i], (1.0f - i) * 3.0f + 0.5f);
    }
    // Shared plugs see both buffers; the twins one each.
    EXPECT_EQ(plug("tgain#1").fCalls.back().left, left);
    EXPECT_EQ(plug("tgain#1").fCalls.back().right, right);
    // A mono-only plug gets its one buffer as both pointers.
    EXPECT_EQ(plug("tmono#1").fCalls.back().right, left);
    EXPECT_EQ(plug("tmono#2").fCalls.back().left, right);
    EXPECT_EQ(plug("tmono#2").fCalls.back().right, right);

    // Mono: one buffer passed twice, the right twin idle.
    log.events.clear();
    alignas(16) float mono[4] = {1, 1, 1, 1};
    chain->process(4, false, &silent, mono, mono);
    EXPECT_EQ(log.events, (std::vector<std::string>{"process tadd#1", "process tgain#1", "process tmono#1"}));
    EXPECT_EQ(plug("tgain#1").fCalls.back().right, mono);
    // (1 + 1) · 3 + 0.5 = 6.5, each step applied once to the shared buffer.
    EXPECT_FLOAT_EQ(mono[2], 6.5f);

    // Bypass goes to every plug and comes back.
    log.events.clear();
    // The recording plugs return early under bypass, so the 6.5 of the last call stays.
    EXPECT_TRUE(chain->process(4, true, &silent, mono, mono));
    EXPECT_FLOAT_EQ(mono[2], 6.5f);
    for (const char* id : {"tadd#1", "tgain#1", "tmono#1"})
        EXPECT_TRUE(plug(id).fCalls.back().bypass) << id;
}

TEST_F(PlugChainTest, TheSilentFlagRunsThroughThePlugs)
{
    // The first gain sees silence and returns; the add writes 1 into the zeros and clears the
    // flag; the second gain then sees sounding input and doubles it to 2.
    auto chain = build({"tgain\tgain\t2", "tadd\toffset\t1", "tgain\tgain\t2"});
    alignas(16) float left[4] = {}, right[4] = {};
    bool silent = true;
    chain->process(4, false, &silent, left, right);
    EXPECT_FALSE(silent);
    EXPECT_TRUE(plug("tgain#1").fCalls.back().silentIn);
    EXPECT_FALSE(plug("tgain#2").fCalls.back().silentIn);
    EXPECT_FLOAT_EQ(left[0], 2.0f);
}

// Which twins stay quiet on silent input, the flag the chain is given, and the flag and right
// buffer it must leave.
struct cTwinCase {
    bool leftQuiet, rightQuiet, silentIn;
    bool silentOut;
    float rightOut;  // the right buffer held 7 on entry
};

TEST_F(PlugChainTest, MonoTwinsShareTheSilentFlagByTheRule)
{
    // When one twin sounds, the pair's flag must be false, and a right buffer left untouched would
    // then let its old 7s be heard; hence the zeros in the first case. A twin that sounds adds 500
    // / 1000 = 0.5. In the last case the quiet list has no say, because the input sounds.
    const cTwinCase cases[] = {
        {false, true, true, false, 0.0f},   // left sounds, right stays silent: zeros on the right
        {true, true, true, true, 7.0f},     // both silent: untouched
        {true, false, true, false, 7.5f},   // the right's own answer
        {false, false, true, false, 7.5f},
        {true, true, false, false, 7.5f},   // sounding input: both run
    };
    for (const cTwinCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.leftQuiet) + std::to_string(c.rightQuiet) + std::to_string(c.silentIn));
        // Back to tmono#1 and tmono#2 for this case, the ids that the quiet list names.
        plugs.clear();
        counts.clear();
        log.quiet.clear();
        if (c.leftQuiet)
            log.quiet.insert("tmono#1");
        if (c.rightQuiet)
            log.quiet.insert("tmono#2");
        auto chain = build({"tmono\tfreq\t500"});
        alignas(16) float left[4] = {3, 3, 3, 3}, right[4] = {7, 7, 7, 7};
        bool silent = c.silentIn;
        chain->process(4, false, &silent, left, right);
        EXPECT_EQ(silent, c.silentOut);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(right[i], c.rightOut);
        // Each twin starts from the flag the chain was given.
        EXPECT_EQ(plug("tmono#1").fCalls.back().silentIn, c.silentIn);
        // Were the left twin's answer passed on, the right twin in the first case would see a
        // false flag and add 0.5 to its 7s instead of staying silent.
        EXPECT_EQ(plug("tmono#2").fCalls.back().silentIn, c.silentIn);
    }
}

TEST_F(PlugChainTest, FeedbacksAreNormalisedAndClamped)
{
    // A feedback maps to (value - min) / (max - min), held to 0..1. At level 3, MeterA gives 3 /
    // 20 = 0.15, MeterB gives (6 + 10) / 20 = 0.8, and MeterC, with 3 below its min of 5, gives 0.
    auto chain = build({
        "tmeter\tlevel\tLevel",
        "-\t<0\tMeterA\t0\t20",
        "-\t<1\tMeterB\t-10\t10",
        "-\t<0\tMeterC\t5\t10",
        "-\t<1\t^GlobalMeter\t5\t5",
    });
    // The level row is a parameter and does not count; feedbacks are numbered in text order.
    ASSERT_EQ(chain->getFeedbackCount(), 4);
    EXPECT_EQ(chain->getFeedbackBinding(3).row, store->find("GlobalMeter"));
    EXPECT_GE(store->find("GlobalMeter.AudioToGui"), 0);
    // Feedback 0 is the level, feedback 1 twice the level.
    struct {
        float level;
        float a, b, c;
    } cases[] = {{0.0f, 0.0f, 0.5f, 0.0f}, {0.3f, 0.015f, 0.53f, 0.0f}, {3.0f, 0.15f, 0.8f, 0.0f},
                 {7.5f, 0.375f, 1.0f, 0.5f}, {10.0f, 0.5f, 1.0f, 1.0f}};
    for (const auto& c : cases) {
        set("FX_Level", c.level / 10.0f);  // the level row maps 0..1 onto 0..10
        // Starting values that no valid answer has, so an output left unwritten would show.
        int row = -1;
        float value = -1.0f;
        chain->getFeedback(0, &row, &value);
        EXPECT_EQ(row, store->find("FX_MeterA"));
        EXPECT_NEAR(value, c.a, 1e-6f) << c.level;
        chain->getFeedback(1, &row, &value);
        EXPECT_NEAR(value, c.b, 1e-6f) << c.level;
        chain->getFeedback(2, &row, &value);
        EXPECT_NEAR(value, c.c, 1e-6f) << c.level;
        chain->getFeedback(3, &row, &value);  // an empty range: never NaN
        // A range of 5..5 has no width to divide by. Either end is accepted, and a NaN would fail
        // both comparisons.
        EXPECT_TRUE(value == 0.0f || value == 1.0f) << value;
    }
    // These presets differ from the expected -1 and 0, so a call past the last index has to write
    // both outputs.
    int row = 0;
    float value = 1.0f;
    chain->getFeedback(4, &row, &value);
    EXPECT_EQ(row, -1);
    EXPECT_EQ(value, 0.0f);
}

TEST_F(PlugChainTest, AChainThatFailsHalfWayLeavesNoListenerBehind)
{
    // Two rows are bound before the third fails on an unknown param. FX_A and FX_B stay in the
    // store, so they can still be written below.
    EXPECT_THROW(build({"twide\tp\tA", "twide\tp\tB", "twide\tbad\t1"}), xVqFormatException);
    store->setFloat(store->find("FX_A"), 0.5f);
    store->setFloat(store->find("FX_B"), 0.5f);
    // No delivered change means that no registration outlived the failed chain.
    EXPECT_EQ(store->flushObserver(handle), 0);

    // A direct handle would call at once: the sanitizer run sees any call into the dead chain.
    handle = store->createObserverHandle(nullptr, true);
    // Fails on the second row, when FX_A is already bound under the direct handle.
    EXPECT_THROW(build({"twide\tp\tA", "nope\tp\tB"}), xVqFormatException);
    store->setFloat(store->find("FX_A"), 0.25f);
}

TEST_F(PlugChainTest, TheOldChainKeepsRunningWhenANewOneFails)
{
    auto chain = build({"twide\tp\tA\t0\t10", "tgain\tdb\tGain\t-20\t0"});
    // The same rows are bound again by a chain that then fails on its last row; undoing its
    // registrations must leave the first chain's in place.
    EXPECT_THROW(build({"twide\tp\tA", "tgain\tdb\tGain", "-\tnope\t1"}), xVqFormatException);
    set("FX_A", 0.5f);
    EXPECT_FLOAT_EQ(param("twide#1", 0), 5.0f);
    // FX_A held 0 at the build, the bottom of the plug's -1e6..1e6, and the later 0.5 must not
    // have reached this plug.
    EXPECT_FLOAT_EQ(param("twide#2", 0), -1e6f);  // the failed chain's plug kept its start value

    // A replacement chain on the same rows; the old one's registrations go with it.
    auto next = build({"twide\tp\tA\t0\t100"});
    // This is the shared pointer's reset, which destroys the old chain, not the chain's own reset.
    // The new chain already listens to the same row.
    chain.reset();
    store->setFloat(store->find("FX_A"), 0.25f);
    EXPECT_EQ(store->flushObserver(handle), 1);
    EXPECT_FLOAT_EQ(param("twide#3", 0), 25.0f);
    // The map still holds the old plug; a 2.5 here would mean that the destroyed chain had got the
    // change.
    EXPECT_FLOAT_EQ(param("twide#1", 0), 5.0f);
}

// A text with every row kind, cut at every length and with bytes flipped: each either builds
// or is refused with the chain's own error, and the chain built before keeps its sound.
TEST_F(PlugChainTest, DamagedTextsBuildOrAreRefusedWhole)
{
    const std::string text = textOf({
        "tgain\tdb\t-6",
        "-\tgain\tLevel\t0\t2\tsqr",
        "tmono\tfreq\t(Cutoff)\t20\t20000\tlog",
        "-\t[enabled]\tCutOn\t0.5\t1.5",
        "tmeter\t<1\tMeter\t0\t20",
        "-\tlevel\t^GlobalLevel\t1\t10\tsym\t0.3",
        "tadd\toffset\t0.25",
        "-\t[enabled]\t1",
    });
    // This chain stays alive on the same store and rows as the damaged ones. Level 0.5 on a
    // squared 0..2 gives (0.5 · √2)² = 0.5, and CutOn 1 enables the mono plugs.
    auto good = buildText(text);
    set("FX_Level", 0.5f);
    set("FX_CutOn", 1.0f);
    good->prepare(44100.0f, 64, true);
    // The same ramp goes in each time, and the test plugs' sound depends on nothing but input and
    // parameters, so two renders can be compared bit for bit.
    auto render = [&](float* left, float* right) {
        for (int i = 0; i < 64; ++i)
            left[i] = 0.01f * static_cast<float>(i), right[i] = -left[i];
        bool silent = false;
        good->process(64, false, &silent, left, right);
    };
    alignas(16) float refLeft[64], refRight[64];
    render(refLeft, refRight);

    int built = 0, refused = 0;
    // A text that still builds is also prepared and run, with its result unchecked. An exception
    // unrelated to the format error escapes the lambda and fails the test.
    auto attempt = [&](const std::string& damaged) {
        try {
            auto chain = buildText(damaged);
            ++built;
            alignas(16) float left[64] = {}, right[64] = {};
            bool silent = false;
            chain->prepare(44100.0f, 64, true);
            chain->process(64, false, &silent, left, right);
        } catch (const xVqFormatException& e) {
            ++refused;
            // rfind from position 0 can match only at the start, so this tests for a prefix.
            EXPECT_EQ(std::string(e.what()).rfind("Invalid plug-chain file: fx (", 0), 0u) << e.what();
        }
    };
    // n = 0 is the empty text and n = text.size() the undamaged one.
    for (size_t n = 0; n <= text.size(); ++n)
        attempt(text.substr(0, n));
    // One byte is changed at a time: 0x01 turns a digit 0 into 1, 0x20 switches the case of an
    // ASCII letter, 0x80 takes the byte out of ASCII and 0xff inverts it.
    for (size_t i = 0; i < text.size(); ++i)
        for (const unsigned char mask : {0x01, 0x20, 0x80, 0xff}) {
            std::string damaged = text;
            damaged[i] = static_cast<char>(static_cast<unsigned char>(damaged[i]) ^ mask);
            attempt(damaged);
        }
    // Both outcomes must occur, or the loops would have shown nothing about one of them.
    EXPECT_GT(built, 0);
    EXPECT_GT(refused, 0);

    alignas(16) float left[64], right[64];
    render(left, right);
    EXPECT_EQ(std::memcmp(left, refLeft, sizeof left), 0);
    EXPECT_EQ(std::memcmp(right, refRight, sizeof right), 0);
    set("FX_Level", 1.0f);
    // tgain#1 belongs to the good chain, the first one built. Level 1 gives the top of 0..2, which
    // shows that the chain still listens to its row.
    EXPECT_FLOAT_EQ(plugs.at("tgain#1")->fParams[0], 2.0f);
}

}  // namespace

// The same edge cases over the factory's own plugs, once they are built.
TEST(PlugChainRealPlugsTest, GainConstantsAndLowPassTwins)
{
    auto store = Model::createStore(1024);
    auto handle = store->createObserverHandle(nullptr, false);
    // This check comes ahead of the change to stack-trace capture, because GTEST_SKIP returns from
    // the function and nothing would then restore the setting.
    if (!createAEPlug("gain", store) || !createAEPlug("lp6", store))
        GTEST_SKIP() << "the gain and lp6 plugs are not built yet";
    const bool capture = isStackTraceCaptureEnabled();
    setStackTraceCapture(false);
    // Without a maker argument the chain takes its plugs from the factory.
    auto chain = scAEPlugChain::create(u"fx", textOf({"gain\tdb\t-6", "lp6\tfreq\tCut\t20\t20000\tlog"}), true,
                                       "FX_", store, handle, true, false);
    // In a stereo chain lp6 gets one plug for each channel, while a single gain serves both.
    EXPECT_NE(chain->getLeftPlug(1), chain->getRightPlug(1));
    EXPECT_EQ(chain->getLeftPlug(0), chain->getRightPlug(0));
    chain->prepare(44100.0f, 64, true);
    alignas(16) float left[64], right[64];
    // Alternating signs give the highest frequency the sample rate can hold, at an amplitude of
    // 0.5.
    for (int i = 0; i < 64; ++i)
        left[i] = right[i] = (i % 2) ? 0.5f : -0.5f;
    bool silent = false;
    chain->process(64, false, &silent, left, right);
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
    try {
        scAEPlugChain::create(u"fx", textOf({"gain\tdb\t-120"}), true, "FX_", store, handle, true, false);
        // ADD_FAILURE records the failure and goes on, so the stack-trace setting is still
        // restored below; FAIL would return from the test.
        ADD_FAILURE() << "-120 dB is outside the gain's range";
    } catch (const xVqFormatException& e) {
        EXPECT_STREQ(e.what(), "Invalid plug-chain file: fx (constant value out of range: -120) (row 2, column 3)");
    }
    setStackTraceCapture(capture);
}
