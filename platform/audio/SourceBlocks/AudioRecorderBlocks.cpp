#include "AudioRecorderBlocks.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createAudioRecorderBlock(const cConstructData&) { throw std::runtime_error("createAudioRecorderBlock: not built yet"); }
std::shared_ptr<iBlock> createAudioRecorderAndPlaybackBlock(const cConstructData&) { throw std::runtime_error("createAudioRecorderAndPlaybackBlock: not built yet"); }

}  // namespace Block
