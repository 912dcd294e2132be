#include "EffectBlockTypes.h"

#include "PlugChainBlock.h"

namespace Block {

void registerEffectBlockTypes(cBlockFactory& factory) { factory.registerBlockType("cPlugChain", createPlugChainBlock); }

}  // namespace Block
