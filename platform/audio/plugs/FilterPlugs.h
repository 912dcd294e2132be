#pragma once
// One-pole and biquad filter plugs.
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createLHP6Plug(int kind);
std::shared_ptr<iAEPlug> createBiQuadPlug(int kind);
