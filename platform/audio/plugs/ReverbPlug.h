#pragma once
// The reverb plug and its four networks (ambience 0, room 1, hall 2, plate 3).
#include <memory>

#include "AEPlug.h"

std::shared_ptr<iAEPlug> createReverbPlug(int algorithm);

// The rate the networks run at for a host rate, and how far it is reduced: mode 0 native,
// 1 half, 2 quarter. An unusable host rate counts as 44100.
float reverbInternalRate(float hostRate, int* rateMode);
