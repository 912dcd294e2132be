#pragma once
// The MIDI player and step sequencer, locked to the host transport.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createMidiPlayerBlock(const cConstructData& data);

}  // namespace Block
