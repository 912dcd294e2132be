// The instance's audio side and script procs: process with its measurement, errors on the
// audio thread (posted, shown once at idle), instances whose boot stopped early, and the
// named calls of the boot script.
#include <cmath>
#include <string>
#include <vector>

#include "Diluculum.h"
#include "InstanceHostTestSupport.h"

using namespace instancetest;

namespace {

// Host buffers of a fixed size, filled with a marker before each call.
class cBuffers {
public:
    // The pointers point into fData's own vectors, which are never resized, so they stay valid for
    // the life of the object. A copy would still point at the buffers of its source.
    cBuffers(int channels, int frames) : fData(channels, std::vector<float>(frames)), fPointers(channels) {
        for (int k = 0; k < channels; ++k)
            fPointers[k] = fData[k].data();
    }
    // Every channel is overwritten, so whatever an earlier process call left there cannot affect
    // the next check.
    float** fill(float v) {
        for (auto& c : fData)
            std::fill(c.begin(), c.end(), v);
        return fPointers.data();
    }
    // The comparison is exact: -0.0f passes as zero, while a NaN or the smallest leftover sample
    // fails.
    bool allZero() const {
        for (const auto& c : fData)
            for (float x : c)
                if (x != 0.0f)
                    return false;
        return true;
    }
    int frames() const { return static_cast<int>(fData[0].size()); }

private:
    std::vector<std::vector<float>> fData;
    std::vector<float*> fPointers;
};

}  // namespace

TEST_F(InstanceHostTest, MeasuringPushesZeroOnceEvery33Calls) {
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    instance.prepare(0, 2, 44100.0f, 64);
    cBuffers buffers(2, 64);
    // The marker 7 makes a pushed zero distinguishable from a slot that was never written.
    for (int k = 1; k <= 128; ++k)
        set("MeasuredProcessTimeHistory_" + std::to_string(k), 7.0f);

    // Runs the given number of process calls and finds pushes by comparing the index row before
    // and after each one. The index is read afresh at the start, so pushes of an earlier run do
    // not count.
    auto run = [&](int calls) {
        std::vector<int> pushes;  // the call numbers after which the index moved
        float index = value("MeasuredProcessTimeHistory");
        for (int call = 1; call <= calls; ++call) {
            instance.process(64, buffers.fill(0.0f), 0, 2, 0, nullptr);
            const float now = value("MeasuredProcessTimeHistory");
            if (now != index) {
                pushes.push_back(call);
                // The index counts from 0 and the slot names from 1: when the index moves to 4,
                // slot _5 must hold the zero.
                EXPECT_EQ(value("MeasuredProcessTimeHistory_" + std::to_string(static_cast<int>(now) + 1)), 0.0f);
                index = now;
            }
        }
        return pushes;
    };

    // 100 calls span three periods of 33, so a push made while measuring is off would show here.
    EXPECT_TRUE(run(100).empty()) << "pushed while not measuring";
    set("MeasurePerformance", 1.0f);
    // With the first push at call 35 and a period of 33, 150 calls give pushes at 35, 68, 101 and
    // 134.
    const std::vector<int> pushes = run(150);
    ASSERT_GE(pushes.size(), 3u);
    for (size_t i = 1; i < pushes.size(); ++i)
        EXPECT_EQ(pushes[i] - pushes[i - 1], 33);
    // The change reaches the instance at the next call's flush; that call is not yet counted.
    EXPECT_EQ(pushes[0], 35);

    set("MeasurePerformance", 0.0f);
    EXPECT_TRUE(run(100).empty());
    EXPECT_EQ(instance.getProcessErrorCount(), 0);
}

