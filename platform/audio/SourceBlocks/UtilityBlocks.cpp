#include "UtilityBlocks.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createCrossoverBlock(const cConstructData&) { throw std::runtime_error("createCrossoverBlock: not built yet"); }
std::shared_ptr<iBlock> createClickFixBlock(const cConstructData&) { throw std::runtime_error("createClickFixBlock: not built yet"); }
std::shared_ptr<iBlock> createPeakMeasureBlock(const cConstructData&) { throw std::runtime_error("createPeakMeasureBlock: not built yet"); }

}  // namespace Block
