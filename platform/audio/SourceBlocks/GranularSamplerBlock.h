#pragma once
// A scrubbing and granular player for a sample handed over in memory.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createGranularSamplerBlock(const cConstructData& data);

}  // namespace Block
