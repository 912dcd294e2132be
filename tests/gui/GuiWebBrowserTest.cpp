// Embedded web browsers against a fake browser control: records, controls made and released
// with the window, stored addresses, and the address-change protocol with the script, where
// addresses and pages reach the script as values and never run as code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GuiTestSupport.h"
#include "TraceLines.h"

namespace {

struct sWorld {
    int made = 0, alive = 0;
    std::vector<std::string> loads;
    std::string content = "<p>page</p>";
    PlugWrap::iWebBrowserEvents* events = nullptr;
};

class cFakeBrowser : public PlugWrap::iWebBrowser {
public:
    explicit cFakeBrowser(sWorld& world) : fWorld(world) { ++fWorld.alive; }
    ~cFakeBrowser() override { --fWorld.alive; }
    void goToURL(const std::string& url) override { fWorld.loads.push_back(url); }
    std::string getContent() override { return fWorld.content; }

private:
    sWorld& fWorld;
};

class cBrowserHost : public PlugWrap::iHostGUI {
public:
    explicit cBrowserHost(sWorld& world) : fWorld(world) {}
    void repaint(int, int, int, int) override {}
    PlugWrap::iWebBrowser* createWebBrowser(int, int, int, int, PlugWrap::iWebBrowserEvents* events) override {
        ++fWorld.made;
        fWorld.events = events;
        return new cFakeBrowser(fWorld);
    }
    void showTextEditor(int, int, int, int, const WideString&, bool, int, WideChar) override {}
    void grabKeyboardFocus() override {}
    bool performExternalDragDropOfFiles(const std::vector<WideString>&, bool) override { return false; }

private:
    sWorld& fWorld;
};

class GuiWebBrowser : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        makeWindow("asked = {}\n"
                   "answer = true\n"
                   "function follow(url, finished, content)\n"
                   "  asked[#asked + 1] = url .. '|' .. tostring(finished) .. '|' .. tostring(content)\n"
                   "  return answer\n"
                   "end\n");
    }

    sWorld fWorld;
    cBrowserHost fHost{fWorld};
};

TEST_F(GuiWebBrowser, ControlsFollowTheWindow) {
    // Made while closed: no control until the window opens, then the stored address loads.
    EXPECT_EQ(lua("return cpp:proc('createWebBrowser', 10, 20, 300, 200, 'follow')"), "0");
    lua("cpp:proc('goToURL', 0, 'https://example.org/a')");
    lua("cpp:proc('openWebBrowser', 0)");
    EXPECT_EQ(fWorld.made, 0);
    fWindow->openWindow(nullptr, &fHost);
    EXPECT_EQ(fWorld.made, 1);
    ASSERT_EQ(fWorld.loads.size(), 1u);
    EXPECT_EQ(fWorld.loads[0], "https://example.org/a");
    EXPECT_EQ(lua("return cpp:proc('getWebBrowserContent', 0)"), "<p>page</p>");
    // Closed and opened again by the script: a new control loading the stored address.
    lua("cpp:proc('closeWebBrowser', 0)");
    EXPECT_EQ(fWorld.alive, 0);
    EXPECT_EQ(lua("return cpp:proc('getWebBrowserContent', 0)"), "");
    lua("cpp:proc('openWebBrowser', 0)");
    EXPECT_EQ(fWorld.made, 2);
    EXPECT_EQ(fWorld.loads.back(), "https://example.org/a");
    // Closing the window releases the control; the record stays.
    fWindow->closeWindow();
    EXPECT_EQ(fWorld.alive, 0);
    EXPECT_EQ(fWindow->getWebBrowsers().size(), 1u);
    // A second browser made while open gets its control at once.
    fWindow->openWindow(nullptr, &fHost);
    EXPECT_EQ(lua("return cpp:proc('createWebBrowser', 0, 0, 10, 10)"), "1");
    EXPECT_EQ(fWorld.alive, 2);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiWebBrowser, BadIndexesAndCallbackNames) {
    const char* bad[] = {
        "cpp:proc('goToURL', 3, 'x')",
        "cpp:proc('openWebBrowser', -1)",
        "cpp:proc('getWebBrowserContent', 0)",
        "cpp:proc('createWebBrowser', 0, 0, 10, 10, \"follow(]]..os.exit()..[[')\")",
        "cpp:proc('createWebBrowser', 0, 0, 10, 10, 'a.b')",
    };
    for (const char* chunk : bad) {
        SCOPED_TRACE(chunk);
        fAlerts.texts.clear();
        lua(chunk);
        EXPECT_EQ(fAlerts.texts.size(), 1u);
    }
    EXPECT_TRUE(fWindow->getWebBrowsers().empty());
}

