#pragma once
// An endless loop of a sample handed over in memory.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createLooperBlock(const cConstructData& data);

}  // namespace Block
