#include "BasicSamplerBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createBasicSamplerBlock(const cConstructData&) { throw std::runtime_error("createBasicSamplerBlock: not built yet"); }

}  // namespace Block
