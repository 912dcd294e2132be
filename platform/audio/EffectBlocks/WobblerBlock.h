#pragma once
// The wobbler block.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createWobblerBlock(const cConstructData& data);

}  // namespace Block
