#include "SimpleSynthBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createSimpleSynthBlock(const cConstructData&) { throw std::runtime_error("createSimpleSynthBlock: not built yet"); }

}  // namespace Block
