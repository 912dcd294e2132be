#pragma once
// Gain, pan/width and delay plugs.
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createGainPlug();
std::shared_ptr<iAEPlug> createVqGainPlug();
std::shared_ptr<iAEPlug> createDelayPlug();  // DelayPlug.cpp
std::shared_ptr<iAEPlug> createPanWidthPlug();
