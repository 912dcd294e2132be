#pragma once
// Constants and small formulas the effect and analysis tests share.
#include <cmath>
#include <limits>

namespace fxtest {

// The sample rate a test runs at unless it needs another.
constexpr float kRate = 48000.0f;

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 6.283185307179586;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The frequency of a MIDI note, A4 (69) at 440 Hz.
inline double noteHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

}  // namespace fxtest
