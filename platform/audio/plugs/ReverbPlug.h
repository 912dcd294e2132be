#pragma once
// The reverb plug and its four networks (ambience 0, room 1, hall 2, plate 3).
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createReverbPlug(int algorithm);
