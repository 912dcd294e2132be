// The file, folder, preset and system procs: domain folders and tests, permissions, program
// starts through a recording launcher, the folder dialog hook, the machine facts, the drag of
// files, and presets saved to and loaded from a loopback HTTPS server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include "BeatsQuery.h"
#include "GuiCloud.h"
#include "GuiSystem.h"
#include "IOResourceInstance.h"
#include "PelmorInstance.h"
#include "guiprocs/ServiceTestSupport.h"

namespace {

using Diluculum::LuaValueList;

// Records what would have been started; starts nothing.
class cRecordingLauncher : public iProgramLauncher {
public:
    // Gives one text per start: the prefix, the file, then each argument in its own brackets. A
    // file run.sh with the arguments -a and "b c" becomes "exe run.sh [-a] [b c]", so an argument
    // split at the wrong blank shows up in the comparison.
    int startProgram(const std::string& file, const std::vector<std::string>& arguments, bool background) override {
        calls.push_back((background ? "bg " : "exe ") + file + joined(arguments));
        return 0;
    }
    bool openWithDesktop(const std::string& target, const std::string& arguments) override {
        // The blank is added only with arguments, so a target opened without them is recorded with
        // nothing after it.
        calls.push_back("open " + target + (arguments.empty() ? "" : " " + arguments));
        return true;
    }
    static std::string joined(const std::vector<std::string>& words) {
        std::string text;
        for (const std::string& w : words)
            text += " [" + w + "]";
        return text;
    }
    std::vector<std::string> calls;
};

// Fixture with a window on an empty script. The launcher and the folder chooser are set through
// free functions, not through the window, so a test that sets its own chooser relies on TearDown
// to take it out again.
class GuiSystemProcs : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        setPelmorProgramLauncherOverride(fLauncher);
        fFolders.write("app/Tools/run.sh", "#!/bin/sh\n");
        fFolders.write("user/Full/a.txt", "a");
        // Made directly, because writing a file as for user/Full would leave the folder not empty.
        std::filesystem::create_directories(fFolders.folder("user") + "Empty");
        makeWindow("-- empty\n");
    }
    void TearDown() override {
        WindowTest::TearDown();
        // Both overrides would otherwise outlast this fixture and reach whichever test runs next
        // in the process.
        setPelmorProgramLauncherOverride(nullptr);
        setFolderChooser(nullptr);
    }
    // Used as the failure message of the checks. The test for empty is needed because back() on an
    // empty vector is undefined.
    std::string lastAlert() const { return fAlerts.texts.empty() ? "" : fAlerts.texts.back(); }

    // The fixture keeps its own share, so a test can read the recorded calls after the procs have
    // run.
    std::shared_ptr<cRecordingLauncher> fLauncher = std::make_shared<cRecordingLauncher>();
};

TEST_F(GuiSystemProcs, DomainFoldersAndFolderTests) {
    EXPECT_EQ(lua("return cpp:proc('getDomainPath', 'user')"), fFolders.folder("user"));
    struct sCase {
        const char* path;
        const char* isFolder;
        const char* isEmpty;
    };
    // A null isEmpty means the question is not asked: a.txt is a file, so only isFolder is checked
    // for it.
    const sCase cases[] = {{"Full", "true", "false"}, {"Empty", "true", "true"}, {"Full/a.txt", "false", nullptr}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(lua(std::string("return cpp:proc('isFolder', 'user', '") + c.path + "')"), c.isFolder);
        if (c.isEmpty) {
            EXPECT_EQ(lua(std::string("return cpp:proc('isFolderEmpty', 'user', '") + c.path + "')"), c.isEmpty);
        }
    }
    // A redirected domain: later calls of the process use the folder.
    const std::string other = fFolders.folder("user") + "Full/";
    lua("cpp:proc('setDomainPath', 'extra', " + luaQuotedString(other) + ")");
    EXPECT_EQ(lua("return cpp:proc('getDomainPath', 'extra')"), other);
    // The empty relative path means the domain folder itself. That is now user/Full/, which holds
    // a.txt, hence "false".
    EXPECT_EQ(lua("return cpp:proc('isFolderEmpty', 'extra', '')"), "false");
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
    // The path argument is left out on purpose. The alerts were checked to be empty just before,
    // so the message found comes from this call.
    lua("cpp:proc('isFolder', 'user')");
    EXPECT_TRUE(fAlerts.any("isFolder() Bad parameters!")) << lastAlert();
}

