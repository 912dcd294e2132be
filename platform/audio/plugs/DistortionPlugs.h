#pragma once
// The saturating limiter, the single-band and the magic distortion plugs.
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createSaturatingLimiter();
std::shared_ptr<iAEPlug> createSingleBandDistortion();
std::shared_ptr<iAEPlug> createMagicDistortion();
