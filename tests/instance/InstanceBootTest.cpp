// Booting an instance: system keys, settings files, listeners, scripts, host-exposed
// parameters and what a failing boot leaves behind.
#include <cctype>
#include <functional>

#include "GGUI.h"
#include "InstanceTestSupport.h"
#include "LuaGGUIWindow.h"
#include "PelmorAudio.h"
#include "ProductConstants.h"

using namespace instancetest;

namespace {

// Accepts exactly 32 characters from 0-9 and a-f. An upper-case digit fails, so "0A" repeated
// sixteen times is refused where "0a" repeated sixteen times passes.
bool isLowerHex32(const std::string& s) {
    if (s.size() != 32)
        return false;
    // The cast to unsigned char matters because the ctype functions are undefined for negative
    // values, which a plain char can hold.
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
            return false;
    return true;
}

}  // namespace

// Checks presence first, then those values that can be predicted under the test host, and at last
// the log header. Values that depend on the machine are only bounded or not compared.
TEST_F(InstanceTest, BootWritesTheSystemKeysAndStateKeys) {
    writeApp("Params.csv", kSmallParams);
    cPelmorInstance& instance = boot();
    ASSERT_TRUE(instance.isBooted());
    EXPECT_TRUE(fAlerts.texts.empty());

    // Presence only: one missing row does not stop the loop, and the streamed key tells which of
    // them failed.
    for (const char* key : {"StateInstanceUUID", "SessionUUID", "ProductId", "ProductLineName", "PluginName",
                            "PluginManufacturer", "OnlineInstallerName", "Version", "BinaryVersion",
                            "PelmorJuceVersion", "CurrentLogFile", "BinaryISA", "Platform", "PlatformISA",
                            "PlatformDescription", "BinBuildDate", "BinaryName", "BinaryType", "BinaryLocation",
                            "HostDescription", "CommandLine", "ComputerName", "LocaleALL", "LocaleCOLLATE",
                            "LocaleCTYPE", "LocaleMONETARY", "LocaleNUMERIC", "LocaleTIME", "StartDate",
                            "RELEASE_BUILD", "Standalone", "MemorySizeMB", "CPUSpeedMHz", "CPUCores",
                            "ResetMeasurements", "StartTimedMeasurements", "TimeStamp", "SampleRate", "do_trace",
                            "reboot", "model_trace_monitor", "MeasurePerformance", "big_debug", "traceText9",
                            "PelmorZoom", "UserId", "UserForumNameCached", "BlockAutomationFromHost",
                            "AlwaysPushAutomationToHost", "SetStateCounter", "IdleTimerTick"})
        EXPECT_TRUE(has(key)) << key;

    // On a fresh boot the state UUID, the session UUID and the row's default are one and the same
    // text, so a single format check covers all three.
    EXPECT_TRUE(isLowerHex32(text("StateInstanceUUID"))) << text("StateInstanceUUID");
    EXPECT_EQ(text("SessionUUID"), text("StateInstanceUUID"));
    EXPECT_EQ(text("StateInstanceUUID.Default"), text("StateInstanceUUID"));
    EXPECT_EQ(text("StateProductName"), getPluginName());
    EXPECT_EQ(text("PelmorJuceVersion"), "2.1.8");
    EXPECT_EQ(text("Platform"), "linux");
    EXPECT_EQ(text("BinaryType"), "VST");
    EXPECT_EQ(text("HostDescription"), "Test Host");
    EXPECT_EQ(text("CommandLine"), "test --instance");
    // Only the length is pinned; the digits are not compared.
    EXPECT_EQ(text("BinBuildDate").size(), 6u);
    EXPECT_EQ(text("traceText3"), "traceText3");
    EXPECT_EQ(value("RELEASE_BUILD"), 1.0f);
    EXPECT_EQ(value("Standalone"), 0.0f);
    EXPECT_GT(value("CPUCores"), 0.0f);
    EXPECT_EQ(value("PelmorZoom"), 1.0f);
    EXPECT_EQ(value("UserId"), -1.0f);
    EXPECT_EQ(text("UserForumNameCached"), "");

    // Vector equality makes the order part of the rule: the two parameters come first, then the
    // two keys that the boot itself puts into the state group.
    const std::vector<std::string> state = members("State");
    EXPECT_EQ(state, (std::vector<std::string>{"Volume", "Pan", "StateInstanceUUID", "StateProductName"}));

    // Header lines end in CR LF. Including the line end in the searched text makes the whole value
    // match, so "RELEASE_BUILD: 10" would not pass for 1.
    const std::string header = getLogHeaderText();
    EXPECT_NE(header.find("\r\nPelmor Boot\r\nInstanceId: "), std::string::npos);
    EXPECT_NE(header.find("StateInstanceUUID: " + text("StateInstanceUUID") + "\r\n"), std::string::npos);
    EXPECT_NE(header.find("RELEASE_BUILD: 1\r\n"), std::string::npos);

    // A second instance has a UUID of its own.
    cPelmorInstance other(&fHost);
    // The text() helper reads the fixture's own instance, so the second store has to be asked
    // directly. Both instances are alive here and share one host.
    std::string otherUuid;
    other.getStore()->getString(other.getStore()->find("StateInstanceUUID"), otherUuid);
    EXPECT_TRUE(isLowerHex32(otherUuid));
    EXPECT_NE(otherUuid, text("StateInstanceUUID"));
}

