// Parameter rows of blocks: names, defaults, sets, rebinding.
#include <gtest/gtest.h>

#include <algorithm>

#include "BlockParams.h"
#include "GraphTestSupport.h"
#include "Model.h"

using namespace GraphTest;

namespace {

// Adds two helpers to the graph fixture: one builds construction data with chosen prefix and set
// flags, the other reads a parameter set back from the store. Binding and reading go through the
// same store, so the tests see exactly the rows that a bind left behind.
class Params : public cGraphFixture {
protected:
    // Returns the row numbers held in the row "Set_" + name. A missing set and an empty one both
    // give an empty vector, so a test that must tell them apart has to look up the set row itself.
    std::vector<int32_t> set(const std::string& name)
    {
        std::vector<int32_t> v;
        const int32_t r = fStore->find("Set_" + name);
        if (r != -1)
            Model::getRawDataInts(*fStore, r, v);
        return v;
    }
    // The prefix goes in front of the parameter name to form the row name, so "Delay1_" and "Time"
    // give "Delay1_Time".
    cConstructData block(const std::string& prefix, bool blockSet, bool stateSet)
    {
        cConstructData d = data("B", "test", "", prefix);
        d.fAddToBlockSet = blockSet;
        d.fAddToStateSet = stateSet;
        return d;
    }
};

}  // namespace

TEST_F(Params, BindingCreatesTheRowItsDefaultAndSetMembership)
{
    Model::cFloatWrap view;
    const int32_t row = Block::bindFloatWrap(view, block("Delay1_", true, true), "Time", 0.5f);
    EXPECT_EQ(row, fStore->find("Delay1_Time"));
    EXPECT_EQ(fStore->getFloat(row), 0.5f);
    EXPECT_EQ(fStore->getFloat(fStore->find("Delay1_Time.Default")), 0.5f);
    // The set is named after the prefix without its trailing underscore: "Delay1_" leads to
    // "Set_Delay1".
    EXPECT_EQ(set("Delay1"), std::vector<int32_t>{row});
    EXPECT_EQ(set("State"), std::vector<int32_t>{row});
    EXPECT_EQ(view.getValue(), 0.5f);

    // The view follows the row through the parameter handle.
    fStore->setFloat(row, 0.75f);
    // The view learns of a changed row only when the observer is flushed. Right after binding no
    // flush was needed.
    fStore->flushObserver(fParams);
    EXPECT_EQ(view.getValue(), 0.75f);

    // A rebuilt graph binds again: value, default and sets stay as they are.
    Model::cFloatWrap again;
    // The new default of 0.1 is ignored because the row exists. Otherwise rebuilding a graph would
    // reset what the user had set.
    EXPECT_EQ(Block::bindFloatWrap(again, block("Delay1_", true, true), "Time", 0.1f), row);
    EXPECT_EQ(fStore->getFloat(row), 0.75f);
    EXPECT_EQ(fStore->getFloat(fStore->find("Delay1_Time.Default")), 0.5f);
    EXPECT_EQ(set("Delay1"), std::vector<int32_t>{row});
    EXPECT_EQ(set("State"), std::vector<int32_t>{row});
}

TEST_F(Params, SetFlagsDecideMembership)
{
    struct Case {
        const char* prefix;
        bool blockSet, stateSet;
        bool inBlockSet, inState;
        const char* setName;
    };
    const Case cases[] = {{"A_", true, false, true, false, "A"},
                          {"B_", false, true, false, false, "B"},  // "State" only together with the block set
                          {"C_", false, false, false, false, "C"},
                          {"", true, false, true, false, ""}};  // an empty prefix uses "Set_"
    // All cases share one store, so membership is checked by counting this case's own row and not
    // by comparing whole sets.
    for (const Case& k : cases) {
        Model::cFloatWrap view;
        const int32_t row = Block::bindFloatWrap(view, block(k.prefix, k.blockSet, k.stateSet), "Level", 1.0f);
        const auto inSet = set(k.setName);
        const auto inState = set("State");
        EXPECT_EQ(std::count(inSet.begin(), inSet.end(), row) == 1, k.inBlockSet) << k.prefix;
        EXPECT_EQ(std::count(inState.begin(), inState.end(), row) == 1, k.inState) << k.prefix;
        // The default row appears whatever the flags are, even for "C_", which joins no set.
        EXPECT_NE(fStore->find(std::string(k.prefix) + "Level.Default"), -1) << k.prefix;
    }
}

TEST_F(Params, AddingToASetIsUniqueAndNeedsTheRow)
{
    const int32_t a = fStore->findOrCreate("RowA", Model::kFloatRow);
    Block::addParamToSet(fStore, "Mix", "RowA");
    Block::addParamToSet(fStore, "Mix", "RowA");
    EXPECT_EQ(set("Mix"), std::vector<int32_t>{a});

    EXPECT_THROW_TEXT(Block::addParamToSet(fStore, "Other", "Missing"), "No such model param: Missing");
    // The set row is created before the parameter is looked up, so a failed call leaves an empty
    // set behind. The next check alone could not show this, since a missing set also reads as
    // empty.
    EXPECT_NE(fStore->find("Set_Other"), -1) << "the set row exists by then";
    EXPECT_TRUE(set("Other").empty());

    // No default row for the marker default.
    Block::registerParamRow(fStore, true, "Mix", "RowA", Block::kNoDefaultValue, false);
    EXPECT_EQ(fStore->find("RowA.Default"), -1);
}

TEST_F(Params, FloatParamTakesItsDefaultFromTheMetaText)
{
    Model::cFloatParam param;
    Block::bindFloatParam(param, block("Fx_", true, true), "Cutoff", "{ 0.5, 1, 20, 20000 }");
    const int32_t row = fStore->find("Fx_Cutoff");
    ASSERT_NE(row, -1);
    EXPECT_EQ(fStore->getFloat(row), 0.5f);
    EXPECT_NE(fStore->find("Fx_Cutoff.meta"), -1);
    // The default is the first number of the meta text, so no separate default row is made.
    EXPECT_EQ(fStore->find("Fx_Cutoff.Default"), -1);
    EXPECT_EQ(set("Fx"), std::vector<int32_t>{row});
    // The row value 0.5 lies halfway between 20 and 20000 on a logarithmic scale: 20 * sqrt(1000)
    // = 632.46.
    EXPECT_NEAR(param.getTaperedValue(), 632.46f, 0.01f);
}

TEST_F(Params, OutputValuesJoinNoSet)
{
    Model::cFloatWrap view;
    // Both set flags are on, yet an output value must join neither set. The last argument decides
    // whether the ".AudioToGui" row is made.
    const int32_t row = Block::bindOutputFloatWrap(view, block("Meter_", true, true), "Peak", 0.0f, true);
    EXPECT_EQ(row, fStore->find("Meter_Peak"));
    EXPECT_EQ(fStore->getFloat(fStore->find("Meter_Peak.AudioToGui")), 1.0f);
    EXPECT_EQ(fStore->find("Set_Meter"), -1);
    EXPECT_EQ(fStore->find("Meter_Peak.Default"), -1);
    Model::cFloatWrap quiet;
    Block::bindOutputFloatWrap(quiet, block("Meter_", true, true), "Hold", 0.0f, false);
    EXPECT_EQ(fStore->find("Meter_Hold.AudioToGui"), -1);
}
