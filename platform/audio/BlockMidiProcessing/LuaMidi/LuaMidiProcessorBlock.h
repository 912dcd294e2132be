#pragma once
// A MIDI transformation written in Lua: the conf chunk's process function per event.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createLuaMidiProcessorBlock(const cConstructData& data);

}  // namespace Block
