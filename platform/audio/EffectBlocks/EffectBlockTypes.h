#pragma once
// The effect blocks of the graph.
#include "BlockFactory.h"

namespace Block {

// "cPlugChain".
void registerEffectBlockTypes(cBlockFactory& factory);

}  // namespace Block
