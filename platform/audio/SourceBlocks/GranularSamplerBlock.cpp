#include "GranularSamplerBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createGranularSamplerBlock(const cConstructData&) { throw std::runtime_error("createGranularSamplerBlock: not built yet"); }

}  // namespace Block
