#pragma once
// One-pole and biquad filter plugs.
#include <memory>

#include "AEPlug.h"

// kind 0 low pass ("lp6"), 1 high pass ("hp6"); mono-only. Another kind gives an empty pointer.
std::shared_ptr<iAEPlug> createLHP6Plug(int kind);
// kind 0 low pass, 1 band pass, 2 high pass, 3 notch, 4 peaking, 5 low shelf, 6 high shelf.
// Another kind gives an empty pointer.
std::shared_ptr<iAEPlug> createBiQuadPlug(int kind);
// The coefficients {a1, a2, b0, b1, b2} of y = b0 x + b1 x1 + b2 x2 - a1 y1 - a2 y2 that a
// biquad plug of that kind settles on for these settings (Q and gain as the plug holds them).
void biquadPlugCoefficients(int kind, float freq, float q, float db, float sampleRate, float out[5]);
