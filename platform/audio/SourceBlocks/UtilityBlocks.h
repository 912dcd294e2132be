#pragma once
// Band splitting, click repair and peak metering.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createCrossoverBlock(const cConstructData& data);
std::shared_ptr<iBlock> createClickFixBlock(const cConstructData& data);
std::shared_ptr<iBlock> createPeakMeasureBlock(const cConstructData& data);

}  // namespace Block