// The tree starts at 0700 for folders and 0600 for the file, with no group or other bits at all.
// Any group bit found afterwards was therefore added by the proc.
TEST_F(GuiSystemProcs, PermissionsOpenTheTreeToReadersButNeverToWriters) {
    fFolders.write("user/Tree/Sub/b.txt", "b");
    const std::string tree = fFolders.folder("user") + "Tree";
    ::chmod((tree + "/Sub/b.txt").c_str(), 0600);
    ::chmod((tree + "/Sub").c_str(), 0700);
    ::chmod(tree.c_str(), 0700);
    lua("cpp:proc('setPermissionsRecursive', 'user', 'Tree', false)");
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
    // The top folder, a folder inside it and a file inside that: a proc that stopped at the first
    // level would fail on the last paths.
    for (const std::string& path : {tree, tree + "/Sub", tree + "/Sub/b.txt"}) {
        SCOPED_TRACE(path);
        struct stat info {};
        // Must hold before the mode is read. After a failed stat the mode would still be zero, and
        // the check for no write bit would pass for nothing.
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_TRUE(info.st_mode & S_IRGRP);
        EXPECT_FALSE(info.st_mode & S_IWOTH);
        // Applies to folders only: without the execute bit a group member could list a folder but
        // not enter it. Files pass through the first half of the condition.
        EXPECT_TRUE(!S_ISDIR(info.st_mode) || (info.st_mode & S_IXGRP));
    }
}

TEST_F(GuiSystemProcs, ExecuteGoesThroughTheLauncher) {
    const std::string app = fFolders.folder("app");
    struct sCase {
        const char* chunk;
        const char* result;
        std::string call;  // empty: nothing started
        const char* alertPart;
    };
    // The first case shows the argument text being split with its quotes removed: -a "b c" gives
    // two arguments. In the second the last flag is true and the bare name run.sh is found as
    // Tools/run.sh. The web case ignores the domain and keeps the blank in the address. A refused
    // administrator start returns false, while a wrong kind or a missing argument returns nothing,
    // which reads as the empty text here.
    const sCase cases[] = {
        {"cpp:proc('execute', 'exe', 'app', 'Tools/run.sh', '-a \"b c\"')", "true",
         "exe " + app + "Tools/run.sh [-a] [b c]", nullptr},
        {"cpp:proc('execute', 'exe_bg', 'app', 'run.sh', '', false, true)", "true", "bg " + app + "Tools/run.sh",
         nullptr},
        {"cpp:proc('execute', 'web', 'app', 'https://example.org/a b')", "true", "open https://example.org/a b",
         nullptr},
        {"cpp:proc('execute', 'file', 'user', 'Full/a.txt')", "true", "open " + fFolders.folder("user") + "Full/a.txt",
         nullptr},
        {"cpp:proc('execute', 'exe', 'app', 'Tools/run.sh', '', true)", "false", "", "administrator"},
        {"cpp:proc('execute', 'bogus', 'app', 'Tools/run.sh')", "", "", "expected 'exe', 'web' or 'file'"},
        {"cpp:proc('execute', 'exe', 'app')", "", "", "execute() Bad parameters!"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.chunk);
        // Both recordings grow from call to call, so each case has to start from empty ones to be
        // judged alone.
        fLauncher->calls.clear();
        fAlerts.texts.clear();
        EXPECT_EQ(lua(std::string("return ") + c.chunk), c.result);
        // Compares the whole list, so a second start or a start in a refused case fails too.
        EXPECT_EQ(fLauncher->calls, c.call.empty() ? std::vector<std::string>() : std::vector<std::string>{c.call});
        if (c.alertPart) {
            EXPECT_TRUE(fAlerts.any(c.alertPart)) << lastAlert();
        } else {
            EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
        }
    }
}

