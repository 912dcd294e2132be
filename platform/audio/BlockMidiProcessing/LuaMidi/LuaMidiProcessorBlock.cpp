#include "LuaMidiProcessorBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createLuaMidiProcessorBlock(const cConstructData&) { throw std::runtime_error("createLuaMidiProcessorBlock: not built yet"); }

}  // namespace Block
