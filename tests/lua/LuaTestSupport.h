#pragma once
// A Lua state bound to a fresh model store and to process globals over a temporary folder
// tree (the process's own globals: the resource methods of `cpp` find them with
// getPelmorGlobals), with an owner that records the procs it is asked for.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LogUtils.h"
#include "LuaWithModel.h"
#include "TraceLines.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "globals/GlobalsTestSupport.h"

namespace luatest {

// Records every proc call and answers "echo" with its arguments after the name.
class cRecordingListener : public iHardCodedLuaListener {
public:
    void proc(const std::string& name, const Diluculum::LuaValueList& params,
              Diluculum::LuaValueList& results) override {
        calls.push_back(name);
        lastParams = params;
        if (name == "echo")
            results.assign(params.begin() + 1, params.end());
    }
    std::vector<std::string> calls;
    Diluculum::LuaValueList lastParams;
};

using ::cTraceLines;

// The message a `cpp` method raises for a bad call.
inline std::string callError(const std::string& method, const std::string& text) {
    return "Error found when calling '" + method + "': " + text;
}

class LuaConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        fFolders.useForProcessGlobals();
        fGlobals = getPelmorGlobals();
        fStore = Model::createStore(4000);
        fLua = createLuaWithModelConnection(fStore, fGlobals, &fListener, nullptr, true);
    }
    void TearDown() override {
        fLua.reset();
        fStore.reset();
        fGlobals.reset();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }
    // Runs a chunk; its results.
    Diluculum::LuaValueList run(const std::string& chunk) { return fLua->doString(chunk, "test"); }
    // The message of the error that the chunk raises inside pcall ("" when none).
    std::string errorOf(const std::string& chunk) {
        Diluculum::LuaValueList results =
            run("local ok, message = pcall(function() " + chunk + " end)\n"
                "if ok then return '' end return tostring(message)");
        return results.empty() ? std::string("(no result)") : results[0].asString();
    }

    globalstest::cGlobalsFolders fFolders;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<Model::iStore> fStore;
    cRecordingListener fListener;
    std::shared_ptr<cLuaWithModelConnection> fLua;
};

}  // namespace luatest
