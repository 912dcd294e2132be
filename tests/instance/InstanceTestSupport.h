#pragma once
// Instances booted over a temporary app domain: write "Params.csv" and scripts, boot, and
// look at the instance's store. The host records what the instance tells it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "Alert.h"
#include "EngineTestSupport.h"
#include "LogUtils.h"
#include "Model.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "globals/GlobalsTestSupport.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace instancetest {

// A host that records every call the instance makes.
class cRecordingHost : public PlugWrap::iHost {
public:
    struct sEdit {
        char kind;  // 'b' begin, 's' set, 'e' end
        int index;
        float value;
        bool operator==(const sEdit& o) const { return kind == o.kind && index == o.index && value == o.value; }
    };
    bool beginEditParam(int index) override {
        edits.push_back({'b', index, 0.0f});
        return true;
    }
    void setEditParam(int index, float value) override { edits.push_back({'s', index, value}); }
    void endEditParam(int index) override { edits.push_back({'e', index, 0.0f}); }
    std::string getWrapperType() override { return wrapperType; }
    std::string getHostName() override { return "Test Host"; }
    std::string getCommandLine() override { return "test --instance"; }
    void requestReboot(int mode) override { reboots.push_back(mode); }
    void* getHostObject() override { return this; }

    std::string wrapperType = "VST";
    std::vector<sEdit> edits;
    std::vector<int> reboots;
};

using cAlertRecorder = enginetest::cRecordingAlerts;

// Until both counters have moved since the call (bounded: a stalled thread fails the test's
// counts instead of hanging it).
inline void waitForBoth(std::atomic<int>& a, std::atomic<int>& b) {
    const int a0 = a.load();
    const int b0 = b.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((a.load() == a0 || b.load() == b0) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

// A minimal "Params.csv": two host-exposed parameters that are also in the state.
inline const char* kSmallParams =
    "SymbolName,Type,Default,HostTextStyle,Set_HostExposed,Set_State\n"
    "PlugWidth,float,640,,,\n"
    "PlugHeight,float,480,,,\n"
    "Volume,float,0.5,sdb,x,x\n"
    "Pan,float,0.5,pan,x,x\n";

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
        fFolders.useForProcessGlobals();
        // The window alerts when its script is missing; tests that need one write their own.
        writeApp("GUIBoot.lua", "-- the window's script\n");
    }
    void TearDown() override {
        fInstance.reset();
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
        setTraceEnabled(false);
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }

    // Writes a file of the app domain. Globals answer for that domain from its scan (installed
    // content), which the process keeps: the next globals walk it again, as a new process would.
    void writeApp(const std::string& path, const std::string& text) {
        fFolders.write("app/" + path, text);
        clearScanCache();
    }
    void writeUser(const std::string& path, const std::string& text) { fFolders.write("user/" + path, text); }

    cPelmorInstance& boot() {
        fInstance.reset();
        fInstance = std::make_unique<cPelmorInstance>(&fHost);
        return *fInstance;
    }

    Model::iStore& store() { return *fInstance->getStore(); }
    bool has(const std::string& name) { return store().find(name) != -1; }
    float value(const std::string& name) { return store().getFloat(Model::requireRow(store(), name)); }
    std::string text(const std::string& name) {
        std::string out;
        store().getString(Model::requireRow(store(), name), out);
        return out;
    }
    void set(const std::string& name, float v) { store().setFloat(Model::requireRow(store(), name), v); }
    // The names of the members of "Set_" + name.
    std::vector<std::string> members(const std::string& set) {
        std::vector<int32_t> rows;
        Model::getRawDataInts(store(), Model::requireRow(store(), "Set_" + set), rows);
        std::vector<std::string> names;
        for (int32_t r : rows)
            names.push_back(store().getName(r));
        return names;
    }

    globalstest::cGlobalsFolders fFolders;
    cAlertRecorder fAlerts;
    cRecordingHost fHost;
    std::unique_ptr<cPelmorInstance> fInstance;
};

}  // namespace instancetest
