#pragma once
// The soft-knee compressor plug.
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createModernSoftComp();
