#include "NoiseBlocks.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createNoiseBlock(const cConstructData&) { throw std::runtime_error("createNoiseBlock: not built yet"); }
std::shared_ptr<iBlock> createNoiseFXBlock(const cConstructData&) { throw std::runtime_error("createNoiseFXBlock: not built yet"); }

}  // namespace Block
