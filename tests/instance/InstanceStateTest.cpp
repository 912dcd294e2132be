// Saving and restoring state: the rows of a parameter set as texts and back, product
// compatibility, defaults of rows the state does not name, and the instance around it (its
// lock, its automation mirror, a boot that failed).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BryThreads.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "ProductConstants.h"
#include "TraceLines.h"
#include "instance/InstanceHostTestSupport.h"
#include "instance/InstanceTestSupport.h"
#include "platform/PlugWrap/StateBlob.h"

namespace {

using PlugWrap::tStateMap;

uint32_t bitsOf(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// ---- The state of a parameter set, over a bare store ----

class PlugStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        fStore = Model::createStore(400);
        text("StateProductName", "Product A");
        addMember("StateProductName");
        Model::findOrCreateFloat(*fStore, "SetStateCounter", 0.0f);
    }

    int32_t row(const std::string& name) { return Model::requireRow(*fStore, name); }
    int32_t number(const std::string& name, float value) {
        const int32_t r = fStore->findOrCreate(name, Model::kFloatRow);
        fStore->setFloat(r, value);
        return r;
    }
    int32_t text(const std::string& name, const std::string& value) {
        const int32_t r = fStore->findOrCreate(name, Model::kObjectRow);
        fStore->setData(r, value.c_str(), -1);
        return r;
    }
    void addMember(const std::string& name, const std::string& set = "State") {
        cPelmorInstance::addToParameterSet(*fStore, set, name);
    }
    float value(const std::string& name) { return fStore->getFloat(row(name)); }
    std::string textOf(const std::string& name) {
        std::string out;
        fStore->getString(row(name), out);
        return out;
    }
    float counter() { return value("SetStateCounter"); }
    tStateMap get(const std::string& set = "Set_State") {
        tStateMap state;
        cPelmorInstance::getPlugState(*fStore, state, set);
        return state;
    }
    void apply(const tStateMap& state, const std::string& set = "Set_State") {
        cPelmorInstance::setPlugState(*fStore, state, set);
    }
    tStateMap ofProduct(tStateMap state, const std::string& product = "Product A") {
        state["StateProductName"] = product;
        return state;
    }

    Model::tStorePtr fStore;
};

TEST_F(PlugStateTest, FloatsAreWrittenWithNineDigitsAndReadBackExactly) {
    struct sCase {
        float value;
        const char* text;
    };
    const sCase cases[] = {
        {0.1f, "0.100000001"},
        {1.0f, "1"},
        {-0.0f, "-0"},
        {1.0f / 3.0f, "0.333333343"},
        {123456789.0f, "123456792"},
        {1e10f, "1e+10"},
        {-2.5e-7f, "-2.49999999e-07"},
        {std::numeric_limits<float>::denorm_min(), "1.40129846e-45"},
        {FLT_MAX, "3.40282347e+38"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
    };
    number("Value", 0.0f);
    addMember("Value");
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.text);
        fStore->setFloat(row("Value"), c.value);
        const tStateMap state = get();
        EXPECT_EQ(state.at("Value"), c.text);
        fStore->setFloat(row("Value"), 42.0f);
        apply(state);
        // A value that is not finite is saved as it is but never restored: the row takes its
        // default (0 here).
        EXPECT_EQ(bitsOf(value("Value")), bitsOf(std::isfinite(c.value) ? c.value : 0.0f));
    }
}

// The written text is the one printf's "%.9g" gives in the C locale, for floats of every size.
TEST_F(PlugStateTest, FloatTextsMatchPrintfAndRoundTrip) {
    number("Value", 0.0f);
    addMember("Value");
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        const uint32_t u = random();
        float f;
        std::memcpy(&f, &u, 4);
        if (!std::isfinite(f))
            continue;
        fStore->setFloat(row("Value"), f);
        const std::string written = get().at("Value");
        char expected[48];
        std::snprintf(expected, sizeof expected, "%.9g", static_cast<double>(f));
        ASSERT_EQ(written, expected);
        fStore->setFloat(row("Value"), 0.5f);
        apply(ofProduct({{"Value", written}}));
        ASSERT_EQ(bitsOf(value("Value")), bitsOf(f)) << written;
    }
}

