#pragma once
// What the window's tests share: an alert recorder, a host GUI that records what the window
// asks of the editor, and a window built over a temporary app domain with no display.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Alert.h"
#include "LuaGGUIWindow.h"
#include "globals/GlobalsTestSupport.h"

namespace guitest {

class cAlertTexts : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override {
        texts.push_back(text);
        return true;
    }
    bool any(const std::string& part) const {
        for (const std::string& t : texts)
            if (t.find(part) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> texts;
};

// Records repaints, focus grabs and the text editor; makes no browsers.
class cRecordingHostGUI : public PlugWrap::iHostGUI {
public:
    void repaint(int x, int y, int w, int h) override { rects.push_back({x, y, w, h}); }
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents*) override {
        return nullptr;
    }
    void showTextEditor(int x, int y, int w, int h, const WideString& t, bool multi, int maxLength,
                        WideChar password) override {
        shown = {x, y, w, h};
        text = t;
        multiLine = multi;
        max = maxLength;
        pass = password;
        ++editors;
    }
    void grabKeyboardFocus() override { ++focusGrabs; }
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }

    std::vector<sGuiRect> rects;
    int focusGrabs = 0;
    sGuiRect shown;
    WideString text;
    bool multiLine = false;
    int max = -1, editors = 0;
    WideChar pass = 0;
};

// The store and the window of the app domain's files as they are when made.
struct sWindowOverFolders {
    std::shared_ptr<Model::iStore> store;
    std::shared_ptr<cLuaGGUIWindow> window;

    void make(const globalstest::cGlobalsFolders& folders) {
        window.reset();
        folders.useForProcessGlobals();
        store = getPelmorGlobals()->createModel(10000);
        // The instance makes the trace mirror's rows before its window.
        for (int i = 1; i <= 9; ++i)
            Model::findOrCreateString(store, "traceText" + std::to_string(i), "");
        window = std::make_shared<cLuaGGUIWindow>(nullptr, store, nullptr, nullptr, nullptr);
    }
    void release() {
        window.reset();
        store.reset();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }
};

// A test with a temporary app domain, recorded alerts, and a window made on demand.
class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetAlertStateForTesting();
        setAlertHandler(&fAlerts);
    }
    void TearDown() override {
        fWindow.reset();
        fStore.reset();
        fSetup.release();
        setAlertHandler(nullptr);
        resetAlertStateForTesting();
    }
    // The window over the domain's files; a non-empty boot text is written first.
    cLuaGGUIWindow& makeWindow(const std::string& boot = std::string()) {
        if (!boot.empty())
            fFolders.write("app/GUIBoot.lua", boot);
        fWindow.reset();
        fSetup.make(fFolders);
        fStore = fSetup.store;
        fWindow = std::move(fSetup.window); // the test's own reference is the only one
        return *fWindow;
    }
    // Adds a file to the app domain. The globals answer for that domain from its scan (installed
    // content): once the window is made, they scan it again, as after an update of the content.
    void writeApp(const std::string& relative, const std::string& bytes) {
        fFolders.write("app/" + relative, bytes);
        if (fWindow)
            getPelmorGlobals()->scanDomain("app", true, false);
    }
    float value(const std::string& name) { return fStore->getFloat(Model::requireRow(fStore, name)); }
    std::string text(const std::string& name) {
        std::string out;
        fStore->getString(Model::requireRow(fStore, name), out);
        return out;
    }
    void set(const std::string& name, float v) { fStore->setFloat(Model::requireRow(fStore, name), v); }
    // Runs Lua in the window's state; its first result as text ("" for none).
    std::string lua(const std::string& chunk) {
        const Diluculum::LuaValueList r = fWindow->getLua()->doString(chunk, "test");
        if (r.empty())
            return "";
        switch (r[0].type()) {
        case LUA_TSTRING:
            return r[0].asString();
        case LUA_TNUMBER: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", r[0].asNumber());
            return buf;
        }
        case LUA_TBOOLEAN:
            return r[0].asBoolean() ? "true" : "false";
        default:
            return "nil";
        }
    }

    globalstest::cGlobalsFolders fFolders;
    cAlertTexts fAlerts;
    sWindowOverFolders fSetup;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<cLuaGGUIWindow> fWindow;
};

}  // namespace guitest
