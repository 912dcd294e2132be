// The audio-graph procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::registerGraphProcs() {}

void cLuaGGUIWindow::acknowledgeHandOver(int32_t, int32_t) {}