// Params.csv names two keys that the boot also fills. The store keeps the file's values, while the
// log header still reports the product id that the boot determined.
TEST_F(InstanceTest, KeyFromParamsKeepsItsValueButTheHeaderShowsTheBootValue) {
    writeApp("Params.csv", std::string(kSmallParams) + "ProductId,string,FromParams,,,\nCPUCores,float,99,,,\n");
    boot();
    EXPECT_EQ(text("ProductId"), "FromParams");
    EXPECT_EQ(value("CPUCores"), 99.0f);
    EXPECT_NE(getLogHeaderText().find("ProductId: " + getProductId() + "\r\n"), std::string::npos);
}

// The file's text counts only when all of it is a usable number. "12x" falls back to 10000 in
// spite of its leading digits, "1" is refused as too small while 3000 is taken, and 99999999999
// does not fit an int32_t.
TEST_F(InstanceTest, RowCapacityFromMaxModelObjects) {
    struct sCase {
        const char* file;  // null: no file
        int32_t capacity;
    };
    for (const sCase c : {sCase{nullptr, 10000}, sCase{"20000", 20000}, sCase{"12x", 10000}, sCase{"", 10000},
                          sCase{"3000", 3000}, sCase{"1", 10000}, sCase{"99999999999", 10000}}) {
        // The folder tree outlives each turn of the loop, so the file of the turn before has to
        // go; otherwise a case with a null file would depend on its place in the list.
        std::filesystem::remove(fFolders.folder("app") + "MaxModelObjects.txt");
        if (c.file != nullptr)
            writeApp("MaxModelObjects.txt", c.file);
        boot();
        EXPECT_EQ(store().getCapacity(), c.capacity) << (c.file ? c.file : "(none)");
        EXPECT_TRUE(fInstance->isBooted());
    }
}

// The two settings files follow different rules: big_debug.txt is judged by its content, while for
// do_trace.txt an empty file is already enough to switch tracing on.
TEST_F(InstanceTest, SettingsFilesSwitchTracingAndBigDebug) {
    struct sCase {
        const char* bigDebug;  // null: no file
        float expected;
    };
    for (const sCase c : {sCase{nullptr, 0.0f}, sCase{"1", 1.0f}, sCase{"10 and more", 1.0f}, sCase{"0", 0.0f},
                          sCase{"", 0.0f}}) {
        // The trace switch belongs to the process and not to an instance. Without this reset, the
        // "0" case could still find tracing on from the case before it.
        setTraceEnabled(false);
        std::filesystem::remove(fFolders.folder("user") + "Settings/big_debug.txt");
        if (c.bigDebug != nullptr)
            writeUser("Settings/big_debug.txt", c.bigDebug);
        boot();
        // "10 and more" gives 1, not 10, so the row is a plain on/off value and the text need not
        // be a clean number.
        EXPECT_EQ(value("big_debug"), c.expected) << (c.bigDebug ? c.bigDebug : "(none)");
        // The same expectation serves both checks, because big_debug also turns tracing on.
        EXPECT_EQ(isTraceEnabled(), c.expected == 1.0f);
    }

    setTraceEnabled(false);
    std::filesystem::remove(fFolders.folder("user") + "Settings/big_debug.txt");
    // big_debug.txt is removed just before this, so tracing can only come from the empty
    // do_trace.txt.
    writeUser("Settings/do_trace.txt", "");
    boot();
    EXPECT_EQ(value("do_trace"), 1.0f);
    EXPECT_TRUE(isTraceEnabled());
    set("do_trace", 0.0f);
    // The row stays live after the boot: writing it switches the process-wide trace flag in both
    // directions.
    EXPECT_FALSE(isTraceEnabled());
    set("do_trace", 1.0f);
    EXPECT_TRUE(isTraceEnabled());
}

