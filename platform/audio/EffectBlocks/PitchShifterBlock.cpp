#include "PitchShifterBlock.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createPitchShifterBlock(const cConstructData&) { throwNotBuiltYet("Block::createPitchShifterBlock"); }

}  // namespace Block
