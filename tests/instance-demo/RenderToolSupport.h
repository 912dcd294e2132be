#pragma once
// The render tool of this build, as the tool tests run it.
#include <string>

namespace demotest {

inline std::string renderTool() { return std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-render"; }

}  // namespace demotest