TEST_F(GuiSystemProcs, ChooseFolderEndsWithASeparatorAndNeverBlocksHeadless) {
    // Static, so the lambda below can read both without capturing them, and each case changes the
    // answer without setting the chooser again.
    static std::string sAnswer;
    static bool sChosen;
    setFolderChooser([](const std::string& title, const std::string& initial, std::string& chosen) {
        chosen = sAnswer;
        // A wrong title or start folder counts as a cancelled dialog, so arguments passed on
        // wrongly turn the expected path into the empty text.
        return sChosen && title == "Pick" && initial == "/start";
    });
    struct sCase {
        const char* answer;
        bool chosen;
        const char* result;
    };
    // A separator is added only where none ends the path: /x/y gains one, /x/y/ keeps its one, and
    // a closing backslash counts as well. A cancelled dialog gives the empty text, whatever was
    // written to the answer.
    const sCase cases[] = {{"/x/y", true, "/x/y/"},
                           {"/x/y/", true, "/x/y/"},
                           {"C:\\x\\", true, "C:\\x\\"},
                           {"/ignored", false, ""}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.answer);
        sAnswer = c.answer;
        sChosen = c.chosen;
        EXPECT_EQ(lua("return cpp:proc('chooseFolder', 'Pick', '/start')"), c.result);
    }
    // The framework's dialog without a display: "" at once.
    setFolderChooser(nullptr);
    const char* display = std::getenv("DISPLAY");
    // Copied before the variable is removed, since the pointer from getenv may no longer be valid
    // afterwards. From here on the pointer only tells whether there was a value.
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(lua("return cpp:proc('chooseFolder', 'Pick', '/start')"), "");
    // The environment belongs to the whole process, so later tests would otherwise run without
    // their display.
    if (display)
        ::setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
}

// The folder dialog runs the message loop while it is open. The stand-in does the same for a
// while, with an idle timer of the window as the plug-in has one, while another thread asks for
// the script's named mutex.
struct sPumpingDialog : juce::Timer {
    // Runs inside the dispatch loop of pumpingChooser, so idle() enters the window again while its
    // script still waits in chooseFolder.
    void timerCallback() override {
        ++ticks;
        window->idle();
    }
    // Not owned; the window belongs to the fixture.
    cLuaGGUIWindow* window = nullptr;
    std::shared_ptr<iPelmorGlobals> globals;
    // A future from std::async waits in its destructor until the thread has ended. A thread still
    // blocked on the mutex would therefore hang the test when the dialog is destroyed.
    std::future<bool> other;
    int ticks = 0;
    bool heldMeanwhile = false;
};
// Gives pumpingChooser, a plain function without state of its own, access to the running test's
// dialog. It points to a local of that test and is valid only while the test runs.
sPumpingDialog* gDialog = nullptr;

// Stands in for the open dialog: it starts the rival thread, runs the message loop for 300 ms with
// a tick about every 5 ms, then notes whether the rival still waits and returns a folder without a
// closing separator.
bool pumpingChooser(const std::string&, const std::string&, std::string& chosen) {
    std::shared_ptr<iPelmorGlobals> globals = gDialog->globals;
    // The async policy forces a real thread; a deferred call would not run until get() and would
    // prove nothing. The lambda holds its own share of the globals, so it does not depend on the
    // dialog object.
    gDialog->other = std::async(std::launch::async, [globals] { return globals->lockMutex("Held") != nullptr; });
    gDialog->startTimer(5);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);
    // Stopped before returning, so no late tick can raise the idle count that the test later
    // expects to be exactly 1.
    gDialog->stopTimer();
    // A wait of zero only polls. Timeout means lockMutex has not returned after the 300 ms, so the
    // script's event still holds the mutex.
    gDialog->heldMeanwhile = gDialog->other.wait_for(std::chrono::milliseconds(0)) == std::future_status::timeout;
    chosen = "/picked";
    return true;
}

TEST_F(GuiSystemProcs, AFolderDialogRunsNoScriptInsideItsEventAndKeepsItsMutexes) {
    // keyPressed takes the mutex and opens the dialog in one event without unlocking. The mutex is
    // thus freed by the end of the event, not by the script.
    makeWindow("idles = 0\n"
               "function idle() idles = idles + 1 end\n"
               "function keyPressed()\n"
               "  cpp:proc('lockMutex', 'Held')\n"
               "  chosen = cpp:proc('chooseFolder', 'Pick', '/start')\n"
               "  return true\n"
               "end\n");
    juce::MessageManager::getInstance();  // this thread is the message thread
    sPumpingDialog dialog;
    dialog.window = fWindow.get();
    dialog.globals = getPelmorGlobals();
    gDialog = &dialog;
    setFolderChooser(&pumpingChooser);
    // The whole dialog runs inside this call; when it returns, the event is over and the dialog's
    // fields can be read.
    EXPECT_TRUE(fWindow->keyPressed("x"));
    EXPECT_EQ(lua("return chosen"), "/picked/");
    EXPECT_GT(dialog.ticks, 0);  // the loop ran the idle timer
    // Together with the tick count this shows that idle() was called but did not reach the script
    // while the dialog was open.
    EXPECT_EQ(lua("return idles"), "0");
    EXPECT_TRUE(dialog.heldMeanwhile);
    // The outer event has ended: the other thread gets the mutex.
    const bool released = dialog.other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The assertion below leaves the function on failure, and the dialog's destructor would then
    // wait for the blocked thread without end.
    if (!released)
        fWindow.reset();  // lets the other thread go
    ASSERT_TRUE(released);
    EXPECT_TRUE(dialog.other.get());
    // The dialog closed: the idle tick runs the script again.
    fWindow->idle();
    EXPECT_EQ(lua("return idles"), "1");
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
    gDialog = nullptr;
}