TEST_F(InstanceTest, UserFileGivesUserIdAndName) {
    // The user file lives in a domain named after the installer, which the default folder tree has
    // to be given first.
    const std::string domain = getOnlineInstallerName() + "/user";
    fFolders.addDomain(domain);
    // The quoted name holds a comma and the line ends in CR LF. The expected name comes out only
    // if the quotes are honoured and the line end is dropped.
    fFolders.write(domain + "/user.csv", "4711,\"Drummer, The\"\r\n");
    // Publishes the folder set again now that it has one more domain; this has to happen before
    // the boot reads the file.
    fFolders.useForProcessGlobals();
    boot();
    EXPECT_EQ(value("UserId"), 4711.0f);
    EXPECT_EQ(text("UserForumNameCached"), "Drummer, The");
}

// The row acts as a trigger: a write calls the host with the whole-number part, so 4.9 arrives as
// 4, and the row then falls back to 0. That return to 0 is not itself passed on, or the list would
// hold a 0.
TEST_F(InstanceTest, RebootRowAsksTheHostAndReturnsToZero) {
    boot();
    set("reboot", 2.0f);
    EXPECT_EQ(fHost.reboots, std::vector<int>{2});
    EXPECT_EQ(value("reboot"), 0.0f);
    set("reboot", 4.9f);
    EXPECT_EQ(fHost.reboots, (std::vector<int>{2, 4}));
}

// Parameters are taken in file order. Volume passes by its style and Formatted by its meta text,
// Bad stops the boot, and Later is never reached although its style is valid, which leaves two
// exposed rows.
TEST_F(InstanceTest, HostExposedParametersNeedAReadoutSpec) {
    // "Formatted" needs no text style (its meta text has a format); "Bad" has neither.
    writeApp("Params.csv",
             "SymbolName,Type,Default,HostTextStyle,Set_HostExposed\n"
             "Volume,float,0.5,sdb,x\n"
             "Formatted,float,0.5,,x\n"
             "Formatted.meta,string,\"{ 0.5, 0, 0, 1, 0.5, \"\"@format,%.1f\"\" }\",,\n"
             "Bad,float,0,,x\n"
             "Later,float,0,%,x\n");
    cPelmorInstance& instance = boot();
    EXPECT_FALSE(instance.isBooted());
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    // Only the end of the alert is compared, so whatever text stands before it is left open.
    const std::string tail = "cPelmorInstance::doBoot() FAILED! exception: Automation parameter has no readout spec: Bad";
    EXPECT_GE(fAlerts.texts[0].size(), tail.size());
    EXPECT_EQ(fAlerts.texts[0].substr(fAlerts.texts[0].size() - tail.size()), tail);
    // The parameters before it stay; the steps after them did not run.
    EXPECT_EQ(instance.getHostExposedRows().size(), 2u);
    EXPECT_FALSE(has("BlockAutomationFromHost"));
}

// A failed boot does not roll the store back: Volume keeps the 0.25 written before the error,
// while neither an engine nor a GUI is left to ask for.
TEST_F(InstanceTest, FailingBootScriptAlertsAndLeavesNoEngine) {
    writeApp("Params.csv", kSmallParams);
    writeApp("Boot.lua", "m.Volume = 0.25\nerror('boot script broke')\n");
    cPelmorInstance& instance = boot();
    EXPECT_FALSE(instance.isBooted());
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("cPelmorInstance::doBoot() FAILED! exception: "), std::string::npos);
    EXPECT_NE(fAlerts.texts[0].find("boot script broke"), std::string::npos);
    EXPECT_EQ(value("Volume"), 0.25f);
    EXPECT_EQ(instance.getEngine(), nullptr);
    EXPECT_EQ(instance.getGUI(), nullptr);
}

