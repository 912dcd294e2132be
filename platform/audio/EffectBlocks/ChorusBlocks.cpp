#include "ChorusBlocks.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createChorusBlock(const cConstructData&) { throwNotBuiltYet("Block::createChorusBlock"); }

std::shared_ptr<iBlock> createFlutterBlock(const cConstructData&) { throwNotBuiltYet("Block::createFlutterBlock"); }

}  // namespace Block