TEST_F(GuiWebBrowser, TheScriptAnswersAddressChanges) {
    fWindow->openWindow(nullptr, &fHost);
    lua("cpp:proc('createWebBrowser', 0, 0, 100, 100, 'follow')");
    ASSERT_NE(fWorld.events, nullptr);
    PlugWrap::iWebBrowserEvents& events = *fWorld.events;
    struct sCase {
        const char* answer;   // Lua value the callback returns
        bool finished;
        bool result;
        int calls;
    };
    const sCase cases[] = {
        {"true", false, true, 1},  {"false", false, false, 1}, {"nil", false, true, 1},
        {"5", false, true, 1},     {"true", true, true, 2},    {"false", true, false, 1},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.answer) + (c.finished ? " finished" : " before"));
        lua(std::string("asked = {}; answer = ") + c.answer);
        EXPECT_EQ(events.locationChangeRequest("https://example.org/", c.finished), c.result);
        EXPECT_EQ(lua("return #asked"), std::to_string(c.calls));
    }
    lua("asked = {}; answer = true");
    events.locationChangeRequest("https://example.org/", true);
    EXPECT_EQ(lua("return asked[2]"), "https://example.org/|true|<p>page</p>");

    // Addresses and pages that would end a Lua long string reach the script as plain values.
    const std::string hostile = "https://x/]]..(function() stolen = true end)()..[[";
    fWorld.content = "]]) stolen = true --";
    lua("asked = {}; answer = true; stolen = false");
    EXPECT_TRUE(events.locationChangeRequest(hostile, true));
    EXPECT_EQ(lua("return asked[1]"), hostile + "|true|nil");
    EXPECT_EQ(lua("return tostring(stolen)"), "false");
    EXPECT_TRUE(fAlerts.texts.empty());

    // A failing callback is shown and lets the browser go on.
    lua("function follow() error('callback broke') end");
    EXPECT_TRUE(events.locationChangeRequest("https://example.org/", false));
    ASSERT_EQ(fAlerts.texts.size(), 1u);
    EXPECT_NE(fAlerts.texts[0].find("cWebBrowserData::locationChangeRequest: exception: "), std::string::npos);
}

TEST_F(GuiWebBrowser, WithoutACallbackEveryAddressLoads) {
    fWindow->openWindow(nullptr, &fHost);
    lua("cpp:proc('createWebBrowser', 0, 0, 100, 100, '')");
    ASSERT_NE(fWorld.events, nullptr);
    EXPECT_TRUE(fWorld.events->locationChangeRequest("https://example.org/", false));
    EXPECT_EQ(lua("return #asked"), "0");
}

TEST_F(GuiWebBrowser, AHostWithoutBrowsersSaysSo) {
    // A record made while closed waits for the opening; this host then makes no control.
    EXPECT_EQ(lua("return cpp:proc('createWebBrowser', 0, 0, 10, 10)"), "0");
    guitest::cRecordingHostGUI none;
    cTraceLines lines;
    fWindow->openWindow(nullptr, &none);
    EXPECT_EQ(lua("return cpp:proc('goToURL', 0, 'https://example.org/')"), "false");
    EXPECT_EQ(lua("return cpp:proc('openWebBrowser', 0)"), "false");
    // Made while open: -1 and no record.
    EXPECT_EQ(lua("return cpp:proc('createWebBrowser', 0, 0, 10, 10)"), "-1");
    EXPECT_EQ(lua("return cpp:proc('createWebBrowser', 5, 5, 10, 10, 'follow')"), "-1");
    EXPECT_EQ(fWindow->getWebBrowsers().size(), 1u);
    int traced = 0;
    for (const std::string& line : lines.lines())
        traced += line.find("no web browser in this host") != std::string::npos;
    EXPECT_EQ(traced, 1);
    EXPECT_TRUE(fAlerts.texts.empty());
    // A host that makes controls: the page shows; closed, it does not.
    fWindow->closeWindow();
    fWindow->openWindow(nullptr, &fHost);
    EXPECT_EQ(lua("return cpp:proc('goToURL', 0, 'https://example.org/b')"), "true");
    EXPECT_EQ(lua("return cpp:proc('openWebBrowser', 0)"), "true");
    EXPECT_EQ(fWorld.loads.back(), "https://example.org/b");
    fWindow->closeWindow();
    EXPECT_EQ(lua("return cpp:proc('goToURL', 0, 'https://example.org/c')"), "false");
}

}  // namespace
