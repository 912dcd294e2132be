// The mixin that mirrors a block's parameter table in model rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>
#include <vector>

#include "BlockParams.h"
#include "MidiTestSupport.h"
#include "ModelSyncedParameters.h"

namespace {

// Three declared parameters; the table describes only the first three of count.
class cSynced : public abcModelSyncedParameters {
public:
    cSynced(const Model::tStorePtr& store, const std::string& prefix, int32_t count = 3)
        : abcModelSyncedParameters(store, prefix, count)
    {
    }
    // Both directions go through one call: value receives the field's current content, while
    // newValue brings in what a row holds. Callers may pass null for the parts they don't want, as
    // the bool test does when it asks for the value alone.
    void describeParameter(int32_t index, const char** name, void* value, const void* newValue, int32_t* type,
                           float* defaultValue) override
    {
        switch (index) {
        case 0:
            describeFloat(fGain, "Gain", 0.5f, name, value, newValue, type, defaultValue);
            break;
        case 1:
            describeBool(fOn, "On", 1.0f, name, value, newValue, type, defaultValue);
            break;
        case 2:
            describeFloat(fRaw, "Raw", Block::kNoDefaultValue, name, value, newValue, type, defaultValue);
            break;
        // An index past the table writes to none of the pointers, so whatever the caller put there
        // beforehand stands.
        default:
            break;
        }
    }
    void parameterChanged(int32_t index, int32_t type, int32_t row) override
    {
        // Calls are kept in order with their type and row, so tests can check how many arrived as
        // well as what the last one carried.
        fChanges.emplace_back(index, type, row);
    }

    // These start values differ from the declared defaults, so a field that equals its default
    // later on shows that registration wrote it.
    float fGain = 0.0f;
    bool fOn = false;
    float fRaw = 0.0f;
    std::vector<std::tuple<int32_t, int32_t, int32_t>> fChanges;
};

std::vector<int32_t> setRows(const Model::tStorePtr& store, const std::string& set)
{
    // A set that was never made and a set without entries both come back as an empty list, which
    // lets the size checks cover both.
    std::vector<int32_t> rows;
    const int32_t r = store->find("Set_" + set);
    if (r >= 0)
        Model::getRawDataInts(*store, r, rows);
    return rows;
}

}  // namespace

