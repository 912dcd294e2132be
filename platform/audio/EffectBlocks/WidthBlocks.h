#pragma once
// The stereo width and waveform view blocks.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createStereoWidthBlock(const cConstructData& data);
std::shared_ptr<iBlock> createAudioWaveVizBlock(const cConstructData& data);

}  // namespace Block
