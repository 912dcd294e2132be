// The beats-database procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::registerBeatsProcs() {}

void cLuaGGUIWindow::writeBeatVariantsList(const std::string&, int32_t) {}
