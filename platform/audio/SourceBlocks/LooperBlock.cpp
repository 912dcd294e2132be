#include "LooperBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createLooperBlock(const cConstructData&) { throw std::runtime_error("createLooperBlock: not built yet"); }

}  // namespace Block
