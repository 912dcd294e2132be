#pragma once
// The bit colour and sample degrader blocks.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createBitColorBlock(const cConstructData& data);
std::shared_ptr<iBlock> createSampleDegraderBlock(const cConstructData& data);

}  // namespace Block
