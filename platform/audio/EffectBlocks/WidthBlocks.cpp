#include "WidthBlocks.h"

#include "EffectBlockFamily.h"

namespace Block {

std::shared_ptr<iBlock> createStereoWidthBlock(const cConstructData&) { throwNotBuiltYet("Block::createStereoWidthBlock"); }

std::shared_ptr<iBlock> createAudioWaveVizBlock(const cConstructData&) { throwNotBuiltYet("Block::createAudioWaveVizBlock"); }

}  // namespace Block
