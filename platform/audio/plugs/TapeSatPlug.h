#pragma once
// The tape saturation plug.
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createTapeSat();
