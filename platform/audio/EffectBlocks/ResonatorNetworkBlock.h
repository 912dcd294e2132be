#pragma once
// The resonator network block.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createResoXBlock(const cConstructData& data);

}  // namespace Block