// A text that does not start with a number refuses the whole state: the row keeps its value.
TEST_F(PlugStateTest, NumbersAreReadLikeAtof) {
    struct sCase {
        const char* text;
        float value;
    };
    const sCase cases[] = {
        {"", 77.0f},       {"abc", 77.0f},     {"1.5abc", 1.5f},   {"  2", 2.0f}, {"+3e2", 300.0f},
        {"0x10", 16.0f},   {"1,5", 1.0f},      {"-.25", -0.25f},
        // Beyond a float, or not a number: the row's default.
        {"1e999", 0.0f},   {"-1e39", 0.0f},    {"nan", 0.0f},      {"-inf", 0.0f},
    };
    number("Value", 0.0f);
    addMember("Value");
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.text);
        fStore->setFloat(row("Value"), 77.0f);
        apply(ofProduct({{"Value", c.text}}));
        EXPECT_EQ(value("Value"), c.value);
    }
}

// A damaged or hostile value: one that is not finite takes the row's default, one outside
// the range of a normalised row (a host parameter, or a row with a ".meta" text) is clamped to
// 0..1. A row without a range takes any finite value; a text row any text.
TEST_F(PlugStateTest, ValuesThatAreNotFiniteOrOutOfRangeNeverReachTheRows) {
    number("Free", 3.0f);
    number("WithDefault", 3.0f);
    number("WithDefault.Default", 0.75f);
    number("Knob", 0.5f);
    text("Knob.meta", "{ 0.3, 1, 20, 20000 }");  // normalised: 0..1 maps onto 20..20000
    number("HostParam", 0.5f);
    number("HostParam.Default", 0.625f);
    text("Name", "kept");
    for (const char* name : {"Free", "WithDefault", "Knob", "HostParam", "Name"})
        addMember(name);
    addMember("HostParam", "HostExposed");

    struct sCase {
        const char* text;
        float free, withDefault, knob, hostParam;
    };
    const sCase cases[] = {
        {"nan", 0.0f, 0.75f, 0.3f, 0.625f},
        {"-nan", 0.0f, 0.75f, 0.3f, 0.625f},
        {"inf", 0.0f, 0.75f, 0.3f, 0.625f},
        {"-inf", 0.0f, 0.75f, 0.3f, 0.625f},
        {"1e39", 0.0f, 0.75f, 0.3f, 0.625f},  // finite as a double, not as a float
        {"1e30", 1e30f, 1e30f, 1.0f, 1.0f},
        {"9.75", 9.75f, 9.75f, 1.0f, 1.0f},  // a flipped first digit
        {"-5", -5.0f, -5.0f, 0.0f, 0.0f},
        {"-1e-30", -1e-30f, -1e-30f, 0.0f, 0.0f},
        {"0.625", 0.625f, 0.625f, 0.625f, 0.625f},
        {"1", 1.0f, 1.0f, 1.0f, 1.0f},
        {"-0", -0.0f, -0.0f, -0.0f, -0.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.text);
        apply(ofProduct({{"Free", c.text}, {"WithDefault", c.text}, {"Knob", c.text}, {"HostParam", c.text},
                         {"Name", c.text}}));
        EXPECT_EQ(bitsOf(value("Free")), bitsOf(c.free));
        EXPECT_EQ(bitsOf(value("WithDefault")), bitsOf(c.withDefault));
        EXPECT_EQ(bitsOf(value("Knob")), bitsOf(c.knob));
        EXPECT_EQ(bitsOf(value("HostParam")), bitsOf(c.hostParam));
        EXPECT_EQ(textOf("Name"), c.text);
    }

    // Defaults are held to the same rules when the state lacks the row.
    fStore->setFloat(row("HostParam.Default"), 4.0f);
    fStore->setFloat(row("WithDefault.Default"), INFINITY);  // the store keeps a row against a NaN
    apply(ofProduct({}));
    EXPECT_EQ(value("HostParam"), 1.0f);
    EXPECT_EQ(value("WithDefault"), 0.0f);

    // Each value that was not used is traced with its row and text.
    instancetest::cTraceCapture trace;
    apply(ofProduct({{"Free", "nan"}, {"Knob", "7"}}));
    EXPECT_NE(trace.find("Free: \"nan\""), "");
    EXPECT_NE(trace.find("Knob: \"7\""), "");
}

