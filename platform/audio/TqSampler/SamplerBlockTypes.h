#pragma once
// The block types of the drum sampler library.
#include "BlockFactory.h"

namespace Block {

// "cTqSampler".
void registerSamplerBlockTypes(cBlockFactory& factory);

}  // namespace Block