TEST_F(InstanceTest, FailingAudioBootScriptAlertsButTheBootGoesOn) {
    // A script stopped by a file that did not answer names the file and never asks for a new install.
    struct sCase {
        const char* script;
        const char* cause;
        // Picks the advice expected in the alert: true wants the note that a file did not answer
        // and no mention of the Installer, false wants the reverse.
        bool stalled;
    } const cases[] = {
        {"cpp:proc('createBlock', 'X', 'cNoSuchBlock', '', '')\n", "cNoSuchBlock", false},
        {"error('Could not read app:Sampler.txt: /share/App/DemoKit-wav.tarnbox did not answer within 60 s')\n",
         "/share/App/DemoKit-wav.tarnbox did not answer within 60 s", true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.script);
        // The old instance goes before its script is replaced, and the recorded alerts are emptied
        // so that the count of one below belongs to this case alone.
        fInstance.reset();
        fAlerts.texts.clear();
        writeApp("Params.csv", kSmallParams);
        writeApp("AudioBoot.lua", c.script);
        cPelmorInstance& instance = boot();
        EXPECT_TRUE(instance.isBooted());
        ASSERT_EQ(fAlerts.texts.size(), 1u);
        const std::string& alert = fAlerts.texts[0];
        EXPECT_NE(alert.find("cPelmorAudioEngine::init() AudioBoot.txt exception: exception: "), std::string::npos);
        EXPECT_NE(alert.find(c.cause), std::string::npos) << alert;
        // Comparing the search result with the flag checks both directions in one line: the text
        // must be there when stalled and must be absent when not.
        EXPECT_EQ(alert.find("did not answer in time") != std::string::npos, c.stalled) << alert;
        EXPECT_EQ(alert.find("Installer") != std::string::npos, !c.stalled) << alert;
        EXPECT_NE(instance.getEngine(), nullptr);
        EXPECT_EQ(instance.getHostExposedRows().size(), 2u);
    }
}

// An audio script that cannot be read (listed in the app's scan, gone when read, as a file of a
// share that stopped answering) stops the boot inside the engine's init, before its fixed blocks
// exist. That engine is never used: the host's prepare and blocks meet an instance that did not
// boot, which plays silence, keeps the state given and has said so once.
TEST_F(InstanceTest, AnEngineWhoseInitStoppedIsNeverPlayed) {
    writeApp("Params.csv", kSmallParams);
    writeApp("AudioBoot.lua", "proc('connect', 'inAudio', 'outAudio')\n");
    ASSERT_TRUE(boot().isBooted());
    fInstance.reset();
    // Removed only after a boot has seen the file, so that the next boot still expects it and
    // fails on reading rather than treating it as absent.
    std::filesystem::remove(fFolders.folder("app") + "AudioBoot.lua");
    cPelmorInstance& instance = boot();
    EXPECT_FALSE(instance.isBooted());
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("AudioBoot.lua"), std::string::npos) << fAlerts.texts[0];
    EXPECT_EQ(instance.getEngine(), nullptr);
    // "Other" is no member of the state group, and no StateInstanceUUID is given. Getting exactly
    // this map back shows that it is kept whole and not rebuilt from the model.
    const PlugWrap::tStateMap given = {{"StateProductName", getPluginName()}, {"Volume", "0.25"}, {"Other", "x"}};
    instance.setState(given);
    PlugWrap::tStateMap back;
    instance.getState(back);
    EXPECT_EQ(back, given);
    for (const int block : {256, 64}) {
        SCOPED_TRACE(block);
        instance.prepare(2, 2, 48000.0f, block);
        // The buffers start at 0.5, so zeros after the first call prove that silence is written
        // and the host's input is not just left in place.
        std::vector<float> left(static_cast<size_t>(block), 0.5f), right(static_cast<size_t>(block), 0.5f);
        float* channels[2] = {left.data(), right.data()};
        PlugWrap::cMidiEvent note{};
        note.status = 0x90;
        note.data1 = 60;
        note.data2 = 100;
        // Each call carries a note-on, so neither audio input nor MIDI may bring out a sound.
        for (int i = 0; i < 8; ++i) {
            instance.process(block, channels, 2, 2, 1, &note);
            for (const std::vector<float>* channel : {&left, &right})
                for (float x : *channel)
                    ASSERT_EQ(x, 0.0f);
        }
        instance.idle();
    }
    // Still the one alert from the boot, after 16 process calls and two idle calls.
    EXPECT_EQ(fAlerts.texts.size(), 1u);
}

