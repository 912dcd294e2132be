#include "SimpleReverbBlock.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createSimpleReverbBlock(const cConstructData&) { throwNotBuiltYet("Block::createSimpleReverbBlock"); }

}  // namespace Block
