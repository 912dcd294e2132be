#include "TapeSatPlug.h"

std::shared_ptr<iAEPlug> createTapeSat() { return nullptr; }
