#pragma once
// The commands of pelmor-pack:
//   create OUT.tarnbox DIR [--filter [PATTERN=]FILTERS]...
//   list PACK
//   extract PACK DIR
//   verify PACK
// Errors go to err as "pelmor-pack: ..." and give exit code 1 (2 for bad usage).
#include <ostream>
#include <string>
#include <vector>

namespace tarnbox {

int runPackTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                bool showProgress);

}  // namespace tarnbox
