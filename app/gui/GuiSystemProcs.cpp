// The file, folder, preset and system procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::registerSystemProcs() {}
