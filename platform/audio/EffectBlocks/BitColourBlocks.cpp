#include "BitColourBlocks.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createBitColorBlock(const cConstructData&) { throwNotBuiltYet("Block::createBitColorBlock"); }

std::shared_ptr<iBlock> createSampleDegraderBlock(const cConstructData&) { throwNotBuiltYet("Block::createSampleDegraderBlock"); }

}  // namespace Block
