#include "DistortionPlugs.h"

std::shared_ptr<iAEPlug> createSaturatingLimiter() { return nullptr; }
std::shared_ptr<iAEPlug> createSingleBandDistortion() { return nullptr; }
std::shared_ptr<iAEPlug> createMagicDistortion() { return nullptr; }
