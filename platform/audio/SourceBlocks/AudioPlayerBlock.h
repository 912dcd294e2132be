#pragma once
// Playing one sample of the sample manager on request.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createAudioPlayerBlock(const cConstructData& data);

}  // namespace Block
