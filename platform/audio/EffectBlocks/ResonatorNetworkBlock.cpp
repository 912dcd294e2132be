#include "ResonatorNetworkBlock.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createResoXBlock(const cConstructData&) { throwNotBuiltYet("Block::createResoXBlock"); }

}  // namespace Block
