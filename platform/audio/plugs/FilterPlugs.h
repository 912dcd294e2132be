#pragma once
// One-pole and biquad filter plugs.
#include <memory>

#include "AEPlug.h"

// kind 0 low pass ("lp6"), 1 high pass ("hp6"); mono-only. Another kind gives an empty pointer.
std::shared_ptr<iAEPlug> createLHP6Plug(int kind);
// kind 0 low pass, 1 band pass, 2 high pass, 3 notch, 4 peaking, 5 low shelf, 6 high shelf.
// Another kind gives an empty pointer.
std::shared_ptr<iAEPlug> createBiQuadPlug(int kind);
