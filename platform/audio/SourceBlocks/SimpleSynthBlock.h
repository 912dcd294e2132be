#pragma once
// A small polyphonic sine-partial synth.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createSimpleSynthBlock(const cConstructData& data);

}  // namespace Block
