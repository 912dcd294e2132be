#include "MidiPlayerBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createMidiPlayerBlock(const cConstructData&) { throw std::runtime_error("createMidiPlayerBlock: not built yet"); }

}  // namespace Block
