// The state procs: the script reads a parameter set as a table of texts, restores one (only a
// compatible product's, through the instance's own restore), and dumps "Set_State" to a file.
#include <stdexcept>

#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;

std::string setNameArg(const LuaValueList& p, size_t i) {
    return p.size() > i ? p[i].asString() : std::string("Set_State");
}

}  // namespace

void cLuaGGUIWindow::registerStateProcs() {
    addProc("getState", [this](const LuaValueList& p, LuaValueList& r) {
        PlugWrap::tStateMap state;
        cPelmorInstance::getPlugState(*fStore, state, setNameArg(p, 1));
        Diluculum::LuaValueMap table;
        for (const auto& item : state)
            table[LuaValue(item.first)] = LuaValue(item.second);
        r.push_back(LuaValue(table));
    });
    addProc("setState", [this](const LuaValueList& p, LuaValueList&) {
        // Every key and value must be a text before anything is applied.
        PlugWrap::tStateMap state;
        for (const auto& item : procArg(p, 1).asTable())
            state[item.first.asString()] = item.second.asString();
        cPelmorInstance::setPlugState(*fStore, state, setNameArg(p, 2));
    });
    addProc("dumpState", [this](const LuaValueList&, LuaValueList&) {
        PlugWrap::tStateMap state;
        cPelmorInstance::getPlugState(*fStore, state, "Set_State");
        std::string text;
        for (const auto& item : state)
            text += item.first + " = \"" + item.second + "\"\n";
        fGlobals->saveTextResource("user", "Settings/StateDump.txt", false, text, false);
    });
}