TEST_F(GuiSystemProcs, MachineFacts) {
    struct sSpeed {
        int32_t mhz;
        const char* text;
    };
    // One decimal, rounded half up: 3449 MHz is 3.449 and gives 3.4, while 3450 gives 3.5.
    for (const sSpeed& c : {sSpeed{2993, "3.0"}, {3449, "3.4"}, {3450, "3.5"}, {949, "0.9"}, {0, "0.0"}})
        EXPECT_EQ(cpuSpeedText(c.mhz), c.text) << c.mhz;
    struct sMemory {
        int64_t megabytes;
        const char* text;
    };
    // The step from 8 to 9 lies between 8702 and 8703, one below the exact half of 8.5 * 1024 =
    // 8704. Plain rounding of megabytes / 1024 would give 8 for 8703 and fail here.
    for (const sMemory& c : {sMemory{16384, "16"}, {16383, "16"}, {8703, "9"}, {8702, "8"}, {0, "0"}})
        EXPECT_EQ(memorySizeText(c.megabytes), c.text) << c.megabytes;

    // Run directly on the Lua state, because the table itself is needed and not a text made from
    // it.
    const LuaValueList r = fWindow->getLua()->doString("return cpp:proc('getSystemStats')", "test");
    ASSERT_EQ(r.size(), 1u);
    const Diluculum::LuaValueMap facts = r[0].asTable();
    for (const char* key : {"name", "operating_system", "cpu_cores", "cpu_physical_cores", "cpu_vendor", "cpu_model",
                            "cpu_speed", "memory", "browser_version"}) {
        SCOPED_TRACE(key);
        // Asserted, since at() throws for a missing key.
        ASSERT_EQ(facts.count(Diluculum::LuaValue(key)), 1u);
        EXPECT_EQ(facts.at(Diluculum::LuaValue(key)).type(), LUA_TSTRING);
    }
    for (const char* key : {"is_cpu_mmx", "is_cpu_3dnow", "is_cpu_sse", "is_cpu_sse2", "is_cpu_sse3", "is_cpu_ssse3",
                            "is_cpu_sse41", "is_cpu_sse42", "is_cpu_avx", "is_cpu_avx2"}) {
        SCOPED_TRACE(key);
        ASSERT_EQ(facts.count(Diluculum::LuaValue(key)), 1u);
        EXPECT_EQ(facts.at(Diluculum::LuaValue(key)).type(), LUA_TBOOLEAN);
    }
    // The 9 texts and 10 flags above make 19, so a fact added to the proc must be added to one of
    // the lists too.
    EXPECT_EQ(facts.size(), 19u);
    EXPECT_EQ(facts.at(Diluculum::LuaValue("cpu_cores")).asString(), std::to_string(juce::SystemStats::getNumCpus()));
    EXPECT_EQ(facts.at(Diluculum::LuaValue("operating_system")).asString(),
              juce::SystemStats::getOperatingSystemName().toStdString());
    EXPECT_NE(facts.at(Diluculum::LuaValue("memory")).asString(), "0");
    EXPECT_EQ(facts.at(Diluculum::LuaValue("browser_version")).asString(), "");

    EXPECT_EQ(lua("return next(cpp:proc('listPresets'))"), "nil");
    EXPECT_TRUE(fAlerts.any("deprecated"));
}

// Records the files of a drag.
class cDragHostGUI : public guitest::cRecordingHostGUI {
public:
    bool performExternalDragDropOfFiles(const std::vector<WideString>& files, bool movable) override {
        dragged = files;
        wasMovable = movable;
        return true;
    }
    std::vector<WideString> dragged;
    // Starts as true so that the later check for false proves the call passed it.
    bool wasMovable = true;
};

