#pragma once
// Recorded noise added to drum audio.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createNoiseBlock(const cConstructData& data);
std::shared_ptr<iBlock> createNoiseFXBlock(const cConstructData& data);

}  // namespace Block
