#pragma once
// The tuned resonator blocks.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createReso12Block(const cConstructData& data);
std::shared_ptr<iBlock> createReso1Block(const cConstructData& data);

}  // namespace Block