TEST_F(InstanceHostTest, ProcessErrorIsPostedSilencedAndShownOnceAtIdle) {
    writeApp("Params.csv", kSmallParams + std::string("Trigger,float,0,,,\n"));
    // The hook only raises its error when Trigger changes, so the boot itself succeeds and the
    // error comes up inside process.
    writeApp("Boot.lua", "onChange('Trigger', function() error('hook broke') end)\n");
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    instance.prepare(0, 2, 44100.0f, 128);
    cBuffers buffers(2, 128);

    set("Trigger", 1.0f);
    instance.process(128, buffers.fill(1.0f), 0, 2, 0, nullptr);
    EXPECT_EQ(instance.getProcessErrorCount(), 1);
    // The buffers went in filled with 1, so zeros prove that the failed call cleared its output
    // rather than leaving it untouched.
    EXPECT_TRUE(buffers.allZero());
    EXPECT_TRUE(fAlerts.texts.empty()) << "a box was shown on the audio thread";

    instance.idle();
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("cPelmorInstance::process exception: "), std::string::npos);
    EXPECT_NE(fAlerts.texts[0].find("hook broke"), std::string::npos) << fAlerts.texts[0];
    instance.idle();
    EXPECT_EQ(fAlerts.texts.size(), 1u);

    // The notification was taken: the next buffer plays normally.
    instance.process(128, buffers.fill(1.0f), 0, 2, 0, nullptr);
    // The count is a running total that idle does not reset. It stays at 1 because Trigger has not
    // changed again and the hook is not run a second time.
    EXPECT_EQ(instance.getProcessErrorCount(), 1);
}

TEST_F(InstanceHostTest, InstanceWithoutEngineAnswersSafely) {
    writeApp("Params.csv", kSmallParams);
    // The error ends the boot before there is an engine; each host call below must then cope with
    // a null one.
    writeApp("Boot.lua", "error('boot script broke')\n");
    cPelmorInstance& instance = boot();
    ASSERT_FALSE(instance.isBooted());
    ASSERT_EQ(instance.getEngine(), nullptr);
    ASSERT_EQ(fAlerts.texts.size(), 1u);

    cBuffers buffers(2, 100);
    instance.prepare(2, 2, 48000.0f, 100);
    instance.updateTransport(120.0f, 4, 4, true, 0.0, false);
    instance.process(100, buffers.fill(0.5f), 2, 2, 0, nullptr);
    // The 0.5 samples were neither left in place nor passed through: without an engine the output
    // is silence.
    EXPECT_TRUE(buffers.allZero());
    instance.stopTransport();
    instance.idle();
    EXPECT_FALSE(instance.hasEditor());
    EXPECT_EQ(instance.createGUI(nullptr), nullptr);
    EXPECT_EQ(instance.getBlockFactory(), nullptr);
    // The parameter file lists host parameters, yet none is offered, so index 0 is out of range
    // for the two calls that follow.
    EXPECT_EQ(instance.getParamCount(), 0);
    EXPECT_EQ(instance.getParam(0), 0.0f);
    instance.setParam(0, 1.0f);
    EXPECT_EQ(instance.getZoom(), 1.0f);
    EXPECT_EQ(instance.getLatencySamples(44100.0f), 64);
    // Still only the box from the boot: none of the calls above, idle included, raised another.
    EXPECT_EQ(fAlerts.texts.size(), 1u);
}

TEST_F(InstanceHostTest, BootStoppedAtTheParametersKeepsThemWorking) {
    // The automation switches are bound after the parameters: here they never are.
    writeApp("Params.csv",
             "SymbolName,Type,Default,HostTextStyle,Set_HostExposed\n"
             "PlugWidth,float,640,,\nPlugHeight,float,480,,\n"
             "Volume,float,0.5,sdb,x\n"
             "Bad,float,0,,x\n");
    cPelmorInstance& instance = boot();
    ASSERT_FALSE(instance.isBooted());
    // Volume is listed before Bad, the exposed row without a text style, and is already bound when
    // the boot stops.
    ASSERT_EQ(instance.getParamCount(), 1);
    instance.setParam(0, 0.25f);
    EXPECT_EQ(value("Volume"), 0.25f);
    set("Volume", 0.5f);
    // Neither the host's own setParam nor the later change of the row is reported back to the host
    // as an edit.
    EXPECT_TRUE(fHost.edits.empty());
    // The text is made from the value passed in, not from the row, which holds 0.5 at this point.
    EXPECT_EQ(instance.getParamAsText(0, 1.0f), "10.00 dB");
    cBuffers buffers(2, 64);
    instance.prepare(0, 2, 44100.0f, 64);
    instance.process(64, buffers.fill(1.0f), 0, 2, 0, nullptr);
    EXPECT_EQ(instance.getProcessErrorCount(), 0);
}

