// The host automation and all-instance procs from a booted instance's window: a drag the
// script reports reaches the host as one gesture on the right parameter, and one row is read
// and written in every instance of the process.
#include <gtest/gtest.h>

#include <string>

#include "LuaGGUIWindow.h"
#include "instance/InstanceTestSupport.h"

namespace {

using tEdit = instancetest::cRecordingHost::sEdit;

class GuiAutomationProcs : public instancetest::InstanceTest {
protected:
    void SetUp() override {
        InstanceTest::SetUp();
        writeApp("Params.csv", std::string(instancetest::kSmallParams) +
                                   "NotExposed,float,0,,,\n"
                                   "Shared,string,none,,,\n");
    }
    // Runs Lua in the window of an instance; its first result as text.
    static std::string lua(cPelmorInstance& instance, const std::string& chunk) {
        cLuaGGUIWindow* window = instance.getGUI()->getWindow();
        const Diluculum::LuaValueList r = window->getLua()->doString(chunk, "test");
        if (r.empty())
            return "";
        return r[0].type() == LUA_TSTRING ? r[0].asString() : r[0].type() == LUA_TNUMBER ? std::to_string(r[0].asNumber()) : "?";
    }
};

TEST_F(GuiAutomationProcs, ADragIsOneGestureOnTheParameter) {
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    lua(instance, "cpp:proc('setEditAutomationParam', 'Pan')"      // no gesture open: nothing
                  "cpp:proc('beginEditAutomationParam', 'Pan') "
                  "cpp:set('Pan', 0.25) cpp:proc('setEditAutomationParam', 'Pan') "
                  "cpp:set('Pan', 0.75) cpp:proc('setEditAutomationParam', 'Pan') "
                  "cpp:proc('setEditAutomationParam', 'Pan') "  // no change since
                  "cpp:proc('endEditAutomationParam', 'Pan') "
                  // Rows the host does not see, and names the store does not have.
                  "cpp:proc('beginEditAutomationParam', 'NotExposed') "
                  "cpp:proc('setEditAutomationParam', 'NotExposed') "
                  "cpp:proc('endEditAutomationParam', 'NoSuchRow')");
    // The row's write and the script's report of it are one change: the host hears it once.
    EXPECT_EQ(fHost.edits,
              (std::vector<tEdit>{{'b', 1, 0.0f}, {'s', 1, 0.25f}, {'s', 1, 0.75f}, {'e', 1, 0.0f}}));
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiAutomationProcs, OneRowInEveryInstance) {
    cPelmorInstance& first = boot();
    instancetest::cRecordingHost otherHost;
    cPelmorInstance second(&otherHost);
    ASSERT_TRUE(first.isBooted() && second.isBooted());

    lua(first, "cpp:proc('setInAllInstances', 'Volume', 0.125) cpp:proc('setInAllInstances', 'Shared', 'kit A')");
    EXPECT_EQ(second.getStore()->getFloat(Model::requireRow(*second.getStore(), "Volume")), 0.125f);
    EXPECT_EQ(lua(second, "local t = cpp:proc('getFromAllInstances', 'Shared') return #t .. ' ' .. t[1] .. ' ' .. t[2]"),
              "2 kit A kit A");
    EXPECT_EQ(lua(second, "local t = cpp:proc('getFromAllInstances', 'Volume') return t[1] + t[2]"), "0.250000");

    // A number for a text row follows the argument; a name this store lacks changes nothing.
    lua(second, "cpp:proc('setInAllInstances', 'Shared', 3)");
    EXPECT_EQ(lua(first, "return #cpp:proc('getFromAllInstances', 'NoSuchRow')"), "0.000000");
    lua(first, "cpp:proc('setInAllInstances', 'NoSuchRow', 1)");
    EXPECT_TRUE(fAlerts.texts.empty());

    // A value that is no finite number never reaches the instances' rows.
    lua(first, "cpp:proc('setInAllInstances', 'Volume', 0/0) cpp:proc('setInAllInstances', 'Volume', 1e300)");
    EXPECT_EQ(value("Volume"), 0.125f);
    ASSERT_EQ(fAlerts.texts.size(), 2u);
    EXPECT_NE(fAlerts.texts[0].find("setInAllInstances() Bad parameters!"), std::string::npos);
}

// A host parameter holds 0..1 in every instance, as a state restore would leave it; a row with
// no range takes the number as it is.
TEST_F(GuiAutomationProcs, AllInstancesKeepNormalisedRowsInRange) {
    cPelmorInstance& first = boot();
    instancetest::cRecordingHost otherHost;
    cPelmorInstance second(&otherHost);
    ASSERT_TRUE(first.isBooted() && second.isBooted());
    struct sCase {
        const char* row;
        const char* value;
        float expected;
    };
    const sCase cases[] = {{"Volume", "1e30", 1.0f}, {"Pan", "-3", 0.0f},      {"Volume", "0.25", 0.25f},
                           {"Pan", "1", 1.0f},       {"PlugWidth", "1e30", 1e30f}, {"PlugWidth", "-7", -7.0f}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " = " + c.value);
        lua(first, std::string("cpp:proc('setInAllInstances', '") + c.row + "', " + c.value + ")");
        for (cPelmorInstance* instance : {&first, &second}) {
            Model::iStore& store = *instance->getStore();
            EXPECT_EQ(store.getFloat(Model::requireRow(store, c.row)), c.expected);
        }
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

}  // namespace
