#pragma once
// The pitch shifter block.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createPitchShifterBlock(const cConstructData& data);

}  // namespace Block
