#pragma once
// The phaser and tremolo blocks.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createPhaserBlock(const cConstructData& data);
std::shared_ptr<iBlock> createTremoloBlock(const cConstructData& data);

}  // namespace Block
