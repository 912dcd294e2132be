// The MIDI file procs.
#include "LuaGGUIWindow.h"

void cLuaGGUIWindow::registerMidiFileProcs() {}
