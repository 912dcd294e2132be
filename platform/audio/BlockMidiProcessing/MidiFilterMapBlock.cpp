#include "MidiFilterMapBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createMidiFilterMapBlock(const cConstructData&) { throw std::runtime_error("createMidiFilterMapBlock: not built yet"); }

}  // namespace Block