TEST_F(PlugStateTest, TextRowsAreTheirTextUpToTheFirstNul) {
    const int32_t r = text("Kit", "");
    addMember("Kit");
    fStore->setData(r, "Studio\0junk", 11);
    EXPECT_EQ(get().at("Kit"), "Studio");
    apply(ofProduct({{"Kit", "Vintage \xC3\xA9"}}));
    EXPECT_EQ(textOf("Kit"), "Vintage \xC3\xA9");
    EXPECT_EQ(fStore->getDataSize(r), 11) << "stored with its NUL";
    apply(ofProduct({{"Kit", ""}}));
    EXPECT_EQ(textOf("Kit"), "");
}

TEST_F(PlugStateTest, StateOfTheSameProductAppliesTheKeysOfTheSet) {
    number("Volume", 0.5f);
    text("Name", "old");
    number("NotMember", 1.0f);
    addMember("Volume");
    addMember("Name");
    number("OtherSetRow", 3.0f);
    addMember("OtherSetRow", "Other");

    apply(ofProduct({{"Volume", "0.25"}, {"Name", "new"}, {"NotMember", "5"}, {"NoSuchRow", "1"}, {"OtherSetRow", "9"}}));
    EXPECT_EQ(value("Volume"), 0.25f);
    EXPECT_EQ(textOf("Name"), "new");
    EXPECT_EQ(value("NotMember"), 1.0f);
    EXPECT_EQ(value("OtherSetRow"), 3.0f);
    EXPECT_EQ(fStore->find("NoSuchRow"), -1);
    EXPECT_EQ(counter(), 1.0f);
    apply(ofProduct({{"Volume", "0.75"}}));
    EXPECT_EQ(counter(), 2.0f) << "raised by exactly 1 per applied state";

    // Any set: its own members only, and the same counter.
    EXPECT_EQ(get("Set_Other"), (tStateMap{{"OtherSetRow", "3"}}));
    apply(ofProduct({{"OtherSetRow", "9"}}), "Set_Other");
    EXPECT_EQ(value("OtherSetRow"), 9.0f);
    EXPECT_EQ(value("Volume"), 0.75f);
    EXPECT_EQ(counter(), 3.0f);
}

TEST_F(PlugStateTest, MembersTheStateLacksReturnToTheirDefaults) {
    const char* const withDef = "{ 0, 24, 0, 1, 0.5, 0.25, 0.75, \"@def,from meta\" }";
    struct sCase {
        const char* name;
        bool isText;
        const char* defaultMember;  // "<name>.Default", null: none
        const char* meta;           // "<name>.meta", null: none
        const char* expected;
    };
    const sCase cases[] = {
        {"FloatWithDefault", false, "0.75", "{ 0.3, 24, 0, 1 }", "0.75"},
        {"FloatWithMeta", false, nullptr, "{ 0.3, 24, 0, 1 }", "0.300000012"},
        {"FloatWithNonMeta", false, nullptr, "not a meta text", "0"},
        {"FloatBare", false, nullptr, nullptr, "0"},
        {"TextWithDefault", true, "from default", withDef, "from default"},
        {"TextWithMetaDef", true, nullptr, withDef, "from meta"},
        {"TextWithMetaNoDef", true, nullptr, "{ 0, 24, 0, 1 }", ""},
        {"TextBare", true, nullptr, nullptr, ""},
    };
    for (const sCase& c : cases) {
        if (c.isText)
            text(c.name, "set by the user");
        else
            number(c.name, 12.0f);
        addMember(c.name);
        if (c.defaultMember != nullptr) {
            if (c.isText)
                text(std::string(c.name) + ".Default", c.defaultMember);
            else
                number(std::string(c.name) + ".Default", std::strtof(c.defaultMember, nullptr));
        }
        if (c.meta != nullptr)
            text(std::string(c.name) + ".meta", c.meta);
    }
    apply(ofProduct({}));
    const tStateMap state = get();
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state.at(c.name), c.expected);
    }
    EXPECT_EQ(counter(), 1.0f);
}

