#pragma once
// The simple reverb block.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createSimpleReverbBlock(const cConstructData& data);

}  // namespace Block
