#pragma once
// The limiter and simple compressor blocks.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createLimiterBlock(const cConstructData& data);
std::shared_ptr<iBlock> createSimpleCompBlock(const cConstructData& data);

}  // namespace Block