TEST_F(GuiSystemProcs, DragOfUserFiles) {
    EXPECT_EQ(lua("return cpp:proc('performExternalDragDropOfFiles', {'Full/a.txt'})"), "false");  // closed
    cDragHostGUI host;
    fWindow->openWindow(nullptr, &host);
    EXPECT_EQ(lua("return cpp:proc('performExternalDragDropOfFiles', {'Full/a.txt', 'B c.wav'})"), "true");
    const std::string user = fFolders.folder("user");
    // The names are taken relative to the user folder. The test creates no "B c.wav", so a drag
    // does not depend on the file being there.
    EXPECT_EQ(host.dragged, (std::vector<WideString>{utf8ToWide(user + "Full/a.txt"), utf8ToWide(user + "B c.wav")}));
    EXPECT_FALSE(host.wasMovable);
    lua("cpp:proc('performExternalDragDropOfFiles', {1})");
    // A number in the list is refused with one alert. The exact count also shows that the earlier
    // calls, the one on the closed window included, raised none.
    EXPECT_EQ(fAlerts.texts.size(), 1u);
    // Closed before the local host goes out of scope, since the window was opened with a pointer
    // to it.
    fWindow->closeWindow();
}

// ---- Presets over the network ----

class GuiPresetProcs : public servicetest::ServiceWindowTest {
protected:
    void SetUp() override {
        ServiceWindowTest::SetUp();
        // PresetTypeName has no mark in Set_State, so it is not saved with the state; its default
        // is sent as the resource type of an upload instead.
        fFolders.write("app/Params.csv",
                       "SymbolName,Type,Default,Set_State\n"
                       "Volume,float,0.5,x\n"
                       "KitName,string,Rock,x\n"
                       "Notes,string,,x\n"
                       "PresetTypeName,string,DrumPreset,\n");
        makeWindow("-- empty\n");
        Model::findOrCreateString(fStore, "StateProductName", "Pelmor");
        Model::findOrCreateFloat(fStore, "SetStateCounter", 0.0f);
        cPelmorInstance::addToParameterSet(*fStore, "State", "StateProductName");
    }
    void setText(const std::string& name, const std::string& value) {
        fStore->setData(Model::requireRow(fStore, name), value.c_str(), -1);
    }
    std::string presetUrl(const std::string& path) { return luaQuotedString(fServer->url(path)); }
    std::string lastAlert() const { return fAlerts.texts.empty() ? "" : fAlerts.texts.back(); }
};

TEST_F(GuiPresetProcs, SavedPresetLoadsBackIntact) {
    // Holds characters with a meaning in form data (& = + %), in comma-separated rows (quote,
    // comma, line break) and in Lua (]]). An escape missed at any stage would change the text that
    // comes back.
    const std::string kNotes = "a&b=c+d%e \"quoted\", comma\nline two ]] os.execute('x') --";
    set("Volume", 0.25f);
    setText("KitName", "Jazz & Funk");
    setText("Notes", kNotes);
    std::string stored;
    fRoutes.route("/preset/index.php", [&stored](nettest::cServerConnection& c, const nettest::sReceivedRequest& r) {
        const auto fields = servicetest::formFields(r);
        // Type and data are joined by a bar so that one comparison covers both. A request without
        // a type leaves the text empty and fails that comparison.
        stored = fields.count("resourcetype") ? fields.at("resourcetype") + "|" + fields.at("data") : "";
        c.send(nettest::response(200, "ok"));
    });
    lua("cpp:proc('savePreset')");
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
    PlugWrap::tStateMap saved;
    cPelmorInstance::getPlugState(*fStore, saved, "Set_State");
    EXPECT_EQ(stored, "DrumPreset|" + presetUploadText(saved));

    // The server hands the same lines back; the preset replaces what the user changed since.
    const std::string data = stored.substr(stored.find('|') + 1);
    // The type contains no bar, so cutting at the first one returns the data whole, even if a
    // value had a bar in it.
    fRoutes.answer("/presets/", data);
    set("Volume", 0.75f);
    setText("KitName", "Other");
    setText("Notes", "");
    lua("cpp:proc('loadPreset', " + presetUrl("/presets/My Kit+1.csv") + ")");
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
    EXPECT_EQ(lastRequest().method, "POST");
    // The blank becomes %20 and the plus %2B, while the slashes and the dot stay.
    EXPECT_EQ(lastRequest().target, "/presets/My%20Kit%2B1.csv");
    EXPECT_EQ(value("Volume"), 0.25f);
    EXPECT_EQ(text("KitName"), "Jazz & Funk");
    EXPECT_EQ(text("Notes"), kNotes);
}

