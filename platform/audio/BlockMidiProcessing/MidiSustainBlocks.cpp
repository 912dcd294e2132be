#include "MidiSustainBlocks.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createMidiSustainBlock(const cConstructData&) { throw std::runtime_error("createMidiSustainBlock: not built yet"); }
std::shared_ptr<iBlock> createMidiNoteCountBlock(const cConstructData&) { throw std::runtime_error("createMidiNoteCountBlock: not built yet"); }

}  // namespace Block
