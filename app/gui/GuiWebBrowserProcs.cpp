// The window's embedded web browser procs. A host may make no browser control (this plug-in's
// editor has none): the procs then say so, so that a script can open the address elsewhere.
#include <stdexcept>

#include "GuiProcArgs.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

}  // namespace

cWebBrowserData& cLuaGGUIWindow::browserAt(int32_t index, const char* proc) {
    if (index < 0 || static_cast<size_t>(index) >= fWebBrowsers.size())
        throw std::runtime_error(std::string(proc) + ": no such browser " + std::to_string(index));
    return *fWebBrowsers[size_t(index)];
}

void cLuaGGUIWindow::traceNoWebBrowser() {
    if (fNoWebBrowserTraced)
        return;
    fNoWebBrowserTraced = true;
    tracePrintf("no web browser in this host");
}

bool cLuaGGUIWindow::showBrowser(cWebBrowserData& browser) {
    if (!fHostGUI)
        return false;
    if (!browser.browser)
        browser.browser.reset(fHostGUI->createWebBrowser(browser.x, browser.y, browser.w, browser.h, &browser));
    if (!browser.browser) {
        traceNoWebBrowser();
        return false;
    }
    if (!browser.url.empty())
        browser.browser->goToURL(browser.url);
    return true;
}

void cLuaGGUIWindow::registerBrowserProcs() {
    addProc("createWebBrowser", [this](const LuaValueList& p, LuaValueList& r) {
        int32_t v[4];
        for (size_t i = 0; i < 4; ++i)
            v[i] = procWhole(p, i + 1);
        const std::string callback = p.size() > 5 ? p[5].asString() : std::string();
        // The callback is called by name as a global, never built into source text.
        if (!callback.empty() && !isPlainLuaName(callback))
            throw std::runtime_error("createWebBrowser() the location callback must be a Lua name: " + callback);
        auto browser = std::make_shared<cWebBrowserData>(v[0], v[1], v[2], v[3], fLua, callback);
        // Open and the host makes no control: no record, -1. Closed, the record waits for the
        // next opening.
        if (fHostGUI) {
            browser->browser.reset(fHostGUI->createWebBrowser(v[0], v[1], v[2], v[3], browser.get()));
            if (!browser->browser) {
                traceNoWebBrowser();
                r.push_back(LuaValue(-1));
                return;
            }
        }
        r.push_back(LuaValue(static_cast<int32_t>(fWebBrowsers.size())));
        fWebBrowsers.push_back(browser);
    });
    // Both answer whether a control shows the record's page now.
    addProc("goToURL", [this](const LuaValueList& p, LuaValueList& r) {
        cWebBrowserData& browser = browserAt(procArg(p, 1).asInteger(), "goToURL");
        browser.url = procArg(p, 2).asString();
        r.push_back(LuaValue(showBrowser(browser)));
    });
    addProc("openWebBrowser", [this](const LuaValueList& p, LuaValueList& r) {
        r.push_back(LuaValue(showBrowser(browserAt(procArg(p, 1).asInteger(), "openWebBrowser"))));
    });
    addProc("closeWebBrowser", [this](const LuaValueList& p, LuaValueList&) {
        browserAt(procArg(p, 1).asInteger(), "closeWebBrowser").browser.reset();
    });
    addProc("getWebBrowserContent", [this](const LuaValueList& p, LuaValueList& r) {
        r.push_back(LuaValue(
            browserAt(procArg(p, 1).asInteger(), "getWebBrowserContent").getContent()));
    });
}
