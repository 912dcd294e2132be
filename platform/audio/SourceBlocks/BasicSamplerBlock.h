#pragma once
// A small multi-slot sampler for samples handed over in memory.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createBasicSamplerBlock(const cConstructData& data);

}  // namespace Block