TEST(ModelSyncedParameters, RegistrationMakesRowsDefaultsAndSets)
{
    struct cCase {
        bool blockSet, stateSet;
        size_t inBlockSet, inStateSet;
    };
    // The last case is the subtle one: asking for the state set without the block set enters
    // nothing in either.
    for (const cCase& c : {cCase{false, false, 0, 0}, cCase{true, false, 3, 0}, cCase{true, true, 3, 3},
                           cCase{false, true, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.blockSet << c.stateSet);
        auto store = Model::createStore(256);
        // The row exists before registration and holds 0.75, not the declared 0.5, so reuse can be
        // told apart from creation.
        const int32_t existing = store->findOrCreate("Syn_Gain", Model::kFloatRow);
        store->setFloat(existing, 0.75f);
        cSynced s(store, "Syn_");
        s.registerParameters(c.blockSet, c.stateSet);

        EXPECT_EQ(s.getParameterRow(0), existing);
        EXPECT_EQ(s.fGain, 0.75f) << "an existing row keeps its value";
        EXPECT_EQ(store->getFloat(store->find("Syn_On")), 1.0f);
        EXPECT_TRUE(s.fOn);
        EXPECT_EQ(store->getFloat(store->find("Syn_Raw")), Block::kNoDefaultValue);
        // The default row holds the declared 0.5 even though the value row kept 0.75.
        EXPECT_EQ(store->getFloat(store->find("Syn_Gain.Default")), 0.5f);
        EXPECT_EQ(store->getFloat(store->find("Syn_On.Default")), 1.0f);
        EXPECT_EQ(store->find("Syn_Raw.Default"), -1) << "-9876 has no default row";
        // The set is named after the prefix without its trailing underscore: "Syn_" gives
        // "Set_Syn".
        EXPECT_EQ(setRows(store, "Syn").size(), c.inBlockSet);
        EXPECT_EQ(setRows(store, "State").size(), c.inStateSet);
        // Each registration read its row at once.
        ASSERT_EQ(s.fChanges.size(), 3u);
        EXPECT_EQ(s.fChanges[1], std::make_tuple(1, int32_t(kSyncedBool), s.getParameterRow(1)));
    }
}

TEST(ModelSyncedParameters, ChangesArriveAtTheFlushAndBoolsReadNonZero)
{
    auto store = Model::createStore(256);
    cSynced s(store, "S_");
    s.registerParameters(false, false);
    // Registration has already reported three changes; clearing them leaves just those that the
    // flushes below deliver.
    s.fChanges.clear();
    const int32_t on = s.getParameterRow(1);
    const int32_t gain = s.getParameterRow(0);

    store->setFloat(gain, 0.25f);
    EXPECT_EQ(s.fGain, 0.5f) << "queued until the flush";
    // The result counts the changes delivered, here the single write to the gain row.
    EXPECT_EQ(s.flushParameters(), 1);
    EXPECT_EQ(s.fGain, 0.25f);
    EXPECT_EQ(s.fChanges.back(), std::make_tuple(0, int32_t(kSyncedFloat), gain));

    // The test is against zero and has no threshold: 0.3 and -0.1 both read as true, while
    // negative zero compares equal to zero and reads as false.
    for (auto c : {std::make_pair(0.3f, true), std::make_pair(0.0f, false), std::make_pair(-0.1f, true),
                   std::make_pair(-0.0f, false)}) {
        store->setFloat(on, 7.0f);  // a different value, so the next write notifies
        store->setFloat(on, c.first);
        s.flushParameters();
        EXPECT_EQ(s.fOn, c.second) << c.first;
    }
    // A NaN in the row reads as false (a float write over a text stores it).
    store->setFloat(on, 1.0f);
    // The field must be true before the NaN arrives, otherwise a false afterwards would prove
    // nothing.
    s.flushParameters();
    ASSERT_TRUE(s.fOn);
    store->setData(on, "x", -1);
    store->setFloat(on, std::numeric_limits<float>::quiet_NaN());
    // Confirms that the row really holds a NaN, so the result below can't come from a write that
    // was ignored.
    ASSERT_TRUE(std::isnan(store->getFloat(on)));
    s.flushParameters();
    EXPECT_FALSE(s.fOn);
    // Starts as the opposite of the expected answer, to show that the call wrote it.
    bool value = true;
    s.describeParameter(1, nullptr, &value, nullptr, nullptr, nullptr);
    EXPECT_FALSE(value);
}

TEST(ModelSyncedParameters, IndexOutsideTheTableChangesNothing)
{
    auto store = Model::createStore(256);
    // A count of 4 against a table of three makes index 3 registered but undescribed.
    cSynced s(store, "S_", 4);
    s.registerParameters(false, false);
    // Index 3 has no table entry: the row is the bare prefix, default -1, type -1.
    const int32_t r = s.getParameterRow(3);
    ASSERT_GE(r, 0);
    EXPECT_STREQ(store->getName(r), "S_");
    EXPECT_EQ(store->getFloat(r), -1.0f);
    EXPECT_EQ(s.fChanges.back(), std::make_tuple(3, -1, r));
    const char* name = "untouched";
    float def = 42.0f;
    // Index 9 is beyond even the registered count; name and default must keep their sentinels.
    s.describeParameter(9, &name, nullptr, nullptr, nullptr, &def);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(def, 42.0f);
}

TEST(ModelSyncedParameters, IndexedParametersFillTheirTargets)
{
    auto store = Model::createStore(256);
    // The name pattern counts from 1, so this row belongs to targets[1], and its 9.0 must win over
    // the default of 0.5.
    store->setFloat(store->findOrCreate("S_Amount_2", Model::kFloatRow), 9.0f);
    cSynced s(store, "S_");
    s.registerParameters(true, false);
    float targets[3] = {0, 0, 0};
    // The result is the index of the first parameter added: 0 to 2 are the table's, so the new
    // ones start at 3.
    EXPECT_EQ(s.registerIndexedParameters(true, true, targets, "Amount_%d", 3, 0.5f), 3);
    EXPECT_EQ(targets[0], 0.5f);
    EXPECT_EQ(targets[1], 9.0f);
    EXPECT_EQ(targets[2], 0.5f);
    EXPECT_EQ(store->getFloat(store->find("S_Amount_3.Default")), 0.5f);
    // Three table rows plus three indexed ones; the state set below holds just the indexed three,
    // as the table was registered without it.
    EXPECT_EQ(setRows(store, "S").size(), 6u);
    EXPECT_EQ(setRows(store, "State").size(), 3u);

    float more[1] = {0};
    // Indexes 3 to 5 are taken by the Amount group, so this one gets 6. Its flags keep it out of
    // both sets.
    EXPECT_EQ(s.registerIndexedParameters(false, false, more, "More%d", 1, 2.0f), 6);
    store->setFloat(store->find("S_Amount_1"), -3.0f);
    store->setFloat(store->find("S_More1"), 4.0f);
    s.fChanges.clear();
    // The flush writes through the addresses given at registration, so both arrays have to stay
    // alive as long as changes may be flushed.
    EXPECT_EQ(s.flushParameters(), 2);
    EXPECT_EQ(targets[0], -3.0f);
    EXPECT_EQ(more[0], 4.0f);
    EXPECT_EQ(std::get<1>(s.fChanges[0]), kSyncedFloat);
}

TEST(ModelSyncedParameters, ToolBlockTableMatchesItsRows)
{
    auto store = Model::createStore(1024);
    Block::cConstructData d;
    d.fPath = "Root/MidiInNoteOnNoteOff";
    d.fType = "cMidiTool";
    d.fStore = store;
    d.fModelPrefix = "MidiInNoteOnNoteOff_";
    auto block = Block::createBlockFactory()->create(d);
    auto* tool = dynamic_cast<Block::cMidiToolBlock*>(block.get());
    ASSERT_NE(tool, nullptr);
    // Order matters here: the position in this list is the parameter index that the loop compares
    // with getParameterRow.
    const std::vector<std::pair<const char*, float>> expect{
        {"BlockAll", 0},       {"BlockNotes", 0},       {"BlockOutsideNNRangeBegin", 0},
        {"BlockOutsideNNRangeEnd", 127}, {"Reset", 0},  {"FixNoteOnNoteOff", 1},
        {"Transpose", 0},      {"ChannelBlockMask", 0}, {"CCNumberToParam", -1},
        {"ParamOutput", 0},    {"ParamRef", -1},        {"KeySwitchMode", 0}};
    // Twelve named parameters and sixteen matrix entries. The loop relies on this total, so a
    // mismatch ends the test.
    ASSERT_EQ(tool->getParameterCount(), 28);
    for (int32_t i = 0; i < 28; ++i) {
        std::string name;
        float def = 0.0f;
        if (i < static_cast<int32_t>(expect.size())) {
            name = expect[i].first;
            def = expect[i].second;
        } else {
            char buf[32];
            // Index 12 gives "ChannelMatrix01" with default 1, and index 27 gives
            // "ChannelMatrix16" with default 16.
            std::snprintf(buf, sizeof buf, "ChannelMatrix%02d", i - 11);
            name = buf;
            def = static_cast<float>(i - 11);
        }
        SCOPED_TRACE(name);
        const int32_t r = store->find("MidiInNoteOnNoteOff_" + name);
        EXPECT_EQ(r, tool->getParameterRow(i));
        EXPECT_EQ(store->getFloat(r), def);
        // A default of -1, as for ParamRef, still gets its own row; that differs from
        // kNoDefaultValue, which gets none.
        EXPECT_EQ(store->getFloat(store->find("MidiInNoteOnNoteOff_" + name + ".Default")), def);
    }
    EXPECT_EQ(store->find("Set_MidiInNoteOnNoteOff"), -1);
    EXPECT_EQ(store->find("Set_State"), -1);
    // The defaults give matrix entry n the value n, and in that state the block must report an
    // identity map.
    EXPECT_TRUE(tool->isIdentityMap());
    EXPECT_FALSE(tool->hasKeyFeedback());
    EXPECT_EQ(store->find("MidiInNoteOnNoteOff_KeyFeedback000c00"), -1);
}
