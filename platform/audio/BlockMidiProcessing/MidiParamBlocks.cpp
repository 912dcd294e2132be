#include "MidiParamBlocks.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createMidiToParamBlock(const cConstructData&) { throw std::runtime_error("createMidiToParamBlock: not built yet"); }
std::shared_ptr<iBlock> createMidiTrigBlock(const cConstructData&) { throw std::runtime_error("createMidiTrigBlock: not built yet"); }
std::shared_ptr<iBlock> createMidiXModBlock(const cConstructData&) { throw std::runtime_error("createMidiXModBlock: not built yet"); }

}  // namespace Block
