// The MIDI event and note-map procs.
#include <stdexcept>

#include "LuaGGUIWindow.h"

cMidiFilterMapWithModel& cLuaGGUIWindow::flushedFilterMap(int32_t index, const char* proc) {
    if (index < 0 || static_cast<size_t>(index) >= fMidiFilterMaps.size())
        throw std::runtime_error(std::string(proc) + "() Bad parameters!");
    cMidiFilterMapWithModel& map = *fMidiFilterMaps[static_cast<size_t>(index)];
    map.flush();
    return map;
}

void cLuaGGUIWindow::registerMidiEventProcs() {}
