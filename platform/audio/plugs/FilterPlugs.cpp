#include "FilterPlugs.h"

std::shared_ptr<iAEPlug> createLHP6Plug(int) { return nullptr; }
std::shared_ptr<iAEPlug> createBiQuadPlug(int) { return nullptr; }
