// The host automation and all-instance procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::registerAutomationProcs() {}