TEST_F(PlugStateTest, StatesOfOtherProductsNeedTheirNameInTheCompatibleList) {
    struct sCase {
        const char* what;
        const char* running;  // "StateProductName" of the store
        const char* list;     // "StateCompatibleProducts", null: no such row
        const char* saved;    // the state's "StateProductName", null: none
        bool applied;
    };
    const sCase cases[] = {
        {"same product", "A", nullptr, "A", true},
        {"other product, no list", "A", nullptr, "B", false},
        {"listed alone", "A", "B", "B", true},
        {"listed second", "A", "X,B", "B", true},
        {"listed quoted", "A", "X,\"B\"", "B", true},
        {"listed with a comma inside quotes", "A", "X,\"B,C\"", "B,C", true},
        {"listed with a blank before it", "A", "X, B", "B", false},
        {"listed in another case", "A", "b", "B", false},
        {"listed on the second line only", "A", "X\nB", "B", false},
        {"empty list", "A", "", "B", false},
        {"state without a name", "A", "B", nullptr, false},
        {"state without a name, product without a name", "", nullptr, nullptr, true},
        {"state without a name, a wider second line", "A", "X\nY,Z", nullptr, false},
        {"state without a name, an empty cell listed", "A", "X,,Y", nullptr, true},
    };
    number("Volume", 0.5f);
    addMember("Volume");
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        fStore->setData(row("StateProductName"), c.running, -1);
        const int32_t listRow = fStore->find("StateCompatibleProducts");
        if (c.list != nullptr)
            text("StateCompatibleProducts", c.list);
        else if (listRow != -1)
            fStore->setData(listRow, "NeverAProductName", -1);  // rows cannot be removed
        fStore->setFloat(row("Volume"), 0.5f);
        const float before = counter();
        tStateMap state = {{"Volume", "0.125"}};
        if (c.saved != nullptr)
            state["StateProductName"] = c.saved;
        apply(state);
        EXPECT_EQ(value("Volume"), c.applied ? 0.125f : 0.5f);
        EXPECT_EQ(counter(), before + (c.applied ? 1.0f : 0.0f));
        EXPECT_EQ(textOf("StateProductName"), c.running) << "the running product keeps its name";
    }
}

// A state of a compatible other product leaves the running product's name alone, so the
// product's own states still apply after it (and saved projects carry the product's name).
TEST_F(PlugStateTest, AForeignStateLeavesTheOwnStatesApplicable) {
    number("Volume", 0.5f);
    addMember("Volume");
    text("StateCompatibleProducts", "Product B");
    apply({{"StateProductName", "Product B"}, {"Volume", "0.25"}});
    EXPECT_EQ(value("Volume"), 0.25f);
    EXPECT_EQ(textOf("StateProductName"), "Product A");

    apply(ofProduct({{"Volume", "0.75"}}));
    EXPECT_EQ(value("Volume"), 0.75f) << "the product's own state applies";
    EXPECT_EQ(counter(), 2.0f);
    EXPECT_EQ(get().at("StateProductName"), "Product A");
}

TEST_F(PlugStateTest, MissingRowsThrow) {
    Model::tStorePtr bare = Model::createStore(50);
    tStateMap state;
    EXPECT_THROW(cPelmorInstance::getPlugState(*bare, state, "Set_State"), std::runtime_error);
    EXPECT_THROW(cPelmorInstance::setPlugState(*bare, ofProduct({}, ""), "Set_State"), std::runtime_error);
    try {
        cPelmorInstance::getPlugState(*fStore, state, "Set_Nothing");
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No such model param: Set_Nothing");
    }
    // A set without the counter row.
    cPelmorInstance::addToParameterSet(*bare, "State", "InstanceId");
    EXPECT_THROW(cPelmorInstance::setPlugState(*bare, ofProduct({}, ""), "Set_State"), std::runtime_error);
}