TEST_F(InstanceHostTest, ProcTable) {
    using Diluculum::LuaValue;
    using Diluculum::LuaValueList;
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());

    // As in a call from Lua, params[0] is the name of the proc and its arguments follow.
    struct sCase {
        LuaValueList params;
        const char* trace;  // the restart argument traced, or null when no restart is asked
    } cases[] = {
        {{LuaValue("restartAsAdmin")}, "restartAsAdmin: (no arguments)"},
        {{LuaValue("restartAsAdmin"), LuaValue("")}, "restartAsAdmin: (no arguments)"},
        {{LuaValue("restartAsAdmin"), LuaValue("--kit main")}, "restartAsAdmin: --kit main"},
        {{LuaValue("testme"), LuaValue(1.0), LuaValue("two")}, nullptr},
        {{LuaValue("OnVolumeChange"), LuaValue(0.5)}, nullptr},
        {{LuaValue("noSuchProc"), LuaValue("anything")}, nullptr},
    };
    for (const sCase& c : cases) {
        const std::string name = c.params[0].asString();
        // A new capture for each case keeps the lines of an earlier restart from matching in a
        // later one.
        cTraceCapture trace;
        fAlerts.texts.clear();
        LuaValueList results;
        // An unknown name is no error: noSuchProc returns quietly with empty results, like the
        // procs that exist.
        EXPECT_NO_THROW(instance.proc(name, c.params, results)) << name;
        EXPECT_TRUE(results.empty()) << name;
        if (c.trace) {
            EXPECT_FALSE(trace.find(c.trace).empty()) << c.trace;
            // Reached the program start (which says it cannot elevate here).
            EXPECT_EQ(fAlerts.texts.size(), 1u) << name;
        } else {
            EXPECT_TRUE(trace.find("restartAsAdmin").empty()) << name;
            EXPECT_TRUE(fAlerts.texts.empty()) << name;
        }
    }

    // A missing argument counts as a wrong type for testme and OnVolumeChange, whereas
    // restartAsAdmin accepts having none.
    const LuaValueList wrongTypes[] = {
        {LuaValue("restartAsAdmin"), LuaValue(5.0)},
        {LuaValue("testme"), LuaValue("one"), LuaValue("two")},
        {LuaValue("testme"), LuaValue(1.0), LuaValue(2.0)},
        {LuaValue("testme"), LuaValue(1.0)},  // the second argument is missing
        {LuaValue("OnVolumeChange"), LuaValue(true)},
        {LuaValue("OnVolumeChange")},
    };
    for (const LuaValueList& params : wrongTypes) {
        LuaValueList results;
        EXPECT_THROW(instance.proc(params[0].asString(), params, results), Diluculum::TypeMismatchError)
            << params[0].asString() << " with " << params.size() - 1 << " arguments";
    }
}

TEST_F(InstanceHostTest, BootScriptReachesTheProcs) {
    writeApp("Params.csv", kSmallParams);
    // Script calls go by the same rules as direct ones: the unknown name is ignored and the boot
    // carries on.
    writeApp("Boot.lua", "cpp:proc('testme', 1, 'two')\ncpp:proc('whatever', 3)\n");
    EXPECT_TRUE(boot().isBooted());
    EXPECT_TRUE(fAlerts.texts.empty());

    // The text argument raises a type mismatch inside the script, which ends the second boot and
    // is shown in a box.
    writeApp("Boot.lua", "cpp:proc('OnVolumeChange', 'loud')\n");
    EXPECT_FALSE(boot().isBooted());
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("Type mismatch"), std::string::npos) << fAlerts.texts[0];
}
