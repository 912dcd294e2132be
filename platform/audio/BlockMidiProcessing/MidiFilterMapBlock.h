#pragma once
// The note-mapping block for electronic drum kits and custom maps.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createMidiFilterMapBlock(const cConstructData& data);

}  // namespace Block
