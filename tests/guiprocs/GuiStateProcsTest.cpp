// The state procs from the window's script: a set read as texts and restored, compatible and
// incompatible products, members the state leaves out, mistyped tables and the state dump.
#include <gtest/gtest.h>

#include <string>

#include "gui/GuiTestSupport.h"
#include "PelmorInstance.h"

namespace {

class GuiStateProcs : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        fFolders.write("app/Params.csv",
                       "SymbolName,Type,Default,Set_State\n"
                       "Volume,float,0.5,x\n"
                       "Pan,float,0.25,x\n"
                       "KitName,string,Rock,x\n"
                       "Other,float,3,\n");
        makeWindow("-- empty\n");
        Model::findOrCreateString(fStore, "StateProductName", "Pelmor");
        Model::findOrCreateFloat(fStore, "SetStateCounter", 0.0f);
        // As the instance's boot does: a state names the product that saved it.
        cPelmorInstance::addToParameterSet(*fStore, "State", "StateProductName");
    }
};

TEST_F(GuiStateProcs, ReadAndRestore) {
    EXPECT_EQ(lua("local s = cpp:proc('getState') return s.Volume .. ' ' .. s.Pan .. ' ' .. s.KitName"),
              "0.5 0.25 Rock");
    EXPECT_EQ(lua("local s = cpp:proc('getState') return tostring(s.Other)"), "nil");
    // Restoring the state read changes nothing and counts one state.
    lua("cpp:proc('setState', cpp:proc('getState'))");
    EXPECT_EQ(value("Volume"), 0.5f);
    EXPECT_EQ(text("KitName"), "Rock");
    EXPECT_EQ(value("SetStateCounter"), 1.0f);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiStateProcs, CompatibilityAndLeftOutMembers) {
    Model::findOrCreateString(fStore, "StateCompatibleProducts", "Older,  Spaced");
    fStore->setFloat(Model::findOrCreateFloat(fStore, "Pan.Default", 0.75f), 0.75f);
    struct sCase {
        const char* product;
        bool applied;
    };
    // The product's own state still applies after a compatible other product's.
    const sCase cases[] = {{"Pelmor", true}, {"Older", true}, {"Pelmor", true}, {"Spaced", false}, {"Nobody", false}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.product);
        set("Volume", 0.5f);
        set("Pan", 0.25f);
        const float counter = value("SetStateCounter");
        lua(std::string("cpp:proc('setState', {StateProductName = '") + c.product +
            "', Volume = '0.125abc', KitName = 'Jazz'})");
        EXPECT_EQ(value("Volume"), c.applied ? 0.125f : 0.5f);
        // Left out of the state: its "Default" row.
        EXPECT_EQ(value("Pan"), c.applied ? 0.75f : 0.25f);
        EXPECT_EQ(value("SetStateCounter"), counter + (c.applied ? 1.0f : 0.0f));
        EXPECT_EQ(text("StateProductName"), "Pelmor");
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiStateProcs, BadTablesAndSetsAreReported) {
    struct sCase {
        const char* chunk;
        const char* alertPart;
    };
    const sCase cases[] = {
        {"cpp:proc('setState', {StateProductName = 'Pelmor', Volume = 0.9})", "setState"},
        {"cpp:proc('setState')", "setState() Bad parameters!"},
        {"cpp:proc('getState', 'Set_Nothing')", "No such model param: Set_Nothing"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chunk);
        fAlerts.texts.clear();
        lua(c.chunk);
        EXPECT_TRUE(fAlerts.any(c.alertPart)) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    }
    // Nothing was applied by the mistyped table.
    EXPECT_EQ(value("Volume"), 0.5f);
    EXPECT_EQ(value("SetStateCounter"), 0.0f);
}

TEST_F(GuiStateProcs, ValuesThatAreNoNumbersNeverReachTheRows) {
    // Volume's default comes from its meta text (0.5); a text without a number reads as 0.
    const struct {
        const char* text;
        float volume;
    } cases[] = {{"nan", 0.5f}, {"inf", 0.5f}, {"-1e40", 0.5f}, {"1e40", 0.5f}, {"0,5", 0.0f}, {"0.75", 0.75f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        set("Volume", 0.25f);
        lua(std::string("cpp:proc('setState', {StateProductName = 'Pelmor', Volume = '") + c.text + "'})");
        EXPECT_EQ(value("Volume"), c.volume);
    }
    // A state that names no product is refused whole.
    const float counter = value("SetStateCounter");
    lua("cpp:proc('setState', {Volume = '0.125', KitName = 'Jazz'})");
    EXPECT_EQ(value("Volume"), 0.75f);
    EXPECT_EQ(text("KitName"), "Rock");
    EXPECT_EQ(value("SetStateCounter"), counter);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiStateProcs, DumpWritesTheMembersInNameOrder) {
    lua("cpp:proc('dumpState')");
    EXPECT_EQ(fFolders.read("user/Settings/StateDump.txt"),
              "KitName = \"Rock\"\nPan = \"0.25\"\nStateProductName = \"Pelmor\"\nVolume = \"0.5\"\n");
    EXPECT_TRUE(fAlerts.texts.empty());
}

}  // namespace
