#include "MidiChordBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createMidiChordTransformBlock(const cConstructData&) { throw std::runtime_error("createMidiChordTransformBlock: not built yet"); }

}  // namespace Block