// The two handlers feed each other without end: A=1 sets B=1, which sets A=2, then B=2, and so on.
// That boot() returns shows the chain is cut off, and the sum above 100 shows it ran many rounds
// first. The exact limit is not pinned.
TEST_F(InstanceTest, BootScriptsThatKeepAnsweringEachOtherStillBoot) {
    writeApp("Params.csv", std::string(kSmallParams) + "A,float,0,,,\nB,float,0,,,\n");
    writeApp("Boot.lua",
             "onChange('A', function() m.B = m.B + 1 end)\n"
             "onChange('B', function() m.A = m.A + 1 end)\n"
             "m.A = 1\n");
    cPelmorInstance& instance = boot();
    EXPECT_TRUE(instance.isBooted());
    EXPECT_GT(value("A") + value("B"), 100.0f);
}

TEST_F(InstanceTest, EachInstanceHasItsOwnWindowAndBroadcastsReachEveryOne) {
    // The script makes "who" a number in each window, so a string found there later can only have
    // come from the other window.
    writeApp("GUIBoot.lua", "who = math.random()\nfunction idle() end\n");
    boot();
    cPelmorInstance other(&fHost);
    cLuaGGUIWindow* mine = fInstance->getGUI()->getWindow();
    cLuaGGUIWindow* theirs = other.getGUI()->getWindow();
    ASSERT_NE(mine, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_NE(mine, theirs);
    EXPECT_NE(mine->getLua(), theirs->getLua());
    mine->getLua()->doString("who = 'mine'", "test");
    EXPECT_NE(theirs->getLua()->doString("return who", "test")[0].type(), LUA_TSTRING);

    // The command line queue is shared by the whole process, so leftovers must go before the
    // messages are counted.
    getCommandLineQueue().clear();
    mine->getLua()->doString("cpp:proc('broadcastMessage', 'load kit')", "test");
    // Every live instance's listener appends the message; each tick takes one.
    EXPECT_EQ(getCommandLineQueue().size(), 2u);
    // Read before idle(), because one idle call both raises the tick by 1 and moves one queued
    // message into CommandLine.
    const float tick = value("IdleTimerTick");
    fInstance->getGUI()->idle();
    EXPECT_EQ(value("IdleTimerTick"), tick + 1.0f);
    EXPECT_EQ(text("CommandLine"), "load kit");
    EXPECT_EQ(getCommandLineQueue().size(), 1u);
    // One message is still queued here and would otherwise be met by a later test in the same
    // process.
    getCommandLineQueue().clear();
}

TEST_F(InstanceTest, GuiBootScriptErrorsAreReportedAndTheBootGoesOn) {
    // Two faults of different kinds in one script. The second alert can only appear if the unknown
    // proc does not end the script as a Lua error would.
    writeApp("GUIBoot.lua", "cpp:proc('noSuchProc')\nerror('after the proc')\n");
    cPelmorInstance& instance = boot();
    EXPECT_TRUE(instance.isBooted());
    ASSERT_EQ(fAlerts.texts.size(), 2u);
    // A failing proc is reported and the script goes on; the script's own error ends it.
    EXPECT_NE(fAlerts.texts[0].find("cLuaGGUIWindow proc  caught exception: noSuchProc  No such proc: noSuchProc"),
              std::string::npos);
    EXPECT_NE(fAlerts.texts[1].find("cLuaGGUIWindow GUIBoot.lua init caught exception: "), std::string::npos);
    EXPECT_NE(fAlerts.texts[1].find("after the proc"), std::string::npos);
}
