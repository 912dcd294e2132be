#pragma once
// A GUI-owned script state whose owner answers with the shared procs, over process globals in a
// temporary folder tree; alerts are recorded, and every named block a test asks for gets a name
// unique to the run and is removed afterwards.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/interprocess/shared_memory_object.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "LuaWithModel.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "SharedProcs.h"
#include "TraceLines.h"
#include "globals/GlobalsTestSupport.h"

namespace sharedprocstest {

class cRecordingAlerts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fTexts.push_back(text);
        return true;
    }
    std::vector<std::string> texts() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fTexts;
    }

private:
    std::mutex fMutex;
    std::vector<std::string> fTexts;
};

// One window: its shared procs and its script state.
struct sWindow {
    std::unique_ptr<cLuaWithModelSharedProc> procs;
    std::shared_ptr<cLuaWithModelConnection> lua;

    sWindow(std::shared_ptr<Model::iStore> store, std::shared_ptr<iPelmorGlobals> globals)
        : procs(new cLuaWithModelSharedProc) {
        lua = createLuaWithModelConnection(store, globals, procs.get(), nullptr, true);
        procs->setModelStore(store);
        procs->setLuaState(lua);
    }
    ~sWindow() { close(); }
    // Closes the window: the procs first (they stop the download), then the state.
    void close() {
        procs.reset();
        lua.reset();
    }
    Diluculum::LuaValueList run(const std::string& chunk) { return lua->doString(chunk, "test"); }
    // The message of the error that the chunk raises inside pcall ("" when none).
    std::string errorOf(const std::string& chunk) {
        const Diluculum::LuaValueList results =
            run("local ok, message = pcall(function() " + chunk + " end)\n"
                "if ok then return '' end return tostring(message)");
        return results.empty() ? std::string("(no result)") : results[0].asString();
    }
};

class SharedProcsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
        fFolders.useForProcessGlobals();
        fGlobals = getPelmorGlobals();
        fStore = Model::createStore(1000);
        fWindow.reset(new sWindow(fStore, fGlobals));
    }
    void TearDown() override {
        fWindow.reset();
        fStore.reset();
        fGlobals.reset();
        for (const std::string& name : fBlocks)
            boost::interprocess::shared_memory_object::remove(name.c_str());
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }

    // A block name that no other run uses; removed when the test ends.
    std::string blockName(const std::string& tag) {
        static int counter = 0;
        std::string name = "pelmor-test-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++counter) + "-" + tag;
        fBlocks.push_back(name);
        return name;
    }
    std::unique_ptr<sWindow> newWindow() { return std::unique_ptr<sWindow>(new sWindow(fStore, fGlobals)); }

    Diluculum::LuaValueList run(const std::string& chunk) { return fWindow->run(chunk); }
    std::string errorOf(const std::string& chunk) { return fWindow->errorOf(chunk); }

    // The text of a model row once it is not empty, waiting at most the time given.
    std::string waitForText(int32_t row, int milliseconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        std::string text;
        do {
            fStore->getString(row, text);
            if (!text.empty())
                return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < end);
        return text;
    }

    globalstest::cGlobalsFolders fFolders;
    cRecordingAlerts fAlerts;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<Model::iStore> fStore;
    std::unique_ptr<sWindow> fWindow;
    std::vector<std::string> fBlocks;
};

// Milliseconds that a call takes.
template <typename F>
long long millisecondsOf(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace sharedprocstest
