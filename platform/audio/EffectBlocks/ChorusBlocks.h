#pragma once
// The chorus and flutter blocks.
// Not in the program yet: the create functions throw.
#include <memory>

#include "BlockInterfaces.h"

namespace Block {

std::shared_ptr<iBlock> createChorusBlock(const cConstructData& data);
std::shared_ptr<iBlock> createFlutterBlock(const cConstructData& data);

}  // namespace Block
