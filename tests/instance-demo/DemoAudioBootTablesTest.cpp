// The demo's audio script when the tables the kit plays without (the e-kit map, the mix effects,
// the room reverb) cannot be read: it leaves them out, says so in one alert that sends no one to
// an installer, and lets the exit signal stop it rather than take it for an unreadable table. The
// script runs in a Lua state of its own over the demo app, its table reads answered by the test
// and its procs recorded, not run.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DemoTestSupport.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "PelmorGlobals.h"

using namespace demotest;

namespace {

class cRecordedProcs : public iHardCodedLuaListener {
public:
    void proc(const std::string& name, const Diluculum::LuaValueList& params, Diluculum::LuaValueList&) override
    {
        calls.push_back(params.size() > 1 && params[1].type() == LUA_TSTRING ? name + " " + params[1].asString() : name);
    }
    bool made(const std::string& block) const
    {
        for (const std::string& call : calls)
            if (call == "createBlock " + block)
                return true;
        return false;
    }
    std::vector<std::string> calls;
};

struct sRun {
    std::string error;  // what stopped the script, "" when it ran to its end
    cRecordedProcs procs;
    std::vector<std::string> alerts;
};

class DemoAudioBootTables : public DemoTest {
protected:
    // Runs the demo's AudioBoot.lua; a read of a table named in `failures` raises that text.
    std::unique_ptr<sRun> run(const std::map<std::string, std::string>& failures)
    {
        std::vector<std::pair<std::string, std::string>> overrides = domains();
        overrides.emplace_back("app", std::string(PELMOR_DEMO_APP_DIR) + "/");
        setPelmorDomainOverrides(overrides);
        auto result = std::make_unique<sRun>();
        plugrender::cAlertRecorder alerts;
        setAlertHandler(&alerts);
        const std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
        std::string script;
        globals->getTextResource("app", "AudioBoot.lua", true, script);
        const std::shared_ptr<Model::iStore> store = Model::createStore(4000);
        const auto lua = createLuaWithModelConnection(store, globals, &result->procs, nullptr, true);
        std::string stub = "local read = getTextResource\nlocal failures = {}\n";
        for (const auto& [name, text] : failures)
            stub += "failures[ [==[" + name + "]==] ] = [==[" + text + "]==]\n";
        stub += "getTextResource = function(domain, name, flat)\n"
                "    if failures[name] then error(failures[name], 0) end\n"
                "    return read(domain, name, flat)\n"
                "end\n";
        lua->doString(stub, "the test's reads");
        try {
            lua->doString(script, "AudioBoot.lua");
        } catch (const std::exception& e) {
            result->error = e.what();
        }
        setAlertHandler(nullptr);
        result->alerts = alerts.fTexts;
        return result;
    }
};

const char* const kHung = " did not answer within 60 s";

}  // namespace

TEST_F(DemoAudioBootTables, TablesThatCannotBeReadAreLeftOutAndToldInOneAlert)
{
    struct sCase {
        std::vector<std::string> unread;
        std::vector<std::string> blocksLeftOut;
    };
    const sCase cases[] = {
        {{}, {}},
        {{"EKitMap.csv"}, {"EKit"}},
        {{"MixFX.txt"}, {"MixFX"}},
        {{"MixFX.txt", "RoomVerb.txt"}, {"MixFX", "RoomVerb", "RoomSend"}},
        {{"EKitMap.csv", "MixFX.txt", "RoomVerb.txt"}, {"EKit", "MixFX", "RoomVerb", "RoomSend"}},
    };
    for (const sCase& c : cases) {
        std::map<std::string, std::string> failures;
        std::string what;
        for (const std::string& table : c.unread) {
            failures[table] = "Could not read app:" + table + ": /share/App/" + table + kHung;
            what += table + " ";
        }
        SCOPED_TRACE(what.empty() ? "every table read" : what);
        const std::unique_ptr<sRun> r = run(failures);
        EXPECT_EQ(r->error, "");
        EXPECT_TRUE(r->procs.made("MixRecorder") && r->procs.made("Out")) << "the script did not run to its end";
        for (const char* block : {"EKit", "MixFX", "RoomVerb", "RoomSend"}) {
            const bool leftOut =
                std::find(c.blocksLeftOut.begin(), c.blocksLeftOut.end(), block) != c.blocksLeftOut.end();
            EXPECT_EQ(r->procs.made(block), !leftOut) << block;
        }
        ASSERT_EQ(r->alerts.size(), c.unread.empty() ? 0u : 1u);
        if (c.unread.empty())
            continue;
        const std::string& alert = r->alerts[0];
        for (const std::string& table : c.unread) {
            EXPECT_NE(alert.find(table), std::string::npos) << alert;
            EXPECT_NE(alert.find("/share/App/" + table + kHung), std::string::npos) << alert;
        }
        EXPECT_NE(alert.find("Open the instrument again once the files answer"), std::string::npos) << alert;
        for (const char* word : {"Installer", "install"})
            EXPECT_EQ(alert.find(word), std::string::npos) << alert;
    }
}

// The exit signal that a read raises once the process exits passes the script's guard: the script
// stops there (its caller stays quiet once exit has begun), and tells no one of a table left out.
TEST_F(DemoAudioBootTables, TheExitSignalStopsTheScriptAtTheRead)
{
    for (const char* table : {"EKitMap.csv", "MixFX.txt", "RoomVerb.txt"}) {
        SCOPED_TRACE(table);
        const std::unique_ptr<sRun> r =
            run({{table, std::string("Error found when calling '?': the process exits")}});
        EXPECT_NE(r->error.find("the process exits"), std::string::npos) << r->error;
        EXPECT_FALSE(r->procs.made("MixRecorder"));
        EXPECT_TRUE(r->alerts.empty());
    }
}
