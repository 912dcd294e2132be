// Once the process's exit has begun, a script that the exit signal stopped (the audio boot
// script, the window's script, a window proc) is no error: no alert is shown or logged, nothing
// sends the user to an installer, and the log has one plain line. The exit begins inside the
// script, as when a host quits while an instance opens.
#include <memory>
#include <string>

#include "DriveManager.h"
#include "FileWaits.h"
#include "InstanceTestSupport.h"
#include "LuaGGUIWindow.h"
#include "PelmorAudio.h"
#include "TraceLines.h"

using namespace instancetest;

namespace {

// Begins the process's exit (as the library's exit handler does) when the row "QuitNow" changes,
// and ends it again when it goes.
class cQuitOnRow : public Model::iObserver {
public:
    explicit cQuitOnRow(const std::shared_ptr<Model::iStore>& store) : fHandle(store->createObserverHandle(this, true))
    {
        store->addListener(fHandle, Model::findOrCreateFloat(*store, "QuitNow", 0.0f), 0);
    }
    ~cQuitOnRow() override
    {
        fHandle.reset();
        filewaits::exitingFlag().store(false);
    }
    void objectChanged(int32_t, int32_t) override { filewaits::noteExiting(); }

private:
    std::shared_ptr<Model::iObserverHandle> fHandle;
};

const char* const kStoppedByExit = "m.QuitNow = 1\nerror('Could not read app:MixFX.txt: the process exits', 0)\n";

}  // namespace

TEST_F(InstanceTest, ScriptsStoppedOnceExitBeganAreNoError) {
    struct sCase {
        const char* what;
        const char* file;
        const char* script;
    };
    const sCase cases[] = {
        {"the audio boot script", "AudioBoot.lua", kStoppedByExit},
        {"the window's script", "GUIBoot.lua", kStoppedByExit},
        {"a window proc", "GUIBoot.lua", "m.QuitNow = 1\ncpp:proc('noSuchProc')\n"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        writeApp("AudioBoot.lua", "-- the graph\n");
        writeApp("GUIBoot.lua", "-- the window's script\n");
        writeApp(c.file, c.script);
        const std::shared_ptr<Model::iStore> store = Model::createStore(8000);
        const std::shared_ptr<Model::iObserverHandle> handle = store->createObserverHandle(nullptr, false);
        cTraceLines trace;
        {
            cQuitOnRow quit(store);
            if (std::string(c.file) == "AudioBoot.lua") {
                auto engine = std::make_shared<cPelmorAudioEngine>();
                engine->init(store, handle, handle, std::make_shared<Block::cDriveManager>());
            } else {
                cLuaGGUIWindow window(nullptr, store, nullptr, nullptr, nullptr);
            }
            EXPECT_TRUE(filewaits::exiting()) << "the script did not run";
        }
        EXPECT_TRUE(fAlerts.texts.empty());
        bool stopped = false;
        for (const std::string& line : trace.lines()) {
            for (const char* fault : {"Installer again", "serious error", "Alert not shown"})
                EXPECT_EQ(line.find(fault), std::string::npos) << line;
            stopped = stopped || line.find("stopped, the process exits") != std::string::npos;
        }
        EXPECT_TRUE(stopped) << "no line says that the script stopped as the process exits";
    }
}
