#pragma once
// Chords, arpeggios and strums made from single notes.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createMidiChordTransformBlock(const cConstructData& data);

}  // namespace Block
