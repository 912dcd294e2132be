#include "AudioPlayerBlock.h"

#include <stdexcept>

namespace Block {

std::shared_ptr<iBlock> createAudioPlayerBlock(const cConstructData&) { throw std::runtime_error("createAudioPlayerBlock: not built yet"); }

}  // namespace Block
