#pragma once
// The effect blocks of the graph.
#include <vector>

#include "BlockFactory.h"

namespace Block {

struct sEffectBlockType {
    const char* key;
    tCreateBlockFunction create;
};

// Every effect block key with its create function, in registration order.
const std::vector<sEffectBlockType>& getEffectBlockTypes();

// Registers the keys of getEffectBlockTypes in their order.
void registerEffectBlockTypes(cBlockFactory& factory);

}  // namespace Block
