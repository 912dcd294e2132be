#include "DynamicsBlocks.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createLimiterBlock(const cConstructData&) { throwNotBuiltYet("Block::createLimiterBlock"); }

std::shared_ptr<iBlock> createSimpleCompBlock(const cConstructData&) { throwNotBuiltYet("Block::createSimpleCompBlock"); }

}  // namespace Block
