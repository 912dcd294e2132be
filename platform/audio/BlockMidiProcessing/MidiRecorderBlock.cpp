#include "MidiRecorderBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createMidiRecorderBlock(const cConstructData&) { throw std::runtime_error("createMidiRecorderBlock: not built yet"); }

}  // namespace Block
