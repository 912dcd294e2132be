#pragma once
// Values several AAX suites feed the parameters.
#include <limits>

namespace aaxtest {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace aaxtest
