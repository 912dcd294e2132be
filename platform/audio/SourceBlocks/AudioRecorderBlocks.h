#pragma once
// Recording the graph's audio for the user interface.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createAudioRecorderBlock(const cConstructData& data);
std::shared_ptr<iBlock> createAudioRecorderAndPlaybackBlock(const cConstructData& data);

}  // namespace Block