TEST_F(PlugStateTest, MemberNumbersThatAreNoRowAreSkipped) {
    number("Volume", 0.5f);
    addMember("Volume");
    Model::appendRawDataInts(*fStore, row("Set_State"), {-1, 399, 100000}, true);
    EXPECT_EQ(get(), (tStateMap{{"StateProductName", "Product A"}, {"Volume", "0.5"}}));
    apply(ofProduct({{"Volume", "0.25"}, {"", "1"}}));
    EXPECT_EQ(value("Volume"), 0.25f);
}

TEST_F(PlugStateTest, TracesTellWhatHappened) {
    number("Volume", 0.5f);
    addMember("Volume");
    instancetest::cTraceCapture trace;
    apply({{"StateProductName", "Other"}});
    EXPECT_NE(trace.find("Got incompatible state"), "");
    apply(ofProduct({}));
    EXPECT_NE(trace.find("not in state: Volume (will be set to default)"), "");
}

// A host may switch its process to a locale with a decimal comma; states stay the same.
TEST_F(PlugStateTest, DecimalCommaLocaleChangesNothing) {
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    const char* found = nullptr;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE", "fr_FR"}) {
        if (std::setlocale(LC_ALL, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
            found = name;
            break;
        }
    }
    if (found == nullptr) {
        std::setlocale(LC_ALL, previous.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed";
    }
    number("Volume", 0.1f);
    addMember("Volume");
    const tStateMap state = get();
    fStore->setFloat(row("Volume"), 0.9f);
    apply(ofProduct({{"Volume", "0.375"}}));
    const float restored = value("Volume");
    apply(state);
    const float again = value("Volume");
    std::setlocale(LC_ALL, previous.c_str());
    EXPECT_EQ(state.at("Volume"), "0.100000001") << found;
    EXPECT_EQ(restored, 0.375f);
    EXPECT_EQ(again, 0.1f);
}

// ---- The instance ----

class InstanceStateTest : public instancetest::InstanceTest {
protected:
    tStateMap stateOf(cPelmorInstance& instance) {
        tStateMap state;
        instance.getState(state);
        return state;
    }
};

TEST_F(InstanceStateTest, StateListsTheStateRows) {
    writeApp("Params.csv", instancetest::kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    set("Volume", 0.1f);
    const tStateMap state = stateOf(instance);
    EXPECT_EQ(state.at("Volume"), "0.100000001");
    EXPECT_EQ(state.at("Pan"), "0.5");
    EXPECT_EQ(state.at("StateProductName"), getPluginName());
    EXPECT_EQ(state.at("StateInstanceUUID"), text("StateInstanceUUID"));
    EXPECT_EQ(state.count("PlugWidth"), 0u);
    EXPECT_EQ(state.count("SetStateCounter"), 0u);
}

// A state saved by one instance, through the host's blob, into another.
TEST_F(InstanceStateTest, StateMovesToAnotherInstanceThroughTheBlob) {
    writeApp("Params.csv", instancetest::kSmallParams);
    boot();
    set("Volume", 0.1f);
    set("Pan", 0.875f);
    const std::string savedUuid = text("StateInstanceUUID");
    const std::vector<uint8_t> blob = PlugWrap::makeStateBlob(stateOf(*fInstance));

    cPelmorInstance& second = boot();
    const std::string ownUuid = text("StateInstanceUUID");
    ASSERT_NE(ownUuid, savedUuid);
    tStateMap state;
    std::string error;
    ASSERT_TRUE(PlugWrap::parseStateBlob(blob.data(), blob.size(), state, error)) << error;
    second.setState(state);
    EXPECT_EQ(value("Volume"), 0.1f);
    EXPECT_EQ(value("Pan"), 0.875f);
    EXPECT_EQ(text("StateInstanceUUID"), savedUuid);
    EXPECT_EQ(value("SetStateCounter"), 1.0f);
    // The host's parameter sees the restored value.
    EXPECT_EQ(second.getParam(0), 0.1f);

    // A state without the UUID gives the instance its own boot UUID back; Pan its default.
    second.setState({{"StateProductName", getPluginName()}, {"Volume", "0.25"}});
    EXPECT_EQ(text("StateInstanceUUID"), ownUuid);
    EXPECT_EQ(value("Pan"), 0.5f);
    EXPECT_EQ(value("Volume"), 0.25f);
    EXPECT_EQ(value("SetStateCounter"), 2.0f);
}

// Values of a state that the instance has no row for (a block its boot left out, a row of a later
// version) come back from getState as given, until the host gives a state without them; a state
// that is not applied (another product's, a damaged one) keeps those of the last one that was.
TEST_F(InstanceStateTest, ValuesTheInstanceHasNoRowForComeBackAsGiven) {
    writeApp("Params.csv", instancetest::kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    const std::string product = getPluginName();
    const tStateMap withUnknown = {{"StateProductName", product},
                                   {"Volume", "0.25"},
                                   {"EKit_MAP_KeyMap_036", "1"},
                                   {"Left Out Text", "as given"}};
    struct sStep {
        const char* what;
        tStateMap given;
        bool applied;
        std::vector<std::pair<std::string, std::string>> expected;  // in the state taken back
        std::vector<std::string> absent;
    };
    const sStep steps[] = {
        {"a state with values of no row",
         withUnknown,
         true,
         {{"Volume", "0.25"}, {"Pan", "0.5"}, {"EKit_MAP_KeyMap_036", "1"}, {"Left Out Text", "as given"}},
         {}},
        {"another product's state",
         {{"StateProductName", "Other Product"}, {"Volume", "0.75"}, {"Other Row", "1"}},
         false,
         {{"Volume", "0.25"}, {"EKit_MAP_KeyMap_036", "1"}, {"Left Out Text", "as given"}},
         {"Other Row"}},
        {"a damaged state",
         {{"StateProductName", product}, {"Volume", "loud"}, {"Other Row", "1"}},
         false,
         {{"Volume", "0.25"}, {"EKit_MAP_KeyMap_036", "1"}},
         {"Other Row"}},
        {"a state without them",
         {{"StateProductName", product}, {"Volume", "0.125"}},
         true,
         {{"Volume", "0.125"}, {"Pan", "0.5"}},
         {"EKit_MAP_KeyMap_036", "Left Out Text"}},
        {"another state with a value of no row",
         {{"StateProductName", product}, {"Pan", "0.75"}, {"Gone", "2"}},
         true,
         {{"Pan", "0.75"}, {"Volume", "0.5"}, {"Gone", "2"}},
         {}},
    };
    for (const sStep& step : steps) {
        SCOPED_TRACE(step.what);
        const float counter = value("SetStateCounter");
        instance.setState(step.given);
        EXPECT_EQ(value("SetStateCounter"), counter + (step.applied ? 1.0f : 0.0f));
        const tStateMap back = stateOf(instance);
        for (const auto& [name, text] : step.expected) {
            ASSERT_EQ(back.count(name), 1u) << name;
            EXPECT_EQ(back.at(name), text) << name;
        }
        for (const std::string& name : step.absent)
            EXPECT_EQ(back.count(name), 0u) << name;
    }
}

// A damaged or hostile state with far more values without a row than any block holds is not
// carried into every save: none of them comes back (one log line says so), while the rows the
// instance has take the state's values as ever.
TEST_F(InstanceStateTest, ValuesWithoutARowPastTheBoundAreNotKept) {
    writeApp("Params.csv", instancetest::kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    const std::string product = getPluginName();
    const tStateMap own = {{"StateProductName", product}, {"Volume", "0.25"}, {"Pan", "0.75"}};
    instance.setState(own);
    const tStateMap expected = stateOf(instance);
    struct sCase {
        const char* what;
        size_t values;
        size_t valueBytes;
    };
    const sCase cases[] = {
        {"100,000 values", 100000, 2},
        {"one value of 4 MiB", 1, 4 << 20},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A small value without a row is kept first: the large state must not leave it behind.
        tStateMap given = own;
        given["Left Out"] = "1";
        instance.setState(given);
        ASSERT_EQ(stateOf(instance).count("Left Out"), 1u);
        for (size_t i = 0; i < c.values; ++i)
            given["Unknown " + std::to_string(i)] = std::string(c.valueBytes, 'x');
        cTraceLines log;
        instance.setState(given);
        const tStateMap back = stateOf(instance);
        EXPECT_EQ(back.size(), expected.size());
        EXPECT_TRUE(back == expected) << PlugWrap::makeStateBlob(back).size() << " bytes taken back";
        size_t said = 0;
        for (const std::string& line : log.lines())
            said += line.find("none of them is kept") != std::string::npos;
        EXPECT_EQ(said, 1u);
    }
}

TEST_F(InstanceStateTest, AutomationMirrorHoldsTheRestoredValuesWhenItListsEveryParameter) {
    struct sCase {
        const char* what;
        const char* volumeMark;  // Set_AutomationMirror column of Volume and Pan
        const char* panMark;
        bool hasColumn;
        bool mirrored;
    };
    const sCase cases[] = {
        {"both parameters listed", "x", "x", true, true},
        {"one listed", "x", "", true, false},
        {"no such set", "", "", false, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string params = std::string("SymbolName,Type,Default,HostTextStyle,Set_HostExposed,Set_State") +
                             (c.hasColumn ? ",Set_AutomationMirror\n" : "\n");
        params += std::string("Volume,float,0.5,sdb,x,x") + (c.hasColumn ? std::string(",") + c.volumeMark : "") + "\n";
        params += std::string("Pan,float,0.5,pan,x,x") + (c.hasColumn ? std::string(",") + c.panMark : "") + "\n";
        writeApp("Params.csv", params);
        cPelmorInstance& instance = boot();
        ASSERT_TRUE(instance.isBooted());
        ASSERT_EQ(instance.getParamCount(), 2);
        const std::vector<float> before = instance.getAutomationMirror();
        instance.setState({{"StateProductName", getPluginName()}, {"Volume", "0.25"}, {"Pan", "0.75"}});
        EXPECT_EQ(value("Volume"), 0.25f);
        const std::vector<float> expected = c.mirrored ? std::vector<float>{0.25f, 0.75f} : before;
        EXPECT_EQ(instance.getAutomationMirror(), expected);
    }
}

TEST_F(InstanceStateTest, RestoreWaitsForTheInstancesNamedLock) {
    writeApp("Params.csv", instancetest::kSmallParams);
    cPelmorInstance& instance = boot();
    const std::string name = "SetState" + std::to_string(static_cast<int>(value("InstanceId")));
    auto holder = getPelmorGlobals()->lockMutex(name);
    std::atomic<bool> done{false};
    std::thread restorer([&] {
        instance.setState({{"StateProductName", getPluginName()}, {"Volume", "0.25"}});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done) << "restored while another thread held " << name;
    EXPECT_EQ(value("SetStateCounter"), 0.0f);
    holder.reset();
    restorer.join();
    EXPECT_EQ(value("SetStateCounter"), 1.0f);
    EXPECT_EQ(value("Volume"), 0.25f);
}

// A boot that failed before the state rows existed leaves an instance that saves nothing and
// ignores a restore, without throwing at the host.
TEST_F(InstanceStateTest, BootFailedBeforeTheStateRows) {
    writeApp("Params.csv", instancetest::kSmallParams);
    writeApp("MaxModelObjects.txt", "3");
    cPelmorInstance& instance = boot();
    ASSERT_FALSE(instance.isBooted());
    ASSERT_FALSE(fAlerts.texts.empty());
    EXPECT_TRUE(stateOf(instance).empty());
    EXPECT_NO_THROW(instance.setState({{"StateProductName", getPluginName()}, {"Volume", "0.25"}}));
}

// One that failed later still saves and restores the rows it has.
TEST_F(InstanceStateTest, BootFailedAfterTheStateRows) {
    writeApp("Params.csv", instancetest::kSmallParams);
    writeApp("Boot.lua", "error('broken boot script')");
    cPelmorInstance& instance = boot();
    ASSERT_FALSE(instance.isBooted());
    ASSERT_FALSE(fAlerts.texts.empty());
    instance.setState({{"StateProductName", getPluginName()}, {"Volume", "0.25"}});
    EXPECT_EQ(value("SetStateCounter"), 1.0f);
    EXPECT_EQ(stateOf(instance).at("Volume"), "0.25");
}

}  // namespace
