#pragma once
// What the DSP kernel tests share.

namespace dsptest {

constexpr double kPi = 3.14159265358979323846;

}  // namespace dsptest
