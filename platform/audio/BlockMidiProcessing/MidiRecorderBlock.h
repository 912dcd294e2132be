#pragma once
// Records the MIDI that passes into the store's MIDI scratch pad.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createMidiRecorderBlock(const cConstructData& data);

}  // namespace Block
