#include "ResonatorBlocks.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createReso12Block(const cConstructData&) { throwNotBuiltYet("Block::createReso12Block"); }

std::shared_ptr<iBlock> createReso1Block(const cConstructData&) { throwNotBuiltYet("Block::createReso1Block"); }

}  // namespace Block
