// The host automation and all-instance procs: the script reports a control's drag to the host
// as a gesture on the row's parameter, and reads or writes one row in every instance of the
// process.
#include <cmath>
#include <stdexcept>

#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "PelmorInstance.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using Diluculum::LuaValueMap;

}  // namespace

void cLuaGGUIWindow::registerAutomationProcs() {
    // The instance ignores rows that are not host-exposed and gestures out of order; a name
    // the store does not have does nothing.
    auto gesture = [this](const char* name, void (*call)(iPelmorInstance&, Model::iStore&, int32_t)) {
        addProc(name, [this, call](const LuaValueList& p, LuaValueList&) {
            const int32_t row = fStore->find(procArg(p, 1).asString().c_str());
            if (row != -1 && fInstance)
                call(*fInstance, *fStore, row);
        });
    };
    gesture("beginEditAutomationParam",
            [](iPelmorInstance& i, Model::iStore&, int32_t row) { i.beginEditAutomationParam(row); });
    gesture("setEditAutomationParam",
            [](iPelmorInstance& i, Model::iStore& s, int32_t row) { i.setEditAutomationParam(row, s.getFloat(row)); });
    gesture("endEditAutomationParam",
            [](iPelmorInstance& i, Model::iStore&, int32_t row) { i.endEditAutomationParam(row); });

    // A name this instance's store lacks gives an empty table: the row of another store is
    // found through this one's.
    addProc("getFromAllInstances", [this](const LuaValueList& p, LuaValueList& r) {
        const int32_t row = fStore->find(procArg(p, 1).asString().c_str());
        LuaValueMap values;
        if (row != -1 && fStore->isObject(row)) {
            std::vector<std::string> texts;
            fStore->getStringInAllStores(row, texts);
            for (size_t i = 0; i < texts.size(); ++i)
                values[LuaValue(static_cast<double>(i + 1))] = LuaValue(texts[i]);
        } else if (row != -1) {
            std::vector<float> floats;
            fStore->getFloatInAllStores(row, floats);
            for (size_t i = 0; i < floats.size(); ++i)
                values[LuaValue(static_cast<double>(i + 1))] = LuaValue(floats[i]);
        }
        r.push_back(LuaValue(values));
    });

    addProc("setInAllInstances", [this](const LuaValueList& p, LuaValueList&) {
        const std::string name = procArg(p, 1).asString();
        const LuaValue& value = procArg(p, 2);
        const int32_t row = fStore->find(name.c_str());
        if (row == -1)
            return;
        if (value.type() == LUA_TSTRING) {
            fStore->setStringInAllStores(row, value.asString().c_str());
            return;
        }
        // Every instance's audio may read the row: a value that is no finite float stays out.
        const double number = value.asNumber();
        if (!std::isfinite(static_cast<float>(number)))
            throw std::runtime_error("setInAllInstances() Bad parameters! " + name + " is not set to a finite number");
        // A host parameter holds 0..1 in every instance, as a state restore would leave it.
        float stored = static_cast<float>(number);
        if (cPelmorInstance::holdsNormalisedValue(*fStore, row))
            stored = cPelmorInstance::clampNormalised(stored);
        fStore->setFloatInAllStores(row, stored);
    });
}
