#include "WobblerBlock.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createWobblerBlock(const cConstructData&) { throwNotBuiltYet("Block::createWobblerBlock"); }

}  // namespace Block
