#include "GainPlugs.h"

std::shared_ptr<iAEPlug> createGainPlug() { return nullptr; }
std::shared_ptr<iAEPlug> createVqGainPlug() { return nullptr; }
std::shared_ptr<iAEPlug> createDelayPlug() { return nullptr; }
std::shared_ptr<iAEPlug> createPanWidthPlug() { return nullptr; }
