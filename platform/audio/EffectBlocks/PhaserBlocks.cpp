#include "PhaserBlocks.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createPhaserBlock(const cConstructData&) { throwNotBuiltYet("Block::createPhaserBlock"); }

std::shared_ptr<iBlock> createTremoloBlock(const cConstructData&) { throwNotBuiltYet("Block::createTremoloBlock"); }

}  // namespace Block
