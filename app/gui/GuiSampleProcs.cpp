// The sample-data and recording procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::registerSampleProcs() {}