TEST_F(GuiPresetProcs, ReplyRowsAsStateEntries) {
    // Values may be quoted or bare, and the third cell of the first Volume row is ignored.
    fRoutes.answer("/presets/", "StateProductName,\"Pelmor\"\nKitName\nVolume,\"0.125\",extra\nVolume,0.375\n");
    lua("cpp:proc('loadPreset', " + presetUrl("/presets/a") + ")");
    EXPECT_TRUE(fAlerts.texts.empty()) << lastAlert();
    EXPECT_EQ(text("KitName"), "");  // a key alone: the empty text
    EXPECT_EQ(value("Volume"), 0.375f);  // the later row wins
    EXPECT_EQ(text("Notes"), "");  // left out: its default
}

TEST_F(GuiPresetProcs, BadRepliesChangeNothing) {
    set("Volume", 0.75f);
    // Mine and 0.75 differ from the defaults Rock and 0.5 as well as from the replies, so both a
    // partly applied preset and a reset to defaults would be noticed.
    setText("KitName", "Mine");
    struct sCase {
        const char* what;
        nettest::tResponder responder;
        const char* url;
        const char* alertPart;
    };
    // Builds a responder that keeps its own copies of the body and code, because the arguments are
    // gone by the time a request is answered.
    auto answering = [](const std::string& body, int code = 200) {
        return [body, code](nettest::cServerConnection& c, const nettest::sReceivedRequest&) {
            c.send(nettest::response(code, body));
        };
    };
    // The 404 reply carries a complete preset, so only its status can be the reason to refuse it.
    // A null address marks the case that is asked over plain http.
    const sCase cases[] = {
        {"empty reply", answering(""), "/presets/a", "no preset of this product"},
        {"no product", answering("Volume,\"0.1\"\n"), "/presets/a", "no preset of this product"},
        {"other product", answering("StateProductName,Other\nVolume,\"0.1\"\n"), "/presets/a",
         "no preset of this product"},
        {"not found", answering("StateProductName,Pelmor\nVolume,0.1\n", 404), "/presets/a", "HTTP status 404"},
        {"silent for 5 s", servicetest::silentFor5s, "/presets/a", "no preset from the server"},
        {"cut mid-answer", servicetest::cutMidAnswer, "/presets/a", "no preset from the server"},
        {"plain http", answering("StateProductName,Pelmor\nVolume,0.1\n"), nullptr, "not an https address"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        fRoutes.route("/presets/", c.responder);
        fAlerts.texts.clear();
        // Replaces the five letters of "https" with "http" and leaves the rest of the address as
        // it was.
        const std::string url = c.url ? fServer->url(c.url) : fServer->url("/presets/a").replace(0, 5, "http");
        lua("cpp:proc('loadPreset', " + luaQuotedString(url) + ")");
        EXPECT_TRUE(fAlerts.any(c.alertPart)) << lastAlert();
        EXPECT_EQ(value("Volume"), 0.75f);
        EXPECT_EQ(text("KitName"), "Mine");
        // The counter is not reset between cases, so one state applied by any of them would show
        // in all that follow.
        EXPECT_EQ(value("SetStateCounter"), 0.0f);
    }
}

TEST_F(GuiPresetProcs, SaveFailuresAreReported) {
    fRoutes.answer("/preset/index.php", "", 500);
    lua("cpp:proc('savePreset')");
    EXPECT_TRUE(fAlerts.any("savePreset() the server did not take the preset: HTTP status 500")) << lastAlert();
    // No https preset server configured: no request at all.
    const size_t before = requestCount();
    // The address is well formed but not https. The window is made anew after the file is written.
    fFolders.write("app/Services.csv", "PresetServer,http://127.0.0.1:1/preset\n");
    makeWindow();
    fAlerts.texts.clear();
    lua("cpp:proc('savePreset')");
    EXPECT_TRUE(fAlerts.any("no PresetServer address")) << lastAlert();
    // An unchanged count shows that the address was refused before anything was sent to the
    // server.
    EXPECT_EQ(requestCount(), before);
}

}  // namespace
